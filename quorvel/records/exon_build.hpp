// Filling Exon records straight from the characters of GTF lines, for the
// ordinary inputs; the Exon constructor and the file reader share it.
#pragma once

#include "../frame/compat.hpp"
#include "exon.hpp"
#include "../core/exon_line.hpp"
#include "line_tables.hpp"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace quorvel::records {

using core::Columns;
using core::ExonLine;
using core::Span;

// Whether the str `text` holds exactly the code units of `span`. Asked
// several times a line, so kept inline whatever the interpreter's headers
// make of the inliner's budget.
template <class Unit>
[[gnu::always_inline]] inline bool same_text(PyObject* text, Span<Unit> span) noexcept {
    if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) != span.size) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (kind == sizeof(Unit)) return core::same_units(static_cast<const Unit*>(data), span);
    for (std::size_t i = 0; i < span.size; ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(span.data[i])) return false;
    return true;
}

// Calls `f` with the code units of the str `text`, read by its kind.
template <class F>
decltype(auto) with_units(PyObject* text, F&& f) {
    check(PyUnicode_READY(text));
    auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return f(Span<Py_UCS1>{PyUnicode_1BYTE_DATA(text), size});
    case PyUnicode_2BYTE_KIND:
        return f(Span<Py_UCS2>{PyUnicode_2BYTE_DATA(text), size});
    default:
        return f(Span<Py_UCS4>{PyUnicode_4BYTE_DATA(text), size});
    }
}

class ExonBuilder {
public:
    // With `remember`, table answers are kept across lines (only valid while
    // the tables have plain contents and no Python code runs) and
    // consecutive exons share equal identifier objects.
    ExonBuilder(const LineTables& tables, bool remember) noexcept
        : tables_(tables), remember_(remember) {}

    // Fills `exon` from the columns of a line that is a part of the str
    // `source`, whose code units are `whole`. False, with nothing raised,
    // when the line is not of the ordinary kind.
    template <class Unit>
    bool fill(ExonObject* exon, PyObject* source, Span<Unit> whole,
              const Columns<Unit>& columns) {
        auto parsed = core::parse_exon_line(columns);
        return parsed && fill(exon, source, whole, *parsed);
    }

    template <class Unit>
    bool fill(ExonObject* exon, PyObject* source, Span<Unit> whole, const ExonLine<Unit>& parsed) {
        auto chrom = code(tables_.chr2num.get(), chrom_codes_, source, whole, parsed.chrom);
        if (!chrom || *chrom < std::numeric_limits<int32_t>::min() ||
            *chrom > std::numeric_limits<int32_t>::max())
            return false;
        auto strand = code(tables_.stanrd2num.get(), strand_codes_, source, whole, parsed.strand);
        if (!strand || *strand < 0 || *strand > std::numeric_limits<uint32_t>::max()) return false;
        set_field(exon->gene_id, identifier(last_gene_id_, source, whole, parsed.gene_id));
        set_field(exon->transcript_id,
                  identifier(last_transcript_id_, source, whole, parsed.transcript_id));
        exon->exon_number = parsed.exon_number;
        exon->chrom = static_cast<int32_t>(*chrom);
        exon->strand = static_cast<uint32_t>(*strand);
        exon->start = parsed.start;
        exon->end = parsed.end;
        return true;
    }

    // The next exons belong to another transcript, whose identifier
    // get_tid() hands out: they share none with the last. A gene identifier
    // is never handed out, so the transcripts of one gene share theirs.
    void new_transcript() noexcept { last_transcript_id_ = Ref{}; }

private:
    // Table answers already asked for; most lines repeat the last one.
    struct Memo {
        std::vector<std::pair<Ref, long long>> answers;
        std::size_t last = 0;
    };

    // Always inlined, for the reason parse_u64() is.
    template <class Unit>
    [[gnu::always_inline]] std::optional<long long> code(PyObject* table, Memo& memo,
                                                        PyObject* source, Span<Unit> whole,
                                                        Span<Unit> text) {
        if (memo.last < memo.answers.size() && same_text(memo.answers[memo.last].first.get(), text))
            return memo.answers[memo.last].second;
        for (std::size_t i = 0; i < memo.answers.size(); ++i) {
            if (!same_text(memo.answers[i].first.get(), text)) continue;
            memo.last = i;
            return memo.answers[i].second;
        }
        Ref key = substring(source, whole, text);
        auto value = lookup_code(table, key.get());
        if (value && remember_) {
            memo.last = memo.answers.size();
            memo.answers.emplace_back(std::move(key), *value);
        }
        return value;
    }

    // A new reference to the identifier text, the last one's when equal.
    template <class Unit>
    PyObject* identifier(Ref& last, PyObject* source, Span<Unit> whole, Span<Unit> text) {
        if (last && same_text(last.get(), text)) return Py_NewRef(last.get());
        Ref fresh = substring(source, whole, text);
        if (remember_) last = Ref::dup(fresh.get());
        return fresh.release();
    }

    template <class Unit>
    static Ref substring(PyObject* source, Span<Unit> whole, Span<Unit> text) {
        return substring_at(source, text.data - whole.data, text.data - whole.data + text.size);
    }

    static Ref substring_at(PyObject* source, Py_ssize_t begin, Py_ssize_t end);
    // The table's value for `key` when it is an exact int; nothing otherwise.
    static std::optional<long long> lookup_code(PyObject* table, PyObject* key);

    const LineTables& tables_;
    bool remember_;
    Memo chrom_codes_;
    Memo strand_codes_;
    Ref last_gene_id_;
    Ref last_transcript_id_;
};

}  // namespace quorvel::records
