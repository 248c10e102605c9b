/*
 * Resolves names and raises errors for the module's code. A global is sought in the module's
 * namespace first and then in builtins, with NameError when neither has it. Lookups use the
 * strings in k, so those must be built before capture_builtins runs.
 */
#include "namespace.hpp"

#include "compat.hpp"
#include "constants.hpp"

namespace quorvel::frame {

namespace {

[[noreturn]] void raise_not_defined(PyObject* name) {
    PyErr_Format(PyExc_NameError, msg::not_defined, name);
    throw PyError{};
}

PyObject* builtin(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(module_state.builtins_dict, name);
    if (!value) {
        if (PyErr_Occurred()) throw PyError{};
        raise_not_defined(name);
    }
    return Py_NewRef(value);
}

}  // namespace

void capture_builtins() {
    // Taken again by an initialisation that follows a failed one.
    Py_XSETREF(builtins.TypeError, builtin(k.str_TypeError));
    Py_XSETREF(builtins.ValueError, builtin(k.str_ValueError));
    Py_XSETREF(builtins.range, builtin(k.str_range));
    Py_XSETREF(builtins.open, builtin(k.str_open));
}

Ref lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(module_state.dict, name);
    if (value) return Ref::dup(value);
    if (PyErr_Occurred()) throw PyError{};
    return Ref::steal(builtin(name));
}

void raise_with_args(PyObject* type, PyObject* args) {
    Ref exc = checked(PyObject_Call(type, args, nullptr));
    // The type comes from the instance, since calling type may return an object of another class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyError{};
}

void print_value(PyObject* value) {
    // Resolved on first use and then kept, so a later replacement of print in builtins is not
    // seen.
    if (!builtins.print) builtins.print = builtin(k.str_print);
    checked(PyObject_CallOneArg(builtins.print, value));
}

}  // namespace quorvel::frame
