// Every difference between the CPython lines this module is built for lives
// here. A shim backfills a newer API under its own name, so call sites are
// written once against the modern interface.
#pragma once

#include "ref.hpp"

#include <frameobject.h>


namespace quorvel::compat {

// 3.6 initialises single-phase; 3.7 and later through a create and an exec slot.
inline constexpr bool multi_phase_init = PY_VERSION_HEX >= 0x03070000;

}  // namespace quorvel::compat

// PyMODINIT_FUNC only carries default visibility from 3.9 on.
#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

#if PY_VERSION_HEX < 0x030A0000  // new in 3.10
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
#endif

#if PY_VERSION_HEX < 0x03090000  // new in 3.9
static inline PyObject* PyObject_CallNoArgs(PyObject* f) {
    return PyObject_CallFunctionObjArgs(f, nullptr);
}
static inline PyObject* PyObject_CallOneArg(PyObject* f, PyObject* arg) {
    return PyObject_CallFunctionObjArgs(f, arg, nullptr);
}
static inline int PyObject_GC_IsFinalized(PyObject* o) {
    return _PyGC_FINALIZED(o);
}
static inline int PyObject_GC_IsTracked(PyObject* o) {
    return PyObject_IS_GC(o) && _PyObject_GC_IS_TRACKED(o);
}
static inline PyCodeObject* PyFrame_GetCode(PyFrameObject* f) {
    Py_INCREF(f->f_code);
    return f->f_code;
}
#endif

#if PY_VERSION_HEX < 0x03070000  // new in 3.7
static inline int64_t PyInterpreterState_GetID(PyInterpreterState*) { return 0; }
#endif

namespace quorvel::compat {

// Whether an interpreter still running holds `module` as its module of
// `def`. 3.6 keeps them per interpreter in a list indexed by the definition,
// and ends an interpreter by emptying the namespace of every module it held.
// Later lines refuse a second interpreter instead, so the question is moot.
inline bool held_by_running_interpreter(PyObject* module, PyModuleDef* def) noexcept {
#if PY_VERSION_HEX < 0x03070000
    Py_ssize_t index = def->m_base.m_index;
    for (PyInterpreterState* interp = PyInterpreterState_Head(); interp;
         interp = PyInterpreterState_Next(interp)) {
        PyObject* held = interp->modules_by_index;
        if (held && index < PyList_GET_SIZE(held) && PyList_GET_ITEM(held, index) == module)
            return true;
    }
#else
    (void)module;
    (void)def;
#endif
    return false;
}

// Whether the import system is loading the library itself, as for an import
// under a name it has not seen, rather than asking again for a module it
// made before: 3.6 names the module being loaded only while it loads.
inline bool loading_the_library() noexcept {
#if PY_VERSION_HEX < 0x03070000
    return _Py_PackageContext != nullptr;
#else
    return false;
#endif
}

// Whether the calling thread runs in the main interpreter, the first made
// and the last to end.
inline bool in_main_interpreter() noexcept {
#if PY_VERSION_HEX < 0x03070000
    PyInterpreterState* last = PyInterpreterState_Head();  // made last, listed first
    while (PyInterpreterState_Next(last)) last = PyInterpreterState_Next(last);
    return PyThreadState_Get()->interp == last;
#else
    return PyThreadState_Get()->interp == PyInterpreterState_Main();
#endif
}

}  // namespace quorvel::compat

#if PY_VERSION_HEX < 0x030B0000  // new in 3.11
static inline void PyThreadState_EnterTracing(PyThreadState* ts) {
    ts->tracing++;
#if PY_VERSION_HEX >= 0x030A0000
    ts->cframe->use_tracing = 0;
#else
    ts->use_tracing = 0;
#endif
}
static inline void PyThreadState_LeaveTracing(PyThreadState* ts) {
    ts->tracing--;
    int active = ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
#if PY_VERSION_HEX >= 0x030A0000
    ts->cframe->use_tracing = active;
#else
    ts->use_tracing = active;
#endif
}
#endif

#if PY_VERSION_HEX >= 0x030D0000  // among the internal headers from 3.13, still exported
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
#endif

