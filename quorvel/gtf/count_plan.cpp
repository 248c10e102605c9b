// The conditions under which the all-pairs loop could run no Python code:
// exact records and lists, sample lists of str only, str identifiers,
// namespace keys of str only, SAMPLE_REG the module's own pattern, no
// profiler watching, room below the recursion limit. The bookkeeping lists
// are made before the conditions are checked, so that counting makes no
// object the cycle collector tracks and no collection can run code in
// between either. Where code runs all the same (a signal handler), every
// condition and everything the plan read is checked again.
#include "count_plan.hpp"

#include "../core/sample_name.hpp"

#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ordinary.hpp"
#include "../records/exon.hpp"
#include "../records/transcript.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace quorvel::gtf {

using frame::k;
using records::as_exon;
using records::as_transcript;
using records::ExonObject;
using records::TranscriptObject;

namespace {

// How deep the all-pairs loop nests recursion checks below its own level:
// exon comparisons inside a transcript comparison, and the membership test
// inside the add_sample call. With that much room it cannot meet the limit.
constexpr int loop_nesting = 2;

bool plain_state() noexcept {
    PyThreadState* ts = PyThreadState_Get();
    return frame::ordinary::unwatched() && compat::recursion_room(ts, loop_nesting);
}

// Keys that are all exact str compare without running Python code.
bool plain_keys(PyObject* dict) noexcept {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// SAMPLE_REG compiled from the module's sample text with default flags: its
// match is then a known function of an identifier's text.
bool own_sample_pattern() {
    PyObject* dict = frame::module_state.dict;
    if (!dict || !plain_keys(dict)) return false;
    Ref pattern = Ref::dup(PyDict_GetItemWithError(dict, k.str_SAMPLE_REG));
    if (!pattern && PyErr_Occurred()) throw PyError{};
    return pattern && frame::ordinary::is_own_pattern(pattern.get(), k.str_sample_pattern);
}

bool plain_exons(PyObject* exons, uint32_t n) noexcept {
    if (!PyList_CheckExact(exons) || PyList_GET_SIZE(exons) != Py_ssize_t{n}) return false;
    for (Py_ssize_t e = 0; e < Py_ssize_t{n}; ++e)
        if (Py_TYPE(PyList_GET_ITEM(exons, e)) != &records::ExonType) return false;
    return true;
}

bool list_of_str(PyObject* list) noexcept {
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return false;
    return true;
}

// sample_ls holds only str, so add_sample's membership test compares str.
// Both bookkeeping lists are made, so adding to them makes nothing.
bool plain_transcript(PyObject* transcript) noexcept {
    if (Py_TYPE(transcript) != &records::TranscriptType) return false;
    TranscriptObject* t = as_transcript(transcript);
    if (!PyUnicode_CheckExact(t->transcript_id) || PyUnicode_READY(t->transcript_id) < 0) {
        PyErr_Clear();
        return false;
    }
    return plain_exons(t->exons, t->n) && t->similar_ls && PyList_CheckExact(t->similar_ls) &&
           t->sample_ls && list_of_str(t->sample_ls);
}

// A bookkeeping list left for first use, made now; false when memory ran
// out (the all-pairs loop then meets the failure where it belongs).
bool make_list(PyObject*& field, UntrackedLists& made) {
    if (field) return true;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        PyErr_Clear();
        return false;
    }
    if (!field) {  // else made meanwhile, by code a collection ran
        made.add(list.get());
        field = list.release();
    }
    return true;
}

// Each transcript's similar_ls and sample_ls, made as its first match would
// make them. Making one may start a collection that runs code, so the list
// is read anew at each step and the transcript held while its lists are made.
bool make_bookkeeping_lists(PyObject* transcripts, uint64_t n, UntrackedLists& made) {
    made.reserve(2 * static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(transcripts) && static_cast<uint64_t>(i) < n; ++i) {
        Ref held = Ref::dup(PyList_GET_ITEM(transcripts, i));
        if (Py_TYPE(held.get()) != &records::TranscriptType) return false;
        TranscriptObject* t = as_transcript(held.get());
        if (!make_list(t->similar_ls, made) || !make_list(t->sample_ls, made)) return false;
    }
    return true;
}

core::MatchKey key_of(PyObject* transcript) noexcept {
    TranscriptObject* t = as_transcript(transcript);
    if (t->n == 0) return {0, 0, 0, 0};
    ExonObject* first = as_exon(PyList_GET_ITEM(t->exons, 0));
    return {t->n, first->chrom, first->start, first->end};
}

bool same_key(const core::MatchKey& a, const core::MatchKey& b) noexcept {
    return a.exon_count == b.exon_count && a.chrom == b.chrom && a.start == b.start &&
           a.end == b.end;
}

// Everything but the transcripts themselves: the state of the call, the
// list, and the module's namespace and sample pattern.
bool plain_surroundings(PyObject* transcripts, uint64_t n) {
    return n > 0 && plain_state() && PyList_CheckExact(transcripts) &&
           n <= static_cast<uint64_t>(PyList_GET_SIZE(transcripts)) && own_sample_pattern();
}

void copy_exons(PyObject* transcript, std::vector<core::ExonCopies::Exon>& out) {
    PyObject* exons = as_transcript(transcript)->exons;
    out.clear();
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(exons); ++e) {
        ExonObject* exon = as_exon(PyList_GET_ITEM(exons, e));
        out.push_back({exon->chrom, exon->start, exon->end});
    }
}

