// Reading GTF columns straight from a line's code units, without the
// interpreter: the shortcuts the fast paths take. Every function declines
// (returns nothing) where the ordinary route could answer differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::core {

template <class Unit>
struct Span {
    const Unit* data = nullptr;
    std::size_t size = 0;

    Span sub(std::size_t from, std::size_t to) const noexcept { return {data + from, to - from}; }
    bool operator==(std::string_view ascii) const noexcept {
        if (size != ascii.size()) return false;
        for (std::size_t i = 0; i < size; ++i)
            if (data[i] != static_cast<unsigned char>(ascii[i])) return false;
        return true;
    }
};

// Whether `units` start with the code units of `span`. Eight bytes at a
// time: the texts compared (chromosomes, identifiers) are short, too short
// for a library call to pay off.
template <class Unit>
bool same_units(const Unit* units, Span<Unit> span) noexcept {
    const auto* left = reinterpret_cast<const unsigned char*>(units);
    const auto* right = reinterpret_cast<const unsigned char*>(span.data);
    std::size_t bytes = span.size * sizeof(Unit);
    auto same = [&](std::size_t at, auto word) {
        decltype(word) a, b;
        std::memcpy(&a, left + at, sizeof a);
        std::memcpy(&b, right + at, sizeof b);
        return a == b;
    };
    if (bytes >= 8) {
        // Up to sixteen bytes (most identifiers) in two words, overlapping,
        // without a loop whose length varies from text to text.
        if (bytes <= 16) return same(0, uint64_t{}) & same(bytes - 8, uint64_t{});
        for (std::size_t at = 0; at + 8 <= bytes; at += 8)
            if (!same(at, uint64_t{})) return false;
        return same(bytes - 8, uint64_t{});  // the last ones, overlapping
    }
    if (bytes >= 4) return same(0, uint32_t{}) && same(bytes - 4, uint32_t{});
    for (std::size_t at = 0; at < bytes; ++at)
        if (left[at] != right[at]) return false;
    return true;
}

// The GTF line's tab-separated columns: the first nine, and how many there
// are in all (counting stops at ten, since the rest is never read).
template <class Unit>
struct Columns {
    Span<Unit> column[9];
    std::size_t count = 0;
};

// Position of the first `unit` at or after `from`, or `span.size`. The
// units looked for in GTF lines are a few apart, too near for a library
// call to pay off.
template <class Unit>
std::size_t find_unit(Span<Unit> span, std::size_t from, Unit unit) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(Unit) == 1) {
        const __m128i wanted = _mm_set1_epi8(static_cast<char>(unit));
        for (; from + 16 <= span.size; from += 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span.data + from));
            auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
            if (bits) return from + static_cast<unsigned>(__builtin_ctz(bits));
        }
    }
#endif
    for (std::size_t i = from; i < span.size; ++i)
        if (span.data[i] == unit) return i;
    return span.size;
}

template <class Unit>
Columns<Unit> split_columns(Span<Unit> line) noexcept {
    Columns<Unit> result;
    std::size_t begin = 0;
    for (;;) {
        std::size_t tab = find_unit(line, begin, Unit('\t'));
        if (result.count < 9) result.column[result.count] = line.sub(begin, tab);
        if (++result.count == 10 || tab == line.size) break;
        begin = tab + 1;
    }
    return result;
}

namespace detail {

// The value of eight ASCII digits read as one little-endian word, or
// nothing when any of the eight bytes is not a digit.
inline constexpr bool words_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline std::optional<uint64_t> eight_digits(const unsigned char* text) noexcept {
    uint64_t word;
    std::memcpy(&word, text, 8);
    uint64_t digits = word - 0x3030303030303030u;
    // A byte below '0' borrows and one above '9' carries into its top bit.
    if ((digits | (word + 0x4646464646464646u)) & 0x8080808080808080u) return std::nullopt;
    digits = digits * 10 + (digits >> 8);  // pairs of digits
    constexpr uint64_t low_pairs = 0x000000FF000000FFu;
    digits = ((digits & low_pairs) * (100 + (1000000ull << 32)) +
              ((digits >> 16) & low_pairs) * (1 + (10000ull << 32))) >> 32;
    return digits;
}

}  // namespace detail

// Plain ASCII decimal digits only: no blanks, sign or underscores, which
// int() would accept and which the ordinary route handles instead. Always
// inlined: returned from a call, the optional is assembled in memory and
// read back at once, which stalls on every line.
template <class Unit>
[[gnu::always_inline]] inline std::optional<uint64_t> parse_u64(Span<Unit> text) noexcept {
    constexpr std::size_t safe_digits = 19;  // 10**19 - 1 < 2**64
    if (text.size == 0 || text.size > safe_digits + 1) return std::nullopt;
    uint64_t value = 0;
    std::size_t leading = text.size > safe_digits ? safe_digits : text.size;
    std::size_t i = 0;
    if constexpr (sizeof(Unit) == 1 && detail::words_little_endian) {
        for (; i + 8 <= leading; i += 8) {
            auto eight = detail::eight_digits(text.data + i);
            if (!eight) return std::nullopt;
            value = value * 100000000u + *eight;
        }
    }
    for (; i < leading; ++i) {
        auto digit = static_cast<uint64_t>(text.data[i]) - '0';
        if (digit > 9) return std::nullopt;
        value = value * 10 + digit;
    }
    if (leading == text.size) return value;
    auto digit = static_cast<uint64_t>(text.data[leading]) - '0';
    if (digit > 9 || value > (UINT64_MAX - digit) / 10) return std::nullopt;
    return value * 10 + digit;
}

template <class Unit>
[[gnu::always_inline]] inline std::optional<uint32_t> parse_u32(Span<Unit> text) noexcept {
    auto value = parse_u64(text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

}  // namespace quorvel::core
