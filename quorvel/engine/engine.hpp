// The boundary between the interpreter and the engine's core: what the
// module's translation units share.
#pragma once

#include "../frame/ref.hpp"
#include "../core/engine_run.hpp"
#include "../core/errors.hpp"

#include <memory>
#include <string>

namespace quorvel::engine {

// A module function around `Body`, which throws: no C++ exception gets
// into the interpreter, and allocation failure becomes MemoryError.
// Called only from a catch block: the failure being handled (of the core,
// or of C++: no memory, no thread) as the interpreter's error, set;
// nullptr returned. `job` names the inputs a system failure is on
// (nullptr: none known). The engine's one mapping of failures to errors.
PyObject* failed(const core::Job* job = nullptr) noexcept;

template <PyObject* (*Body)(PyObject*)>
PyObject* guarded(PyObject*, PyObject* args) noexcept {
    try {
        return Body(args);
    } catch (...) {
        return failed();
    }
}

// The same for a function that takes keywords.
template <PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* guarded_keywords(PyObject*, PyObject* args, PyObject* keywords) noexcept {
    try {
        return Body(args, keywords);
    } catch (...) {
        return failed();
    }
}

// Process-lifetime objects, made once at import.
struct Globals {
    PyObject* input_error = nullptr;    // InputError(input, line, message)
    PyObject* pattern_error = nullptr;  // PatternError(message), a ValueError
};
extern Globals globals;

// run(inputs, sample_pattern, output_fd, want_rows, progress, *, rule,
//     heading, jobs, memory, tmp, tuning)
PyObject* run(PyObject* module, PyObject* args, PyObject* keywords);

// The rows of a finished run as a new list of tuples, in the table's
// column order.
Ref build_rows(const core::Outcome& outcome, bool qualified_ids);

// The job the arguments of run() and prepare() describe; throws PyError.
core::Job job_from(PyObject* inputs, PyObject* pattern);

// The rule of run()'s and prepare()'s rule argument, (kind, max_shift,
// overlap numerator, overlap denominator); nullptr: the default. The
// heading argument, checked to be one line. Both throw PyError.
core::Rule rule_from(PyObject* given);
std::string heading_from(const char* given);

// What a run left to be told (a folder left in place), one line each on
// sys.stderr, when it goes: however the run ended, and whatever error is
// set, which is kept.
class NoticesShown {
public:
    explicit NoticesShown(std::shared_ptr<core::Notices> notices) noexcept
        : notices_(std::move(notices)) {}
    ~NoticesShown();
    NoticesShown(const NoticesShown&) = delete;
    NoticesShown& operator=(const NoticesShown&) = delete;

private:
    std::shared_ptr<core::Notices> notices_;
};

// ([(sample, transcripts)], [rows found in 0, 1, ... samples]).
Ref summary_of(const core::Outcome& outcome);

// prepare(inputs, sample_pattern, progress, jobs, folder, max_rows[, rule,
// heading, own_folder]) and
// finish(prepared, result_paths, output_fd, want_rows): a run whose pieces
// are counted elsewhere, by count_piece(piece_path, result_path); with
// own_folder, the pieces go to a folder of the run's own made inside
// folder, removed by close(prepared).
PyObject* prepare(PyObject* module, PyObject* args);
PyObject* count_piece(PyObject* module, PyObject* args);
PyObject* finish(PyObject* module, PyObject* args);
PyObject* close(PyObject* module, PyObject* args);

// A str made from bytes of the input, which are UTF-8 as a rule; other
// bytes survive as surrogate escapes, as file names do.
Ref text(std::string_view bytes);

}  // namespace quorvel::engine
