// One GTF line taken apart into the fields the engine uses: plain spans of
// the line's bytes, checked, or the reason the line is refused.
#pragma once

#include "line_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel::core {

using Bytes = Span<unsigned char>;

inline std::string_view text_of(Bytes b) noexcept {
    return {reinterpret_cast<const char*>(b.data), b.size};
}

enum class Feature { other, transcript, exon };

struct GtfRecord {
    Feature feature = Feature::other;
    Bytes chrom;
    uint64_t start = 0;
    uint64_t end = 0;
    unsigned char strand = '.';
    Bytes transcript_id;
};

// A field's text as a refusal quotes it: in double quotes, cut after a
// readable length.
inline std::string quoted(Bytes field) {
    constexpr std::size_t shown = 60;
    std::string text = "\"";
    text.append(text_of(field.size > shown ? field.sub(0, shown) : field));
    text += field.size > shown ? "...\"" : "\"";
    return text;
}

// The value of attribute `key` in a GTF attribute column, read as a list
// of `key value;` pairs: the key runs to the first blank, the value is the
// text between double quotes or, unquoted, up to the semicolon. `found`
// tells an absent key from an empty value.
struct AttributeValue {
    bool found = false;
    bool unterminated = false;  // an opening quote without its closing one
    Bytes value;
};

namespace detail {

// Whether `text` is `ascii`, compared a word at a time.
inline bool same_text(Bytes text, std::string_view ascii) noexcept {
    return text.size == ascii.size() &&
           same_units(text.data, Bytes{reinterpret_cast<const unsigned char*>(ascii.data()),
                                       ascii.size()});
}

// Whether `text` holds `key "` at `at`. Inlined always: it is a few
// compares on the reader's every line.
[[gnu::always_inline]] inline bool key_at(Bytes text, std::size_t at, std::string_view key) noexcept {
    return text.size - at > key.size() + 1 && same_text(text.sub(at, at + key.size()), key) &&
           text.data[at + key.size()] == ' ' && text.data[at + key.size() + 1] == '"';
}

// Whether the column's first quote, at `quote`, ends a first key and a
// blank: no blank or semicolon before the one that precedes it. The key
// is not empty: a column that starts with a blank is walked from the text
// after it, which takes the quote for the start of a key.
inline bool first_key_before(Bytes column, std::size_t quote) noexcept {
    if (quote < 2 || column.data[quote - 1] != ' ') return false;
#if defined(__SSE2__)
    if (quote < 16 && column.size >= 16) {  // one step for the usual short key
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column.data));
        auto stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')),
                                           _mm_cmpeq_epi8(chunk, _mm_set1_epi8(';')))));
        return (stops & ((1u << (quote - 1)) - 1)) == 0;
    }
#endif
    for (std::size_t i = 0; i + 1 < quote; ++i)
        if (column.data[i] == ' ' || column.data[i] == ';') return false;
    return true;
}

// The value when `key` is the first attribute or follows a first quoted
// one ("gene_id "..."; transcript_id "..."", as GTF writers put them);
// otherwise nothing found, and the caller walks the column.
inline AttributeValue leading_attribute(Bytes column, std::string_view key) noexcept {
    AttributeValue result;
    std::size_t at = 0;
    if (!key_at(column, at, key)) {
        std::size_t quote = find_unit(column, 0, static_cast<unsigned char>('"'));
        if (quote == column.size || !first_key_before(column, quote)) return result;
        std::size_t close = find_unit(column, quote + 1, static_cast<unsigned char>('"'));
        if (close + 3 > column.size || column.data[close + 1] != ';' ||
            column.data[close + 2] != ' ')
            return result;
        at = close + 3;
        if (!key_at(column, at, key)) return result;
    }
    std::size_t open = at + key.size() + 1;
    std::size_t close = find_unit(column, open + 1, static_cast<unsigned char>('"'));
    if (close == column.size) return result;
    result.found = true;
    result.value = column.sub(open + 1, close);
    return result;
}

// The value by walking the column's pairs one by one.
inline AttributeValue walked_attribute(Bytes column, std::string_view key) noexcept {
    AttributeValue result;
    std::size_t at = 0;
    const std::size_t size = column.size;
    const unsigned char* c = column.data;
    while (at < size) {
        while (at < size && (c[at] == ' ' || c[at] == ';')) ++at;
        if (at == size) break;
        std::size_t key_begin = at;
        while (at < size && c[at] != ' ' && c[at] != ';') ++at;
        Bytes name = column.sub(key_begin, at);
        while (at < size && c[at] == ' ') ++at;
        Bytes value;
        bool unterminated = false;
        if (at < size && c[at] == '"') {
            std::size_t close = find_unit(column, at + 1, static_cast<unsigned char>('"'));
            unterminated = close == size;
            value = column.sub(at + 1, close);
            at = close + (close < size);
        } else {
            std::size_t value_begin = at;
            while (at < size && c[at] != ';') ++at;
            std::size_t value_end = at;
            while (value_end > value_begin && c[value_end - 1] == ' ') --value_end;
            value = column.sub(value_begin, value_end);
        }
        if (name == key) {
            result.found = true;
            result.unterminated = unterminated;
            result.value = value;
            return result;
        }
        if (unterminated) break;
        while (at < size && c[at] != ';') ++at;  // anything after a quoted value
    }
    return result;
}

}  // namespace detail

inline AttributeValue attribute(Bytes column, std::string_view key) noexcept {
    AttributeValue result = detail::leading_attribute(column, key);
    return result.found ? result : detail::walked_attribute(column, key);
}

// The last value that leading_attribute found, with the column's bytes up
// to its closing quote: it reads nothing after them, so a column that
// starts with the same bytes holds the same value at the same place. The
// lines of one transcript start their attributes alike as a rule.
class LeadingValueMemo {
public:
    static constexpr std::size_t longest = 64;

