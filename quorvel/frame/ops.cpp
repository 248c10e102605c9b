#include "ops.hpp"

#include "compat.hpp"

namespace quorvel::frame {

Ref list_of(std::initializer_list<PyObject*> items) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
    return list;
}

Ref call_method(PyObject* obj, PyObject* name) {
    return checked(PyObject_CallMethodObjArgs(obj, name, nullptr));
}

Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
    return checked(PyObject_CallMethodObjArgs(obj, name, arg, nullptr));
}

bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

}  // namespace quorvel::frame
