/*
 * Decides whether the module's patterns and tables, as bound at the moment of asking, are the
 * ordinary ones that reading the characters directly relies on. LineTables::current() checks the
 * three patterns and then takes hold of the two tables; plain_contents() and plain_code_tables()
 * walk whole dicts, so they cost time in proportion to their size. An unsuitable binding is
 * answered with false or nothing, while a failed lookup throws.
 */
#include "line_tables.hpp"

#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ordinary.hpp"

namespace quorvel::records {

using frame::k;

namespace {

// Patterns are immutable: one found ordinary stays so, and is remembered.
struct Verified {
    PyObject* gene_id = nullptr;
    PyObject* transcript_id = nullptr;
    PyObject* exon_number = nullptr;
};
Verified verified;

bool ordinary_pattern(PyObject* name, PyObject* text, PyObject*& remembered) {
    Ref bound = Ref::dup(PyDict_GetItemWithError(frame::module_state.dict, name));
    if (!bound) {
        if (PyErr_Occurred()) throw PyError{};
        return false;
    }
    // Identity suffices, because the reference held in `remembered` keeps another object from
    // taking the same address.
    if (bound.get() == remembered) return true;
    if (!frame::ordinary::is_own_pattern(bound.get(), text)) return false;
    Py_XSETREF(remembered, bound.release());
    return true;
}

Ref plain_dict(PyObject* name) {
    PyObject* bound = PyDict_GetItemWithError(frame::module_state.dict, name);
    if (!bound && PyErr_Occurred()) throw PyError{};
    // A dict subclass is refused too, since its lookups may run Python code.
    if (!bound || !PyDict_CheckExact(bound)) return Ref{};
    return Ref::dup(bound);
}

bool str_to_int_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // An empty dict passes; {"1": True} does not, as a bool is no exact int.
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value)) return false;
    return true;
}

bool int_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyLong_CheckExact(key)) return false;
    return true;
}

}  // namespace

bool plain_code_tables() {
    Ref num2chr = plain_dict(k.str_NUM2CHR);
    Ref num2strand = plain_dict(k.str_NUM2STRAND);
    return num2chr && num2strand && int_keys_only(num2chr.get()) &&
           int_keys_only(num2strand.get());
}

std::optional<LineTables> LineTables::current() {
    if (!ordinary_pattern(k.str_GENE_ID_REG, k.str_gene_id_pattern, verified.gene_id) ||
        !ordinary_pattern(k.str_TRANSCRIPT_ID_REG, k.str_transcript_id_pattern,
                          verified.transcript_id) ||
        !ordinary_pattern(k.str_EXON_NUMBER_REG, k.str_exon_number_pattern, verified.exon_number))
        return std::nullopt;
    LineTables tables{plain_dict(k.str_CHR2NUM), plain_dict(k.str_STANRD2NUM)};
    if (!tables.chr2num || !tables.stanrd2num) return std::nullopt;
    return tables;
}

bool LineTables::plain_contents() const {
    return str_to_int_only(chr2num.get()) && str_to_int_only(stanrd2num.get());
}

}  // namespace quorvel::records
