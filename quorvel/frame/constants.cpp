#include "constants.hpp"

namespace quorvel::frame {

namespace {

PyObject* interned(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

PyObject* tuple_of(PyObject* item) {
    return check(PyTuple_Pack(1, item));
}

PyObject* tuple_of_text(const char* text) {
    Ref s = checked(PyUnicode_FromString(text));
    return tuple_of(s.get());
}

}  // namespace

void build_strings_and_ints() {
#define QUORVEL_BUILD(name, text) k.str_##name = interned(text);
    QUORVEL_STRINGS(QUORVEL_BUILD)
#undef QUORVEL_BUILD
    for (long i = 0; i < 27; ++i) k.ints[i] = check(PyLong_FromLong(i));
}

void build_cached_constants() {
    k.empty_tuple = check(PyTuple_New(0));
    k.args_tab_blank = check(PyTuple_Pack(2, k.str_tab, k.str_blank));
    k.args_no_reduce = tuple_of_text(msg::no_reduce);
    k.args_bad_strand = tuple_of_text(msg::bad_strand);
    k.args_gene_id_pattern = tuple_of(k.str_gene_id_pattern);
    k.args_transcript_id_pattern = tuple_of(k.str_transcript_id_pattern);
    k.args_exon_number_pattern = tuple_of(k.str_exon_number_pattern);
    k.args_sample_pattern = tuple_of(k.str_sample_pattern);
    k.slice_first_five = check(PySlice_New(Py_None, k.ints[5], Py_None));
}

}  // namespace quorvel::frame
