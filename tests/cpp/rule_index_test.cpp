// The rule indexes at their edges: shifts of D and D + 1, coordinates next
// to 0 and 2^64 - 1, overlaps just under and at the share, lengths at the
// borders of their classes; and counting under every rule against all
// pairs compared directly, on crowded random tables and on rows matching
// many before and after them.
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

using Pair = std::pair<uint32_t, uint32_t>;

// Every pair the index finds, smaller position first, ascending; empty
// with a lone {UINT32_MAX, UINT32_MAX} if one is found twice or one
// position's pairs come apart.
template <class Index, class Each>
std::vector<Pair> found_pairs(const Index& index, Each&& each) {
    std::vector<Pair> pairs;
    std::vector<uint32_t> finders;
    bool apart = false;
    each(index, [&](uint32_t p, uint32_t q) {
        if (!finders.empty() && finders.back() != p &&
            std::find(finders.begin(), finders.end(), p) != finders.end())
            apart = true;
        finders.push_back(p);
        pairs.push_back({std::min(p, q), std::max(p, q)});
    });
    std::sort(pairs.begin(), pairs.end());
    if (apart || std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end())
        return {{UINT32_MAX, UINT32_MAX}};
    return pairs;
}

std::vector<Pair> shift_pairs(const std::vector<ShiftIndex::Entry>& entries, uint64_t shift) {
    return found_pairs(ShiftIndex(entries, shift), [](const ShiftIndex& index, auto&& found) {
        index.each_candidate(
            [&](const ShiftIndex::Entry& own, const ShiftIndex::Entry& other) {
                found(own.position, other.position);
            },
            [](double) {});
    });
}

