/*
 * Does the ExonBuilder steps that need the interpreter but not the code unit type: cutting a str
 * out of the source and asking a table for a code.
 */
#include "exon_build.hpp"

#include "../frame/compat.hpp"

namespace quorvel::records {

Ref ExonBuilder::substring_at(PyObject* source, Py_ssize_t begin, Py_ssize_t end) {
    return checked(PyUnicode_Substring(source, begin, end));
}

std::optional<long long> ExonBuilder::lookup_code(PyObject* table, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(table, key);  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw PyError{};
        return std::nullopt;
    }
    if (!PyLong_CheckExact(value)) return std::nullopt;
    int overflow = 0;
    long long code = PyLong_AsLongLongAndOverflow(value, &overflow);
    // An int outside long long counts as no answer, so fill() declines.
    if (overflow || (code == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return code;
}

}  // namespace quorvel::records
