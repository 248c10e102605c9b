// The module object, its namespace, and the built-ins the module captured.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace quorvel::frame {

struct ModuleState {
    PyObject* module = nullptr;         // set while the module counts as initialised
    PyObject* dict = nullptr;           // its namespace, the globals of every frame
    PyObject* builtins_dict = nullptr;  // where lookups go when the namespace lacks a name
    int64_t first_interpreter = -1;
};
inline ModuleState module_state;

// Taken once, so a later rebinding of these built-ins is not seen.
struct CapturedBuiltins {
    PyObject* TypeError = nullptr;
    PyObject* ValueError = nullptr;
    PyObject* range = nullptr;
    PyObject* open = nullptr;
    PyObject* print = nullptr;  // taken at its first use
};
inline CapturedBuiltins builtins;

void capture_builtins();

// A module attribute as it stands now: the namespace, then the built-ins.
Ref lookup_global(PyObject* name);

// Raises `type(args)`, for the built-in exception types captured above.
[[noreturn]] void raise_with_args(PyObject* type, PyObject* args);

// The built-in print with one value, to the current standard output.
void print_value(PyObject* value);

}  // namespace quorvel::frame
