#include "arguments.hpp"

#include "constants.hpp"

namespace quorvel::frame {

namespace {

PyObject* wrong_count(const char* function, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, msg::arg_count, function, "exactly", Py_ssize_t{1}, "", given);
    return nullptr;
}

// Every keyword left over after the argument was bound is an error.
PyObject* refuse_keywords(PyObject* kwargs, const char* function, PyObject* keyword,
                          bool bound_by_position) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, msg::keywords_strings, function);
            return nullptr;
        }
        int same = PyUnicode_Compare(key, keyword) == 0;
        if (same && !bound_by_position) continue;
        if (same) {
            PyErr_Format(PyExc_TypeError, msg::multiple_values, function, key);
        } else {
            PyErr_Format(PyExc_TypeError, msg::unexpected_keyword, function, key);
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* function,
                          PyObject* keyword) noexcept {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    Py_ssize_t keywords = kwargs ? PyDict_Size(kwargs) : 0;
    if (given > 1) return wrong_count(function, given);
    if (given == 1) {
        if (keywords == 0) return PyTuple_GET_ITEM(args, 0);
        return refuse_keywords(kwargs, function, keyword, true);
    }
    if (keywords == 0) return wrong_count(function, given);
    PyObject* value = PyDict_GetItemWithError(kwargs, keyword);
    if (!value) return PyErr_Occurred() ? nullptr : wrong_count(function, given);
    if (keywords == 1) return value;
    return refuse_keywords(kwargs, function, keyword, false);
}

bool check_arg_type(PyObject* arg, PyTypeObject* type, const char* arg_name,
                    bool exact) noexcept {
    if (arg == Py_None) return true;
    if (exact ? Py_TYPE(arg) == type : PyObject_TypeCheck(arg, type)) return true;
    PyErr_Format(PyExc_TypeError, msg::incorrect_type, arg_name, type->tp_name,
                 Py_TYPE(arg)->tp_name);
    return false;
}

}  // namespace quorvel::frame
