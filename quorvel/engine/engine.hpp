// The boundary between the interpreter and the engine's core: what the
// module's translation units share.
#pragma once

#include "../frame/ref.hpp"
#include "../core/engine_run.hpp"

namespace quorvel::engine {

// Process-lifetime objects, made once at import.
struct Globals {
    PyObject* input_error = nullptr;    // InputError(input, line, message)
    PyObject* pattern_error = nullptr;  // PatternError(message), a ValueError
};
extern Globals globals;

// run(inputs, sample_pattern, output_fd, want_rows, progress)
PyObject* run(PyObject* module, PyObject* args);

// The rows of a finished run as a new list of tuples, in the table's
// column order.
Ref build_rows(const core::Outcome& outcome, bool qualified_ids);

// A str made from bytes of the input, which are UTF-8 as a rule; other
// bytes survive as surrogate escapes, as file names do.
Ref text(std::string_view bytes);

}  // namespace quorvel::engine
