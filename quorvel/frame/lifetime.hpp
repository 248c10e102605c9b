// What both record types do around their contents: allocation, the
// finalizer rule of release, and the refusal to be pickled or copied.
#pragma once

#include "calls.hpp"
#include "compat.hpp"

namespace quorvel::frame {

// A zero-filled, collector-tracked instance; an abstract subclass is handed
// to the base object's allocation, which refuses it.
PyObject* allocate(PyTypeObject* type) noexcept;

// Runs a subclass's __del__ once from release. True when it resurrected the
// object, in which case release stops.
bool finalizer_resurrected(PyObject* self, destructor own_dealloc) noexcept;

// Puts None into every field, then gives up the old values.
template <std::size_t N>
void clear_fields(PyObject** const (&fields)[N]) noexcept {
    for (PyObject** field : fields) {
        PyObject* old = *field;
        *field = Py_NewRef(Py_None);
        Py_XDECREF(old);
    }
}

// Empties every field, then gives up the old values (release only).
template <std::size_t N>
void release_fields(PyObject** const (&fields)[N]) noexcept {
    for (PyObject** field : fields) Py_CLEAR(*field);
}

template <std::size_t N>
int visit_fields(PyObject* const (&fields)[N], visitproc visit, void* arg) noexcept {
    for (PyObject* field : fields) Py_VISIT(field);
    return 0;
}

// The body of both refusing methods: TypeError with the fixed message.
PyObject* refuse_pickling(FunctionInfo& fn) noexcept;

// Rebinds the refusing methods, declared under internal names, as
// __reduce__ and __setstate__, unless the type already pickles its own way.
void install_pickling_refusal(PyTypeObject* type, const char* reduce_name,
                              const char* setstate_name);

}  // namespace quorvel::frame

namespace quorvel::frame {

// The internal names under which the type records declare the refusing
// methods; installation moves them to __reduce__ and __setstate__.
inline constexpr const char* reduce_internal_name = "__reduce_refused__";
inline constexpr const char* setstate_internal_name = "__setstate_refused__";

}  // namespace quorvel::frame
