/*
 * Implements the Transcript type, a list of exons together with the span, strand and identifiers
 * summed up from them. Exons arrive one at a time through `+=` or in a batch through
 * add_read_exons(); either way the list grows first, place_exon() then folds each exon into the
 * fields, and the cached count n is refreshed last. The two bookkeeping lists stay null until
 * made_list() is first asked for them. Code that builds a transcript hidden from the cycle
 * collector brackets the work with untrack_while_built() and track_built().
 */
#include "transcript.hpp"

#include "../frame/arguments.hpp"
#include "../frame/calls.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/convert.hpp"
#include "../frame/lifetime.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "exon.hpp"

namespace quorvel::records {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

FunctionInfo fn_cinit{"__cinit__", "quorvel.brisden.Transcript.__cinit__", 124};
FunctionInfo fn_set_found{"set_found", "quorvel.brisden.Transcript.set_found", 132};
FunctionInfo fn_get_found{"get_found", "quorvel.brisden.Transcript.get_found", 135};
FunctionInfo fn_add_similar{"add_similar", "quorvel.brisden.Transcript.add_similar", 138};
FunctionInfo fn_add_sample{"add_sample", "quorvel.brisden.Transcript.add_sample", 141};
FunctionInfo fn_get_similar{"get_similar", "quorvel.brisden.Transcript.get_similar", 145};
FunctionInfo fn_get_tid{"get_tid", "quorvel.brisden.Transcript.get_tid", 148};
FunctionInfo fn_get_sample{"get_sample", "quorvel.brisden.Transcript.get_sample", 151};
FunctionInfo fn_get_tss{"get_tss", "quorvel.brisden.Transcript.get_tss", 154};
FunctionInfo fn_get_end{"get_end", "quorvel.brisden.Transcript.get_end", 162};
FunctionInfo fn_get_strand{"get_strand", "quorvel.brisden.Transcript.get_strand", 165};
FunctionInfo fn_getitem{"__getitem__", "quorvel.brisden.Transcript.__getitem__", 175};
FunctionInfo fn_iadd{"__iadd__", "quorvel.brisden.Transcript.__iadd__", 178};
FunctionInfo fn_len{"__len__", "quorvel.brisden.Transcript.__len__", 193};
FunctionInfo fn_reduce{frame::reduce_internal_name,
                       "quorvel.brisden.Transcript.__reduce_refused__", 1};
FunctionInfo fn_setstate{frame::setstate_internal_name,
                         "quorvel.brisden.Transcript.__setstate_refused__", 3};

constexpr const char* iadd_doc = "Add an exon to the Transcript";
wrapperbase iadd_doc_storage;

// The list fields are exact lists once made; only the cycle collector's
// clearing puts None there, and then the generic calls raise.
void append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) {
        check(PyList_Append(list, item));
        return;
    }
    frame::call_method(list, k.str_append, item);
}

// For None the comparison is merely false, so take_exon() goes on to append(), and the failure
// comes out there.
bool equals_empty_list(PyObject* list) {
    if (PyList_CheckExact(list)) return PyList_GET_SIZE(list) == 0;
    Ref empty = checked(PyList_New(0));
    return frame::truth(checked(PyObject_RichCompare(list, empty.get(), Py_EQ)).get());
}

// A bookkeeping list, made now if construction left it for first use.
PyObject* made_list(PyObject*& field) {
    // Only null means not yet made; a None left by the collector's clearing is returned as it
    // stands. The result is borrowed from the field, so callers take their own reference before
    // running anything else.
    if (!field) field = checked(PyList_New(0)).release();
    return field;
}

// made_list() makes it when first needed.
void leave_for_first_use(PyObject*& field) noexcept { set_field(field, nullptr); }

uint32_t length_of(PyObject* list) {
    Py_ssize_t size = PyObject_Size(list);
    // Tested before the cast, which would turn the error value -1 into 4294967295.
    if (size < 0) throw PyError{};
    return static_cast<uint32_t>(size);
}

