#include "calls.hpp"

#include "compat.hpp"
#include "namespace.hpp"

namespace quorvel::frame {

namespace {

constexpr const char* file_label = "quorvel/brisden";

// Linked to the Python frame that called us: profilers that follow f_back
// (the profile module) refuse a frame without one.
PyObject* new_frame(PyThreadState* ts, PyObject* code) noexcept {
    PyFrameObject* frame =
        PyFrame_New(ts, reinterpret_cast<PyCodeObject*>(code), module_state.dict, nullptr);
    if (frame) compat::link_to_current_frame(frame, ts);
    return reinterpret_cast<PyObject*>(frame);
}

int report(PyThreadState* ts, PyObject* frame, int what, PyObject* arg) noexcept {
    PyThreadState_EnterTracing(ts);
    int status = compat::call_profiler(ts, reinterpret_cast<PyFrameObject*>(frame), what, arg);
    PyThreadState_LeaveTracing(ts);
    return status;
}

// Borrowed from a dict that lives as long as the process: a C++ container
// would be destroyed at exit, after the interpreter, losing the codes.
PyObject* traceback_code(FunctionInfo& fn, int line) noexcept {
    if (!fn.traceback_codes && !(fn.traceback_codes = PyDict_New())) return nullptr;
    Ref key = Ref::steal(PyLong_FromLong(line));
    if (!key) return nullptr;
    PyObject* code = PyDict_GetItemWithError(fn.traceback_codes, key.get());
    if (code || PyErr_Occurred()) return code;
    Ref made = Ref::steal(compat::make_code(file_label, fn.qualified_name, line, 0, nullptr));
    if (!made || PyDict_SetItem(fn.traceback_codes, key.get(), made.get()) < 0) return nullptr;
    return made.get();  // the dict keeps it
}

}  // namespace

void prepare_profile_code(FunctionInfo& fn, int argcount,
                          std::initializer_list<const char*> local_names) {
    if (fn.profile_code) return;  // made by an earlier initialisation that failed later
    Ref names = checked(PyTuple_New(static_cast<Py_ssize_t>(local_names.size())));
    Py_ssize_t i = 0;
    for (const char* name : local_names)
        PyTuple_SET_ITEM(names.get(), i++, check(PyUnicode_InternFromString(name)));
    fn.profile_code = check(compat::make_code(file_label, fn.reported_name, fn.first_line,
                                              argcount, names.get()));
}

void add_traceback(FunctionInfo& fn, int line) noexcept {
    if (!module_state.dict) return;
    if (!PyErr_Occurred()) return;  // an entry needs an exception to attach to
    PyThreadState* ts = PyThreadState_Get();
    PyObject* frame = nullptr;
    {
        compat::SavedError pending;  // the code and frame are built with no error set
        PyObject* code = traceback_code(fn, line);
        if (code) frame = new_frame(ts, code);
        PyErr_Clear();
    }
    if (!frame) return;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
    Py_DECREF(frame);
}

void Call::start() {
    PyThreadState* ts = PyThreadState_Get();
    if (!compat::profiler_active(ts)) return;
    compat::SavedError pending;
    if (!fn_.profile_code) {
        fn_.profile_code = compat::make_code(file_label, fn_.reported_name, fn_.first_line, 0, nullptr);
        if (!fn_.profile_code) {
            pending.discard();
            throw PyError{};
        }
    }
    frame_ = new_frame(ts, fn_.profile_code);
    if (!frame_ || report(ts, frame_, PyTrace_CALL, Py_None) != 0) {
        // A profile function that failed on "call" gets no "return".
        Py_CLEAR(frame_);
        pending.discard();
        throw PyError{};
    }
}

void Call::report_return(PyObject* result) noexcept {
    PyThreadState* ts = PyThreadState_Get();
    {
        compat::SavedError pending;
        if (compat::profiler_active(ts)) report(ts, frame_, PyTrace_RETURN, result ? result : Py_None);
        PyErr_Clear();  // a failing profile function must not turn our result into an error
    }
    Py_CLEAR(frame_);
}

void Call::finish_length(Py_ssize_t result) noexcept {
    if (!frame_) return;
    PyObject* value = PyLong_FromSsize_t(result);
    PyErr_Clear();
    report_return(value ? value : Py_None);
    Py_XDECREF(value);
}

void Call::fail() noexcept {
    add_traceback(fn_, line);
    if (frame_) report_return(nullptr);
}

}  // namespace quorvel::frame
