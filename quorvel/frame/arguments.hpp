// Argument checks with the module's fixed messages. They run before a body
// starts, so they report nothing to a profiler.
#pragma once

#include "ref.hpp"

namespace quorvel::frame {

// The one argument of a function taking exactly one, by position or as the
// keyword `keyword`. Borrowed; nullptr with TypeError set otherwise.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* function,
                          PyObject* keyword) noexcept;

// TypeError "Argument ... has incorrect type" unless `arg` is None or an
// instance of `type` (exactly `type` when `exact`).
bool check_arg_type(PyObject* arg, PyTypeObject* type, const char* arg_name,
                    bool exact) noexcept;

}  // namespace quorvel::frame
