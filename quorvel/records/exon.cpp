/*
 * Turns one line of GTF text into a Python object holding numeric codes, coordinates and two
 * identifiers, and writes such an object out as text again. Construction happens entirely in
 * exon_new, which makes a blank instance, tries the character-level builder and, when that
 * declines, does the work through Python calls. The text methods turn the stored codes back into
 * names through tables looked up in the module namespace. A reader building many exons can bypass
 * exon_new by taking a bare instance from new_untracked_exon and filling it itself.
 */
#include "exon.hpp"

#include "../frame/arguments.hpp"
#include "../frame/calls.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/convert.hpp"
#include "../frame/lifetime.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "../core/coordinates.hpp"
#include "exon_build.hpp"

namespace quorvel::records {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

FunctionInfo fn_cinit{"__cinit__", "quorvel.brisden.Exon.__cinit__", 57};
FunctionInfo fn_str{"__str__", "quorvel.brisden.Exon.__str__", 69};
FunctionInfo fn_repr{"__repr__", "quorvel.brisden.Exon.__repr__", 80};
FunctionInfo fn_richcmp{"__richcmp__", "quorvel.brisden.Exon.__richcmp__", 83};
FunctionInfo fn_get_start{"get_start", "quorvel.brisden.Exon.get_start", 94};
FunctionInfo fn_get_end{"get_end", "quorvel.brisden.Exon.get_end", 97};
FunctionInfo fn_to_bed{"to_bed", "quorvel.brisden.Exon.to_bed", 100};
FunctionInfo fn_reduce{frame::reduce_internal_name, "quorvel.brisden.Exon.__reduce_refused__", 1};
FunctionInfo fn_setstate{frame::setstate_internal_name, "quorvel.brisden.Exon.__setstate_refused__", 3};

// group(1) of the named pattern's search over the attribute column.
Ref attribute_value(PyObject* pattern_name, PyObject* attributes) {
    // The pattern is looked up by name at each call, so rebinding it in the module takes effect at
    // once. With a compiled re pattern, a search that finds nothing gives None, and asking that
    // for its group raises AttributeError.
    Ref pattern = frame::lookup_global(pattern_name);
    Ref match = frame::call_method(pattern.get(), k.str_search, attributes);
    return frame::call_method(match.get(), k.str_group, k.ints[1]);
}

Ref column(PyObject* columns, int index) {
    return checked(PyObject_GetItem(columns, k.ints[index]));
}

Ref table_value(PyObject* table_name, PyObject* key) {
    Ref table = frame::lookup_global(table_name);
    return checked(PyObject_GetItem(table.get(), key));
}

// The ordinary line read character by character, with what split, the
// patterns, the tables and int() would give; false leaves it to them.
bool construct_directly(ExonObject* self, PyObject* line) {
    // Exact str only: a subclass may override split, and reading its characters directly would
    // bypass the override.
    if (!PyUnicode_CheckExact(line)) return false;
    auto tables = LineTables::current();
    if (!tables) return false;
    ExonBuilder builder(*tables, false);
    return with_units(line, [&](auto units) {
        return builder.fill(self, line, units, core::split_columns(units));
    });
}

// The order of the steps decides which error a line with several faults raises: a missing gene
// identifier is reported before a malformed start. The attribute column is fetched before any
// field is set, so a line of eight columns, indexes 0 to 7, fails on index 8 with an IndexError.
void construct(Call& call, ExonObject* self, PyObject* line) {
    if (construct_directly(self, line)) return;
    call.at(58);
    Ref columns = frame::call_method(line, k.str_split, k.str_tab);
    call.at(59);
    Ref attributes = column(columns.get(), 8);
    call.at(60);
    // set_field receives an owned reference, hence the release(); keeping the Ref as well would
    // drop the same reference twice.
    set_field(self->gene_id, attribute_value(k.str_GENE_ID_REG, attributes.get()).release());
    call.at(61);
    set_field(self->transcript_id,
              attribute_value(k.str_TRANSCRIPT_ID_REG, attributes.get()).release());
    call.at(62);
    self->exon_number =
        frame::text_to_u32(attribute_value(k.str_EXON_NUMBER_REG, attributes.get()).get());
    call.at(63);
    self->chrom = frame::to_i32(table_value(k.str_CHR2NUM, column(columns.get(), 0).get()).get());
    call.at(64);
    self->strand = frame::to_u32(table_value(k.str_STANRD2NUM, column(columns.get(), 6).get()).get());
    call.at(65);
    self->start = frame::text_to_u64(column(columns.get(), 3).get());
    call.at(66);
    self->end = frame::text_to_u64(column(columns.get(), 4).get());
}

// A new instance with its numbers 0 and its identifiers None.
Ref allocate_blank(PyTypeObject* type) noexcept {
    Ref self = Ref::steal(frame::allocate(type));
    if (!self) return self;
    ExonObject* exon = as_exon(self.get());
    // None rather than null, because later code such as the type test in untrack_if_acyclic and
    // the Ref::dup in str_form uses these pointers without a null check.
    exon->gene_id = Py_NewRef(Py_None);
    exon->transcript_id = Py_NewRef(Py_None);
    return self;
}

// An Exon of the module's own type whose identifiers are str can never be
// part of a reference cycle (its fields never change): the collector need
// not look at it, as it need not look at a tuple of str.
void untrack_if_acyclic(ExonObject* exon) noexcept {
    auto* self = reinterpret_cast<PyObject*>(exon);
    // Each condition rules out a way into a cycle: an instance of a subclass can have a __dict__
    // that refers back to it, and so can an identifier that is a str subclass. Such exons stay
    // tracked.
    if (Py_TYPE(self) == &ExonType && PyUnicode_CheckExact(exon->gene_id) &&
        PyUnicode_CheckExact(exon->transcript_id))
        PyObject_GC_UnTrack(self);
}

// The type has no tp_init of its own, so an exon is complete once this returns. On each failing
// path the Ref drops the unfinished instance, which then goes through exon_dealloc.
PyObject* exon_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Ref self = allocate_blank(type);
    if (!self) return nullptr;
    ExonObject* exon = as_exon(self.get());
    // Held: Python code run while building could empty the keyword dict.
    Ref line = Ref::dup(
        frame::single_argument(args, kwargs, fn_cinit.reported_name, k.str_gtf_line));
    if (!line) {
        frame::add_traceback(fn_cinit, fn_cinit.first_line);
        return nullptr;
    }
    bool built = frame::run_construction(fn_cinit, [&](Call& call) {
        construct(call, exon, line.get());
        // Must follow construct(): until then the identifiers are None, the str test fails and the
        // exon would stay tracked.
        untrack_if_acyclic(exon);
    });
    return built ? self.release() : nullptr;
}

