// The matches of every transcript: the positions of the transcripts equal
// to it under a rule (rule.hpp; by default the module's: same exon count,
// exons pairwise on the same chromosome with both ends less than 10
// apart), itself included.
//
// Transcripts can only match within one shard of transcripts sharing a
// shard key (rule.hpp); counting a shard needs nothing from another, so
// shards may be counted apart and their results merged in row order.
#pragma once

#include "checkpoint.hpp"
#include "rule.hpp"
#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel::core {

// The matches of a set of transcripts, each transcript's a run of
// `matched`, ascending: those of `members[i]` are
// [offsets[i], offsets[i + 1]).
struct Matches {
    std::vector<uint32_t> members;
    std::vector<std::size_t> offsets{0};
    std::vector<uint32_t> matched;

    std::size_t found(std::size_t i) const noexcept { return offsets[i + 1] - offsets[i]; }
};

// How many pairs counting may hold before it hands their matches on: a
// shard whose rows all match each other has as many pairs as its rows
// squared. Each handed-on part holds only rows with a match among those
// pairs, and no row's match to itself; the result returned holds the rest,
// every member among them.
struct PairBound {
    std::size_t most_pairs;
    std::function<void(Matches&&)> hand_on;
};

// Counts one shard: `members`, ascending rows of the table; all matches in
// the result unless `bound` is given.
Matches count_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                    Checkpoint& checkpoint, const Rule& rule = Rule{},
                    const PairBound* bound = nullptr);

// Every row's matches, by row: `members` is 0, 1, ..., size - 1.
Matches count_all(const TranscriptTable& table, Checkpoint& checkpoint,
                  const Rule& rule = Rule{});

// Whether rows p and q match under the rule, comparing them directly: the
// reference that the indexes only speed up.
bool rule_match(const TranscriptTable& table, std::size_t p, std::size_t q, const Rule& rule);

}  // namespace quorvel::core
