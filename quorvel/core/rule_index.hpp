// Which transcripts can match under a rule, found by sorting on what
// matching transcripts share and looking only near each one, instead of
// comparing every pair. Exact: every pair that matches is found; the
// caller's comparison (or the overlap test) decides each candidate.
#pragma once

#include "coordinates.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::core {

// Transcripts that match share `group` (the caller's number for all they
// must share exactly) and have `a` (a coordinate every match compares) at
// most the shift apart; the caller compares the rest.
class ShiftIndex {
public:
    struct Entry {
        uint64_t a;
        uint32_t group;
        uint32_t position;
    };

    // Another coordinate every match compares: values at most the shift
    // apart on the same chromosome.
    struct Coordinate {
        uint64_t value;
        uint32_t chrom;
    };

    // `entries`: positions each once, in any order.
    ShiftIndex(std::vector<Entry> entries, uint64_t max_shift);

    // Calls `candidate(entry, other entry)` for every pair of entries whose
    // keys admit a match (same group, a at most the shift apart), each pair
    // once and one entry's pairs one after another; `tick(share done)` now
    // and then.
    template <class Candidate, class Tick>
    void each_candidate(Candidate&& candidate, Tick&& tick) const {
        each_candidate(NoFurther{}, candidate, tick);
    }

    // As above, but where many entries lie within the shift of one another
    // on a, only the pairs also near on the coordinates `further` gives:
    // `further.count(group)` of them beyond a, `further.at(position, c)`
    // for c from 1 to that count. Every pair that can match is still
    // among the candidates, so that entries sharing a (one first exon)
    // cost in what tells them apart, not in their pairs.
    template <class Further, class Candidate, class Tick>
    void each_candidate(const Further& further, Candidate&& candidate, Tick&& tick) const {
        const std::size_t n = entries_.size();
        Progress<Tick> progress{tick, n};
        std::size_t swept_until = 0;  // the end of a crowd found to pair few
        for (std::size_t r = 0; r < n;) {
            // Every probe_step-th entry looks as far ahead: a window of more
            // than twice that many entries is always seen.
            const std::size_t far = r + probe_step;
            if (r >= swept_until && far < n && entries_[far].group == entries_[r].group &&
                entries_[far].a <= reach(entries_[r].a) &&
                further.count(entries_[r].group) > 0) {
                // The pairs before r are all found: the rest of its crowd
                // is counted apart, or swept on if it pairs few (and not
                // looked at again, lest a long one be read per probe).
                const std::size_t end = crowd_end(r);
                if (crowded(r, end)) {
                    refine(r, end, further, candidate, progress);
                    r = end;
                    continue;
                }
                swept_until = end;
            }
            const std::size_t last = std::min(n, far);
            sweep(r, last, candidate, progress);
            r = last;
        }
    }

private:
    struct NoFurther {
        std::size_t count(uint32_t) const noexcept { return 0; }
        Coordinate at(uint32_t, std::size_t) const noexcept { return {0, 0}; }
    };

    // An entry of a crowd, keyed by one coordinate: `at` is its place in
    // entries_.
    struct Near {
        uint64_t value;
        uint32_t chrom;
        uint32_t at;
    };

    // Entries of a crowd not yet cut further, sorted by coordinate
    // `sorted` (0: a), `next` the one to try; the last `unsplit`
    // coordinates tried, `sorted` among them, cut nothing.
    struct Slice {
        std::size_t first;
        std::size_t last;
        std::size_t sorted;
        std::size_t next;
        std::size_t unsplit;
    };

    template <class Tick>
    struct Progress {
        Tick& tick;
        std::size_t size;
        std::size_t steps = 0;  // since the last tick

        void step(std::size_t done, std::size_t steps_now) {
            steps += steps_now;
            if (steps < tick_steps) return;
            tick(double(done) / double(size));
            steps = 0;
        }
    };

    static constexpr std::size_t tick_steps = 4096;
    // Entries with fewer candidates than this cost less swept than cut.
    static constexpr std::size_t probe_step = 32;
    // Windows holding more pairs than this per entry are cut further.
    static constexpr std::size_t pairs_per_entry = 4;

    // The end of the crowd from r: the entries of its group after it, each
    // at most the shift from the one before.
    std::size_t crowd_end(std::size_t r) const noexcept;

