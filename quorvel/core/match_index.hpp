// Which transcripts can be equal, found through an index sorted on what
// equal transcripts must share instead of by comparing every pair. The
// caller supplies the exact comparison; no interpreter here.
#pragma once

#include "coordinates.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::core {

// Equal transcripts have the same exon count and equal first exons: on the
// same chromosome, starts and ends less than the exon tolerance apart.
// Transcripts without exons all share the key {0, 0, 0, 0}, as they are
// all equal.
struct MatchKey {
    uint32_t exon_count;
    int32_t chrom;
    uint64_t start;
    uint64_t end;
};

// The exons of the transcripts that have candidates, copied side by side so
// that comparing two of them reads two short runs of memory.
class ExonCopies {
public:
    struct Exon {
        int32_t chrom;
        uint64_t start;
        uint64_t end;
    };

    explicit ExonCopies(std::size_t positions) : runs_(positions) {}

    void reserve(std::size_t exons) { exons_.reserve(exons); }

    // How many exons are held, of all positions together.
    std::size_t size() const noexcept { return exons_.size(); }

    void add(std::size_t position, const std::vector<Exon>& exons) {
        runs_[position] = {exons_.size(), exons_.size() + exons.size()};
        exons_.insert(exons_.end(), exons.begin(), exons.end());
    }

    // Transcript == for two added positions with the same exon count.
    bool same(std::size_t p, std::size_t q) const noexcept {
        const Exon* a = exons_.data() + runs_[p].first;
        const Exon* b = exons_.data() + runs_[q].first;
        for (std::size_t e = 0, n = runs_[p].last - runs_[p].first; e < n; ++e)
            if (!same_exon(a[e].chrom, a[e].start, a[e].end, b[e].chrom, b[e].start,
                                    b[e].end))
                return false;
        return true;
    }

    // Whether `exons` are exactly the ones added for `position`.
    bool holds(std::size_t position, const std::vector<Exon>& exons) const noexcept {
        const Run run = runs_[position];
        if (run.last - run.first != exons.size()) return false;
        for (std::size_t e = 0; e < exons.size(); ++e) {
            const Exon& kept = exons_[run.first + e];
            if (kept.chrom != exons[e].chrom || kept.start != exons[e].start ||
                kept.end != exons[e].end)
                return false;
        }
        return true;
    }

private:
    struct Run {
        std::size_t first = 0;
        std::size_t last = 0;
    };
    std::vector<Exon> exons_;
    std::vector<Run> runs_;  // by position
};

class MatchIndex {
public:
    // Orders positions 0 .. keys.size() - 1 by key and finds, for each, the
    // run of neighbours whose first exons start near enough.
    explicit MatchIndex(const std::vector<MatchKey>& keys);

    // Whether no other position's key admits a match with p's.
    bool alone(std::size_t p) const noexcept { return candidates(p) == 1; }

    // How many positions, p included, matches() looks at for p.
    std::size_t candidates(std::size_t p) const noexcept {
        return windows_[p].last - windows_[p].first;
    }

    // Fills `out` with the positions q, ascending, whose key admits a match
    // with p's and for which `equal(p, q)` holds; p itself always, since a
    // transcript equals itself.
    template <class Equal>
    void matches(std::size_t p, Equal&& equal, std::vector<std::size_t>& out) const {
        out.clear();
        if (alone(p)) {  // the common case
            out.push_back(p);
            return;
        }
        const Window window = windows_[p];
        const MatchKey& own = key_in(window, p);
        for (std::size_t r = window.first; r < window.last; ++r) {
            const Entry& other = entries_[r];
            if (other.position == p ||
                (distance(other.key.end, own.end) < end_tolerance &&
                 equal(p, other.position)))
                out.push_back(other.position);
        }
        std::sort(out.begin(), out.end());
    }

private:
    struct Entry {
        MatchKey key;
        std::size_t position;
    };
    struct Window {
        std::size_t first;
        std::size_t last;  // entries [first, last) start near the position's own
    };

    // Sorted by key, the entries near one form a run around it.
    static bool near(const Entry& a, const Entry& b) noexcept {
        return a.key.exon_count == b.key.exon_count && a.key.chrom == b.key.chrom &&
               distance(a.key.start, b.key.start) < end_tolerance;
    }

    const MatchKey& key_in(Window window, std::size_t p) const noexcept {
        std::size_t r = window.first;
        while (entries_[r].position != p) ++r;
        return entries_[r].key;
    }

    std::vector<Entry> entries_;    // by key, then by position
    std::vector<Window> windows_;   // by position
};

}  // namespace quorvel::core
