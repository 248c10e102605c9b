// Shards: the transcripts that can match each other, counted apart.
#pragma once

#include "checkpoint.hpp"
#include "coordinates.hpp"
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

// Where a row lies, for cutting a key too large to count at once, and how
// far apart the positions of two matching rows can be: the first exon's
// start, whose ends match only less than end_tolerance apart. (A rule that
// leaves the outer ends free must cut by a position it does bound, e.g.
// the first intron's start, with its own tolerance.)
inline uint64_t split_position(const TranscriptTable& table, std::size_t row) noexcept {
    return table.start(row);
}
inline constexpr uint64_t split_tolerance = end_tolerance - 1;

// The rows of each key, ascending; shards in the order of their first row.
std::vector<std::vector<uint32_t>> make_shards(const TranscriptTable& table);

// A piece of work: rows counted together, and which of them it answers
// for (the others are there only as their possible matches).
struct ShardPiece {
    std::vector<uint32_t> counted;  // ascending
    uint64_t from = 0;              // rows answered for lie in [from, to)
    uint64_t to = UINT64_MAX;
    bool whole = true;              // answers for every row counted
};

// The pieces of one shard of at most about `max_rows` rows each: the
// shard whole if it is small enough, else cut by position, each piece
// with the rows within split_tolerance of its edges.
std::vector<ShardPiece> cut_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                                  std::size_t max_rows);

// The matches of the rows a piece answers for.
Matches count_piece(const TranscriptTable& table, const ShardPiece& piece, Checkpoint& checkpoint);

// All pieces of the table, largest first: its shards, each cut into
// pieces of at most about `max_rows` rows (0: as `jobs` threads need).
std::vector<ShardPiece> plan_pieces(const TranscriptTable& table, unsigned jobs,
                                    std::size_t max_rows);

// Every row's matches, by row, as count_all gives them: the shards (cut
// into pieces of at most about `max_rows` rows, 0: as the threads need)
// counted on up to `jobs` threads, merged in row order. `watch` is called
// every ~50 ms on the calling thread with the share of rows counted.
Matches count_sharded(const TranscriptTable& table, unsigned jobs,
                      const std::function<void(double)>& watch, std::size_t max_rows = 0);

// The shards' matches put together by row (each shard's copied on one of
// up to `jobs` threads).
Matches merge_matches(std::size_t rows, std::vector<Matches>& shards, unsigned jobs = 1,
                      const std::function<void()>& watch = [] {});

}  // namespace quorvel::core
