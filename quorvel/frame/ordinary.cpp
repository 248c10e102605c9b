#include "ordinary.hpp"

#include "compat.hpp"
#include "constants.hpp"
#include "namespace.hpp"

#include <string_view>

namespace quorvel::frame::ordinary {

namespace {

// re.UNICODE, which a str pattern carries when compiled without flags.
constexpr long default_pattern_flags = 32;

// Kept for the life of the process, like the module's other constants.
struct Types {
    PyTypeObject* pattern = nullptr;
    PyTypeObject* text_file = nullptr;
};
Types types;

// The engine's pattern type cannot be subclassed, and every class made in
// Python can; its name then tells it from other built-in types.
PyTypeObject* engine_pattern_type(PyObject* pattern) noexcept {
    if (!pattern) return nullptr;
    PyTypeObject* type = Py_TYPE(pattern);
    if (PyType_HasFeature(type, Py_TPFLAGS_BASETYPE) ||
        std::string_view(type->tp_name) != compat::pattern_type_name)
        return nullptr;
    return type;
}

// io.TextIOWrapper as the interpreter's _io module holds it, taken from the
// modules already loaded so that no import hook runs.
PyTypeObject* interpreter_text_file_type() noexcept {
    PyObject* io = PyDict_GetItemString(PyImport_GetModuleDict(), "_io");  // borrowed
    if (!io || !PyModule_Check(io)) return nullptr;
    PyObject* type = PyDict_GetItemString(PyModule_GetDict(io), "TextIOWrapper");  // borrowed
    if (!type || !PyType_Check(type) ||
        std::string_view(reinterpret_cast<PyTypeObject*>(type)->tp_name) != "_io.TextIOWrapper")
        return nullptr;
    return reinterpret_cast<PyTypeObject*>(type);
}

void keep(PyTypeObject*& slot, PyTypeObject* type) noexcept {
    if (slot || !type) return;
    Py_INCREF(type);
    slot = type;
}

}  // namespace

void capture_types() {
    PyObject* pattern = PyDict_GetItemWithError(module_state.dict, k.str_GENE_ID_REG);
    if (!pattern && PyErr_Occurred()) throw PyError{};
    keep(types.pattern, engine_pattern_type(pattern));
    keep(types.text_file, interpreter_text_file_type());
}

bool is_own_pattern(PyObject* pattern, PyObject* text) noexcept {
    if (!types.pattern || Py_TYPE(pattern) != types.pattern) return false;
    Ref held = Ref::dup(pattern);
    Ref source = Ref::steal(PyObject_GetAttr(held.get(), k.str_pattern));
    Ref flags = Ref::steal(PyObject_GetAttr(held.get(), k.str_flags));
    bool own = source && flags && PyUnicode_CheckExact(source.get()) &&
               PyUnicode_Compare(source.get(), text) == 0 && PyLong_CheckExact(flags.get()) &&
               PyLong_AsLong(flags.get()) == default_pattern_flags;
    PyErr_Clear();
    return own;
}

bool is_text_file(PyObject* file) noexcept {
    return types.text_file && Py_TYPE(file) == types.text_file;
}

bool unwatched() noexcept {
    return !compat::profiler_active(PyThreadState_Get());
}

}  // namespace quorvel::frame::ordinary
