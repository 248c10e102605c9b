#include "rule_index.hpp"

#include <algorithm>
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

unsigned width_of(uint64_t value) noexcept {
    return value == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(value));
}

// Sorts the n items at `items` by (major, minor): a least-significant-digit
// radix sort over the key both make together, less their smallest values,
// so that a few passes over the items replace n log n comparisons; a few
// items by comparison. The passes go back and forth between `items` and
// `spare` (resized to n); where the sorted items lie is returned. The order
// of equal keys is left as it falls.
template <class T, class Major, class Minor>
T* sort_into(T* items, std::size_t n, std::vector<T>& spare, Major major, Minor minor) {
    constexpr std::size_t few = 256;
    constexpr unsigned widest_digit = 13;
    auto by_comparison = [&] {
        std::sort(items, items + n, [&](const T& x, const T& y) {
            const uint64_t mx = major(x), my = major(y);
            return mx < my || (mx == my && minor(x) < minor(y));
        });
        return items;
    };
    if (n < few || n > UINT32_MAX) return by_comparison();
    uint64_t major_low = UINT64_MAX, major_high = 0, minor_low = UINT64_MAX, minor_high = 0;
    for (const T* item = items; item < items + n; ++item) {
        major_low = std::min(major_low, major(*item));
        major_high = std::max(major_high, major(*item));
        minor_low = std::min(minor_low, minor(*item));
        minor_high = std::max(minor_high, minor(*item));
    }
    const unsigned minor_bits = width_of(minor_high - minor_low);
    const unsigned bits = minor_bits + width_of(major_high - major_low);
    if (bits > 64) return by_comparison();
    auto key = [&](const T& item) {
        const uint64_t low = minor(item) - minor_low;
        return minor_bits == 64 ? low : (major(item) - major_low) << minor_bits | low;
    };
    const unsigned passes = (bits + widest_digit - 1) / widest_digit;
    if (passes == 0) return items;
    const unsigned digit_bits = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t(1) << digit_bits;
    const uint64_t mask = buckets - 1;
    // Every pass's counts from one read of the items.
    std::vector<uint32_t> counts(passes * buckets, 0);
    for (const T* item = items; item < items + n; ++item) {
        const uint64_t k = key(*item);
        for (unsigned d = 0; d < passes; ++d)
            ++counts[d * buckets + (k >> (d * digit_bits) & mask)];
    }
    spare.resize(n);
    T* from = items;
    T* to = spare.data();
    for (unsigned d = 0; d < passes; ++d) {
        uint32_t* next = counts.data() + d * buckets;
        uint32_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const uint32_t here = next[b];
            next[b] = sum;
            sum += here;
        }
        const unsigned shift = d * digit_bits;
        for (const T* item = from; item < from + n; ++item)
            to[next[key(*item) >> shift & mask]++] = *item;
        std::swap(from, to);
    }
    return from;
}

// sort_into for a whole vector, which ends holding them.
template <class T, class Major, class Minor>
void sort_by(std::vector<T>& items, Major major, Minor minor) {
    std::vector<T> spare;
    if (sort_into(items.data(), items.size(), spare, major, minor) != items.data())
        items.swap(spare);
}

}  // namespace

ShiftIndex::ShiftIndex(std::vector<Entry> entries, uint64_t max_shift)
    : entries_(std::move(entries)), shift_(max_shift) {
    sort_by(entries_, [](const Entry& e) { return uint64_t{e.group}; },
            [](const Entry& e) { return e.a; });
}

std::size_t ShiftIndex::crowd_end(std::size_t r) const noexcept {
    const Entry* entries = entries_.data();
    const std::size_t n = entries_.size();
    const uint32_t group = entries[r].group;
    std::size_t s = r + 1;
    while (s < n && entries[s].group == group && entries[s].a - entries[s - 1].a <= shift_) ++s;
    return s;
}

