// The rule indexes at their edges: shifts of D and D + 1, coordinates next
// to 0 and 2^64 - 1, overlaps just under and at the share, lengths at the
// borders of their classes; and counting under every rule against all
// pairs compared directly, on crowded random tables.
#include "check.hpp"
#include "../../quorvel/core/counting.hpp"
#include "../../quorvel/core/rule.hpp"
#include "../../quorvel/core/rule_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorvel::check::run;

using namespace quorvel::core;
using Positions = std::vector<uint32_t>;

// p's matches, asked for directly and, for every other position, gathered
// from the pairs found once: both ways must agree.
Positions shift_matches(const std::vector<ShiftIndex::Item>& items, uint64_t shift, uint32_t p) {
    std::size_t positions = 0;
    for (const auto& item : items) positions = std::max<std::size_t>(positions, item.position + 1);
    ShiftIndex index(items, positions, shift);
    auto any = [](uint64_t, uint64_t) { return true; };
    Positions out;
    index.matches(p, any, out);
    Positions gathered = {p};
    for (const auto& item : items) {
        Positions later;
        index.later_matches(item.position, any, later);
        for (uint32_t r : later) {
            if (item.position == p) gathered.push_back(r);
            if (r == p) gathered.push_back(item.position);
        }
    }
    std::sort(gathered.begin(), gathered.end());
    if (gathered != out) return {};
    return out;
}

void shift_window() {
    // a and b both count; D apart is in, D + 1 is out.
    std::vector<ShiftIndex::Item> items = {
        {0, {1, 0, 100, 200, 0}}, {1, {1, 0, 109, 209, 1}}, {2, {1, 0, 110, 200, 2}},
        {3, {1, 0, 100, 210, 3}}, {4, {2, 0, 100, 200, 4}}, {5, {1, 1, 100, 200, 5}}};
    EXPECT(shift_matches(items, 9, 0) == (Positions{0, 1}));
    EXPECT(shift_matches(items, 10, 0) == (Positions{0, 1, 2, 3}));
    EXPECT(shift_matches(items, 0, 0) == (Positions{0}));
    EXPECT(shift_matches(items, 9, 1) == (Positions{0, 1, 2, 3}));
    // Equal keys at shift 0; groups and strands apart.
    items.push_back({6, {1, 0, 100, 200, 6}});
    EXPECT(shift_matches(items, 0, 6) == (Positions{0, 6}));
    EXPECT(shift_matches(items, UINT64_MAX, 4) == (Positions{4}));
    EXPECT(shift_matches(items, UINT64_MAX, 5) == (Positions{5}));
}

void shift_extremes() {
    // No wrap-around next to 0 and 2^64 - 1, whatever the shift.
    std::vector<ShiftIndex::Item> items = {
        {0, {7, 0, 0, 0, 0}}, {1, {7, 0, UINT64_MAX, UINT64_MAX, 1}}, {2, {7, 0, 5, 5, 2}},
        {3, {7, 0, UINT64_MAX - 5, UINT64_MAX - 5, 3}}};
    EXPECT(shift_matches(items, 5, 0) == (Positions{0, 2}));
    EXPECT(shift_matches(items, 4, 0) == (Positions{0}));
    EXPECT(shift_matches(items, 5, 1) == (Positions{1, 3}));
    EXPECT(shift_matches(items, UINT64_MAX - 1, 0) == (Positions{0, 2, 3}));
    EXPECT(shift_matches(items, UINT64_MAX, 0) == (Positions{0, 1, 2, 3}));
    EXPECT(shift_matches(items, UINT64_MAX, 1) == (Positions{0, 1, 2, 3}));
    // The caller's comparison decides, given the tags; p is always its own
    // match.
    ShiftIndex index(items, 4, UINT64_MAX);
    Positions out;
    index.matches(2, [](uint64_t p, uint64_t q) { return p == 2 && q == 3; }, out);
    EXPECT(out == (Positions{2, 3}));
    index.matches(0, [](uint64_t, uint64_t) { return false; }, out);
    EXPECT(out == (Positions{0}));
}

void overlap_share() {
    // Lengths count both ends: [1, 10] is 10 bases, [3, 10] 8 of them.
    EXPECT(overlap_enough(1, 10, 3, 10, 4, 5));
    EXPECT(!overlap_enough(1, 10, 4, 10, 4, 5));
    EXPECT(overlap_enough(1, 10, 4, 10, 7, 10));
    EXPECT(!overlap_enough(1, 10, 11, 20, 1, UINT64_MAX));  // touching is no overlap
    EXPECT(overlap_enough(1, 10, 10, 20, 1, 11));            // one base of 11
    EXPECT(!overlap_enough(1, 10, 10, 20, 1, 10));
    EXPECT(overlap_enough(5, 5, 5, 5, 1, 1) && !overlap_enough(5, 5, 5, 6, 1, 1));
    // The whole coordinate range is 2^64 bases, and no product overflows.
    EXPECT(overlap_enough(0, UINT64_MAX, 0, UINT64_MAX, UINT64_MAX, UINT64_MAX));
    EXPECT(overlap_enough(0, UINT64_MAX, 1, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX));
    EXPECT(!overlap_enough(0, UINT64_MAX, 1, UINT64_MAX, UINT64_MAX, UINT64_MAX));
    const uint64_t share = 999999999999999999u;  // 0.999999999999999999
    const uint64_t whole = 1000000000000000000u;
    EXPECT(overlap_enough(1, whole, 2, whole, share, whole));
    EXPECT(!overlap_enough(1, whole, 3, whole, share, whole));
}

