// The reader as the counter calls it: straight, when the module's namespace
// still holds the module's own reader.
#pragma once

#include "untracked.hpp"

#include "../frame/ref.hpp"

namespace quorvel::gtf {

// `function` is the module's own get_transcr_from_gtf.
bool is_own_reader(PyObject* function) noexcept;

// What get_transcr_from_gtf(filename) returns, or null with the error set.
// Records read directly stay out of the collector's sight, held by `keeper`
// until it tracks them, which must happen before any Python code is given a
// reference to them.
PyObject* read_gtf_keeping_records(PyObject* filename, UntrackedLists& keeper) noexcept;

}  // namespace quorvel::gtf
