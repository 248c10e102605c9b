#include "match_index.hpp"

#include <tuple>

namespace quorvel::core {

MatchIndex::MatchIndex(const std::vector<MatchKey>& keys) : windows_(keys.size()) {
    entries_.reserve(keys.size());
    for (std::size_t p = 0; p < keys.size(); ++p) entries_.push_back({keys[p], p});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.key.exon_count, a.key.chrom, a.key.start, a.position) <
               std::tie(b.key.exon_count, b.key.chrom, b.key.start, b.position);
    });
    // Both ends of the run only move forward as the starts grow, so one
    // sweep finds every window, however crowded.
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t r = 0; r < entries_.size(); ++r) {
        while (!near(entries_[first], entries_[r])) ++first;
        if (last <= r) last = r + 1;
        while (last < entries_.size() && near(entries_[last], entries_[r])) ++last;
        windows_[entries_[r].position] = {first, last};
    }
}

}  // namespace quorvel::core