// The pairs whose keys admit a match, from every pair compared directly.
std::vector<Pair> shift_pairs_directly(const std::vector<ShiftIndex::Entry>& entries,
                                       uint64_t shift) {
    std::vector<Pair> pairs;
    for (const auto& x : entries)
        for (const auto& y : entries)
            if (x.position < y.position && x.group == y.group && distance(x.a, y.a) <= shift)
                pairs.push_back({x.position, y.position});
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// p and the positions found with it, ascending; empty unless the pairs are
// those compared directly.
Positions shift_matches(const std::vector<ShiftIndex::Entry>& entries, uint64_t shift,
                        uint32_t p) {
    const std::vector<Pair> pairs = shift_pairs(entries, shift);
    if (pairs != shift_pairs_directly(entries, shift)) return {};
    Positions out = {p};
    for (auto [x, y] : pairs) {
        if (x == p) out.push_back(y);
        if (y == p) out.push_back(x);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void shift_window() {
    // D apart is in, D + 1 is out. Groups 2: the default one, 3: another
    // strand, 4: another exon count.
    std::vector<ShiftIndex::Entry> entries = {
        {100, 2, 0}, {109, 2, 1}, {110, 2, 2}, {100, 4, 3}, {100, 3, 4}};
    EXPECT(shift_matches(entries, 9, 0) == (Positions{0, 1}));
    EXPECT(shift_matches(entries, 10, 0) == (Positions{0, 1, 2}));
    EXPECT(shift_matches(entries, 0, 0) == (Positions{0}));
    EXPECT(shift_matches(entries, 9, 1) == (Positions{0, 1, 2}));
    // Equal keys at shift 0; groups and strands apart.
    entries.push_back({100, 2, 5});
    EXPECT(shift_matches(entries, 0, 5) == (Positions{0, 5}));
    EXPECT(shift_matches(entries, UINT64_MAX, 3) == (Positions{3}));
    EXPECT(shift_matches(entries, UINT64_MAX, 4) == (Positions{4}));
}

void shift_extremes() {
    // No wrap-around next to 0 and 2^64 - 1, whatever the shift.
    std::vector<ShiftIndex::Entry> entries = {
        {0, 7, 0}, {UINT64_MAX, 7, 1}, {5, 7, 2}, {UINT64_MAX - 5, 7, 3}};
    EXPECT(shift_matches(entries, 5, 0) == (Positions{0, 2}));
    EXPECT(shift_matches(entries, 4, 0) == (Positions{0}));
    EXPECT(shift_matches(entries, 5, 1) == (Positions{1, 3}));
    EXPECT(shift_matches(entries, UINT64_MAX - 1, 0) == (Positions{0, 2, 3}));
    EXPECT(shift_matches(entries, UINT64_MAX, 0) == (Positions{0, 1, 2, 3}));
    EXPECT(shift_matches(entries, UINT64_MAX, 1) == (Positions{0, 1, 2, 3}));
    // Each candidate comes with its entry.
    ShiftIndex index(entries, UINT64_MAX);
    bool whole = true;
    index.each_candidate(
        [&](const ShiftIndex::Entry& own, const ShiftIndex::Entry& other) {
            whole = whole && own.a == entries[own.position].a &&
                    other.a == entries[other.position].a && own.group == 7 && other.group == 7;
        },
        [](double) {});
    EXPECT(whole);
}

// Where the keys of many entries lie: coordinates near the bases, groups
// among the numbers given.
struct Shape {
    std::vector<uint64_t> bases;
    std::vector<uint32_t> groups;
};

// Keys in every shape that sorting meets: few bits, coordinates and groups
// making one key of up to 64 bits (whose digits then fall across both),
// coordinates spanning all 64 bits in one group, and keys too wide for one
// word (compared). 2^62 + 3 sorts first by its low bits alone.
const Shape shapes[] = {
    {{0, 1000}, {0, 1}},
    {{1000, uint64_t(1) << 40, (uint64_t(1) << 40) + 5000}, {0, 1, 1u << 12, (1u << 20) + 1}},
    {{0, 1000, (uint64_t(1) << 62) + 3, UINT64_MAX - 60}, {7}},
    {{0, 1000, uint64_t(1) << 40, (uint64_t(1) << 62) + 3, UINT64_MAX - 60},
     {0, 1, 1u << 20, (1u << 31) + 1, UINT32_MAX}},
};

// Enough entries to be sorted by digits rather than compared, keyed so
// that the digits fall everywhere: equal keys, keys the shift and one more
// apart, coordinates in the highest bits, groups numbered far apart.
void shift_many() {
    std::mt19937_64 random(29);
    for (const Shape& shape : shapes) {
        for (std::size_t size : {40u, 255u, 256u, 3000u}) {
            std::vector<ShiftIndex::Entry> entries;
            for (uint32_t p = 0; p < size; ++p) {
                const uint64_t base = shape.bases[random() % shape.bases.size()];
                entries.push_back(
                    {base + random() % 50, shape.groups[random() % shape.groups.size()], p});
            }
            std::shuffle(entries.begin(), entries.end(), random);
            for (uint64_t shift : {0u, 9u, 10u}) {
                const std::vector<Pair> pairs = shift_pairs(entries, shift);
                EXPECT(pairs == shift_pairs_directly(entries, shift));
                if (size >= 3000) EXPECT(!pairs.empty());
            }
        }
    }
    // Pairs exactly the shift apart and others one more, in one group.
    std::vector<ShiftIndex::Entry> edges;
    for (uint32_t p = 0; p < 600; ++p) {
        const uint64_t at = uint64_t(p / 2) * 100 + (p % 2) * (p % 4 == 1 ? 9 : 10);
        edges.push_back({at, 5, p});
    }
    EXPECT(shift_pairs(edges, 9).size() == 150);
    EXPECT(shift_pairs(edges, 9) == shift_pairs_directly(edges, 9));
    EXPECT(shift_pairs(edges, 10).size() == 300);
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

std::vector<Pair> span_pairs(const std::vector<OverlapIndex::Item>& items, uint64_t numerator,
                             uint64_t denominator) {
    return found_pairs(OverlapIndex(items, numerator, denominator),
                       [](const OverlapIndex& index, auto&& found) {
                           index.each_pair(found, [](double) {});
                       });
}

// The pairs whose spans match, from every pair compared directly.
std::vector<Pair> span_pairs_directly(const std::vector<OverlapIndex::Item>& items,
                                      uint64_t numerator, uint64_t denominator) {
    std::vector<Pair> pairs;
    for (const auto& x : items)
        for (const auto& y : items)
            if (x.position < y.position && x.group == y.group &&
                overlap_enough(x.start, x.end, y.start, y.end, numerator, denominator))
                pairs.push_back({x.position, y.position});
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// p and the positions found with it, ascending; empty unless the pairs are
// those compared directly.
Positions span_matches(const std::vector<OverlapIndex::Item>& items, uint64_t numerator,
                       uint64_t denominator, uint32_t p) {
    const std::vector<Pair> pairs = span_pairs(items, numerator, denominator);
    if (pairs != span_pairs_directly(items, numerator, denominator)) return {};
    Positions out = {p};
    for (auto [x, y] : pairs) {
        if (x == p) out.push_back(y);
        if (y == p) out.push_back(x);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void overlap_window() {
    // 0: [100, 199], 100 bases. 1: 80 of them, at its end. 2: 79. 3: the
    // same 100 moved by 20. 4: 125 bases holding 0 whole (100/125 = 0.8).
    // 5: 126 bases. 6: another strand. 7: another group.
    std::vector<OverlapIndex::Item> items = {
        {100, 199, 2, 0}, {120, 199, 2, 1}, {121, 199, 2, 2}, {120, 219, 2, 3},
        {75, 199, 2, 4},  {74, 199, 2, 5},  {100, 199, 3, 6}, {100, 199, 4, 7}};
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
        items.push_back({1000, 1000 + length - 1, 0, static_cast<uint32_t>(items.size())});
    Positions all = {0, 1, 2, 3, 4};
    EXPECT(span_matches(items, 63, 128, 4) == all);
    EXPECT(span_matches(items, 63, 128, 0) == all);
    EXPECT(span_matches(items, 64, 128, 0) == (Positions{0, 1, 2}));
    EXPECT(span_matches(items, 1, 2, 1) == (Positions{0, 1, 2, 3, 4}));
    std::vector<OverlapIndex::Item> edges = {{0, UINT64_MAX, 0, 0},
                                             {1, UINT64_MAX, 0, 1},
                                             {0, UINT64_MAX / 2, 0, 2},
                                             {UINT64_MAX, UINT64_MAX, 0, 3}};
    EXPECT(span_matches(edges, 1, 2, 0) == (Positions{0, 1, 2}));
    EXPECT(span_matches(edges, 1, 2, 2) == (Positions{0, 2}));
    EXPECT(span_matches(edges, 1, 1, 1) == (Positions{1}));
    EXPECT(span_matches(edges, 1, UINT64_MAX, 3) == (Positions{1, 3}));
}

// Enough spans to be sorted by digits, crowded, in the shapes above, some
// at the ends of the coordinates.
void overlap_many() {
    std::mt19937_64 random(31);
    for (const Shape& shape : shapes) {
        for (std::size_t size : {40u, 300u, 3000u}) {
            std::vector<OverlapIndex::Item> items;
            for (uint32_t p = 0; p < size; ++p) {
                const uint64_t start =
                    std::min(shape.bases[random() % shape.bases.size()], UINT64_MAX - 300) +
                    random() % 200;
                const uint64_t length = random() % 8 == 0 ? random() % 3 : random() % 100;
                items.push_back({start, std::min(UINT64_MAX - length, start) + length,
                                 shape.groups[random() % shape.groups.size()], p});
            }
            std::shuffle(items.begin(), items.end(), random);
            for (auto [numerator, denominator] :
                 {std::pair<uint64_t, uint64_t>{4, 5}, {1, 1}, {1, 50}}) {
                const std::vector<Pair> pairs = span_pairs(items, numerator, denominator);
                EXPECT(pairs == span_pairs_directly(items, numerator, denominator));
                if (size >= 3000) EXPECT(!pairs.empty());
            }
        }
    }
}

// A table of crowded transcripts: few chromosomes, strands of every kind,
// exons close together so that windows fill and keys tie.
TranscriptTable crowded(std::mt19937_64& random, std::size_t transcripts, uint32_t other = 1) {
    TranscriptTable table;
    table.chrom_names = {"a", "b"};
    table.sample_names = {"s"};
    const char strands[] = "+-.?";
    for (std::size_t t = 0; t < transcripts; ++t) {
        table.ids.add(std::to_string(t));
        table.sample.push_back(0);
        table.strand.push_back(static_cast<unsigned char>(strands[random() % 4]));
        const std::size_t exons = 1 + random() % 3;
        const uint32_t chrom = random() % 8 == 0 ? other : 0;
        uint64_t position = 100 + random() % 30;
        for (std::size_t e = 0; e < exons; ++e) {
            const uint64_t start = position + random() % 6;
            const uint64_t end = start + 8 + random() % 12;
            // Now and then an exon on the other chromosome.
            table.exon_chrom.push_back(random() % 40 == 0 ? other - chrom : chrom);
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
    // Small tables and large ones (their keys compared or sorted by
    // digits); a chromosome the table does not name (the first past its
    // names, and one further), so that the groups are numbered by the
    // members' range, and one numbered far from the other, so that they
    // are hashed.
    const std::pair<std::size_t, uint32_t> shapes[] = {
        {300, 1}, {300, 1}, {300, 1}, {300, 1}, {40, 1}, {2000, 1}, {300, 2}, {300, 5},
        {300, UINT32_MAX - 2}, {2000, UINT32_MAX}};
    for (auto [size, other] : shapes) {
        TranscriptTable table = crowded(random, size, other);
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

// Whether counting `members` finds each one's matches exactly, ascending,
// as every pair compared directly does.
bool counts_exactly(const TranscriptTable& table, const Positions& members, const Rule& rule) {
    Unwatched unwatched;
    const Matches matches = count_shard(table, members, unwatched, rule);
    if (matches.members != members || matches.offsets.size() != members.size() + 1) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        Positions expected;
        for (uint32_t q : members)
            if (rule_match(table, members[i], q, rule)) expected.push_back(q);
        if (!std::equal(expected.begin(), expected.end(),
                        matches.matched.begin() + matches.offsets[i],
                        matches.matched.begin() + matches.offsets[i + 1]))
            return false;
    }
    return matches.offsets.back() == matches.matched.size();
}

void counting_layout() {
    // A structure repeated at rows spread over the table, with rows
    // unlike anything between: the first copy has only later matches, the
    // last only earlier ones, those between several on each side; the
    // lone rows none. Long chains (exons over several cache lines), copies
    // whose outer ends differ (matching under introns only) and repeated
    // single exons (paired by the overlap index, in another order).
    TranscriptTable table;
    table.chrom_names = {"c"};
    table.sample_names = {"s"};
    auto add = [&](uint64_t first_start, uint64_t last_end, std::size_t exons, uint64_t base) {
        table.ids.add("t");
        table.sample.push_back(0);
        table.strand.push_back('+');
        for (std::size_t e = 0; e < exons; ++e) {
            table.exon_chrom.push_back(0);
            table.exon_start.push_back(e == 0 ? first_start : base + 100 * e);
            table.exon_end.push_back(e + 1 == exons ? last_end : base + 100 * e + 50);
        }
        table.exon_begin.push_back(table.exon_start.size());
    };
    const std::vector<std::size_t> copies = {1, 3, 4, 7, 9, 10, 14, 17, 18, 19};
    for (std::size_t row = 0; row < 22; ++row) {
        const bool copy = std::find(copies.begin(), copies.end(), row) != copies.end();
        if (!copy)
            add(0, 50 + 7 * row, 1 + row % 3, 100000 * (row + 1));
        else if (row % 2 == 0)
            add(0, 1850, 19, 0);
        else
            add(row, 1840 + row, 19, 0);
    }
    for (std::size_t row = 0; row < 6; ++row) add(500000, 500100 + row % 2, 1, 0);
    Positions all(table.size());
    for (uint32_t t = 0; t < all.size(); ++t) all[t] = t;
    Positions odd, some = {0, 1, 2, 9, 10, 11, 19, 20, 22, 23};
    for (uint32_t t = 1; t < table.size(); t += 2) odd.push_back(t);
    for (const Rule& rule : {Rule{RuleKind::ends, 9, 4, 5}, Rule{RuleKind::ends, 0, 4, 5},
                             Rule{RuleKind::introns, 9, 4, 5}, Rule{RuleKind::introns, 0, 1, 1}})
        for (const Positions& members : {all, odd, some, Positions{}, Positions{5}})
            EXPECT(counts_exactly(table, members, rule));
}

// Entries crowded within the shift on a, with further coordinates in a
// matrix: `values[position][c - 1]`, all on one chromosome but where
// `chroms` says otherwise.
struct Matrix {
    std::vector<std::vector<uint64_t>> values;
    std::vector<std::vector<uint32_t>> chroms;

    std::size_t count(uint32_t) const noexcept { return values.empty() ? 0 : values[0].size(); }
    ShiftIndex::Coordinate at(uint32_t position, std::size_t c) const noexcept {
        return {values[position][c - 1], chroms[position][c - 1]};
    }
};

void shift_crowds() {
    // Every pair near on all coordinates is a candidate, once, its
    // entry's pairs together; none lies beyond the shift on a. The
    // coordinates are shared (all within the shift), clustered (chains,
    // pairs just within and just beyond) or spread, in every order; on
    // one chromosome, where chains may cut nothing, or now and then on
    // another.
    std::mt19937_64 random(41);
    for (uint64_t shift : {0u, 1u, 9u}) {
        for (const char* shape : {"css", "sssc", "cscs", "ccc", "s", "sspc", "ccc1", "sc1"}) {
            const bool one_chrom = shape[std::char_traits<char>::length(shape) - 1] == '1';
            const std::size_t coordinates = std::char_traits<char>::length(shape) - one_chrom;
            for (std::size_t size : {70u, 400u, 1500u}) {
                Matrix further;
                std::vector<ShiftIndex::Entry> entries;
                auto value = [&](char kind) -> uint64_t {
                    if (kind == 's') return random() % (shift + 1);
                    if (kind == 'c') return random() % (3 * shift + 3);
                    return random() % 1000000;
                };
                for (uint32_t p = 0; p < size; ++p) {
                    entries.push_back({1000 + value(shape[0]), 3, p});
                    further.values.emplace_back();
                    further.chroms.emplace_back();
                    for (std::size_t c = 1; c < coordinates; ++c) {
                        further.values.back().push_back(value(shape[c]));
                        further.chroms.back().push_back(!one_chrom && random() % 50 == 0);
                    }
                }
                std::vector<Pair> near;
                for (const auto& x : entries)
                    for (const auto& y : entries) {
                        bool all = x.position < y.position && distance(x.a, y.a) <= shift;
                        for (std::size_t c = 1; all && c < coordinates; ++c) {
                            const auto cx = further.at(x.position, c);
                            const auto cy = further.at(y.position, c);
                            all = cx.chrom == cy.chrom && distance(cx.value, cy.value) <= shift;
                        }
                        if (all) near.push_back({x.position, y.position});
                    }
                std::sort(near.begin(), near.end());
                bool beyond = false;
                const std::vector<Pair> found = found_pairs(
                    ShiftIndex(entries, shift), [&](const ShiftIndex& index, auto&& found) {
                        index.each_candidate(
                            further,
                            [&](const ShiftIndex::Entry& own, const ShiftIndex::Entry& other) {
                                beyond = beyond || distance(own.a, other.a) > shift ||
                                         own.a != entries[own.position].a;
                                found(own.position, other.position);
                            },
                            [](double) {});
                    });
                EXPECT(!beyond);
                EXPECT(std::includes(found.begin(), found.end(), near.begin(), near.end()));
                EXPECT(found.empty() || found[0].first != UINT32_MAX);
            }
        }
    }
}

// Transcripts of `exons` exons (one more now and then) crowded on their
// ends: `shape` tells, end by end from the first start, whether all lie
// within the shift of one another ('s'), in clusters and chains about the
// shift apart ('c') or spread ('p'); ends past the shape spread. Now and
// then a later exon lies on another chromosome.
TranscriptTable clustered(std::mt19937_64& random, std::size_t transcripts, std::size_t exons,
                          const std::string& shape, uint64_t shift) {
    TranscriptTable table;
    table.chrom_names = {"a", "b"};
    table.sample_names = {"s"};
    const char strands[] = "+-.";
    auto offset = [&](std::size_t end) -> uint64_t {
        const char kind = end < shape.size() ? shape[end] : 'p';
        if (shift == UINT64_MAX) return random() % 50;
        if (kind == 's') return random() % (shift + 1);
        if (kind == 'c') return random() % (3 * shift + 3);
        return random() % 1000;
    };
    for (std::size_t t = 0; t < transcripts; ++t) {
        table.ids.add(std::to_string(t));
        table.sample.push_back(0);
        table.strand.push_back(static_cast<unsigned char>(strands[random() % 8 == 0 ? 1 : 0]));
        const std::size_t count = exons + (random() % 10 == 0) - (exons > 1 && random() % 10 == 0);
        for (std::size_t e = 0; e < count; ++e) {
            table.exon_chrom.push_back(e > 0 && random() % 30 == 0);
            table.exon_start.push_back(100000 * (2 * e + 1) + offset(2 * e));
            table.exon_end.push_back(100000 * (2 * e + 2) + offset(2 * e + 1));
        }
        table.exon_begin.push_back(table.exon_start.size());
    }
    return table;
}

void counting_crowds() {
    // Many transcripts sharing what the index sorts by and more (the first
    // exon, the first two, the first intron), told apart later or not at
    // all, counted against every pair compared directly under both rules,
    // shifts of 0, a few and every distance; single exons among them.
    std::mt19937_64 random(43);
    struct Case {
        std::size_t exons;
        const char* shape;
    };
    const Case cases[] = {{2, "ss"}, {2, "sscc"}, {3, "sssscc"}, {3, "ssssp"}, {2, "cccc"},
                          {2, "cscs"}, {3, "pssc"}, {2, "ssss"}, {1, "cc"}};
    for (const Case& c : cases) {
        for (uint64_t shift : {uint64_t{0}, uint64_t{3}, uint64_t{9}, uint64_t{UINT64_MAX}}) {
            const std::size_t size = shift == UINT64_MAX ? 300 : 1200;
            const TranscriptTable table = clustered(random, size, c.exons, c.shape, shift);
            Positions all(table.size());
            for (uint32_t t = 0; t < all.size(); ++t) all[t] = t;
            for (const Rule& rule : {Rule{RuleKind::ends, shift, 4, 5},
                                     Rule{RuleKind::introns, shift, 4, 5}})
                EXPECT(counts_exactly(table, all, rule));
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
    EXPECT(strand_class('+') == StrandClass::plus && strand_class('-') == StrandClass::minus);
    for (unsigned char strand : {'.', '?', '\0', '*', ',', '\xff'})
        EXPECT(strand_class(strand) == StrandClass::unknown);
    EXPECT(valid(Rule{}) && !valid({RuleKind::introns, 0, 0, 5}) &&
           !valid({RuleKind::introns, 0, 6, 5}));
}

}  // namespace

int main() {
    run(shift_window);
    run(shift_extremes);
    run(shift_many);
    run(shift_crowds);
    run(overlap_share);
    run(overlap_window);
    run(overlap_classes);
    run(overlap_many);
    run(counting_against_all_pairs);
    run(counting_layout);
    run(counting_crowds);
    run(rule_edges);
    return quorvel::check::report();
}
