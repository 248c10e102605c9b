// Reading GTF columns straight from a line's code units, without the
// interpreter: the shortcuts the fast paths take. Every function declines
// (returns nothing) where the ordinary route could answer differently.
#pragma once

#include <cstddef>
#include <cstdint>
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

template <class Unit>
Columns<Unit> split_columns(Span<Unit> line) noexcept {
    Columns<Unit> result;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= line.size; ++i) {
        if (i < line.size && line.data[i] != '\t') continue;
        if (result.count < 9) result.column[result.count] = line.sub(begin, i);
        if (++result.count == 10) break;
        begin = i + 1;
    }
    return result;
}

// Plain ASCII decimal digits only: no blanks, sign or underscores, which
// int() would accept and which the ordinary route handles instead.
template <class Unit>
std::optional<uint64_t> parse_u64(Span<Unit> text) noexcept {
    if (text.size == 0) return std::nullopt;
    uint64_t value = 0;
    for (std::size_t i = 0; i < text.size; ++i) {
        Unit c = text.data[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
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
        bool found = column.sub(at, at + key.size()) == key &&
                     column.data[at + key.size()] == ' ' && column.data[at + key.size() + 1] == '"';
        if (!found) {
            ++at;
            continue;
        }
        std::size_t value_begin = at + opener;
        for (std::size_t i = value_begin; i < column.size; ++i) {
            if (column.data[i] == '"') return column.sub(value_begin, i);
            if (column.data[i] == '\n') {
                at = i;  // nothing between here and the break can close it
                break;
            }
        }
        if (at < value_begin) return std::nullopt;  // ran to the end without a quote
        ++at;
    }
    return std::nullopt;
}

}  // namespace quorvel::records
