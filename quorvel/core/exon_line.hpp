// The fields of an Exon read straight from a GTF line's code units, when
// every column is of the ordinary kind; otherwise nothing, and the caller
// takes the ordinary route, which raises the documented error.
#pragma once

#include "line_scan.hpp"

namespace quorvel::core {

template <class Unit>
struct ExonLine {
    Span<Unit> chrom;
    Span<Unit> strand;
    Span<Unit> gene_id;
    Span<Unit> transcript_id;
    uint64_t start;
    uint64_t end;
    uint32_t exon_number;
};

// The three attribute values in one walk over the column's quotes: a key's
// first `key "` is the first quote preceded by the key and a blank, and its
// value runs to the next quote.
template <class Unit>
struct Attributes {
    // A value not found has no data pointer; an empty one found has one.
    Span<Unit> gene_id, transcript_id, exon_number;

    bool complete() const noexcept {
        return gene_id.data && transcript_id.data && exon_number.data;
    }

    // A line break inside the column (possible only in a line given to the
    // constructor) is left to the patterns.
    explicit Attributes(Span<Unit> column) noexcept {
        std::size_t last = column.size > 0 ? column.size - 1 : 0;
        if (find_unit(column.sub(0, last), 0, Unit('\n')) != last) return;
        walk(column);
    }

    // A column of a line split at its line break, which holds none but at
    // its end.
    struct WithoutBreaks {};
    Attributes(Span<Unit> column, WithoutBreaks) noexcept { walk(column); }

private:
    void walk(Span<Unit> column) noexcept {
        std::size_t quote = find_unit(column, 0, Unit('"'));
        while (quote < column.size && !complete()) {
            std::size_t close = find_unit(column, quote + 1, Unit('"'));
            if (quote > 0 && column.data[quote - 1] == ' ') {
                take(gene_id, column, quote, close, "gene_id");
                take(transcript_id, column, quote, close, "transcript_id");
                take(exon_number, column, quote, close, "exon_number");
            }
            quote = close;
        }
    }

    static void take(Span<Unit>& value, Span<Unit> column, std::size_t quote, std::size_t close,
                     std::string_view key) noexcept {
        if (value.data || close == column.size || quote < key.size() + 1) return;
        // Compared from the end: the keys differ most there ("cov", "TPM").
        const Unit* before_blank = column.data + quote - 1;
        for (std::size_t i = 1; i <= key.size(); ++i)
            if (before_blank[-static_cast<std::ptrdiff_t>(i)] !=
                static_cast<unsigned char>(key[key.size() - i]))
                return;
        value = column.sub(quote + 1, close);
    }
};

// The exon's fields from a line's columns, its attribute values and its
// start, already read.
template <class Unit>
[[gnu::always_inline]] inline std::optional<ExonLine<Unit>> exon_line_from(
    const Columns<Unit>& columns, const Attributes<Unit>& attributes, uint64_t start) noexcept {
    if (!attributes.complete()) return std::nullopt;
    // The exon number is range-checked here, not through an optional of its
    // own, which GCC 12 takes for possibly unset once all this is inlined.
    auto end = parse_u64(columns.column[4]);
    auto exon_number = parse_u64(attributes.exon_number);
    if (!end || !exon_number || *exon_number > UINT32_MAX) return std::nullopt;
    return ExonLine<Unit>{columns.column[0], columns.column[6], attributes.gene_id,
                          attributes.transcript_id, start, *end,
                          static_cast<uint32_t>(*exon_number)};
}

template <class Unit>
std::optional<ExonLine<Unit>> parse_exon_line(const Columns<Unit>& columns) noexcept {
    if (columns.count < 9) return std::nullopt;
    auto start = parse_u64(columns.column[3]);
    if (!start) return std::nullopt;
    return exon_line_from(columns, Attributes<Unit>(columns.column[8]), *start);
}

}  // namespace quorvel::core