// p's matches, asked for directly and, for every other position, gathered
// from the pairs found once: both ways must agree.
Positions span_matches(const std::vector<OverlapIndex::Item>& items, uint64_t numerator,
                       uint64_t denominator, uint32_t p) {
    OverlapIndex index(items, items.size(), numerator, denominator);
    Positions out;
    index.matches(p, out);
    Positions gathered = {p};
    for (uint32_t q = 0; q < items.size(); ++q) {
        Positions later;
        index.later_matches(q, later);
        for (uint32_t r : later) {
            if (q == p) gathered.push_back(r);
            if (r == p) gathered.push_back(q);
        }
    }
    std::sort(gathered.begin(), gathered.end());
    if (gathered != out) return {};
    return out;
}

void overlap_window() {
    // 0: [100, 199], 100 bases. 1: 80 of them, at its end. 2: 79. 3: the
    // same 100 moved by 20. 4: 125 bases holding 0 whole (100/125 = 0.8).
    // 5: 126 bases. 6: another strand. 7: another group.
    std::vector<OverlapIndex::Item> items = {
        {0, {1, 0, 100, 199}}, {1, {1, 0, 120, 199}}, {2, {1, 0, 121, 199}},
        {3, {1, 0, 120, 219}}, {4, {1, 0, 75, 199}}, {5, {1, 0, 74, 199}},
        {6, {1, 1, 100, 199}}, {7, {2, 0, 100, 199}}};
    EXPECT(span_matches(items, 4, 5, 0) == (Positions{0, 1, 3, 4}));
    EXPECT(span_matches(items, 79, 100, 0) == (Positions{0, 1, 2, 3, 4, 5}));
    EXPECT(span_matches(items, 1, 1, 0) == (Positions{0}));
    EXPECT(span_matches(items, 4, 5, 4) == (Positions{0, 4, 5}));
    EXPECT(span_matches(items, 4, 5, 6) == (Positions{6}));
    // Found from either side: the later start finds the earlier one.
    EXPECT(span_matches(items, 4, 5, 3) == (Positions{0, 1, 3}));
}

void overlap_classes() {
    // Lengths 2^k - 1, 2^k and 2^k + 1 sit in two classes; 0 and 2^64 - 1
    // at the ends of the range.
    std::vector<OverlapIndex::Item> items;
    for (uint64_t length : {63u, 64u, 65u, 127u, 128u})
        items.push_back({static_cast<uint32_t>(items.size()), {0, 0, 1000, 1000 + length - 1}});
    Positions all = {0, 1, 2, 3, 4};
    EXPECT(span_matches(items, 63, 128, 4) == all);
    EXPECT(span_matches(items, 63, 128, 0) == all);
    EXPECT(span_matches(items, 64, 128, 0) == (Positions{0, 1, 2}));
    EXPECT(span_matches(items, 1, 2, 1) == (Positions{0, 1, 2, 3, 4}));
    std::vector<OverlapIndex::Item> edges = {
        {0, {0, 0, 0, UINT64_MAX}}, {1, {0, 0, 1, UINT64_MAX}},
        {2, {0, 0, 0, UINT64_MAX / 2}}, {3, {0, 0, UINT64_MAX, UINT64_MAX}}};
    EXPECT(span_matches(edges, 1, 2, 0) == (Positions{0, 1, 2}));
    EXPECT(span_matches(edges, 1, 2, 2) == (Positions{0, 2}));
    EXPECT(span_matches(edges, 1, 1, 1) == (Positions{1}));
    EXPECT(span_matches(edges, 1, UINT64_MAX, 3) == (Positions{1, 3}));
}