bool is_decimal(Py_UCS4 unit) noexcept {
    if (unit < 128) return unit >= '0' && unit <= '9';
    return Py_UNICODE_ISDECIMAL(unit) != 0;
}

std::optional<std::size_t> sample_length(PyObject* tid) noexcept {
    auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(tid));
    switch (PyUnicode_KIND(tid)) {
    case PyUnicode_1BYTE_KIND:
        return core::sample_name_length(PyUnicode_1BYTE_DATA(tid), length, is_decimal);
    case PyUnicode_2BYTE_KIND:
        return core::sample_name_length(PyUnicode_2BYTE_DATA(tid), length, is_decimal);
    default:
        return core::sample_name_length(PyUnicode_4BYTE_DATA(tid), length, is_decimal);
    }
}

}  // namespace

std::optional<CountPlan> CountPlan::of(PyObject* transcripts, uint64_t n,
                                       UntrackedLists& made) {
    if (!plain_surroundings(transcripts, n) || !make_bookkeeping_lists(transcripts, n, made))
        return std::nullopt;
    // Making the lists may have run code that changed any of it; from here
    // on until counting looks at signals, nothing can.
    if (!plain_surroundings(transcripts, n)) return std::nullopt;
    std::vector<Ref> items;
    std::vector<core::MatchKey> keys;
    items.reserve(n);
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* transcript = PyList_GET_ITEM(transcripts, static_cast<Py_ssize_t>(i));
        if (!plain_transcript(transcript)) return std::nullopt;
        items.push_back(Ref::dup(transcript));
        keys.push_back(key_of(transcript));
    }
    return CountPlan(transcripts, std::move(items), std::move(keys));
}

CountPlan::CountPlan(PyObject* transcripts, std::vector<Ref> items,
                     std::vector<core::MatchKey> keys)
    : list_(Ref::dup(transcripts)),
      items_(std::move(items)),
      keys_(std::move(keys)),
      index_(keys_),
      copies_(items_.size()),
      samples_(items_.size()) {
    std::size_t total = 0;
    for (std::size_t p = 0; p < items_.size(); ++p)
        if (!index_.alone(p)) total += keys_[p].exon_count;
    copies_.reserve(total);
    std::vector<core::ExonCopies::Exon> exons;
    for (std::size_t p = 0; p < items_.size(); ++p) {
        if (index_.alone(p)) continue;
        copy_exons(transcript(p), exons);
        copies_.add(p, exons);
    }
}

bool CountPlan::still_holds() const {
    PyObject* list = list_.get();
    std::size_t n = items_.size();
    if (!plain_surroundings(list, n)) return false;
    std::vector<core::ExonCopies::Exon> exons;
    for (std::size_t p = 0; p < n; ++p) {
        PyObject* transcript = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(p));
        if (transcript != items_[p].get() || !plain_transcript(transcript) ||
            !same_key(key_of(transcript), keys_[p]))
            return false;
        if (index_.alone(p)) continue;
        copy_exons(transcript, exons);
        if (!copies_.holds(p, exons)) return false;
    }
    return true;
}

PyObject* CountPlan::tid(std::size_t position) const noexcept {
    return as_transcript(transcript(position))->transcript_id;
}

void CountPlan::matches(std::size_t position, std::vector<std::size_t>& out) const {
    auto equal = [this](std::size_t p, std::size_t q) { return copies_.same(p, q); };
    index_.matches(position, equal, out);
}

PyObject* CountPlan::sample(std::size_t position, bool& ran_code) {
    Ref& name = samples_[position];
    if (name) return name.get();
    PyObject* id = tid(position);
    if (auto length = sample_length(id)) {
        name = checked(PyUnicode_Substring(id, 0, static_cast<Py_ssize_t>(*length)));
    } else {
        // No match: the method itself fails, with its own traceback entry
        // (and were the pattern to match after all, its answer is used).
        ran_code = true;
        name = checked(records::transcript_get_sample(transcript(position), nullptr));
    }
    return name.get();
}

}  // namespace quorvel::gtf
