/*
 * Builds the module's compiled patterns and code tables and stores them in module_state.dict,
 * which must already be set. Each value is held by a Ref until bind has given the dict its own
 * reference. The Call is moved to a new position before each step, so a PyError leaves with the
 * failing step's position set. In bind_tables the order matters, because the number-to-name table
 * is read back from the namespace.
 */
#include "tables.hpp"

#include "constants.hpp"
#include "namespace.hpp"

#include <string>

namespace quorvel::frame {

namespace {

void bind(PyObject* name, PyObject* value) {
    check(PyDict_SetItem(module_state.dict, name, value));
}

void bind_pattern(PyObject* name, PyObject* pattern_args) {
    // Looked up anew for every pattern, so a rebound re takes effect from the next one.
    Ref re = lookup_global(k.str_re);
    Ref compile = checked(PyObject_GetAttr(re.get(), k.str_compile));
    Ref pattern = checked(PyObject_Call(compile.get(), pattern_args, nullptr));
    bind(name, pattern.get());
}

Ref chromosome_table() {
    Ref table = checked(PyDict_New());
    // Codes 1 to 23 give chr1 to chr23, then 24 is chrX, 25 chrY and 26 chrM; k.ints must reach
    // index 26.
    for (int code = 1; code <= 26; ++code) {
        std::string name = "chr";
        if (code <= 23) name += std::to_string(code);
        else name += code == 24 ? "X" : code == 25 ? "Y" : "M";
        Ref key = checked(PyUnicode_InternFromString(name.c_str()));
        check(PyDict_SetItem(table.get(), key.get(), k.ints[code]));
    }
    return table;
}

// Maps every value of the named table's items() back to its key.
Ref inverse_of(PyObject* table_name) {
    Ref inverse = checked(PyDict_New());
    Ref table = lookup_global(table_name);
    Ref items = checked(PyObject_CallMethodObjArgs(table.get(), k.str_items, nullptr));
    Ref iterator = checked(PyObject_GetIter(items.get()));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref key = checked(PySequence_GetItem(item.get(), 0));
        Ref value = checked(PySequence_GetItem(item.get(), 1));
        // When two keys share a value the later one wins: {"a": 1, "b": 1} becomes {1: "b"}.
        check(PyDict_SetItem(inverse.get(), value.get(), key.get()));
    }
    if (PyErr_Occurred()) throw PyError{};
    return inverse;
}

// The strand signs "+", "-", "." and their codes 1, 0, 3, either way round.
Ref strand_table(bool sign_to_code) {
    Ref table = checked(PyDict_New());
    const char* signs[] = {"+", "-", "."};
    const int codes[] = {1, 0, 3};
    for (int i = 0; i < 3; ++i) {
        Ref sign = checked(PyUnicode_InternFromString(signs[i]));
        PyObject* code = k.ints[codes[i]];
        // For "-", at index 1 with code 0, this stores {"-": 0} or {0: "-"}.
        if (sign_to_code) check(PyDict_SetItem(table.get(), sign.get(), code));
        else check(PyDict_SetItem(table.get(), code, sign.get()));
    }
    return table;
}

}  // namespace

void bind_patterns(Call& body) {
    body.at(9);
    bind_pattern(k.str_GENE_ID_REG, k.args_gene_id_pattern);
    body.at(10);
    bind_pattern(k.str_TRANSCRIPT_ID_REG, k.args_transcript_id_pattern);
    body.at(11);
    bind_pattern(k.str_EXON_NUMBER_REG, k.args_exon_number_pattern);
    body.at(12);
    bind_pattern(k.str_SAMPLE_REG, k.args_sample_pattern);
}

void bind_tables(Call& body) {
    // Position 15 comes before 14 because the table is built before it is bound.
    body.at(15);
    Ref chromosomes = chromosome_table();
    body.at(14);
    bind(k.str_CHR2NUM, chromosomes.get());
    body.at(42);
    bind(k.str_NUM2CHR, inverse_of(k.str_CHR2NUM).get());
    body.at(44);
    bind(k.str_STANRD2NUM, strand_table(true).get());
    body.at(45);
    bind(k.str_NUM2STRAND, strand_table(false).get());
}

}  // namespace quorvel::frame
