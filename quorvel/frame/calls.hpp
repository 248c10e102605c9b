// The one way every Python-visible function of the module runs: profiler
// "call", body, traceback entry on failure, profiler "return". No C++
// exception gets past run().
#pragma once

#include "ref.hpp"

#include <new>
#include <utility>
#include <vector>

namespace quorvel::frame {

// One function as profilers and tracebacks see it. Instances are static and
// carry their own caches of code objects.
struct FunctionInfo {
    const char* reported_name;   // the name a profiler records
    const char* qualified_name;  // the name of a traceback entry
    int first_line;
    PyObject* profile_code = nullptr;     // built on first report
    PyObject* traceback_codes = nullptr;  // {line: code}, one per failing line
};

// Builds the profiler code object ahead of time, with the function's argument
// count and local names.
void prepare_profile_code(FunctionInfo& fn, int argcount,
                          std::initializer_list<const char*> local_names);

// Adds the traceback entry of `fn` at `line` to the exception being raised.
void add_traceback(FunctionInfo& fn, int line) noexcept;

// Reports "call" on construction when a profiler is active, "return" on
// finish() or fail(). The body moves `line` along as it goes.
class Call {
public:
    explicit Call(FunctionInfo& fn) noexcept : fn_(fn), line(fn.first_line) {}
    ~Call() { Py_XDECREF(frame_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void start();  // throws when the profile function fails
    void finish(PyObject* result) noexcept {
        if (frame_) report_return(result);
    }
    void finish_length(Py_ssize_t result) noexcept;
    void fail() noexcept;
    void at(int l) noexcept { line = l; }

private:
    void report_return(PyObject* result) noexcept;

    FunctionInfo& fn_;
    PyObject* frame_ = nullptr;  // owned while a profiler watches this call

public:
    int line;
};

// Turns a C++ failure that is not already a Python error into one.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in quorvel.brisden");
    }
}

// Runs `body(call)` for `fn`, which returns a Ref; nullptr on failure.
template <class Body>
PyObject* run(FunctionInfo& fn, Body&& body) noexcept {
    Call call(fn);
    try {
        call.start();
        Ref result = body(call);
        call.finish(result.get());
        return result.release();
    } catch (...) {
        set_error_from_current_exception();
    }
    call.fail();
    return nullptr;
}

// As run(), for a body returning a length; -1 on failure.
template <class Body>
Py_ssize_t run_length(FunctionInfo& fn, Body&& body) noexcept {
    Call call(fn);
    try {
        call.start();
        Py_ssize_t result = body(call);
        call.finish_length(result);
        return result;
    } catch (...) {
        set_error_from_current_exception();
    }
    call.fail();
    return -1;
}

// As run(), for construction: the profiler sees None as the result.
template <class Body>
bool run_construction(FunctionInfo& fn, Body&& body) noexcept {
    Call call(fn);
    try {
        call.start();
        body(call);
        call.finish(Py_None);
        return true;
    } catch (...) {
        set_error_from_current_exception();
    }
    call.fail();
    return false;
}

}  // namespace quorvel::frame