void exon_dealloc(PyObject* self) {
    // A finalizer can make the object reachable again; it must then be left whole, so this comes
    // before anything is torn down.
    if (frame::finalizer_resurrected(self, exon_dealloc)) return;
    // Untracked before the fields go, so that a collection set off by releasing them cannot
    // traverse a half-dismantled exon. For an exon that is already untracked the call does
    // nothing.
    PyObject_GC_UnTrack(self);
    ExonObject* exon = as_exon(self);
    frame::release_fields({&exon->gene_id, &exon->transcript_id});
    Py_TYPE(self)->tp_free(self);
}

int exon_traverse(PyObject* self, visitproc visit, void* arg) {
    ExonObject* exon = as_exon(self);
    return frame::visit_fields({exon->gene_id, exon->transcript_id}, visit, arg);
}

int exon_clear(PyObject* self) {
    ExonObject* exon = as_exon(self);
    frame::clear_fields({&exon->gene_id, &exon->transcript_id});
    return 0;
}

// Values are gathered one at a time into a keyword dict, so a code without an entry in its table
// fails at its own step, before any formatting. The template is then formatted by keyword alone,
// with no positional arguments.
Ref str_form(Call& call, ExonObject* self) {
    Ref kwargs = checked(PyDict_New());
    auto put = [&](PyObject* key, Ref value) { check(PyDict_SetItem(kwargs.get(), key, value.get())); };
    call.at(70);
    put(k.str_c, chromosome_name(self->chrom));
    call.at(71);
    put(k.str_s, frame::int_object_u64(self->start));
    call.at(72);
    put(k.str_e, frame::int_object_u64(self->end));
    call.at(73);
    put(k.str_strand, strand_sign(self->strand));
    call.at(74);
    put(k.str_gid, Ref::dup(self->gene_id));
    call.at(75);
    put(k.str_tid, Ref::dup(self->transcript_id));
    call.at(76);
    put(k.str_exon_number, frame::int_object_u64(self->exon_number));
    call.at(70);
    Ref format = checked(PyObject_GetAttr(k.str_exon_format, k.str_format));
    return checked(PyObject_Call(format.get(), k.empty_tuple, kwargs.get()));
}

PyObject* exon_str(PyObject* self) {
    return frame::run(fn_str, [&](Call& call) { return str_form(call, as_exon(self)); });
}

PyObject* exon_repr(PyObject* self) {
    return frame::run(fn_repr, [&](Call& call) {
        call.at(81);
        // Looked up as an attribute, so a subclass that overrides __str__ changes its repr too.
        Ref str_method = checked(PyObject_GetAttr(self, k.str_dunder_str));
        Ref text = checked(PyObject_CallNoArgs(str_method.get()));
        Ref replace = checked(PyObject_GetAttr(text.get(), k.str_replace));
        return checked(PyObject_Call(replace.get(), k.args_tab_blank, nullptr));
    });
}

