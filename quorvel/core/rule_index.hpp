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

// Transcripts that match share `group` and `strand` exactly and have `a`
// and `b` (two coordinates every match compares) at most the shift apart.
// `tag` is the caller's, handed to its comparison: where the transcript's
// exons are, so that a comparison needs no lookup of its own.
struct ShiftKey {
    uint64_t group;
    unsigned char strand;
    uint64_t a;
    uint64_t b;
    uint64_t tag;
};

class ShiftIndex {
public:
    struct Item {
        uint32_t position;
        ShiftKey key;
    };

    // `items`: some of the positions 0 .. positions - 1, each once.
    ShiftIndex(const std::vector<Item>& items, std::size_t positions, uint64_t max_shift);

    // Fills `out` with p and the other positions q, ascending, whose keys
    // admit a match with p's and for which `equal(tag of p, tag of q)`
    // holds. p must be one of the items.
    template <class Equal>
    void matches(uint32_t p, Equal&& equal, std::vector<uint32_t>& out) const {
        out.clear();
        out.push_back(p);
        const std::size_t r = rank_[p];
        const Entry& own = entries_[r];
        const uint64_t lowest = own.a > shift_ ? own.a - shift_ : 0;
        for (std::size_t s = r; s-- > 0;) {
            const Entry& other = entries_[s];
            if (!same_group(other, own) || other.a < lowest) break;
            if (distance(other.b, own.b) <= shift_ && equal(own.tag, other.tag))
                out.push_back(other.position);
        }
        later_matches(p, equal, out);
        if (out.size() > 1) std::sort(out.begin(), out.end());
    }

    // Appends to `out` the positions q after p in the index's order whose
    // keys admit a match with p's and for which `equal(tag of p, tag of q)`
    // holds: over all p, every matching pair once.
    template <class Equal>
    void later_matches(uint32_t p, Equal&& equal, std::vector<uint32_t>& out) const {
        const std::size_t r = rank_[p];
        const Entry& own = entries_[r];
        const uint64_t highest = UINT64_MAX - own.a > shift_ ? own.a + shift_ : UINT64_MAX;
        for (std::size_t s = r + 1; s < entries_.size(); ++s) {
            const Entry& other = entries_[s];
            if (!same_group(other, own) || other.a > highest) break;
            if (distance(other.b, own.b) <= shift_ && equal(own.tag, other.tag))
                out.push_back(other.position);
        }
    }

private:
    struct Entry {
        uint64_t group;
        uint64_t a;
        uint64_t b;
        uint64_t tag;
        uint32_t position;
        unsigned char strand;
    };

    static bool same_group(const Entry& x, const Entry& y) noexcept {
        return x.group == y.group && x.strand == y.strand;
    }

    std::vector<Entry> entries_;  // by group, strand, a, position
    std::vector<uint32_t> rank_;  // by position: where its entry is
    uint64_t shift_;
};

// Single-exon transcripts that share `group` and `strand` match when they
// overlap by at least numerator / denominator of the longer one; lengths
// and overlaps count the bases of closed intervals.
struct SpanKey {
    uint64_t group;
    unsigned char strand;
    uint64_t start;
    uint64_t end;  // at least start
};

// Whether two spans overlap by at least the share of the longer one,
// compared exactly: overlap * denominator >= numerator * longer.
bool overlap_enough(uint64_t start_a, uint64_t end_a, uint64_t start_b, uint64_t end_b,
                    uint64_t numerator, uint64_t denominator) noexcept;

class OverlapIndex {
public:
    struct Item {
        uint32_t position;
        SpanKey key;
    };

    // 0 < numerator <= denominator.
    OverlapIndex(const std::vector<Item>& items, std::size_t positions, uint64_t numerator,
                 uint64_t denominator);

    // Fills `out` with p and the other positions, ascending, whose spans
    // match p's. p must be one of the items.
    void matches(uint32_t p, std::vector<uint32_t>& out) const;

    // Appends to `out` the positions whose spans match p's and come after
    // it in the index's order (a longer length class, or the same class
    // and a later place): over all p, every matching pair once.
    void later_matches(uint32_t p, std::vector<uint32_t>& out) const;

private:
    // Spans sorted into classes of length [2^(k-1), 2^k): the lengths a
    // match can have lie in a few classes, and within a class the starts
    // a match can have lie in one window.
    struct Entry {
        uint64_t group;
        uint64_t start;
        uint64_t end;
        uint32_t position;
        unsigned char strand;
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

    void scan_class(const Entry& own, unsigned length_class, uint64_t lowest, uint64_t highest,
                    std::vector<uint32_t>& out) const;
    void scan_from(std::size_t r, const Entry& own, uint64_t highest,
                   std::vector<uint32_t>& out) const;

    std::vector<Entry> entries_;  // by group, strand, length class, start, position
    std::vector<uint32_t> rank_;  // by position
    uint64_t numerator_;
    uint64_t denominator_;
};

}  // namespace quorvel::core
