/*
 * Picks out the argument of a one-argument function and checks argument types, setting TypeError
 * on a mismatch. single_argument looks in the tuple first, then in the dict, and scans the
 * keywords only when their number leaves doubt. The value it returns is borrowed from args or
 * kwargs, which must outlive its use.
 */
#include "arguments.hpp"

#include "constants.hpp"

namespace quorvel::frame {

namespace {

PyObject* wrong_count(const char* function, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, msg::arg_count, function, "exactly", Py_ssize_t{1}, "", given);
    return nullptr;
}

// True when every keyword may stand: a str, naming the argument, and naming
// it once. Text decides, not the dict's hash: a str subclass hashed apart
// from the keyword still names it, and beside the keyword names it twice.
bool keywords_fit(PyObject* kwargs, const char* function, PyObject* keyword,
                  bool bound_by_position) noexcept {
    bool bound = bound_by_position;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, msg::keywords_strings, function);
            return false;
        }
        int order = PyUnicode_Compare(key, keyword);
        // -1 stands for both "sorts before" and "failed"; only the error indicator tells them
        // apart.
        if (order == -1 && PyErr_Occurred()) return false;
        if (order != 0) {
            PyErr_Format(PyExc_TypeError, msg::unexpected_keyword, function, key);
            return false;
        }
        if (bound) {
            PyErr_Format(PyExc_TypeError, msg::multiple_values, function, key);
            return false;
        }
        bound = true;
    }
    return true;
}

}  // namespace

PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* function,
                          PyObject* keyword) noexcept {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    Py_ssize_t keywords = kwargs ? PyDict_Size(kwargs) : 0;
    if (given > 1) return wrong_count(function, given);
    if (given == 1) {
        PyObject* value = PyTuple_GET_ITEM(args, 0);
        // With the argument already bound by position, the scan can only choose which error to
        // set. The count test keeps a null kwargs away from it.
        return keywords == 0 || keywords_fit(kwargs, function, keyword, true) ? value : nullptr;
    }
    if (keywords == 0) return wrong_count(function, given);
    PyObject* value = PyDict_GetItemWithError(kwargs, keyword);
    // A lone keyword of another name ends here, as a wrong count with 0 given rather than as an
    // unexpected keyword.
    if (!value) return PyErr_Occurred() ? nullptr : wrong_count(function, given);
    // The lookup found the sole entry, so nothing is left to scan.
    if (keywords == 1) return value;
    return keywords_fit(kwargs, function, keyword, false) ? value : nullptr;
}

bool check_arg_type(PyObject* arg, PyTypeObject* type, const char* arg_name,
                    bool exact) noexcept {
    if (arg == Py_None) return true;
    // For int, a bool passes unless exact is set.
    if (exact ? Py_TYPE(arg) == type : PyObject_TypeCheck(arg, type)) return true;
    PyErr_Format(PyExc_TypeError, msg::incorrect_type, arg_name, type->tp_name,
                 Py_TYPE(arg)->tp_name);
    return false;
}

}  // namespace quorvel::frame
