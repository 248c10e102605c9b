// How two transcripts are compared: the rule and its parameters, and what
// transcripts must share to match under it, so that work can be split
// where no match can cross.
#pragma once

#include "transcript_table.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>

namespace quorvel::core {

enum class RuleKind : unsigned char {
    // Same exon count, exons pairwise on the same chromosome, both ends of
    // every pair at most max_shift apart; strands are not compared.
    ends,
    // Same chromosome, strand and exon count, both ends of every intron at
    // most max_shift apart, outer ends free. Single-exon transcripts
    // overlap by at least overlap_numerator / overlap_denominator of the
    // longer one.
    introns,
};

struct Rule {
    RuleKind kind = RuleKind::ends;
    uint64_t max_shift = 9;
    uint64_t overlap_numerator = 4;
    uint64_t overlap_denominator = 5;
};

// A share of more than nothing and at most the whole.
constexpr bool valid(const Rule& rule) noexcept {
    return rule.overlap_numerator > 0 && rule.overlap_numerator <= rule.overlap_denominator;
}

// Strands as the introns rule tells them apart: an unknown strand (. or ?)
// is one strand of its own.
enum class StrandClass : unsigned char { unknown = 0, plus = 1, minus = 2 };

// Without a branch: strands come in no order, one guess in two would miss.
constexpr StrandClass strand_class(unsigned char strand) noexcept {
    return static_cast<StrandClass>(int{strand == '+'} + 2 * int{strand == '-'});
}

// Whether transcripts on different strands (as strand_class tells them)
// never match under the rule, so that work may be split by strand too.
constexpr bool strand_splits(const Rule& rule) noexcept { return rule.kind == RuleKind::introns; }

// Transcripts with different keys never match under the rule: the first
// exon's chromosome and the exon count always, the strand class under
// introns (unknown strands, . and ?, share one).
struct ShardKey {
    uint32_t chrom;
    uint32_t exon_count;
    StrandClass strand;

    friend auto operator<=>(const ShardKey&, const ShardKey&) = default;
};

inline ShardKey shard_key(const TranscriptTable& table, std::size_t t, const Rule& rule) noexcept {
    return {table.chrom(t), static_cast<uint32_t>(table.exon_count(t)),
            strand_splits(rule) ? strand_class(table.strand[t]) : StrandClass::unknown};
}

}  // namespace quorvel::core
