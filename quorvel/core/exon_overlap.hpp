// Exons of one transcript that share a base: no real transcript has them,
// while duplicated or concatenated input does. Found at the first exon, in
// line order, that shares a base with an earlier exon of its transcript;
// exons that merely touch (end + 1 == next start) do not overlap.
#pragma once

#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::core {

// An exon with the line that gives it; `chrom` is any consistent number.
struct LinedExon {
    uint32_t chrom;
    uint64_t start;
    uint64_t end;
    uint64_t line;
};

// The later exon of an overlapping pair and the earliest line it overlaps;
// `line` 0: none.
struct ExonOverlap {
    uint64_t line = 0;
    uint64_t start = 0, end = 0;
    uint64_t earlier_line = 0;
    uint64_t earlier_start = 0, earlier_end = 0;

    explicit operator bool() const noexcept { return line != 0; }
    // Whether this one is known before `other`, reading top to bottom.
    bool before(const ExonOverlap& other) const noexcept {
        return line != 0 && (other.line == 0 || line < other.line);
    }
};

// The exons of one transcript taken in line order: none of those taken
// overlap each other, so they are kept as disjoint intervals.
class DisjointExons {
public:
    // Takes `exon`, or tells the earlier exon it overlaps (and keeps nothing).
    ExonOverlap add(const LinedExon& exon);

private:
    struct Kept {
        uint64_t end;
        uint64_t line;
    };
    std::map<std::pair<uint32_t, uint64_t>, Kept> kept_;  // (chrom, start) to the rest
};

// The first overlap among `exons`, which are in any order.
ExonOverlap first_overlap(std::vector<LinedExon>& exons);

// Whether the exons [first, last) of the table, in ascending genomic order,
// may overlap: all on one chromosome and each starting after the end of
// the one before tells that they do not.
inline bool may_overlap(const TranscriptTable& table, std::size_t first,
                        std::size_t last) noexcept {
    for (std::size_t e = first + 1; e < last; ++e)
        if (table.exon_chrom[e] != table.exon_chrom[first] ||
            table.exon_start[e] <= table.exon_end[e - 1])
            return true;
    return false;
}

std::string overlapping_exons(std::string_view id, const ExonOverlap& overlap);

}  // namespace quorvel::core