    // The value in `column`, as leading_attribute finds it, if the column
    // starts as the one kept.
    bool recall(Bytes column, AttributeValue& value) const noexcept {
        if (size_ == 0 || column.size < size_ || !starts_alike(column)) return false;
        value.found = true;
        value.unterminated = false;
        value.value = column.sub(begin_, end_);
        return true;
    }

    // Keeps `value`, found in `column` by leading_attribute.
    void keep(Bytes column, const AttributeValue& value) noexcept {
        std::size_t size = static_cast<std::size_t>(value.value.data - column.data) +
                           value.value.size + 1;  // through the closing quote
        if (size > longest) {
            size_ = 0;
            return;
        }
        std::memcpy(prefix_, column.data, size);
        size_ = size;
        begin_ = static_cast<std::size_t>(value.value.data - column.data);
        end_ = begin_ + value.value.size;
    }

private:
    bool starts_alike(Bytes column) const noexcept {
#if defined(__SSE2__)
        if (size_ >= 16) {  // four steps of 16 bytes, the later ones overlapping
            __m128i same = _mm_set1_epi8(-1);
            for (std::size_t step = 0; step < 4; ++step) {
                std::size_t at = std::min(16 * step, size_ - 16);
                __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column.data + at));
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix_ + at));
                same = _mm_and_si128(same, _mm_cmpeq_epi8(a, b));
            }
            return _mm_movemask_epi8(same) == 0xFFFF;
        }
#endif
        return same_units(column.data, Bytes{prefix_, size_});
    }

    unsigned char prefix_[longest];
    std::size_t size_ = 0;  // 0: nothing kept
    std::size_t begin_ = 0, end_ = 0;
};

namespace detail {

// The record's fields before its transcript_id, as parse_record reads them.
inline bool parse_fields(const Columns<unsigned char>& columns, GtfRecord& out,
                         std::string& why) {
    if (columns.count < 9) {
        why = "expected 9 tab-separated columns, found " + std::to_string(columns.count);
        return false;
    }
    Bytes feature = columns.column[2];
    if (detail::same_text(feature, "exon"))
        out.feature = Feature::exon;
    else if (detail::same_text(feature, "transcript"))
        out.feature = Feature::transcript;
    else {
        out.feature = Feature::other;
        return true;
    }
    out.chrom = columns.column[0];
    if (out.chrom.size == 0) {
        why = "the chromosome column is empty";
        return false;
    }
    auto start = parse_u64(columns.column[3]);
    if (!start) {
        why = "start " + quoted(columns.column[3]) + " is not a whole number";
        return false;
    }
    auto end = parse_u64(columns.column[4]);
    if (!end) {
        why = "end " + quoted(columns.column[4]) + " is not a whole number";
        return false;
    }
    if (*start > *end) {
        why = "start " + std::to_string(*start) + " is after end " + std::to_string(*end);
        return false;
    }
    out.start = *start;
    out.end = *end;
    Bytes strand = columns.column[6];
    if (strand.size != 1 || !(strand.data[0] == '+' || strand.data[0] == '-' ||
                              strand.data[0] == '.' || strand.data[0] == '?')) {
        why = "strand " + quoted(strand) + " is not one of + - . ?";
        return false;
    }
    out.strand = strand.data[0];
    return true;
}

// Why the transcript_id cannot be taken; out of the way of the lines
// that have one, so that the reader's loop keeps its fast part inline.
[[gnu::cold, gnu::noinline]] inline bool refuse_transcript_id(
    const Columns<unsigned char>& columns, const AttributeValue& id, std::string& why) {
    if (!id.found)
        why = "no transcript_id attribute in " + quoted(columns.column[8]);
    else if (id.unterminated)
        why = "the transcript_id value has no closing quote in " + quoted(columns.column[8]);
    else
        why = "the transcript_id value is empty in " + quoted(columns.column[8]);
    return false;
}

inline bool take_transcript_id(const Columns<unsigned char>& columns, const AttributeValue& id,
                               GtfRecord& out, std::string& why) {
    if (!id.found || id.unterminated || id.value.size == 0) [[unlikely]]
        return refuse_transcript_id(columns, id, why);
    out.transcript_id = id.value;
    return true;
}

}  // namespace detail

// Fills `out` from a line's columns; false with `why` set when the line is
// refused. Lines of other features need only their nine columns: nothing
// else of them is read.
inline bool parse_record(const Columns<unsigned char>& columns, GtfRecord& out,
                         std::string& why) {
    if (!detail::parse_fields(columns, out, why)) return false;
    if (out.feature == Feature::other) return true;
    AttributeValue id = attribute(columns.column[8], "transcript_id");
    return detail::take_transcript_id(columns, id, out, why);
}

// The same, for one line after another: the transcript_id of a line whose
// attributes start as those of the line before is taken from `memo`.
inline bool parse_record(const Columns<unsigned char>& columns, GtfRecord& out,
                         std::string& why, LeadingValueMemo& memo) {
    if (!detail::parse_fields(columns, out, why)) return false;
    if (out.feature == Feature::other) return true;
    Bytes column = columns.column[8];
    AttributeValue id;
    if (!memo.recall(column, id)) {
        id = detail::leading_attribute(column, "transcript_id");
        if (id.found)
            memo.keep(column, id);
        else
            id = detail::walked_attribute(column, "transcript_id");
    }
    return detail::take_transcript_id(columns, id, out, why);
}

// The same from a line without its line end.
inline bool parse_record(Bytes line, GtfRecord& out, std::string& why) {
    return parse_record(split_columns(line), out, why);
}

}  // namespace quorvel::core
