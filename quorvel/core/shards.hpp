// Shards: the transcripts that can match each other, counted apart.
#pragma once

#include "checkpoint.hpp"
#include "counting.hpp"
#include "rule.hpp"
#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel::core {

// Where a row lies, for cutting a key too large to count at once, and how
// far apart the positions of two rows matching under the rule can be.
// Under ends: the first exon's start, whose ends match at most max_shift
// apart. Under introns the outer ends are free, so a multi-exon key is cut
// by its first intron's start (the first exon's end), which matches at
// most max_shift apart; single-exon keys are never cut there, as an
// overlap by a share of the longer one bounds no distance of positions.
inline uint64_t split_position(uint64_t first_start, uint64_t first_end, const Rule& rule) noexcept {
    return rule.kind == RuleKind::introns ? first_end : first_start;
}
inline bool may_split(std::size_t exon_count, const Rule& rule) noexcept {
    return rule.kind == RuleKind::ends || exon_count > 1;
}
inline uint64_t split_position(const TranscriptTable& table, std::size_t row,
                               const Rule& rule) noexcept {
    const std::size_t e = table.exon_begin[row];
    return split_position(table.exon_start[e], table.exon_end[e], rule);
}
inline uint64_t split_tolerance(const Rule& rule) noexcept { return rule.max_shift; }
inline bool may_split(const TranscriptTable& table, std::size_t row, const Rule& rule) noexcept {
    return may_split(table.exon_count(row), rule);
}

// What planning needs of each row: its key, and where it lies for a cut.
class TableRows {
public:
    TableRows(const TranscriptTable& table, const Rule& rule) : table_(table), rule_(rule) {}
    std::size_t size() const noexcept { return table_.size(); }
    const Rule& rule() const noexcept { return rule_; }
    ShardKey key(std::size_t row) const noexcept { return shard_key(table_, row, rule_); }
    uint64_t position(std::size_t row) const noexcept { return split_position(table_, row, rule_); }
    bool splits(std::size_t row) const noexcept { return may_split(table_, row, rule_); }

private:
    const TranscriptTable& table_;
    const Rule& rule_;
};

// The same of rows whose exons are on disk, from what each row shows of
// them (its first exon's chromosome and start, its exon count) and its
// first exon's end.
class SpannedRows {
public:
    SpannedRows(const std::vector<RowSpan>& spans, const std::vector<unsigned char>& strands,
                const std::vector<uint64_t>& first_ends, const Rule& rule)
        : spans_(spans), strands_(strands), first_ends_(first_ends), rule_(rule) {}
    std::size_t size() const noexcept { return spans_.size(); }
    const Rule& rule() const noexcept { return rule_; }
    ShardKey key(std::size_t row) const noexcept {
        return {spans_[row].chrom, spans_[row].exons,
                strand_splits(rule_) ? strand_class(strands_[row]) : StrandClass::unknown};
    }
    uint64_t position(std::size_t row) const noexcept {
        return split_position(spans_[row].start, first_ends_[row], rule_);
    }
    bool splits(std::size_t row) const noexcept { return may_split(spans_[row].exons, rule_); }

private:
    const std::vector<RowSpan>& spans_;
    const std::vector<unsigned char>& strands_;
    const std::vector<uint64_t>& first_ends_;
    const Rule& rule_;
};

// The rows of each key, ascending; shards in the order of their first row
// (sorted out on up to `jobs` threads).
std::vector<std::vector<uint32_t>> make_shards(const TranscriptTable& table, const Rule& rule,
                                               unsigned jobs = 1,
                                               const std::function<void()>& watch = [] {});

// A piece of work: rows counted together, and which of them it answers
// for (the others are there only as their possible matches).
struct ShardPiece {
    std::vector<uint32_t> counted;  // ascending
    uint64_t from = 0;              // rows answered for lie in [from, to], so
    uint64_t to = UINT64_MAX;       // that the last piece holds the top position
    bool whole = true;              // answers for every row counted
};

// The pieces of one shard of at most about `max_rows` rows each: the
// shard whole if it is small enough or may not be cut (may_split), else
// cut by position, each piece with the rows within split_tolerance of its
// edges.
std::vector<ShardPiece> cut_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                                  std::size_t max_rows, const Rule& rule);

// The matches of the rows a piece answers for (with a bound, those not
// handed on already; count_shard).
Matches count_piece(const TranscriptTable& table, const ShardPiece& piece, Checkpoint& checkpoint,
                    const Rule& rule, const PairBound* bound = nullptr);

// All pieces of the table, largest first: its shards, each cut into
// pieces of at most about `max_rows` rows (0: as `jobs` threads need).
std::vector<ShardPiece> plan_pieces(const TranscriptTable& table, unsigned jobs,
                                    std::size_t max_rows, const Rule& rule,
                                    const std::function<void()>& watch = [] {});
std::vector<ShardPiece> plan_pieces(const SpannedRows& rows, unsigned jobs, std::size_t max_rows,
                                    const std::function<void()>& watch = [] {});

// Every row's matches, by row, as count_all gives them under the rule: the
// shards (cut
// into pieces of at most about `max_rows` rows, 0: as the threads need)
// counted on up to `jobs` threads, merged in row order. `watch` is called
// every ~50 ms on the calling thread with the share of rows counted.
Matches count_sharded(const TranscriptTable& table, unsigned jobs,
                      const std::function<void(double)>& watch, std::size_t max_rows = 0,
                      const Rule& rule = Rule{});

// The shards' matches put together by row (each shard's copied on one of
// up to `jobs` threads).
Matches merge_matches(std::size_t rows, std::vector<Matches>& shards, unsigned jobs = 1,
                      const std::function<void()>& watch = [] {});

}  // namespace quorvel::core