    // Whether entries [first, last) pair more than pairs_per_entry each
    // within the shift.
    bool crowded(std::size_t first, std::size_t last) const noexcept;
    bool crowded(const Near* first, const Near* last) const noexcept;

    // Sorts `near` by chromosome, then value.
    static void sort_near(Near* first, Near* last);

    // Cuts `slice`, sorted, wherever the chromosome changes or the values
    // lie more than the shift apart; the pieces of two or more go to
    // `slices`. How many pieces there are.
    std::size_t cut(const Near* near, const Slice& slice, std::vector<Slice>& slices) const;

    // The pairs within the shift of entries [first, last) with those
    // after them.
    template <class Candidate, class Tick>
    void sweep(std::size_t first, std::size_t last, Candidate& candidate,
               Progress<Tick>& progress) const {
        const Entry* entries = entries_.data();
        const std::size_t n = entries_.size();
        std::size_t steps = progress.steps;
        for (std::size_t r = first; r < last; ++r) {
            const Entry& own = entries[r];
            const uint64_t highest = reach(own.a);
            // Sorted by group and a: the window ends at the first entry
            // of another group or beyond the shift.
            std::size_t s = r + 1;
            for (; s < n; ++s) {
                const Entry& other = entries[s];
                if (other.group != own.group || other.a > highest) break;
                candidate(own, other);
            }
            steps += s - r;
            if (steps >= tick_steps) {
                progress.tick(double(r) / double(n));
                steps = 0;
            }
        }
        progress.steps = steps;
    }

    // Cuts the crowd [first, last) coordinate after coordinate, cycling,
    // until each slice pairs few within the shift on the coordinate it is
    // sorted by, or no coordinate cuts it; then sweeps each slice on that
    // coordinate, keeping the pairs whose a lie within the shift too.
    template <class Further, class Candidate, class Tick>
    void refine(std::size_t first, std::size_t last, const Further& further,
                Candidate& candidate, Progress<Tick>& progress) const {
        const std::size_t coordinates = further.count(entries_[first].group) + 1;
        auto coordinate = [&](uint32_t at, std::size_t c) -> Coordinate {
            return c == 0 ? Coordinate{entries_[at].a, 0} : further.at(entries_[at].position, c);
        };
        std::vector<Near> near(last - first);
        for (std::size_t r = first; r < last; ++r)
            near[r - first] = {entries_[r].a, 0, static_cast<uint32_t>(r)};
        std::vector<Slice> slices = {{0, near.size(), 0, 1 % coordinates, 1}};
        std::vector<Span> spans;  // by turn, for each slice in turn
        while (!slices.empty()) {
            const Slice slice = slices.back();
            slices.pop_back();
            Near* begin = near.data() + slice.first;
            Near* end = near.data() + slice.last;
            progress.step(first, slice.last - slice.first);
            if (slice.unsplit >= coordinates || !crowded(begin, end)) {
                sweep_near(begin, end, candidate, progress);
                continue;
            }
            // Coordinates on which the slice lies within the shift cut
            // nothing, and sorting by them would pair it all: passed over.
            const std::size_t passed = lying_within(
                begin, end, slice.next, coordinates, spans,
                [&](const Near& x, std::size_t c) { return coordinate(x.at, c); });
            const std::size_t unsplit = slice.unsplit + passed;
            if (unsplit >= coordinates) {
                sweep_near(begin, end, candidate, progress);
                continue;
            }
            const std::size_t next = (slice.next + passed) % coordinates;
            for (Near* x = begin; x < end; ++x) {
                const Coordinate c = coordinate(x->at, next);
                x->value = c.value;
                x->chrom = c.chrom;
            }
            sort_near(begin, end);
            const std::size_t after = (next + 1) % coordinates;
            if (cut(near.data(), {slice.first, slice.last, next, after, 1}, slices) == 1)
                slices.back().unsplit = unsplit + 1;
        }
    }

    // The lowest and highest value of a coordinate, and its chromosome.
    struct Span {
        uint64_t lowest;
        uint64_t highest;
        uint32_t chrom;
    };