namespace {

// Whether the n sorted items, of one chromosome or several (`chrom`),
// hold more than `most` pairs within `shift` on `value`: two ends of a
// window that only move forward.
template <class T, class Chrom, class Value>
bool more_pairs(const T* items, std::size_t n, uint64_t shift, std::size_t most, Chrom chrom,
                Value value) noexcept {
    std::size_t pairs = 0;
    std::size_t s = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (s <= r) s = r + 1;
        while (s < n && chrom(items[s]) == chrom(items[r]) &&
               value(items[s]) - value(items[r]) <= shift)
            ++s;
        pairs += s - r - 1;
        if (pairs > most) return true;
    }
    return false;
}

}  // namespace

bool ShiftIndex::crowded(std::size_t first, std::size_t last) const noexcept {
    return more_pairs(
        entries_.data() + first, last - first, shift_, pairs_per_entry * (last - first),
        [](const Entry&) { return 0u; }, [](const Entry& e) { return e.a; });
}

bool ShiftIndex::crowded(const Near* first, const Near* last) const noexcept {
    const std::size_t n = std::size_t(last - first);
    return more_pairs(
        first, n, shift_, pairs_per_entry * n, [](const Near& x) { return x.chrom; },
        [](const Near& x) { return x.value; });
}

void ShiftIndex::sort_near(Near* first, Near* last) {
    std::vector<Near> spare;
    const std::size_t n = std::size_t(last - first);
    const Near* sorted = sort_into(
        first, n, spare, [](const Near& x) { return uint64_t{x.chrom}; },
        [](const Near& x) { return x.value; });
    if (sorted != first) std::copy(sorted, sorted + n, first);
}

std::size_t ShiftIndex::cut(const Near* near, const Slice& slice, std::vector<Slice>& slices) const {
    std::size_t pieces = 0;
    std::size_t begin = slice.first;
    for (std::size_t r = slice.first + 1; r <= slice.last; ++r) {
        if (r < slice.last && near[r].chrom == near[r - 1].chrom &&
            near[r].value - near[r - 1].value <= shift_)
            continue;
        ++pieces;
        if (r - begin >= 2) slices.push_back({begin, r, slice.sorted, slice.next, slice.unsplit});
        begin = r;
    }
    return pieces;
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

OverlapIndex::OverlapIndex(const std::vector<Item>& items, uint64_t numerator,
                           uint64_t denominator)
    : numerator_(numerator), denominator_(denominator) {
    entries_.reserve(items.size());
    for (const Item& item : items) {
        const auto length_class =
            static_cast<unsigned char>(bit_width(length_of(item.start, item.end)));
        entries_.push_back({item.start, item.end, uint64_t{item.group} << 8 | length_class,
                            item.position, length_class});
    }
    sort_by(entries_, [](const Entry& e) { return e.group_class; },
            [](const Entry& e) { return e.start; });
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

void OverlapIndex::later_matches(std::size_t r, std::vector<uint32_t>& out) const {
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
        if (other.group_class != own.group_class || other.start > highest) break;
        if (overlap_enough(own.start, own.end, other.start, other.end, numerator_,
                           denominator_))
            out.push_back(other.position);
    }
}

void OverlapIndex::scan_class(const Entry& own, unsigned length_class, uint64_t lowest,
                              uint64_t highest, std::vector<uint32_t>& out) const {
    const uint64_t group_class = (own.group_class >> 8) << 8 | length_class;
    const auto key = std::make_tuple(group_class, lowest);
    auto r = std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const Entry& x, const decltype(key)& k) {
                                  return std::make_tuple(x.group_class, x.start) < k;
                              });
    for (; r != entries_.end(); ++r) {
        if (r->group_class != group_class || r->start > highest) break;
        if (overlap_enough(own.start, own.end, r->start, r->end, numerator_, denominator_))
            out.push_back(r->position);
    }
}

}  // namespace quorvel::core