namespace quorvel::compat {

// Whether the calling thread is the one that runs signal handlers.
inline bool runs_signal_handlers() noexcept {
    return _PyOS_IsMainThread() != 0;
}

// Whether the interpreter is being finalized; callable without the lock.
inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000  // public from 3.13
    return Py_IsFinalizing() != 0;
#elif PY_VERSION_HEX >= 0x03070000
    return _Py_IsFinalizing() != 0;
#else
    return _Py_Finalizing != nullptr;
#endif
}

// The exception currently set, taken out of the indicator and put back later.
class SavedError {
public:
    SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() { restore(); }

    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        if (exc_) PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
#else
        if (type_) PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
#endif
    }
    void discard() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        Py_CLEAR(exc_);
#else
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(tb_);
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject *type_, *value_, *tb_;
#endif
};

// The type of compiled patterns, as the _sre module names it.
inline constexpr const char* pattern_type_name =
    PY_VERSION_HEX >= 0x03070000 ? "re.Pattern" : "_sre.SRE_Pattern";

// True when a profile function is installed and we are not inside one.
inline bool profiler_active(PyThreadState* ts) noexcept {
    return ts->c_profilefunc != nullptr && ts->tracing == 0;
}

// True when `levels` nested Py_EnterRecursiveCall would all pass, found
// without entering (a refused entry leaves state behind before 3.9).
inline bool recursion_room(PyThreadState* ts, int levels) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return ts->c_recursion_remaining >= levels;
#elif PY_VERSION_HEX >= 0x030B0000
    return ts->recursion_remaining >= levels;
#else
    return ts->recursion_depth + levels <= Py_GetRecursionLimit();
#endif
}

// Links a frame we made to the current Python frame, as PyFrame_New does by
// itself before 3.11. From 3.11 frames are opaque; f_back is the field after
// the header in 3.11 to 3.13 (pycore_frame.h), and later lines stay unlinked.
inline void link_to_current_frame(PyFrameObject* frame, PyThreadState* ts) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
    struct FrameHead {
        PyObject_HEAD
        PyFrameObject* f_back;  // owned, released with the frame
    };
    auto* head = reinterpret_cast<FrameHead*>(frame);
    if (!head->f_back) head->f_back = PyThreadState_GetFrame(ts);  // new reference or null
#else
    (void)frame;
    (void)ts;
#endif
}

inline int call_profiler(PyThreadState* ts, PyFrameObject* frame, int what,
                         PyObject* arg) noexcept {
    return ts->c_profilefunc(ts->c_profileobj, frame, what, arg);
}

// A code object named `name` at `line` with the given positional argument
// count and local variable names, so a profiler sees a function's signature.
inline PyObject* make_code(const char* file, const char* name, int line,
                           int argcount, PyObject* varnames) {
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    if (!empty || !varnames) return empty.release();
#if PY_VERSION_HEX >= 0x03080000
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) return nullptr;
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i,s:n,s:O}", "co_argcount", argcount,
                                          "co_nlocals", PyTuple_GET_SIZE(varnames),
                                          "co_varnames", varnames));
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!kwargs || !no_args) return nullptr;
    return PyObject_Call(replace.get(), no_args.get(), kwargs.get());
#else
    auto* e = reinterpret_cast<PyCodeObject*>(empty.get());
    return reinterpret_cast<PyObject*>(PyCode_New(
        argcount, 0, static_cast<int>(PyTuple_GET_SIZE(varnames)), 0,
        CO_OPTIMIZED | CO_NEWLOCALS, e->co_code, e->co_consts, e->co_names,
        varnames, e->co_freevars, e->co_cellvars, e->co_filename, e->co_name,
        line, e->co_lnotab));
#endif
}

// The slot wrapper `name` of a static type gets its own documentation text.
inline bool set_slot_doc(PyTypeObject* type, const char* name, const char* doc,
                         wrapperbase& storage) {
    // Borrowed; a failed lookup (no memory) stays set for the caller.
    Ref key = Ref::steal(PyUnicode_FromString(name));
    PyObject* wrapper = key ? PyDict_GetItemWithError(type->tp_dict, key.get()) : nullptr;
    if (!wrapper || Py_TYPE(wrapper) != &PyWrapperDescr_Type) return false;
    auto* descr = reinterpret_cast<PyWrapperDescrObject*>(wrapper);
    storage = *descr->d_base;
    storage.doc = const_cast<char*>(doc);  // not const before 3.8
    descr->d_base = &storage;
    return true;
}

}  // namespace quorvel::compat
