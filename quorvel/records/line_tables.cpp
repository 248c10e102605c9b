#include "line_tables.hpp"

#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/namespace.hpp"

#include <string_view>

namespace quorvel::records {

using frame::k;

namespace {

// A compiled pattern from the interpreter's own engine with exactly this
// text and no flags but the default one for text patterns.
bool compiled_from(PyObject* pattern, PyObject* text) {
    // The engine's pattern type cannot be subclassed, and every class made
    // in Python can, whatever name it gives itself.
    PyTypeObject* type = Py_TYPE(pattern);
    if (PyType_HasFeature(type, Py_TPFLAGS_BASETYPE) ||
        std::string_view(type->tp_name) != compat::pattern_type_name)
        return false;
    Ref source = checked(PyObject_GetAttrString(pattern, "pattern"));
    if (!PyUnicode_CheckExact(source.get()) || PyUnicode_Compare(source.get(), text) != 0)
        return false;
    Ref flags = checked(PyObject_GetAttrString(pattern, "flags"));
    return PyLong_CheckExact(flags.get()) && PyLong_AsLong(flags.get()) == 32;  // re.UNICODE
}

// Patterns are immutable: one found ordinary stays so, and is remembered.
struct Verified {
    PyObject* gene_id = nullptr;
    PyObject* transcript_id = nullptr;
    PyObject* exon_number = nullptr;
};
Verified verified;

bool ordinary_pattern(PyObject* name, PyObject* text, PyObject*& remembered) {
    PyObject* bound = PyDict_GetItemWithError(frame::module_state.dict, name);  // borrowed
    if (!bound) {
        if (PyErr_Occurred()) throw PyError{};
        return false;
    }
    if (bound == remembered) return true;
    if (!compiled_from(bound, text)) return false;
    Py_XSETREF(remembered, Py_NewRef(bound));
    return true;
}

Ref plain_dict(PyObject* name) {
    PyObject* bound = PyDict_GetItemWithError(frame::module_state.dict, name);
    if (!bound && PyErr_Occurred()) throw PyError{};
    if (!bound || !PyDict_CheckExact(bound)) return Ref{};
    return Ref::dup(bound);
}

bool str_to_int_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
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
