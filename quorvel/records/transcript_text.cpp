// What a Transcript shows of itself: str form, repr, comparison and the two
// exports.
#include "transcript.hpp"

#include "../frame/arguments.hpp"
#include "../frame/calls.hpp"
#include "../frame/constants.hpp"
#include "../frame/convert.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "exon.hpp"

namespace quorvel::records {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

FunctionInfo fn_str{"__str__", "quorvel.brisden.Transcript.__str__", 168};
FunctionInfo fn_repr{"__repr__", "quorvel.brisden.Transcript.__repr__", 196};
FunctionInfo fn_richcmp{"__richcmp__", "quorvel.brisden.Transcript.__richcmp__", 200};
FunctionInfo fn_to_bed{"to_bed", "quorvel.brisden.Transcript.to_bed", 214};
FunctionInfo fn_to_list{"to_list", "quorvel.brisden.Transcript.to_list", 219};

// Goes through a Python int and its str, so the text is what Python itself prints, over the whole
// uint64_t range. The caller owns the new string.
Ref decimal(uint64_t value) {
    Ref number = frame::int_object_u64(value);
    return checked(PyObject_Str(number.get()));
}

// A bookkeeping list not made yet is an empty one, which joins to "".
Ref joined(PyObject* separator, PyObject* field) {
    if (!field) return Ref::dup(k.str_empty);
    // An own reference keeps the list alive through the join, even if the field is given another
    // list meanwhile. An item that is not a str fails the join with TypeError.
    Ref items = Ref::dup(field);
    return checked(PyUnicode_Join(separator, items.get()));
}

Ref header(TranscriptObject* self) {
    Ref kwargs = checked(PyDict_New());
    check(PyDict_SetItem(kwargs.get(), k.str_tid, self->transcript_id));
    check(PyDict_SetItem(kwargs.get(), k.str_n, frame::int_object_u64(self->n).get()));
    Ref format = checked(PyObject_GetAttr(k.str_transcript_header, k.str_format));
    return checked(PyObject_Call(format.get(), k.empty_tuple, kwargs.get()));
}

// The str form of every exon, in order; the list iterator re-checks the
// length at each step, so exon code that adds to the transcript is safe.
Ref exon_lines(TranscriptObject* self) {
    Ref lines = checked(PyList_New(0));
    // Exon code may give the transcript another list while the loop runs; the walk stays with the
    // one it began on.
    Ref exons = Ref::dup(self->exons);
    Ref iterator = checked(PyObject_GetIter(exons.get()));
    while (Ref exon = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref line = checked(PyObject_Str(exon.get()));
        check(PyList_Append(lines.get(), line.get()));
    }
    // PyIter_Next() returns NULL both at the end and on an error, and only the pending exception
    // tells the two apart. Without this test a failing iterator would give a shortened text.
    if (PyErr_Occurred()) throw PyError{};
    return lines;
}

// Header first, then the exon lines joined with k.str_newline. Nothing is put between the two
// here, so a break after the header has to come from its template; with no exons the result is the
// header alone.
Ref str_form(Call& call, TranscriptObject* self) {
    call.at(169);
    Ref head = header(self);
    call.at(170);
    Ref lines = exon_lines(self);
    call.at(171);
    Ref body = checked(PyUnicode_Join(k.str_newline, lines.get()));
    call.at(172);
    return checked(PyUnicode_Concat(head.get(), body.get()));
}

// The quick path needs an exact list and an index within it. A list subclass, or a list shorter
// than n, goes to PySequence_GetItem(), which raises IndexError past the end. Either way the
// caller gets its own reference, which keeps the exon alive while its __eq__ runs.
Ref exon_at(PyObject* exons, Py_ssize_t i) {
    if (PyList_CheckExact(exons) && i < PyList_GET_SIZE(exons))
        return Ref::dup(PyList_GET_ITEM(exons, i));
    return checked(PySequence_GetItem(exons, i));
}

// Exon by exon through the exons' own ==, stopping at the first unequal pair.
bool same_exons(Call& call, PyObject* self, PyObject* other) {
    // The n counters decide, not the list lengths, and n is read once, so exons added during the
    // comparison are not looked at. Ids, strand and bounds play no part, and two transcripts with
    // n of 0 are equal.
    uint32_t n = as_transcript(self)->n;
    if (n != as_transcript(other)->n) return false;
    call.at(205);
    for (uint32_t i = 0; i < n; ++i) {
        // Read afresh at each step: an exon's __eq__ may change either transcript.
        Ref a = exon_at(as_transcript(self)->exons, i);
        Ref b = exon_at(as_transcript(other)->exons, i);
        Ref result = checked(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
        // An exon's __eq__ may return any object, so its truth value is taken.
        if (!frame::truth(result.get())) return false;
    }
    return true;
}

}  // namespace

PyObject* transcript_str(PyObject* self) noexcept {
    return frame::run(fn_str, [&](Call& call) { return str_form(call, as_transcript(self)); });
}

PyObject* transcript_repr(PyObject* self) noexcept {
    return frame::run(fn_repr, [&](Call& call) {
        TranscriptObject* t = as_transcript(self);
        call.at(197);
        Ref found = decimal(t->found);
        Ref similar = joined(k.str_pipe, t->similar_ls);
        Ref parts = frame::list_of({t->transcript_id, found.get(), similar.get()});
        return checked(PyUnicode_Join(k.str_blank, parts.get()));
    });
}

PyObject* transcript_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (!frame::check_arg_type(other, &TranscriptType, "other", false)) return nullptr;
    return frame::run(fn_richcmp, [&](Call& call) {
        // Tested before None, so an operator other than == prints the warning for None too. It
        // returns None rather than NotImplemented, and Python therefore does not go on to try the
        // reflected comparison.
        if (op != Py_EQ) {
            call.at(202);
            frame::print_value(k.str_transcript_warning);
            return Ref::dup(Py_None);
        }
        // A transcript is never equal to None: it has no exons to match.
        if (other == Py_None) return Ref::dup(Py_False);
        return Ref::dup(same_exons(call, self, other) ? Py_True : Py_False);
    });
}