// Replaces the None that transcript_new() put in each field except gene_id, which stays None until
// the first exon brings one.
void construct(Call& call, TranscriptObject* self) {
    call.at(125);
    set_field(self->exons, checked(PyList_New(0)).release());
    call.at(126);
    set_field(self->transcript_id, Py_NewRef(k.str_empty));
    self->found = 0;
    call.at(128);
    leave_for_first_use(self->similar_ls);
    call.at(129);
    leave_for_first_use(self->sample_ls);
    call.at(130);
    self->n = length_of(self->exons);
}

// Construction never looks at the creation call's arguments.
PyObject* transcript_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref self = Ref::steal(frame::allocate(type));
    if (!self) return nullptr;
    TranscriptObject* transcript = as_transcript(self.get());
    // Each object field holds a valid reference before construct() runs, so if that fails halfway,
    // deallocation meets no stray pointer.
    for (PyObject** field : {&transcript->exons, &transcript->gene_id, &transcript->transcript_id,
                             &transcript->similar_ls, &transcript->sample_ls})
        *field = Py_NewRef(Py_None);
    bool built =
        frame::run_construction(fn_cinit, [&](Call& call) { construct(call, transcript); });
    return built ? self.release() : nullptr;
}

void transcript_dealloc(PyObject* self) noexcept {
    if (frame::finalizer_resurrected(self, transcript_dealloc)) return;
    // Untracked before any field is released: a release can run Python code and start a
    // collection, which must not traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    TranscriptObject* t = as_transcript(self);
    frame::release_fields(
        {&t->exons, &t->gene_id, &t->transcript_id, &t->similar_ls, &t->sample_ls});
    Py_TYPE(self)->tp_free(self);
}

// Names the same five fields as transcript_dealloc(), transcript_clear() and the loop in
// transcript_new(); a new owned field has to join all four. Here similar_ls and sample_ls may
// still be null.
int transcript_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    TranscriptObject* t = as_transcript(self);
    return frame::visit_fields(
        {t->exons, t->gene_id, t->transcript_id, t->similar_ls, t->sample_ls}, visit, arg);
}

// Leaves n alone, so a cleared transcript still reports its former length.
int transcript_clear(PyObject* self) noexcept {
    TranscriptObject* t = as_transcript(self);
    frame::clear_fields(
        {&t->exons, &t->gene_id, &t->transcript_id, &t->similar_ls, &t->sample_ls});
    return 0;
}

// The first exon places the transcript; later ones may widen its span on
// either side, so it covers every exon whatever the order of the lines.
void place_exon(TranscriptObject* self, ExonObject* exon, bool first) noexcept {
    if (first) {
        // A negative chromosome code wraps here: -1 is stored as 4294967295.
        self->chrom = static_cast<uint32_t>(exon->chrom);
        self->end = exon->end;
        self->start = exon->start;
        self->strand = exon->strand;
        set_field(self->gene_id, Py_NewRef(exon->gene_id));
        set_field(self->transcript_id, Py_NewRef(exon->transcript_id));
    } else {
        // Exons 100-200 and then 50-80 give the span 50-200: the second lowers start and leaves
        // end. Chromosome, strand and identifiers remain those of the first exon, and a later exon
        // that differs in them is not refused.
        if (exon->end > self->end) self->end = exon->end;
        if (exon->start < self->start) self->start = exon->start;
    }
}

void take_exon(Call& call, TranscriptObject* self, ExonObject* exon) {
    call.at(179);
    // Asked before the append, after which the list is no longer empty and the first exon could
    // not be told from the rest.
    bool first = equals_empty_list(self->exons);
    call.at(189);
    // Appended before any field changes, so a failed append leaves the transcript as it was.
    append(self->exons, reinterpret_cast<PyObject*>(exon));
    place_exon(self, exon, first);
    call.at(190);
    self->n = length_of(self->exons);
}

PyObject* transcript_iadd(PyObject* self, PyObject* exon) noexcept {
    if (exon == Py_None) {
        // None carries no exon fields: refused like any other non-exon.
        PyErr_Format(PyExc_TypeError, frame::msg::incorrect_type, "exon", ExonType.tp_name,
                     Py_TYPE(exon)->tp_name);
        return nullptr;
    }
    if (!frame::check_arg_type(exon, &ExonType, "exon", false)) return nullptr;
    return frame::run(fn_iadd, [&](Call& call) {
        take_exon(call, as_transcript(self), as_exon(exon));
        // Python rebinds the left-hand name of `+=` to whatever this slot returns, so it has to be
        // the transcript itself.
        return Ref::dup(self);
    });
}