    // How many coordinates in turn from `from` (cycling) `of` gives within
    // the shift on one chromosome for all of [first, last). Read entry by
    // entry, each one's coordinates together (they lie side by side in
    // memory), no further than the first coordinate found to spread.
    template <class Of>
    std::size_t lying_within(const Near* first, const Near* last, std::size_t from,
                             std::size_t coordinates, std::vector<Span>& spans, Of of) const {
        std::size_t within = coordinates;  // turns that may still lie within
        spans.resize(coordinates);
        for (std::size_t turn = 0; turn < coordinates; ++turn) {
            const Coordinate c = of(*first, (from + turn) % coordinates);
            spans[turn] = {c.value, c.value, c.chrom};
        }
        for (const Near* x = first + 1; x < last && within > 0; ++x) {
            for (std::size_t turn = 0; turn < within; ++turn) {
                const Coordinate c = of(*x, (from + turn) % coordinates);
                Span& span = spans[turn];
                span.lowest = std::min(span.lowest, c.value);
                span.highest = std::max(span.highest, c.value);
                if (c.chrom != span.chrom || span.highest - span.lowest > shift_) {
                    within = turn;
                    break;
                }
            }
        }
        return within;
    }

    template <class Candidate, class Tick>
    void sweep_near(const Near* first, const Near* last, Candidate& candidate,
                    Progress<Tick>& progress) const {
        for (const Near* x = first; x < last; ++x) {
            const Entry& own = entries_[x->at];
            const uint64_t highest = reach(x->value);
            const Near* y = x + 1;
            for (; y < last && y->chrom == x->chrom && y->value <= highest; ++y) {
                const Entry& other = entries_[y->at];
                if (distance(own.a, other.a) <= shift_) candidate(own, other);
            }
            progress.step(x->at, std::size_t(y - x));
        }
    }

    // The highest value at most the shift above `value`.
    uint64_t reach(uint64_t value) const noexcept {
        return UINT64_MAX - value > shift_ ? value + shift_ : UINT64_MAX;
    }

    std::vector<Entry> entries_;  // by group, then a
    uint64_t shift_;
};

// Whether two spans overlap by at least the share of the longer one,
// compared exactly: overlap * denominator >= numerator * longer.
bool overlap_enough(uint64_t start_a, uint64_t end_a, uint64_t start_b, uint64_t end_b,
                    uint64_t numerator, uint64_t denominator) noexcept;

// Single-exon transcripts that share `group` (the caller's number, as
// above) match when they overlap by at least numerator / denominator of
// the longer one; lengths and overlaps count the bases of closed
// intervals.
class OverlapIndex {
public:
    struct Item {
        uint64_t start;
        uint64_t end;  // at least start
        uint32_t group;
        uint32_t position;
    };

    // `items`: positions each once, in any order; 0 < numerator <= denominator.
    OverlapIndex(const std::vector<Item>& items, uint64_t numerator, uint64_t denominator);

    // Calls `found(p, q)` for every pair of positions whose spans match,
    // each pair once and one p's pairs one after another; `tick(share
    // done)` now and then.
    template <class Found, class Tick>
    void each_pair(Found&& found, Tick&& tick) const {
        std::vector<uint32_t> later;
        for (std::size_t r = 0; r < entries_.size(); ++r) {
            later.clear();
            later_matches(r, later);
            for (uint32_t q : later) found(entries_[r].position, q);
            if ((r & 4095) == 4095) tick(double(r) / double(entries_.size()));
        }
    }

private:
    // Spans sorted into classes of length [2^(k-1), 2^k): the lengths a
    // match can have lie in a few classes, and within a class the starts
    // a match can have lie in one window.
    struct Entry {
        uint64_t start;
        uint64_t end;
        uint64_t group_class;  // group << 8 | length class
        uint32_t position;
        unsigned char length_class;
    };

    // The lengths and starts a match of `own` can have.
    struct Reach {
        unsigned first_class;
        unsigned last_class;
        uint64_t highest;  // start
    };
    Reach reach_of(const Entry& own) const noexcept;
    uint64_t lowest_start(const Entry& own, unsigned length_class) const noexcept;

    // The positions whose spans match that of entry r and come after it in
    // the index's order (a longer length class, or the same class and a
    // later place).
    void later_matches(std::size_t r, std::vector<uint32_t>& out) const;
    void scan_class(const Entry& own, unsigned length_class, uint64_t lowest, uint64_t highest,
                    std::vector<uint32_t>& out) const;
    void scan_from(std::size_t r, const Entry& own, uint64_t highest,
                   std::vector<uint32_t>& out) const;

    std::vector<Entry> entries_;  // by group, length class, start
    uint64_t numerator_;
    uint64_t denominator_;
};

}  // namespace quorvel::core
