#include "counting.hpp"

#include "coordinates.hpp"
#include "rule_index.hpp"

#include <numeric>

namespace quorvel::core {

namespace {

// Exons pairwise on the same chromosome, both ends at most `shift` apart.
bool same_exons(const TranscriptTable& table, std::size_t p, std::size_t q,
                uint64_t shift) noexcept {
    std::size_t a = table.exon_begin[p], b = table.exon_begin[q];
    for (std::size_t n = table.exon_count(p); n > 0; --n, ++a, ++b)
        if (table.exon_chrom[a] != table.exon_chrom[b] ||
            distance(table.exon_start[a], table.exon_start[b]) > shift ||
            distance(table.exon_end[a], table.exon_end[b]) > shift)
            return false;
    return true;
}

// Exons pairwise on the same chromosome, both ends of every intron at most
// `shift` apart: the first exon's start and the last one's end are free.
bool same_introns(const TranscriptTable& table, std::size_t p, std::size_t q,
                  uint64_t shift) noexcept {
    const std::size_t a = table.exon_begin[p], b = table.exon_begin[q];
    const std::size_t n = table.exon_count(p);
    for (std::size_t e = 0; e < n; ++e) {
        if (table.exon_chrom[a + e] != table.exon_chrom[b + e]) return false;
        if (e > 0 && distance(table.exon_start[a + e], table.exon_start[b + e]) > shift)
            return false;
        if (e + 1 < n && distance(table.exon_end[a + e], table.exon_end[b + e]) > shift)
            return false;
    }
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
uint64_t group_of(const TranscriptTable& table, std::size_t t) noexcept {
    return uint64_t(table.exon_count(t)) << 32 | table.chrom(t);
}

// Each member's matches, found by `find(position, out)` as positions; the
// members move into the result once all are found.
template <class Find>
Matches collect(std::vector<uint32_t>& members, Checkpoint& checkpoint, Find&& find) {
    Matches result;
    result.offsets.reserve(members.size() + 1);
    result.matched.reserve(members.size());
    std::vector<uint32_t> found;
    for (std::size_t p = 0; p < members.size(); ++p) {
        find(static_cast<uint32_t>(p), found);
        for (uint32_t q : found) result.matched.push_back(members[q]);
        result.offsets.push_back(result.matched.size());
        if ((p & 4095) == 0) checkpoint.pass(Stage::counting, double(p) / double(members.size()));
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
                         {group_of(table, t), 0, table.exon_start[e], table.exon_end[e]}});
    }
    const ShiftIndex index(items, members.size(), rule.max_shift);
    items = {};
    auto equal = [&](uint32_t p, uint32_t q) {
        return table.exon_count(members[p]) == table.exon_count(members[q]) &&
               same_exons(table, members[p], members[q], rule.max_shift);
    };
    return collect(members, checkpoint, [&](uint32_t p, std::vector<uint32_t>& out) {
        index.matches(p, equal, out);
    });
}

Matches count_introns(const TranscriptTable& table, std::vector<uint32_t> members,
                      Checkpoint& checkpoint, const Rule& rule) {
    std::vector<ShiftIndex::Item> chains;
    std::vector<OverlapIndex::Item> spans;
    std::vector<bool> single(members.size());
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
                               table.exon_start[e + 1]}});
        }
    }
    const ShiftIndex chain_index(chains, members.size(), rule.max_shift);
    chains = {};
    const OverlapIndex span_index(spans, members.size(), rule.overlap_numerator,
                                  rule.overlap_denominator);
    spans = {};
    auto equal = [&](uint32_t p, uint32_t q) {
        return table.exon_count(members[p]) == table.exon_count(members[q]) &&
               same_introns(table, members[p], members[q], rule.max_shift);
    };
    return collect(members, checkpoint, [&](uint32_t p, std::vector<uint32_t>& out) {
        if (single[p])
            span_index.matches(p, out);
        else
            chain_index.matches(p, equal, out);
    });
}

}  // namespace

bool rule_match(const TranscriptTable& table, std::size_t p, std::size_t q, const Rule& rule) {
    if (table.exon_count(p) != table.exon_count(q)) return false;
    if (rule.kind == RuleKind::ends) return same_exons(table, p, q, rule.max_shift);
    if (strand_class(table.strand[p]) != strand_class(table.strand[q])) return false;
    if (table.exon_count(p) == 1) return same_span(table, p, q, rule);
    return same_introns(table, p, q, rule.max_shift);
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
