// Owning references and the error tag that carries a failure back to the
// boundary where CPython called us.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvel {

// Thrown only while the interpreter's error indicator is set.
struct PyError {};

// One owned reference; move-only, released in the destructor.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref dup(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Turns the null (or -1) of a failed API call into a PyError.
inline PyObject* check(PyObject* p) {
    if (!p) throw PyError{};
    return p;
}
inline const Ref& check(const Ref& r) {
    if (!r) throw PyError{};
    return r;
}
inline int check(int status) {
    if (status < 0) throw PyError{};
    return status;
}
inline Ref checked(PyObject* p) {
    if (!p) throw PyError{};
    return Ref::steal(p);
}

// Stores a new owned value into a record field before the old one goes, so
// code run by the old value's release never sees a dangling field.
inline void set_field(PyObject*& field, PyObject* owned) noexcept {
    PyObject* old = field;
    field = owned;
    Py_XDECREF(old);
}

}  // namespace quorvel
