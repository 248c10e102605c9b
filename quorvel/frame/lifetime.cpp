#include "lifetime.hpp"

#include "compat.hpp"
#include "constants.hpp"
#include "namespace.hpp"

namespace quorvel::frame {

PyObject* allocate(PyTypeObject* type) noexcept {
    if (PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT))
        return PyBaseObject_Type.tp_new(type, k.empty_tuple, nullptr);
    return type->tp_alloc(type, 0);
}

bool finalizer_resurrected(PyObject* self, destructor own_dealloc) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (!type->tp_finalize || PyObject_GC_IsFinalized(self)) return false;
    if (type->tp_dealloc != own_dealloc) return false;  // a subclass's release already ran it
    return PyObject_CallFinalizerFromDealloc(self) != 0;
}

PyObject* refuse_pickling(FunctionInfo& fn) noexcept {
    return run(fn, [](Call&) -> Ref { raise_with_args(builtins.TypeError, k.args_no_reduce); });
}

namespace {

// The attribute, or an empty Ref when it does not exist.
Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return Ref{};
}

bool named(PyObject* method, const char* name) {
    Ref method_name = optional_attr(method, k.str_name);
    if (!method_name || !PyUnicode_Check(method_name.get())) return false;
    return PyUnicode_CompareWithASCIIString(method_name.get(), name) == 0;
}

// The entry, borrowed, or nullptr when the dict lacks it; unlike
// PyDict_GetItemString, a failed lookup (no memory) is an error.
PyObject* entry(PyObject* dict, const char* name) {
    Ref key = checked(PyUnicode_FromString(name));
    PyObject* value = PyDict_GetItemWithError(dict, key.get());
    if (!value && PyErr_Occurred()) throw PyError{};
    return value;
}

void rebind(PyObject* dict, const char* internal, PyObject* public_name) {
    Ref method = Ref::dup(entry(dict, internal));
    if (!method) return;  // moved by an earlier initialisation that failed later
    check(PyDict_SetItem(dict, public_name, method.get()));
    check(PyDict_DelItemString(dict, internal));
}

void install(PyTypeObject* type, const char* reduce_name, const char* setstate_name) {
    // Already moved by an earlier initialisation of this process.
    if (!entry(type->tp_dict, reduce_name) && !entry(type->tp_dict, setstate_name)) return;
    auto* type_obj = reinterpret_cast<PyObject*>(type);
    auto* base = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    // Since 3.11 every object inherits object.__getstate__: only one of the
    // type's own means the type pickles itself.
    Ref getstate = optional_attr(type_obj, k.str_dunder_getstate);
    Ref base_getstate = optional_attr(base, k.str_dunder_getstate);
    if (getstate && getstate.get() != base_getstate.get()) return;
    Ref reduce_ex = checked(PyObject_GetAttr(type_obj, k.str_dunder_reduce_ex));
    Ref base_reduce_ex = checked(PyObject_GetAttr(base, k.str_dunder_reduce_ex));
    if (reduce_ex.get() != base_reduce_ex.get()) return;
    Ref reduce = checked(PyObject_GetAttr(type_obj, k.str_dunder_reduce));
    Ref base_reduce = checked(PyObject_GetAttr(base, k.str_dunder_reduce));
    if (reduce.get() != base_reduce.get() && !named(reduce.get(), reduce_name)) return;
    rebind(type->tp_dict, reduce_name, k.str_dunder_reduce);
    Ref setstate = optional_attr(type_obj, k.str_dunder_setstate);
    if (!setstate || named(setstate.get(), setstate_name))
        rebind(type->tp_dict, setstate_name, k.str_dunder_setstate);
    PyType_Modified(type);
}

}  // namespace

void install_pickling_refusal(PyTypeObject* type, const char* reduce_name,
                              const char* setstate_name) {
    try {
        install(type, reduce_name, setstate_name);
    } catch (const PyError&) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, msg::pickling_setup, type->tp_name);
        throw;
    }
}

}  // namespace quorvel::frame