PyObject* transcript_subscript(PyObject* self, PyObject* key) noexcept {
    return frame::run(fn_getitem, [&](Call& call) {
        call.at(176);
        // The extra reference keeps the list alive while a key's __index__ runs Python code. A
        // slice key gives a plain list, not a Transcript.
        Ref exons = Ref::dup(as_transcript(self)->exons);
        return checked(PyObject_GetItem(exons.get(), key));
    });
}

// Goes through the subscript of the instance's own type, so a subclass's
// __getitem__ serves iteration too; the subscript does the reporting.
PyObject* transcript_item(PyObject* self, Py_ssize_t index) noexcept {
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    PyMappingMethods* mapping = Py_TYPE(self)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) return PyObject_GetItem(self, key.get());
    return mapping->mp_subscript(self, key.get());
}

Py_ssize_t transcript_length(PyObject* self) noexcept {
    // Answers from n without asking the list, so code that grows the list must refresh n as well.
    return frame::run_length(fn_len, [&](Call&) { return Py_ssize_t{as_transcript(self)->n}; });
}

PyObject* transcript_get_found(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_get_found,
                      [&](Call&) { return frame::int_object_u64(as_transcript(self)->found); });
}

PyObject* transcript_get_similar(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_get_similar, [&](Call& call) {
        call.at(146);
        // The transcript's own list, not a copy: what the caller changes in it changes the
        // transcript. The first call makes the list even if nothing was added.
        return Ref::dup(made_list(as_transcript(self)->similar_ls));
    });
}

PyObject* transcript_get_tid(PyObject* self, PyObject*) noexcept {
    // Hands out the stored object itself, which is why ExonBuilder::new_transcript() stops sharing
    // identifiers between transcripts.
    return frame::run(fn_get_tid,
                      [&](Call&) { return Ref::dup(as_transcript(self)->transcript_id); });
}

PyObject* transcript_get_tss(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_get_tss, [&](Call& call) {
        TranscriptObject* t = as_transcript(self);
        // For a span of 100-200, strand 0 answers 200 and strand 1 answers 100; any other code
        // raises ValueError.
        if (t->strand == 0) return frame::int_object_u64(t->end);
        if (t->strand == 1) return frame::int_object_u64(t->start);
        call.at(160);
        // Has to throw, since the lambda has no value to return after it.
        frame::raise_with_args(frame::builtins.ValueError, k.args_bad_strand);
    });
}

PyObject* transcript_get_end(PyObject* self, PyObject*) noexcept {
    // The stored upper end whatever the strand, so for strand 0 it equals get_tss().
    return frame::run(fn_get_end,
                      [&](Call&) { return frame::int_object_u64(as_transcript(self)->end); });
}

PyObject* transcript_get_strand(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_get_strand, [&](Call& call) {
        call.at(166);
        return strand_sign(as_transcript(self)->strand);
    });
}

PyObject* transcript_reduce(PyObject*, PyObject*) noexcept {
    return frame::refuse_pickling(fn_reduce);
}
PyObject* transcript_setstate(PyObject*, PyObject*) noexcept {
    return frame::refuse_pickling(fn_setstate);
}