PyObject* transcript_to_bed(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_to_bed, [&](Call& call) {
        TranscriptObject* t = as_transcript(self);
        call.at(215);
        Ref chrom = chromosome_name(t->chrom);
        Ref start = decimal(t->start);
        Ref end = decimal(t->end);
        Ref n = decimal(t->n);
        call.at(216);
        Ref strand = strand_sign(t->strand);
        call.at(217);
        Ref fields = frame::list_of(
            {chrom.get(), start.get(), end.get(), t->transcript_id, n.get(), strand.get()});
        return checked(PyUnicode_Join(k.str_tab, fields.get()));
    });
}

// Unlike to_bed(), keeps the numbers as ints. Similar names and samples go in as one joined string
// each, and a list not made yet still fills its place, so a successful call gives nine items.
PyObject* transcript_to_list(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_to_list, [&](Call& call) {
        TranscriptObject* t = as_transcript(self);
        call.at(220);
        Ref chrom = chromosome_name(t->chrom);
        Ref start = frame::int_object_u64(t->start);
        Ref end = frame::int_object_u64(t->end);
        Ref n = frame::int_object_u64(t->n);
        call.at(221);
        Ref strand = strand_sign(t->strand);
        Ref found = frame::int_object_u64(t->found);
        call.at(222);
        Ref similar = joined(k.str_pipe, t->similar_ls);
        call.at(223);
        Ref samples = joined(k.str_pipe, t->sample_ls);
        call.at(224);
        return frame::list_of({chrom.get(), start.get(), end.get(), t->transcript_id, n.get(),
                               strand.get(), found.get(), similar.get(), samples.get()});
    });
}

}  // namespace quorvel::records
