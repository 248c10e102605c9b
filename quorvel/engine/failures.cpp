// The one mapping of the engine's failures, of the core and of C++, to the
// interpreter's errors.
#include "engine.hpp"

#include "../core/errors.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <system_error>

namespace quorvel::engine {

namespace {

Ref path_text(const std::string& path) {
    return Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

PyObject* refused(const core::Refusal& refusal) {
    Ref message = text(refusal.message);
    if (!message) return nullptr;
    Ref args = Ref::steal(Py_BuildValue("(nKO)", static_cast<Py_ssize_t>(refusal.input),
                                        static_cast<unsigned long long>(refusal.line),
                                        message.get()));
    if (args) PyErr_SetObject(globals.input_error, args.get());
    return nullptr;
}

// OSError with the input's path (none for the output, standard input, or
// when the job is not known).
PyObject* system_failed(const core::SystemFailure& failure, const core::Job* job) {
    errno = failure.error;
    if (!job || failure.input == core::SystemFailure::output_side ||
        job->inputs[failure.input].path.empty())
        return PyErr_SetFromErrno(PyExc_OSError);
    Ref name = path_text(job->inputs[failure.input].path);
    if (!name) return nullptr;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
}

// A file of the run's own (or a piece handed to a worker): OSError naming
// it, as the inputs' and the output's failures are; bytes that are not
// ours (a file cut short or replaced) are an input/output error.
PyObject* spill_failed(const core::SpillFailure& failure) {
    Ref name = path_text(failure.path);
    if (!name) return nullptr;
    if (failure.error == 0) {
        Ref error = Ref::steal(PyObject_CallFunction(
            PyExc_OSError, "isO", EIO, "not a file of quorvel's own work, or one cut short",
            name.get()));
        if (error) PyErr_SetObject(PyExc_OSError, error.get());
        return nullptr;
    }
    errno = failure.error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
}

PyObject* pattern_failed(const core::PatternError& error) {
    Ref message = text(error.message);
    if (message) PyErr_SetObject(globals.pattern_error, message.get());
    return nullptr;
}

}  // namespace

PyObject* failed(const core::Job* job) noexcept {
    try {
        throw;
    } catch (const PyError&) {
        return nullptr;
    } catch (const core::Stopped&) {
        return nullptr;  // the signal handler's or the progress callable's error is set
    } catch (const core::Refusal& refusal) {
        return refused(refusal);
    } catch (const core::SystemFailure& failure) {
        return system_failed(failure, job);
    } catch (const core::SpillFailure& failure) {
        return spill_failed(failure);
    } catch (const core::PatternError& error) {
        return pattern_failed(error);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::system_error& error) {
        // No thread could be started: as a rule, no address space left for
        // its stack.
        if (error.code() == std::errc::resource_unavailable_try_again ||
            error.code() == std::errc::not_enough_memory) {
            PyErr_SetString(PyExc_MemoryError, "no memory to start a thread");
            return nullptr;
        }
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    } catch (...) {  // nothing else is thrown; never let anything through
        PyErr_SetString(PyExc_RuntimeError, "quorvel._engine: unexpected failure");
        return nullptr;
    }
}

}  // namespace quorvel::engine