PyMethodDef transcript_methods[] = {
    {"set_found", transcript_set_found, METH_O, nullptr},
    {"get_found", transcript_get_found, METH_NOARGS, nullptr},
    {"add_similar", transcript_add_similar, METH_O, nullptr},
    {"add_sample", transcript_add_sample, METH_O, nullptr},
    {"get_similar", transcript_get_similar, METH_NOARGS, nullptr},
    {"get_tid", transcript_get_tid, METH_NOARGS, nullptr},
    {"get_sample", transcript_get_sample, METH_NOARGS, nullptr},
    {"get_tss", transcript_get_tss, METH_NOARGS, nullptr},
    {"get_end", transcript_get_end, METH_NOARGS, nullptr},
    {"get_strand", transcript_get_strand, METH_NOARGS, nullptr},
    {"to_bed", transcript_to_bed, METH_NOARGS, nullptr},
    {"to_list", transcript_to_list, METH_NOARGS, nullptr},
    {frame::reduce_internal_name, transcript_reduce, METH_NOARGS, nullptr},
    {frame::setstate_internal_name, transcript_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the in-place slot is filled: `+=` changes the transcript itself, and plain `+` has no
// implementation on this type.
PyNumberMethods transcript_as_number = {
    .nb_inplace_add = transcript_iadd,
};

PySequenceMethods transcript_as_sequence = {
    .sq_length = transcript_length,
    .sq_item = transcript_item,
};

// Subscripting with brackets comes here first, which is what lets slices work; the sequence
// table's sq_item takes integer positions only.
PyMappingMethods transcript_as_mapping = {
    .mp_length = transcript_length,
    .mp_subscript = transcript_subscript,
};

}  // namespace

PyObject* transcript_set_found(PyObject* self, PyObject* found) noexcept {
    return frame::run(fn_set_found, [&](Call& call) {
        call.at(133);
        uint32_t value = frame::to_u32(found);
        as_transcript(self)->found = value;  // only once converted: a refused value changes nothing
        return Ref::dup(Py_None);
    });
}

// Repeats are kept: adding "a" twice leaves two entries, where add_sample() would leave one.
PyObject* transcript_add_similar(PyObject* self, PyObject* name) noexcept {
    if (!frame::check_arg_type(name, &PyUnicode_Type, "name", true)) return nullptr;
    return frame::run(fn_add_similar, [&](Call& call) {
        call.at(139);
        Ref similar = Ref::dup(made_list(as_transcript(self)->similar_ls));
        append(similar.get(), name);
        return Ref::dup(Py_None);
    });
}

PyObject* transcript_add_sample(PyObject* self, PyObject* name) noexcept {
    if (!frame::check_arg_type(name, &PyUnicode_Type, "name", true)) return nullptr;
    return frame::run(fn_add_sample, [&](Call& call) {
        call.at(142);
        Ref samples = Ref::dup(made_list(as_transcript(self)->sample_ls));
        // A linear scan by equality. Adding "a", "b" and "a" leaves "a" and "b", in order of first
        // arrival.
        if (check(PySequence_Contains(samples.get(), name))) return Ref::dup(Py_None);
        call.at(143);
        // Read again: the test may have run Python code.
        samples = Ref::dup(made_list(as_transcript(self)->sample_ls));
        append(samples.get(), name);
        return Ref::dup(Py_None);
    });
}

PyObject* transcript_get_sample(PyObject* self, PyObject*) noexcept {
    return frame::run(fn_get_sample, [&](Call& call) {
        call.at(152);
        Ref pattern = frame::lookup_global(k.str_SAMPLE_REG);  // at each call: it may be rebound
        Ref tid = Ref::dup(as_transcript(self)->transcript_id);
        Ref match = frame::call_method(pattern.get(), k.str_match, tid.get());
        // A compiled pattern that does not match gives None, which has no group method, so an
        // identifier of another form raises instead of returning None.
        return frame::call_method(match.get(), k.str_group, k.ints[1]);
    });
}

namespace {

// A new list of the items, each a new reference.
Ref list_of_items(PyObject* const* items, std::size_t count) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(count)));
    // PyList_SET_ITEM takes over the new reference. Nothing in this loop allocates or fails, so no
    // one meets the list with slots still empty.
    for (std::size_t i = 0; i < count; ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
    return list;
}

// Appends all the items or, when memory runs out, none: one slice
// assignment grows the list once, before anything is stored.
void extend(PyObject* list, PyObject* const* items, std::size_t count) {
    if (count == 1) {
        check(PyList_Append(list, items[0]));
        return;
    }
    Ref tail = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(tail.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
    // Replacing the empty slice at the end inserts there: three items put into a list of four go
    // in at [4:4] and make seven.
    Py_ssize_t end = PyList_GET_SIZE(list);
    check(PyList_SetSlice(list, end, end, tail.get()));
}

}  // namespace

