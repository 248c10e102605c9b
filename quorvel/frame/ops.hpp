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
