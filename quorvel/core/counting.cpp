#include "counting.hpp"

#include "coordinates.hpp"
#include "rule_index.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace quorvel::core {

namespace {

// The n exons from a and from b pairwise on the same chromosome, both
// ends at most `shift` apart.
bool same_exons(const TranscriptTable& table, std::size_t a, std::size_t b, std::size_t n,
                uint64_t shift) noexcept {
    for (; n > 0; --n, ++a, ++b)
        if (table.exon_chrom[a] != table.exon_chrom[b] ||
            distance(table.exon_start[a], table.exon_start[b]) > shift ||
            distance(table.exon_end[a], table.exon_end[b]) > shift)
            return false;
    return true;
}

// The n exons from a and from b pairwise on the same chromosome, both ends
// of every intron at most `shift` apart: the first exon's start and the
// last one's end are free.
bool same_introns(const TranscriptTable& table, std::size_t a, std::size_t b, std::size_t n,
                  uint64_t shift) noexcept {
    for (std::size_t e = 0; e < n; ++e) {
        if (table.exon_chrom[a + e] != table.exon_chrom[b + e]) return false;
        if (e > 0 && distance(table.exon_start[a + e], table.exon_start[b + e]) > shift)
            return false;
        if (e + 1 < n && distance(table.exon_end[a + e], table.exon_end[b + e]) > shift)
            return false;
    }
    return true;
}

// An index's tag for a transcript: where its exons begin, and whether they
// all lie on the first one's chromosome, when comparing chromosomes again
// is not needed.
constexpr uint64_t one_chromosome = uint64_t(1) << 63;

uint64_t tag_of(const TranscriptTable& table, std::size_t t) noexcept {
    const std::size_t first = table.exon_begin[t], last = table.exon_begin[t + 1];
    for (std::size_t e = first + 1; e < last; ++e)
        if (table.exon_chrom[e] != table.exon_chrom[first]) return first;
    return first | one_chromosome;
}

// same_exons for two tagged transcripts of the same group whose first
// exons' ends the index has compared already.
bool same_exons_after_first(const TranscriptTable& table, uint64_t tag_a, uint64_t tag_b,
                            std::size_t n, uint64_t shift) noexcept {
    const std::size_t a = tag_a & ~one_chromosome, b = tag_b & ~one_chromosome;
    if (!(tag_a & tag_b & one_chromosome)) return same_exons(table, a, b, n, shift);
    for (std::size_t e = 1; e < n; ++e)
        if (distance(table.exon_start[a + e], table.exon_start[b + e]) > shift ||
            distance(table.exon_end[a + e], table.exon_end[b + e]) > shift)
            return false;
    return true;
}

// same_introns for two tagged transcripts of the same group whose first
// introns' ends the index has compared already.
bool same_introns_after_first(const TranscriptTable& table, uint64_t tag_a, uint64_t tag_b,
                              std::size_t n, uint64_t shift) noexcept {
    const std::size_t a = tag_a & ~one_chromosome, b = tag_b & ~one_chromosome;
    if (!(tag_a & tag_b & one_chromosome)) return same_introns(table, a, b, n, shift);
    for (std::size_t e = 1; e + 1 < n; ++e)
        if (distance(table.exon_end[a + e], table.exon_end[b + e]) > shift ||
            distance(table.exon_start[a + e + 1], table.exon_start[b + e + 1]) > shift)
            return false;
    return true;
}

bool same_span(const TranscriptTable& table, std::size_t p, std::size_t q,
               const Rule& rule) noexcept {
    const std::size_t a = table.exon_begin[p], b = table.exon_begin[q];
    return table.exon_chrom[a] == table.exon_chrom[b] &&
           overlap_enough(table.exon_start[a], table.exon_end[a], table.exon_start[b],
                          table.exon_end[b], rule.overlap_numerator, rule.overlap_denominator);
}

// What an index groups by: the exon count and the first exon's chromosome.
// Equal groups mean equal exon counts, so comparisons need not look again.
uint64_t group_of(const TranscriptTable& table, std::size_t t) {
    if (table.exon_count(t) > UINT32_MAX)
        throw std::length_error("a transcript with more than 2^32 - 1 exons");
    return uint64_t(table.exon_count(t)) << 32 | table.chrom(t);
}

// Each member's matches from `find(position, out)`, which appends some of
// the positions matching it such that every matching pair is found once,
// from one side or the other: each pair is compared once, and both sides
// learn of it. The members move into the result once all are found.
template <class Find>
Matches collect(std::vector<uint32_t>& members, Checkpoint& checkpoint, Find&& find) {
    const std::size_t n = members.size();
    std::vector<uint32_t> pairs;  // found from p: [pairs_begin[p], pairs_begin[p + 1])
    std::vector<std::size_t> pairs_begin(n + 1, 0);
    std::vector<std::size_t> sizes(n, 1);  // itself and all others
    pairs.reserve(n / 2);
    for (std::size_t p = 0; p < n; ++p) {
        pairs_begin[p] = pairs.size();
        find(static_cast<uint32_t>(p), pairs);
        for (std::size_t i = pairs_begin[p]; i < pairs.size(); ++i) ++sizes[pairs[i]];
        sizes[p] += pairs.size() - pairs_begin[p];
        if ((p & 4095) == 0) checkpoint.pass(Stage::counting, double(p) / double(n));
    }
    pairs_begin[n] = pairs.size();

    Matches result;
    std::vector<std::size_t> offsets(n + 1, 0);
    for (std::size_t p = 0; p < n; ++p) offsets[p + 1] = offsets[p] + sizes[p];
    result.offsets = std::move(offsets);
    result.matched.resize(result.offsets[n]);
    std::vector<std::size_t>& next = sizes;  // now where p's next match goes
    for (std::size_t p = 0; p < n; ++p) {
        next[p] = result.offsets[p];
        result.matched[next[p]++] = static_cast<uint32_t>(p);
    }
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t i = pairs_begin[p]; i < pairs_begin[p + 1]; ++i) {
            const uint32_t q = pairs[i];
            result.matched[next[p]++] = q;
            result.matched[next[q]++] = static_cast<uint32_t>(p);
        }
    }
    pairs = {};
    for (std::size_t p = 0; p < n; ++p) {
        auto first = result.matched.begin() + result.offsets[p];
        auto last = result.matched.begin() + result.offsets[p + 1];
        if (last - first > 1) std::sort(first, last);
        for (auto m = first; m != last; ++m) *m = members[*m];
    }
    result.members = std::move(members);
    return result;
}