// Gives what `+=` on each exon in turn would give, but refreshes n once. Each item must already be
// an Exon, because as_exon() casts without checking. The caller keeps its own references; the list
// takes new ones.
void add_read_exons(TranscriptObject* t, PyObject* const* exons, std::size_t count) {
    if (count == 0) return;
    PyObject* list = t->exons;
    if (!PyList_CheckExact(list)) {
        // Cleared by the collector: each addition fails as `+=` does.
        auto* self = reinterpret_cast<PyObject*>(t);
        // checked() throws at the first refusal, which ends the loop, and otherwise drops the
        // reference that `+=` returned.
        for (std::size_t i = 0; i < count; ++i) checked(transcript_iadd(self, exons[i]));
        return;
    }
    bool was_empty = PyList_GET_SIZE(list) == 0;
    // A list only the transcript holds can be swapped for a full one unseen,
    // which the collector watches as it watched the first.
    if (was_empty && Py_REFCNT(list) == 1) {
        // Built completely before the swap, so running out of memory leaves the transcript as it
        // was.
        Ref full = list_of_items(exons, count);
        // PyList_New returns a tracked list. If untrack_while_built() took the old one off the
        // collector's hands, its replacement must be untracked too.
        if (!PyObject_GC_IsTracked(list)) PyObject_GC_UnTrack(full.get());
        // This releases the old list, so `list` dangles from here on and the count below is read
        // through t->exons.
        set_field(t->exons, full.release());
    } else
        extend(list, exons, count);
    // Runs once the list is filled and cannot fail. Three exons put into an empty transcript make
    // only i == 0 the first; put into one that already has exons, none of them is.
    for (std::size_t i = 0; i < count; ++i) place_exon(t, as_exon(exons[i]), was_empty && i == 0);
    t->n = static_cast<uint32_t>(PyList_GET_SIZE(t->exons));
}

namespace {

// Untracking what is not tracked does nothing.
void untrack(PyObject* o) noexcept {
    // The test matters because t->exons can be None, which has no collector header to touch.
    if (PyObject_IS_GC(o)) PyObject_GC_UnTrack(o);
}

// Tracking what is already tracked is a fatal error.
void track(PyObject* o) noexcept {
    if (PyObject_IS_GC(o) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

}  // namespace

// Must be followed by track_built(), or a cycle through this transcript could never be collected.
void untrack_while_built(TranscriptObject* t) noexcept {
    untrack(reinterpret_cast<PyObject*>(t));
    untrack(t->exons);
}

void track_built(TranscriptObject* t) noexcept {
    // Reads t->exons afresh, since add_read_exons() may have swapped the list in the meantime.
    track(t->exons);
    track(reinterpret_cast<PyObject*>(t));
}

// With tp_richcompare set and no tp_hash, PyType_Ready makes instances unhashable, so they cannot
// be dict keys or set members. Py_TPFLAGS_BASETYPE allows Python subclasses, which is why the
// slots above allow for overridden methods.
PyTypeObject TranscriptType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorvel.brisden.Transcript",
    .tp_basicsize = sizeof(TranscriptObject),
    .tp_dealloc = transcript_dealloc,
    .tp_repr = transcript_repr,
    .tp_as_number = &transcript_as_number,
    .tp_as_sequence = &transcript_as_sequence,
    .tp_as_mapping = &transcript_as_mapping,
    .tp_str = transcript_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Transcript is a collection of exons",
    .tp_traverse = transcript_traverse,
    .tp_clear = transcript_clear,
    .tp_richcompare = transcript_richcompare,
    .tp_methods = transcript_methods,
    .tp_new = transcript_new,
};

void ready_transcript_type() {
    check(PyType_Ready(&TranscriptType));
    // Comes after PyType_Ready, which creates the __iadd__ wrapper that receives the text.
    if (!compat::set_slot_doc(&TranscriptType, "__iadd__", iadd_doc, iadd_doc_storage)) {
        // A false result may come without an exception, and PyError needs one set, so it is
        // supplied here.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "Transcript.__iadd__ has no slot to document");
        throw PyError{};
    }
}

}  // namespace quorvel::records
