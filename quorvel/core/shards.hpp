// Shards: the transcripts that can match each other, counted apart.
#pragma once

#include "checkpoint.hpp"
#include "counting.hpp"
#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel::core {

// What two transcripts must share to match at all: the exon count and the
// first exon's chromosome. (Where a rule also asks for the same strand,
// the strand belongs in the key too, so that shards stay independent.)
inline uint64_t shard_key(const TranscriptTable& table, std::size_t row) noexcept {
    return (uint64_t{static_cast<uint32_t>(table.exon_count(row))} << 32) | table.chrom(row);
}

// The rows of each key, ascending; shards in the order of their first row.
std::vector<std::vector<uint32_t>> make_shards(const TranscriptTable& table);

// Every row's matches, by row, as count_all gives them: the shards
// counted on up to `jobs` threads, merged in row order. `watch` is called
// every ~50 ms on the calling thread with the share of rows counted.
Matches count_sharded(const TranscriptTable& table, unsigned jobs,
                      const std::function<void(double)>& watch);

// The shards' matches put together by row.
Matches merge_matches(std::size_t rows, std::vector<Matches>& shards);

}  // namespace quorvel::core
