// Which transcripts can match under a rule, found by sorting on what
// matching transcripts share and looking only near each one, instead of
// comparing every pair. Exact: every pair that matches is found; the
// caller's comparison (or the overlap test) decides each candidate.
#pragma once

#include "coordinates.hpp"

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

    // `entries`: positions each once, in any order.
    ShiftIndex(std::vector<Entry> entries, uint64_t max_shift);

    // Calls `candidate(entry, other entry)` for every pair of entries whose
    // keys admit a match (same group, a at most the shift apart), each pair
    // once and one entry's pairs one after another; `tick(share done)` now
    // and then.
    template <class Candidate, class Tick>
    void each_candidate(Candidate&& candidate, Tick&& tick) const {
        const Entry* entries = entries_.data();
        const std::size_t n = entries_.size();
        std::size_t steps = 0;  // since the last tick
        for (std::size_t r = 0; r < n; ++r) {
            const Entry& own = entries[r];
            const uint64_t highest = UINT64_MAX - own.a > shift_ ? own.a + shift_ : UINT64_MAX;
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
                tick(double(r) / double(n));
                steps = 0;
            }
        }
    }

private:
    static constexpr std::size_t tick_steps = 4096;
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
