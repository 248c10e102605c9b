// The outcome as rows for Python: one tuple per transcript. Every name is
// made into a str once and shared by all rows that show it.
#include "engine.hpp"

#include "../core/table_writer.hpp"
#include "../frame/compat.hpp"

#include <vector>

namespace quorvel::engine {

// A byte that is not UTF-8, such as 0xFF, becomes the lone surrogate U+DCFF and can be turned back
// into the same byte. The Ref is empty when decoding fails, so callers test it before use.
Ref text(std::string_view bytes) {
    return Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                           "surrogateescape"));
}

namespace {

// Every so many rows: pending signals handled (on the main thread), and the
// lock let go for a moment, so that the main thread can run a signal's
// handler (or another thread its code) while the rows of a count on another
// thread are made.
constexpr std::size_t rows_between_breaks = 16384;

void take_a_break() {
    check(PyErr_CheckSignals());
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

// The result has the order of the names, so a chromosome's or sample's number is also the index of
// its str.
std::vector<Ref> texts(const std::vector<std::string>& names) {
    std::vector<Ref> made;
    made.reserve(names.size());
    for (const std::string& name : names) made.push_back(checked(text(name).release()));
    return made;
}

// The identifier of every row, or sample:identifier with several inputs.
std::vector<Ref> similar_names(const core::TranscriptTable& table, bool qualified) {
    std::vector<Ref> made;
    made.reserve(table.size());
    std::string joined;
    for (std::size_t t = 0; t < table.size(); ++t) {
        if (qualified) {
            joined = table.sample_names[table.sample[t]];
            joined += ':';
            joined += table.ids[t];
            made.push_back(checked(text(joined).release()));
        } else {
            made.push_back(checked(text(table.ids[t]).release()));
        }
        if (t % rows_between_breaks == 0) take_a_break();
    }
    return made;
}

// Picks objects from the pool by number: indexes 2 and 0 give a list of pool[2] and pool[0]. Each
// gets a new reference because PyList_SET_ITEM takes one over while the pool keeps its own. A
// count of 0 gives an empty list and reads no index.
Ref list_of(const std::vector<Ref>& pool, const uint32_t* index, std::size_t count) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(pool[index[i]].get()));
    return list;
}

}  // namespace

Ref build_rows(const core::Outcome& outcome, bool qualified_ids) {
    const core::TranscriptTable& table = outcome.table;
    const core::Matches& matches = outcome.matches;
    std::vector<Ref> chroms = texts(table.chrom_names);
    std::vector<Ref> samples = texts(table.sample_names);
    std::vector<Ref> strands;
    for (const char* strand : {"+", "-", ".", "?"}) strands.push_back(checked(text(strand).release()));
    auto strand_of = [&](unsigned char c) -> PyObject* {
        return strands[c == '+' ? 0 : c == '-' ? 1 : c == '.' ? 2 : 3].get();
    };
    std::vector<Ref> similar = similar_names(table, qualified_ids);
    std::vector<Ref> ids;
    if (qualified_ids) ids = similar_names(table, false);
    const std::vector<Ref>& own_ids = qualified_ids ? ids : similar;

    Ref rows = checked(PyList_New(static_cast<Py_ssize_t>(table.size())));
    core::RowSamples distinct(table.sample_names.size());
    for (std::size_t t = 0; t < table.size(); ++t) {
        const std::vector<uint32_t>& row_samples = distinct.of(table, matches, t);
        Ref similar_list = list_of(similar, matches.matched.data() + matches.offsets[t],
                                   matches.found(t));
        Ref sample_list = list_of(samples, row_samples.data(), row_samples.size());
        const core::RowSpan span = core::row_span(outcome, t);
        PyObject* row = Py_BuildValue(
            "(OKKOnOnOOOn)", chroms[span.chrom].get(), static_cast<unsigned long long>(span.start),
            static_cast<unsigned long long>(span.end), own_ids[t].get(),
            static_cast<Py_ssize_t>(span.exons), strand_of(table.strand[t]),
            static_cast<Py_ssize_t>(matches.found(t)), similar_list.get(), sample_list.get(),
            samples[table.sample[t]].get(), static_cast<Py_ssize_t>(row_samples.size()));
        check(row);
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(t), row);
        if (t % rows_between_breaks == 0) take_a_break();
    }
    return rows;
}

}  // namespace quorvel::engine
