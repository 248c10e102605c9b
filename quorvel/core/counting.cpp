#include "counting.hpp"

#include "coordinates.hpp"
#include "rule_index.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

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

// same_exons for the n exons from a and from b, whose first exons' chromosome
// and start the index has compared already.
bool same_exons_after_start(const TranscriptTable& table, std::size_t a, std::size_t b,
                            std::size_t n, uint64_t shift) noexcept {
    return distance(table.exon_end[a], table.exon_end[b]) <= shift &&
           same_exons(table, a + 1, b + 1, n - 1, shift);
}

// same_introns for the n exons from a and from b, whose first exons'
// chromosome and end the index has compared already: exon by exon from the
// second, so that a difference there ends the comparison before the later
// exons are read.
bool same_introns_after_end(const TranscriptTable& table, std::size_t a, std::size_t b,
                            std::size_t n, uint64_t shift) noexcept {
    for (std::size_t e = 1; e < n; ++e) {
        if (table.exon_chrom[a + e] != table.exon_chrom[b + e]) return false;
        if (distance(table.exon_start[a + e], table.exon_start[b + e]) > shift) return false;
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

// Numbers for what an index groups by: the exon count, the first exon's
// chromosome and, when `by_strand`, the strand class. Equal numbers mean
// equal exon counts, so comparisons need not look again. A number is the
// key's place in a range of keys: at first the range the table names
// (exon counts from 1, its chromosomes), so that each member is numbered
// as it is first read; if one lies beyond it, the range of the members'
// own keys, or, should that not fit 32 bits, numbers handed out in turn.
class GroupNumbers {
public:
    GroupNumbers(const TranscriptTable& table, bool by_strand)
        : table_(table), strands_(by_strand ? 3 : 1), chroms_(table.chrom_names.size()),
          counts_(fitting_counts()) {}

    // Numbers t; false if its key lies beyond the range, when widen() must
    // be called and every member numbered again.
    bool place(std::size_t t, uint32_t& number) {
        const uint64_t count = table_.exon_count(t), chrom = table_.chrom(t);
        const unsigned strand = strands_ == 1 ? 0 : unsigned(strand_class(table_.strand[t]));
        if (hashed_) {
            number = handed_out(count, chrom, strand);
            return true;
        }
        // Below the lowest, a place wraps past every bound.
        const uint64_t count_place = count - count_low_, chrom_place = chrom - chrom_low_;
        if (count_place >= counts_ || chrom_place >= chroms_) return false;
        number = static_cast<uint32_t>((count_place * chroms_ + chrom_place) * strands_ + strand);
        return true;
    }

    // The range of the members' own keys, or numbers handed out in turn.
    void widen(const std::vector<uint32_t>& members) {
        if (members.empty()) return;
        uint64_t count_low = UINT32_MAX, chrom_low = UINT32_MAX, count_high = 0, chrom_high = 0;
        for (uint32_t t : members) {
            const uint64_t count = exon_count(t), chrom = table_.chrom(t);
            count_low = std::min(count_low, count);
            count_high = std::max(count_high, count);
            chrom_low = std::min(chrom_low, chrom);
            chrom_high = std::max(chrom_high, chrom);
        }
        count_low_ = count_low;
        chrom_low_ = chrom_low;
        chroms_ = chrom_high - chrom_low + 1;
        counts_ = count_high - count_low + 1;
        using Wide = unsigned __int128;
        hashed_ = Wide(counts_) * chroms_ * strands_ > UINT32_MAX;
    }

    // The exon count of the transcripts numbered `number`.
    std::size_t exon_count_of(uint32_t number) const noexcept {
        return hashed_ ? handed_counts_[number] : number / (chroms_ * strands_) + count_low_;
    }

private:
    // As many exon counts from the lowest as leave every number within 32 bits.
    uint64_t fitting_counts() const noexcept {
        return chroms_ == 0 ? 0 : (uint64_t{UINT32_MAX} + 1) / (chroms_ * strands_);
    }

    uint32_t exon_count(std::size_t t) const {
        if (table_.exon_count(t) > UINT32_MAX)
            throw std::length_error("a transcript with more than 2^32 - 1 exons");
        return static_cast<uint32_t>(table_.exon_count(t));
    }

    uint32_t handed_out(uint64_t count, uint64_t chrom, unsigned strand) {
        auto [at, added] = numbers_[strand].try_emplace(
            count << 32 | chrom, static_cast<uint32_t>(handed_counts_.size()));
        if (added) handed_counts_.push_back(static_cast<uint32_t>(count));
        return at->second;
    }

    const TranscriptTable& table_;
    uint64_t strands_;
    uint64_t chroms_;  // in the range
    uint64_t counts_;  // in the range
    uint64_t count_low_ = 1;
    uint64_t chrom_low_ = 0;
    bool hashed_ = false;
    std::unordered_map<uint64_t, uint32_t> numbers_[3];  // by strand class
    std::vector<uint32_t> handed_counts_;                // by number
};

// Numbers the entries again once a member lay beyond the range.
template <class Entries>
void renumber(GroupNumbers& groups, const std::vector<uint32_t>& members, Entries& entries) {
    for (auto& entry : entries) groups.place(members[entry.position], entry.group);
}

// The pairs an index finds, each once, by the position that found it:
// those of runs[i].position are partners [runs[i].begin, runs[i + 1].begin).
struct Pairs {
    struct Run {
        uint32_t position;
        std::size_t begin;
    };
    std::vector<Run> runs;
    std::vector<uint32_t> partners;

    void add(uint32_t p, uint32_t q) {
        if (runs.empty() || runs.back().position != p) runs.push_back({p, partners.size()});
        partners.push_back(q);
    }
    std::size_t end(std::size_t run) const noexcept {
        return run + 1 < runs.size() ? runs[run + 1].begin : partners.size();
    }
};

// Asks for the cache lines from first to last. Inline, as prefetching
// alone does not count as an effect.
template <class T>
__attribute__((always_inline)) inline void fetch_lines(const T* first, const T* last) noexcept {
    constexpr uintptr_t line = 64;
    for (uintptr_t at = reinterpret_cast<uintptr_t>(first) & ~(line - 1);
         at <= reinterpret_cast<uintptr_t>(last); at += line)
        __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// Candidates compared some way behind the index's sweep, what they need
// fetched from memory in two steps while those before them are compared:
// where each one's exons begin (`tags`, by position), then the exons from
// the first (whose end, or the next one's start, the index leaves to the
// comparison), as many as `reach(group)`: under introns most candidates
// match and are compared over all their exons, under ends most differ at
// the first or second. All of it lies far from anything the sweep reads,
// the own transcript's too (an entry has few candidates, most none).
// Those for which `equal(tag, other tag, group)` holds go to `found`, in
// the order they came.
template <class Reach, class Equal, class Found>
class Lookahead {
public:
    Lookahead(const TranscriptTable& table, const std::vector<std::size_t>& tags, Reach reach,
              Equal equal, Found found)
        : table_(table), tags_(tags.data()), reach_(reach), equal_(equal), found_(found) {}

    void push(const ShiftIndex::Entry& own, const ShiftIndex::Entry& other) {
        if (size_ == capacity) pop();
        waiting_[(first_ + size_++) % capacity] = {own.position, other.position, own.group, 0, 0};
        // In the body, not a helper: a helper doing nothing but prefetch
        // counts as free of effects, and its calls are dropped.
        __builtin_prefetch(tags_ + own.position);
        __builtin_prefetch(tags_ + other.position);
        if (size_ > step) fetch_exons(waiting_[(first_ + size_ - 1 - step) % capacity]);
    }

    void drain() {
        for (std::size_t i = size_ > step ? size_ - step : 0; i < size_; ++i)
            fetch_exons(waiting_[(first_ + i) % capacity]);
        while (size_ > 0) pop();
    }

private:
    static constexpr std::size_t step = 16;  // candidates between the steps
    static constexpr std::size_t capacity = 2 * step;
    struct Candidate {
        uint32_t own;
        uint32_t other;
        uint32_t group;
        std::size_t own_tag;
        std::size_t other_tag;
    };

    void fetch_exons(Candidate& candidate) {
        candidate.own_tag = tags_[candidate.own];
        candidate.other_tag = tags_[candidate.other];
        const std::size_t reach = std::max<std::size_t>(reach_(candidate.group), 2);
        for (std::size_t e : {candidate.own_tag, candidate.other_tag}) {
            const std::size_t last = e + reach - 1;
            fetch_lines(table_.exon_chrom.data() + e + 1, table_.exon_chrom.data() + last);
            fetch_lines(table_.exon_start.data() + e + 1, table_.exon_start.data() + last);
            fetch_lines(table_.exon_end.data() + e, table_.exon_end.data() + last);
        }
    }

    // The first candidate, whose exons are fetched.
    void pop() {
        const Candidate& next = waiting_[first_];
        first_ = (first_ + 1) % capacity;
        --size_;
        if (equal_(next.own_tag, next.other_tag, next.group)) found_(next.own, next.other);
    }

    const TranscriptTable& table_;
    const std::size_t* tags_;
    Reach reach_;
    Equal equal_;
    Found found_;
    Candidate waiting_[capacity];
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

// Sorts [first, last): most runs hold two or three, where a call of
// std::sort costs more than the sorting.
void sort_few(uint32_t* first, uint32_t* last) noexcept {
    if (last - first > 16) return std::sort(first, last);
    for (uint32_t* i = first + 1; i < last; ++i)
        for (uint32_t* j = i; j > first && j[-1] > j[0]; --j) std::swap(j[-1], j[0]);
}

// Asks for what the members after p will need: a shard's rows lie apart in
// the table, too far for the processor to guess. Inline, as prefetching
// alone does not count as an effect.
__attribute__((always_inline)) inline void fetch_ahead(const TranscriptTable& table,
                                                       const std::vector<uint32_t>& members,
                                                       std::size_t p) noexcept {
    constexpr std::size_t far = 16, near = 8;
    if (p + far < members.size()) __builtin_prefetch(table.exon_begin.data() + members[p + far]);
    if (p + near < members.size()) {
        const std::size_t e = table.exon_begin[members[p + near]];
        __builtin_prefetch(table.exon_chrom.data() + e);
        __builtin_prefetch(table.exon_start.data() + e);
        __builtin_prefetch(table.exon_end.data() + e);
        __builtin_prefetch(table.strand.data() + members[p + near]);
    }
}

// How far ahead the layout asks for the counts and places it will need:
// pairs join positions anywhere in the shard, a cache miss per side.
constexpr std::size_t layout_ahead = 16;

// Each pair's sides in position order, the finder first or not.
struct Sides {
    uint32_t low;
    uint32_t high;
};

inline Sides sides(uint32_t p, uint32_t q) noexcept { return {std::min(p, q), std::max(p, q)}; }

// The finder of the pair at k, for k that only grow.
class FinderAt {
public:
    explicit FinderAt(const Pairs& pairs) : pairs_(pairs) {}
    uint32_t operator()(std::size_t k) noexcept {
        while (pairs_.end(run_) <= k) ++run_;
        return pairs_.runs[run_].position;
    }

private:
    const Pairs& pairs_;
    std::size_t run_ = 0;
};

// Adds each pair to both sides' counts, `counts` by position.
void count_pairs(std::size_t* counts, const Pairs& pairs) noexcept {
    const uint32_t* partners = pairs.partners.data();
    const std::size_t size = pairs.partners.size(), runs = pairs.runs.size();
    for (std::size_t i = 0; i < runs; ++i) {
        if (i + layout_ahead < runs)
            __builtin_prefetch(counts + pairs.runs[i + layout_ahead].position, 1);
        counts[pairs.runs[i].position] += pairs.end(i) - pairs.runs[i].begin;
    }
    for (std::size_t k = 0; k < size; ++k) {
        if (k + layout_ahead < size) __builtin_prefetch(counts + partners[k + layout_ahead], 1);
        ++counts[partners[k]];
    }
}

// Writes one side of every pair into the other's matches at its place
// (`places`, by position, each moved on): the earlier side when `later`
// is false, else the later one. The place and member of a pair's sides
// are asked for two steps ahead, then the match it will be written to.
void place_side(bool later, std::size_t* places, uint32_t* matched, const uint32_t* members,
                const Pairs& pairs, Checkpoint& checkpoint) {
    const uint32_t* partners = pairs.partners.data();
    const std::size_t size = pairs.partners.size(), runs = pairs.runs.size();
    // The side written into, and the one written.
    auto into = [later](Sides pair) { return later ? pair.low : pair.high; };
    auto from = [later](Sides pair) { return later ? pair.high : pair.low; };
    FinderAt finder_far(pairs), finder_near(pairs);
    for (std::size_t i = 0; i < runs; ++i) {
        const uint32_t p = pairs.runs[i].position;
        for (std::size_t k = pairs.runs[i].begin, end = pairs.end(i); k < end; ++k) {
            if (k + 2 * layout_ahead < size) {
                const std::size_t far = k + 2 * layout_ahead;
                const Sides pair = sides(finder_far(far), partners[far]);
                __builtin_prefetch(places + into(pair), 1);
                __builtin_prefetch(members + from(pair));
            }
            if (k + layout_ahead < size) {
                const std::size_t near = k + layout_ahead;
                __builtin_prefetch(matched + places[into(sides(finder_near(near), partners[near]))],
                                   1);
            }
            const Sides pair = sides(p, partners[k]);
            matched[places[into(pair)]++] = members[from(pair)];
        }
        if ((i & 4095) == 4095) checkpoint.pass(Stage::counting, 1.0);
    }
}

// Each member's matches: itself and both sides of every pair, ascending.
// Written in order of the positions they come from: first every pair's
// earlier side, then the members themselves, then the later sides, so that
// a member's matches come sorted but for several before it or several
// after it. The members move into the result.
Matches matches_of(std::vector<uint32_t>& members, const Pairs& pairs, Checkpoint& checkpoint,
                   bool with_self = true) {
    const std::size_t n = members.size();
    Matches result;
    std::vector<std::size_t>& offsets = result.offsets;
    // offsets[p + 1] counts first p's matches, then is where the next one
    // goes, and ends where they end.
    offsets.assign(n + 1, with_self ? 1 : 0);
    offsets[0] = 0;
    count_pairs(offsets.data() + 1, pairs);
    std::size_t begin = 0;
    for (std::size_t p = 0; p < n; ++p) begin += std::exchange(offsets[p + 1], begin);
    std::vector<uint32_t>& matched = result.matched;
    matched.resize(begin);
    std::size_t* places = offsets.data() + 1;
    place_side(false, places, matched.data(), members.data(), pairs, checkpoint);
    if (with_self)
        for (std::size_t p = 0; p < n; ++p) matched[places[p]++] = members[p];
    place_side(true, places, matched.data(), members.data(), pairs, checkpoint);
    for (std::size_t p = 0; p < n; ++p)
        if (offsets[p + 1] - offsets[p] > 2)
            sort_few(matched.data() + offsets[p], matched.data() + offsets[p + 1]);
    result.members = std::move(members);
    return result;
}

// The members without a match left out (their offsets with them).
void drop_unmatched(Matches& matches) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < matches.members.size(); ++i) {
        if (matches.found(i) == 0) continue;
        matches.members[kept] = matches.members[i];
        matches.offsets[kept + 1] = matches.offsets[i + 1];
        ++kept;
    }
    matches.members.resize(kept);
    matches.offsets.resize(kept + 1);
    matches.members.shrink_to_fit();
    matches.offsets.shrink_to_fit();
}

// The pairs an index finds, handed on as matches each time the bound's
// number of them is held, so that a shard of rows that all match each
// other is counted in bounded memory.
class PairCollector {
public:
    PairCollector(const std::vector<uint32_t>& members, const PairBound* bound,
                  Checkpoint& checkpoint)
        : members_(members), bound_(bound), checkpoint_(checkpoint) {}

    void add(uint32_t p, uint32_t q) {
        pairs_.add(p, q);
        if (bound_ && pairs_.partners.size() >= bound_->most_pairs) hand_on();
    }
    // Every member's matches from the pairs still held, and itself.
    Matches rest(std::vector<uint32_t>& members) {
        return matches_of(members, pairs_, checkpoint_);
    }

private:
    void hand_on() {
        std::vector<uint32_t> members(members_);
        Matches part = matches_of(members, pairs_, checkpoint_, false);
        pairs_ = Pairs{};
        drop_unmatched(part);
        bound_->hand_on(std::move(part));
    }

    const std::vector<uint32_t>& members_;
    const PairBound* bound_;
    Checkpoint& checkpoint_;
    Pairs pairs_;
};

// The coordinates beyond the index's own that every match compares, for
// cutting crowds of transcripts that share it: under ends the first
// exon's end, then both ends of every later exon; under introns the
// first intron's end, then both ends of every later intron.
class FurtherEnds {
public:
    FurtherEnds(const TranscriptTable& table, const std::vector<std::size_t>& tags,
                const GroupNumbers& groups, bool introns)
        : table_(table), tags_(tags), groups_(groups), introns_(introns) {}

    std::size_t count(uint32_t group) const noexcept {
        const std::size_t ends = 2 * groups_.exon_count_of(group);
        return introns_ ? ends - 3 : ends - 1;
    }

    ShiftIndex::Coordinate at(uint32_t position, std::size_t c) const noexcept {
        const std::size_t from_start = introns_ ? c + 1 : c;  // ends counted from the first start
        const std::size_t e = tags_[position] + from_start / 2;
        return {from_start % 2 ? table_.exon_end[e] : table_.exon_start[e], table_.exon_chrom[e]};
    }

private:
    const TranscriptTable& table_;
    const std::vector<std::size_t>& tags_;
    const GroupNumbers& groups_;
    bool introns_;
};

// Each member's group numbered while `enter(t, e, group, p)` makes its
// entries (t: its row, e: where its exons begin, p: its position); when
// the numbers ran out, they are widened and `renumber_entries()` follows.
// By position: where its exons begin.
template <class Enter, class Renumber>
std::vector<std::size_t> number_members(const TranscriptTable& table,
                                        const std::vector<uint32_t>& members,
                                        GroupNumbers& groups, Enter enter,
                                        Renumber renumber_entries) {
    std::vector<std::size_t> tags(members.size());
    bool placed = true;
    for (std::size_t p = 0; p < members.size(); ++p) {
        fetch_ahead(table, members, p);
        const uint32_t t = members[p];
        const std::size_t e = table.exon_begin[t];
        uint32_t group = 0;
        placed = groups.place(t, group) && placed;
        enter(t, e, group, static_cast<uint32_t>(p));
        tags[p] = e;
    }
    if (!placed) {
        groups.widen(members);
        renumber_entries();
    }
    return tags;
}

Matches count_ends(const TranscriptTable& table, std::vector<uint32_t> members,
                   Checkpoint& checkpoint, const Rule& rule, const PairBound* bound) {
    GroupNumbers groups(table, false);
    std::vector<ShiftIndex::Entry> entries;
    entries.reserve(members.size());
    std::vector<std::size_t> tags = number_members(
        table, members, groups,
        [&](uint32_t, std::size_t e, uint32_t group, uint32_t p) {
            entries.push_back({table.exon_start[e], group, p});
        },
        [&] { renumber(groups, members, entries); });
    const ShiftIndex index(std::move(entries), rule.max_shift);
    PairCollector pairs(members, bound, checkpoint);
    Lookahead candidates(
        table, tags, [](uint32_t) { return std::size_t{2}; },
        [&](std::size_t a, std::size_t b, uint32_t group) {
            return same_exons_after_start(table, a, b, groups.exon_count_of(group),
                                          rule.max_shift);
        },
        [&](uint32_t p, uint32_t q) { pairs.add(p, q); });
    index.each_candidate(
        FurtherEnds(table, tags, groups, false),
        [&](const ShiftIndex::Entry& own, const ShiftIndex::Entry& other) {
            candidates.push(own, other);
        },
        [&](double done) { checkpoint.pass(Stage::counting, done); });
    candidates.drain();
    tags = {};
    return pairs.rest(members);
}

Matches count_introns(const TranscriptTable& table, std::vector<uint32_t> members,
                      Checkpoint& checkpoint, const Rule& rule, const PairBound* bound) {
    GroupNumbers groups(table, true);
    std::vector<ShiftIndex::Entry> chains;
    std::vector<OverlapIndex::Item> spans;
    chains.reserve(members.size());
    std::vector<std::size_t> tags = number_members(
        table, members, groups,
        [&](uint32_t t, std::size_t e, uint32_t group, uint32_t p) {
            if (table.exon_count(t) == 1)
                spans.push_back({table.exon_start[e], table.exon_end[e], group, p});
            else  // the first intron begins at the first exon's end
                chains.push_back({table.exon_end[e], group, p});
        },
        [&] {
            renumber(groups, members, chains);
            renumber(groups, members, spans);
        });
    PairCollector pairs(members, bound, checkpoint);
    {  // the indexes go before the matches are laid out, in memory they leave
        const ShiftIndex chain_index(std::move(chains), rule.max_shift);
        const OverlapIndex span_index(spans, rule.overlap_numerator, rule.overlap_denominator);
        spans = {};
        auto add = [&](uint32_t p, uint32_t q) { pairs.add(p, q); };
        auto tick = [&](double done) { checkpoint.pass(Stage::counting, done); };
        Lookahead candidates(
            table, tags, [&](uint32_t group) { return groups.exon_count_of(group); },
            [&](std::size_t a, std::size_t b, uint32_t group) {
                return same_introns_after_end(table, a, b, groups.exon_count_of(group),
                                              rule.max_shift);
            },
            add);
        chain_index.each_candidate(
            FurtherEnds(table, tags, groups, true),
            [&](const ShiftIndex::Entry& own, const ShiftIndex::Entry& other) {
                candidates.push(own, other);
            },
            tick);
        candidates.drain();
        span_index.each_pair(add, tick);
    }
    tags = {};
    return pairs.rest(members);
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
                    Checkpoint& checkpoint, const Rule& rule, const PairBound* bound) {
    if (rule.kind == RuleKind::introns)
        return count_introns(table, std::move(members), checkpoint, rule, bound);
    return count_ends(table, std::move(members), checkpoint, rule, bound);
}

Matches count_all(const TranscriptTable& table, Checkpoint& checkpoint, const Rule& rule) {
    std::vector<uint32_t> rows(table.size());
    std::iota(rows.begin(), rows.end(), 0u);
    return count_shard(table, std::move(rows), checkpoint, rule);
}

}  // namespace quorvel::core