// A table of crowded transcripts: few chromosomes, strands of every kind,
// exons close together so that windows fill and keys tie.
TranscriptTable crowded(std::mt19937_64& random, std::size_t transcripts) {
    TranscriptTable table;
    table.chrom_names = {"a", "b"};
    table.sample_names = {"s"};
    const char strands[] = "+-.?";
    for (std::size_t t = 0; t < transcripts; ++t) {
        table.ids.add(std::to_string(t));
        table.sample.push_back(0);
        table.strand.push_back(static_cast<unsigned char>(strands[random() % 4]));
        const std::size_t exons = 1 + random() % 3;
        const uint32_t chrom = random() % 8 == 0 ? 1 : 0;
        uint64_t position = 100 + random() % 30;
        for (std::size_t e = 0; e < exons; ++e) {
            const uint64_t start = position + random() % 6;
            const uint64_t end = start + 8 + random() % 12;
            // Now and then an exon on the other chromosome.
            table.exon_chrom.push_back(random() % 40 == 0 ? 1 - chrom : chrom);
            table.exon_start.push_back(start);
            table.exon_end.push_back(end);
            position = end + 3 + random() % 6;
        }
        table.exon_begin.push_back(table.exon_start.size());
    }
    return table;
}

void counting_against_all_pairs() {
    std::mt19937_64 random(13);
    const Rule rules[] = {
        {RuleKind::ends, 9, 4, 5},       {RuleKind::ends, 0, 4, 5},
        {RuleKind::ends, 2, 4, 5},       {RuleKind::introns, 0, 4, 5},
        {RuleKind::introns, 3, 4, 5},    {RuleKind::introns, 1, 1, 1},
        {RuleKind::introns, 0, 1, 1000}, {RuleKind::introns, 2, 7, 9}};
    for (int round = 0; round < 4; ++round) {
        TranscriptTable table = crowded(random, 300);
        for (const Rule& rule : rules) {
            Unwatched unwatched;
            Matches matches = count_all(table, unwatched, rule);
            bool same = matches.members.size() == table.size();
            for (std::size_t p = 0; same && p < table.size(); ++p) {
                Positions expected;
                for (std::size_t q = 0; q < table.size(); ++q)
                    if (rule_match(table, p, q, rule)) expected.push_back(static_cast<uint32_t>(q));
                Positions found(matches.matched.begin() + matches.offsets[p],
                                matches.matched.begin() + matches.offsets[p + 1]);
                same = found == expected;
            }
            EXPECT(same);
            // A shard holding every other row counts its rows the same way.
            Positions odd;
            for (uint32_t t = 1; t < table.size(); t += 2) odd.push_back(t);
            Matches shard = count_shard(table, odd, unwatched, rule);
            bool shard_same = shard.members == odd;
            for (std::size_t i = 0; shard_same && i < odd.size(); ++i)
                for (std::size_t m = shard.offsets[i]; m < shard.offsets[i + 1]; ++m)
                    shard_same = shard_same && shard.matched[m] % 2 == 1 &&
                                 rule_match(table, odd[i], shard.matched[m], rule);
            EXPECT(shard_same);
        }
    }
}

void rule_edges() {
    // Under introns the outer ends are free, strands are told apart, and
    // unknown strands are one strand; under ends strands do not count.
    TranscriptTable table;
    table.chrom_names = {"c"};
    table.sample_names = {"s"};
    auto add = [&](unsigned char strand, std::vector<std::pair<uint64_t, uint64_t>> exons) {
        table.ids.add("t");
        table.sample.push_back(0);
        table.strand.push_back(strand);
        for (auto [start, end] : exons) {
            table.exon_chrom.push_back(0);
            table.exon_start.push_back(start);
            table.exon_end.push_back(end);
        }
        table.exon_begin.push_back(table.exon_start.size());
    };
    add('+', {{100, 200}, {300, 400}});
    add('+', {{1, 200}, {300, 100000}});
    add('-', {{100, 200}, {300, 400}});
    add('.', {{100, 200}, {300, 400}});
    add('?', {{90, 200}, {300, 401}});
    add('+', {{100, 201}, {300, 400}});
    const Rule introns{RuleKind::introns, 0, 4, 5};
    const Rule ends{RuleKind::ends, 9, 4, 5};
    EXPECT(rule_match(table, 0, 1, introns) && !rule_match(table, 0, 1, ends));
    EXPECT(!rule_match(table, 0, 2, introns) && rule_match(table, 0, 2, ends));
    EXPECT(rule_match(table, 3, 4, introns) && !rule_match(table, 0, 3, introns));
    EXPECT(!rule_match(table, 0, 5, introns) && rule_match(table, 0, 5, {RuleKind::introns, 1}));
    EXPECT(!(shard_key(table, 0, introns) == shard_key(table, 2, introns)));
    EXPECT(shard_key(table, 3, introns) == shard_key(table, 4, introns));
    EXPECT(shard_key(table, 0, ends) == shard_key(table, 2, ends));
    EXPECT(valid(Rule{}) && !valid({RuleKind::introns, 0, 0, 5}) &&
           !valid({RuleKind::introns, 0, 6, 5}));
}

}  // namespace

int main() {
    run(shift_window);
    run(shift_extremes);
    run(overlap_share);
    run(overlap_window);
    run(overlap_classes);
    run(counting_against_all_pairs);
    run(rule_edges);
    return quorvel::check::report();
}
