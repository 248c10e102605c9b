/*
 * Fills the shared table k with the Python objects the module reuses. build_strings_and_ints must
 * run before build_cached_constants, whose tuples and slice are made from its strings and
 * integers.
 */
#include "constants.hpp"

namespace quorvel::frame {

namespace {

PyObject* interned(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

PyObject* tuple_of(PyObject* item) {
    // The tuple takes its own reference, so the caller still owns item.
    return check(PyTuple_Pack(1, item));
}

PyObject* tuple_of_text(const char* text) {
    Ref s = checked(PyUnicode_FromString(text));
    return tuple_of(s.get());
}

// Each constant is made only if an earlier, failed initialisation did not
// get to it, so a new attempt completes the set without remaking any.
template <class Make>
void once(PyObject*& constant, Make make) {
    // Null marks a constant not yet made; if make throws, the slot stays null for the next
    // attempt.
    if (!constant) constant = make();
}

}  // namespace

void build_strings_and_ints() {
#define QUORVEL_BUILD(name, text) once(k.str_##name, [] { return interned(text); });
    QUORVEL_STRINGS(QUORVEL_BUILD)
#undef QUORVEL_BUILD
    for (long i = 0; i < 27; ++i) once(k.ints[i], [i] { return check(PyLong_FromLong(i)); });
}

void build_cached_constants() {
    once(k.empty_tuple, [] { return check(PyTuple_New(0)); });
    // PyTuple_Pack needs real objects: a string not yet built would be a null dereference.
    once(k.args_tab_blank, [] { return check(PyTuple_Pack(2, k.str_tab, k.str_blank)); });
    once(k.args_no_reduce, [] { return tuple_of_text(msg::no_reduce); });
    once(k.args_bad_strand, [] { return tuple_of_text(msg::bad_strand); });
    once(k.args_gene_id_pattern, [] { return tuple_of(k.str_gene_id_pattern); });
    once(k.args_transcript_id_pattern, [] { return tuple_of(k.str_transcript_id_pattern); });
    once(k.args_exon_number_pattern, [] { return tuple_of(k.str_exon_number_pattern); });
    once(k.args_sample_pattern, [] { return tuple_of(k.str_sample_pattern); });
    // The slice [:5]. PySlice_New reads null as None, so an unbuilt integer would silently give
    // [:].
    once(k.slice_first_five, [] { return check(PySlice_New(Py_None, k.ints[5], Py_None)); });
}

}  // namespace quorvel::frame