Matches count_ends(const TranscriptTable& table, std::vector<uint32_t> members,
                   Checkpoint& checkpoint, const Rule& rule) {
    std::vector<ShiftIndex::Item> items;
    items.reserve(members.size());
    for (std::size_t p = 0; p < members.size(); ++p) {
        const uint32_t t = members[p];
        const std::size_t e = table.exon_begin[t];
        items.push_back({static_cast<uint32_t>(p),
                         {group_of(table, t), 0, table.exon_start[e], table.exon_end[e],
                          tag_of(table, t)}});
    }
    const ShiftIndex index(items, members.size(), rule.max_shift);
    items = {};
    std::size_t count = 0;  // that of the transcript compared
    auto equal = [&](uint64_t a, uint64_t b) {
        return same_exons_after_first(table, a, b, count, rule.max_shift);
    };
    return collect(members, checkpoint, [&](uint32_t p, std::vector<uint32_t>& out) {
        count = table.exon_count(members[p]);
        index.later_matches(p, equal, out);
    });
}

Matches count_introns(const TranscriptTable& table, std::vector<uint32_t> members,
                      Checkpoint& checkpoint, const Rule& rule) {
    std::vector<ShiftIndex::Item> chains;
    std::vector<OverlapIndex::Item> spans;
    std::vector<bool> single(members.size());
    chains.reserve(members.size());
    for (std::size_t p = 0; p < members.size(); ++p) {
        const uint32_t t = members[p];
        const std::size_t e = table.exon_begin[t];
        const auto strand = static_cast<unsigned char>(strand_class(table.strand[t]));
        const auto position = static_cast<uint32_t>(p);
        if (table.exon_count(t) == 1) {
            single[p] = true;
            spans.push_back(
                {position, {table.chrom(t), strand, table.exon_start[e], table.exon_end[e]}});
        } else {
            // The first intron: from the first exon's end to the second's start.
            chains.push_back({position,
                              {group_of(table, t), strand, table.exon_end[e],
                               table.exon_start[e + 1], tag_of(table, t)}});
        }
    }
    const ShiftIndex chain_index(chains, members.size(), rule.max_shift);
    chains = {};
    const OverlapIndex span_index(spans, members.size(), rule.overlap_numerator,
                                  rule.overlap_denominator);
    spans = {};
    std::size_t count = 0;  // that of the transcript compared
    auto equal = [&](uint64_t a, uint64_t b) {
        return same_introns_after_first(table, a, b, count, rule.max_shift);
    };
    return collect(members, checkpoint, [&](uint32_t p, std::vector<uint32_t>& out) {
        if (single[p]) {
            span_index.later_matches(p, out);
        } else {
            count = table.exon_count(members[p]);
            chain_index.later_matches(p, equal, out);
        }
    });
}

}  // namespace

bool rule_match(const TranscriptTable& table, std::size_t p, std::size_t q, const Rule& rule) {
    const std::size_t n = table.exon_count(p);
    const std::size_t a = table.exon_begin[p], b = table.exon_begin[q];
    if (table.exon_count(q) != n) return false;
    if (rule.kind == RuleKind::ends) return same_exons(table, a, b, n, rule.max_shift);
    if (strand_class(table.strand[p]) != strand_class(table.strand[q])) return false;
    if (n == 1) return same_span(table, p, q, rule);
    return same_introns(table, a, b, n, rule.max_shift);
}

Matches count_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                    Checkpoint& checkpoint, const Rule& rule) {
    if (rule.kind == RuleKind::introns)
        return count_introns(table, std::move(members), checkpoint, rule);
    return count_ends(table, std::move(members), checkpoint, rule);
}

Matches count_all(const TranscriptTable& table, Checkpoint& checkpoint, const Rule& rule) {
    std::vector<uint32_t> rows(table.size());
    std::iota(rows.begin(), rows.end(), 0u);
    return count_shard(table, std::move(rows), checkpoint, rule);
}

}  // namespace quorvel::core
