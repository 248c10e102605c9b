// Reading GTF columns straight from a line's code units, without the
// interpreter: the shortcuts the fast paths take. Every function declines
// (returns nothing) where the ordinary route could answer differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace quorvel::records {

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

// The GTF line's tab-separated columns: the first nine, and how many there
// are in all (counting stops at ten, since the rest is never read).
template <class Unit>
struct Columns {
    Span<Unit> column[9];
    std::size_t count = 0;
};

// Position of the first `unit` at or after `from`, or `span.size`.
template <class Unit>
std::size_t find_unit(Span<Unit> span, std::size_t from, Unit unit) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        const void* found = std::memchr(span.data + from, unit, span.size - from);
        return found ? static_cast<std::size_t>(static_cast<const Unit*>(found) - span.data)
                     : span.size;
    } else {
        for (std::size_t i = from; i < span.size; ++i)
            if (span.data[i] == unit) return i;
        return span.size;
    }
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

// Plain ASCII decimal digits only: no blanks, sign or underscores, which
// int() would accept and which the ordinary route handles instead.
template <class Unit>
std::optional<uint64_t> parse_u64(Span<Unit> text) noexcept {
    constexpr std::size_t safe_digits = 19;  // 10**19 - 1 < 2**64
    if (text.size == 0 || text.size > safe_digits + 1) return std::nullopt;
    uint64_t value = 0;
    std::size_t leading = text.size > safe_digits ? safe_digits : text.size;
    for (std::size_t i = 0; i < leading; ++i) {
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
std::optional<uint32_t> parse_u32(Span<Unit> text) noexcept {
    auto value = parse_u64(text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// What `search` of the pattern `<key> "(.*?)"` captures: the first place
// where the key, a blank and a double quote stand with a closing quote
// after them and no line break in between.
template <class Unit>
std::optional<Span<Unit>> quoted_value(Span<Unit> column, std::string_view key) noexcept {
    const std::size_t opener = key.size() + 2;  // the key, a blank, a quote
    std::size_t at = 0;
    while (at + opener <= column.size) {
        at = find_unit(column, at, Unit(static_cast<unsigned char>(key[0])));
        if (at + opener > column.size) break;
        bool found = column.sub(at, at + key.size()) == key &&
                     column.data[at + key.size()] == ' ' && column.data[at + key.size() + 1] == '"';
        if (!found) {
            ++at;
            continue;
        }
        std::size_t value_begin = at + opener;
        std::size_t close = find_unit(column, value_begin, Unit('"'));
        std::size_t line_break = find_unit(column.sub(0, close), value_begin, Unit('\n'));
        if (line_break == close) {
            if (close == column.size) return std::nullopt;  // never closed
            return column.sub(value_begin, close);
        }
        at = line_break + 1;  // nothing before the break can close it
    }
    return std::nullopt;
}

}  // namespace quorvel::records
