#include "rule_index.hpp"

#include <tuple>

namespace quorvel::core {

namespace {

using Wide = unsigned __int128;  // products of a coordinate and a share's terms

// Bases of a closed interval; 2^64 for the whole coordinate range.
Wide length_of(uint64_t start, uint64_t end) noexcept { return Wide(end - start) + 1; }

unsigned bit_width(Wide value) noexcept {
    unsigned width = 0;
    for (; value != 0; value >>= 1) ++width;
    return width;
}

uint64_t clamped(Wide value) noexcept { return value > UINT64_MAX ? UINT64_MAX : uint64_t(value); }

}  // namespace

ShiftIndex::ShiftIndex(const std::vector<Item>& items, std::size_t positions, uint64_t max_shift)
    : rank_(positions, 0), shift_(max_shift) {
    entries_.reserve(items.size());
    for (const Item& item : items)
        entries_.push_back(
            {item.key.group, item.key.a, item.key.b, item.key.tag, item.position, item.key.strand});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
        return std::tie(x.group, x.strand, x.a, x.position) <
               std::tie(y.group, y.strand, y.a, y.position);
    });
    for (std::size_t r = 0; r < entries_.size(); ++r)
        rank_[entries_[r].position] = static_cast<uint32_t>(r);
}

bool overlap_enough(uint64_t start_a, uint64_t end_a, uint64_t start_b, uint64_t end_b,
                    uint64_t numerator, uint64_t denominator) noexcept {
    const uint64_t first_end = std::min(end_a, end_b);
    const uint64_t last_start = std::max(start_a, start_b);
    if (first_end < last_start) return false;
    const Wide overlap = length_of(last_start, first_end);
    const Wide longer = std::max(length_of(start_a, end_a), length_of(start_b, end_b));
    return overlap * denominator >= Wide(numerator) * longer;
}

OverlapIndex::OverlapIndex(const std::vector<Item>& items, std::size_t positions,
                           uint64_t numerator, uint64_t denominator)
    : rank_(positions, 0), numerator_(numerator), denominator_(denominator) {
    entries_.reserve(items.size());
    for (const Item& item : items) {
        const SpanKey& key = item.key;
        entries_.push_back({key.group, key.start, key.end, item.position, key.strand,
                            static_cast<unsigned char>(bit_width(length_of(key.start, key.end)))});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
        return std::tie(x.group, x.strand, x.length_class, x.start, x.position) <
               std::tie(y.group, y.strand, y.length_class, y.start, y.position);
    });
    for (std::size_t r = 0; r < entries_.size(); ++r)
        rank_[entries_[r].position] = static_cast<uint32_t>(r);
}

OverlapIndex::Reach OverlapIndex::reach_of(const Entry& own) const noexcept {
    const Wide length = length_of(own.start, own.end);
    // A match's length lies in [share * length, length / share]: the
    // overlap is no longer than the shorter one.
    const Wide shortest = (Wide(numerator_) * length + denominator_ - 1) / denominator_;
    const Wide longest = std::min<Wide>(length * denominator_ / numerator_, Wide(1) << 64);
    // A match starting later starts at most (1 - share) * length later: the
    // overlap ends by this one's end.
    const Wide later = Wide(denominator_ - numerator_) * length / denominator_;
    return {bit_width(shortest), bit_width(longest), clamped(Wide(own.start) + later)};
}

uint64_t OverlapIndex::lowest_start(const Entry& own, unsigned length_class) const noexcept {
    // One starting earlier starts at most (1 - share) of its own length
    // earlier, and its length is at most the class's longest and the
    // longest a match can have.
    const Wide length = length_of(own.start, own.end);
    const Wide longest = std::min<Wide>(length * denominator_ / numerator_, Wide(1) << 64);
    const Wide class_longest = std::min<Wide>((Wide(1) << length_class) - 1, longest);
    const Wide earlier = Wide(denominator_ - numerator_) * class_longest / denominator_;
    return earlier >= own.start ? 0 : own.start - uint64_t(earlier);
}

void OverlapIndex::matches(uint32_t p, std::vector<uint32_t>& out) const {
    out.clear();
    out.push_back(p);
    const Entry& own = entries_[rank_[p]];
    const Reach reach = reach_of(own);
    for (unsigned k = reach.first_class; k <= reach.last_class; ++k)
        scan_class(own, k, lowest_start(own, k), reach.highest, out);
    if (out.size() > 1) std::sort(out.begin(), out.end());
}

void OverlapIndex::later_matches(uint32_t p, std::vector<uint32_t>& out) const {
    const std::size_t r = rank_[p];
    const Entry& own = entries_[r];
    const Reach reach = reach_of(own);
    // In its own class, those after it start no earlier: the window
    // begins next to it.
    scan_from(r + 1, own, reach.highest, out);
    for (unsigned k = std::max(reach.first_class, own.length_class + 1u); k <= reach.last_class;
         ++k)
        scan_class(own, k, lowest_start(own, k), reach.highest, out);
}

void OverlapIndex::scan_from(std::size_t r, const Entry& own, uint64_t highest,
                             std::vector<uint32_t>& out) const {
    for (; r < entries_.size(); ++r) {
        const Entry& other = entries_[r];
        if (other.group != own.group || other.strand != own.strand ||
            other.length_class != own.length_class || other.start > highest)
            break;
        if (overlap_enough(own.start, own.end, other.start, other.end, numerator_,
                           denominator_))
            out.push_back(other.position);
    }
}

void OverlapIndex::scan_class(const Entry& own, unsigned length_class, uint64_t lowest,
                              uint64_t highest, std::vector<uint32_t>& out) const {
    const auto key = std::make_tuple(own.group, own.strand, length_class, lowest);
    auto r = std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const Entry& x, const decltype(key)& k) {
                                  return std::make_tuple(x.group, x.strand,
                                                         unsigned(x.length_class), x.start) < k;
                              });
    for (; r != entries_.end(); ++r) {
        if (r->group != own.group || r->strand != own.strand || r->length_class != length_class ||
            r->start > highest)
            break;
        if (r->position != own.position &&
            overlap_enough(own.start, own.end, r->start, r->end, numerator_, denominator_))
            out.push_back(r->position);
    }
}

}  // namespace quorvel::core
