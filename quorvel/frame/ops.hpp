// Small object operations several records and functions share.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace quorvel::frame {

// A new list of the given items (each gets a new reference).
Ref list_of(std::initializer_list<PyObject*> items);

// `obj.name()` and `obj.name(arg)`.
Ref call_method(PyObject* obj, PyObject* name);
Ref call_method(PyObject* obj, PyObject* name, PyObject* arg);

// The truth value of `obj`.
bool truth(PyObject* obj);

}  // namespace quorvel::frame

#include <utility>

namespace quorvel::frame {

// `a, b = value`: exactly two items of any iterable, with the interpreter's
// unpacking messages.
std::pair<Ref, Ref> unpack_pair(PyObject* value);

// `obj[slice]` through the mapping subscript; TypeError "unsliceable" for
// objects without one.
Ref get_slice(PyObject* obj, PyObject* slice);

}  // namespace quorvel::frame