PyObject* exon_richcompare(PyObject* self, PyObject* other, int op) {
    // A failed type check makes the comparison itself fail instead of returning NotImplemented, so
    // Python does not go on to try the other operand's comparison.
    if (!frame::check_arg_type(other, &ExonType, "other", false)) return nullptr;
    return frame::run(fn_richcmp, [&](Call& call) {
        if (op != Py_EQ) {
            call.at(85);
            frame::print_value(k.str_exon_warning);
            return Ref::dup(Py_None);
        }
        // An exon is never equal to None: it has no coordinates to match.
        if (other == Py_None) return Ref::dup(Py_False);
        ExonObject* a = as_exon(self);
        ExonObject* b = as_exon(other);
        // Only chromosome and coordinates are compared, so exons of different transcripts can be
        // equal.
        bool equal = core::same_exon(a->chrom, a->start, a->end, b->chrom, b->start, b->end);
        return Ref::dup(equal ? Py_True : Py_False);
    });
}

PyObject* exon_get_start(PyObject* self, PyObject*) {
    return frame::run(fn_get_start, [&](Call&) { return frame::int_object_u64(as_exon(self)->start); });
}

PyObject* exon_get_end(PyObject* self, PyObject*) {
    return frame::run(fn_get_end, [&](Call&) { return frame::int_object_u64(as_exon(self)->end); });
}

// The join in exon_to_bed accepts nothing but str items, so numbers are converted here first.
Ref decimal(uint64_t value) {
    Ref number = frame::int_object_u64(value);
    return checked(PyObject_Str(number.get()));
}

PyObject* exon_to_bed(PyObject* self, PyObject*) {
    return frame::run(fn_to_bed, [&](Call& call) {
        ExonObject* exon = as_exon(self);
        call.at(101);
        Ref chrom = chromosome_name(exon->chrom);
        Ref start = decimal(exon->start);
        Ref end = decimal(exon->end);
        Ref number = decimal(exon->exon_number);
        call.at(102);
        Ref strand = strand_sign(exon->strand);
        call.at(103);
        // The transcript identifier goes in unconverted: if the pattern's group gave something
        // other than a str, the join raises TypeError.
        Ref fields = frame::list_of({chrom.get(), start.get(), end.get(), exon->transcript_id,
                                     number.get(), strand.get()});
        return checked(PyUnicode_Join(k.str_tab, fields.get()));
    });
}

PyObject* exon_reduce(PyObject*, PyObject*) { return frame::refuse_pickling(fn_reduce); }
PyObject* exon_setstate(PyObject*, PyObject*) { return frame::refuse_pickling(fn_setstate); }

PyMethodDef exon_methods[] = {
    {"get_start", exon_get_start, METH_NOARGS, nullptr},
    {"get_end", exon_get_end, METH_NOARGS, nullptr},
    {"to_bed", exon_to_bed, METH_NOARGS, nullptr},
    {frame::reduce_internal_name, exon_reduce, METH_NOARGS, nullptr},
    {frame::setstate_internal_name, exon_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyObject_GC_New leaves the fields uninitialised and the object untracked, so a field added to
// ExonObject must be set here too. Unlike in allocate_blank, the identifiers start as null: the
// caller has to fill them before Python code can see the exon. One dropped unfilled reaches
// exon_dealloc with both still null.
Ref new_untracked_exon() {
    ExonObject* exon = PyObject_GC_New(ExonObject, &ExonType);
    if (!exon) throw PyError{};
    exon->start = 0;
    exon->end = 0;
    exon->chrom = 0;
    exon->gene_id = nullptr;
    exon->transcript_id = nullptr;
    exon->strand = 0;
    exon->exon_number = 0;
    return Ref::steal(reinterpret_cast<PyObject*>(exon));
}

// The table is looked up at each call, so text made later follows a rebound table even for exons
// built earlier. With a dict, an unknown code raises KeyError.
Ref chromosome_name(long long code) {
    Ref table = frame::lookup_global(k.str_NUM2CHR);
    return checked(PyObject_GetItem(table.get(), frame::int_object(code).get()));
}

Ref strand_sign(long long code) {
    Ref table = frame::lookup_global(k.str_NUM2STRAND);
    return checked(PyObject_GetItem(table.get(), frame::int_object(code).get()));
}

// Defining tp_richcompare without tp_hash makes instances unhashable, so exons cannot be set
// members or dict keys.
PyTypeObject ExonType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorvel.brisden.Exon",
    .tp_basicsize = sizeof(ExonObject),
    .tp_dealloc = exon_dealloc,
    .tp_repr = exon_repr,
    .tp_str = exon_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Contains GTF infos about xons",
    .tp_traverse = exon_traverse,
    .tp_clear = exon_clear,
    .tp_richcompare = exon_richcompare,
    .tp_methods = exon_methods,
    .tp_new = exon_new,
};

// Has to run before the first exon is made, since it fills in the slots the type inherits.
void ready_exon_type() { check(PyType_Ready(&ExonType)); }

}  // namespace quorvel::records
