/*
 * Small wrappers over CPython calls that hand results back as owned Refs and turn a failed call
 * into a PyError, leaving the interpreter's error set. They share no state. unpack_pair is the one
 * with several steps, pulling items through next_item and raising as soon as the count cannot be
 * two.
 */
#include "ops.hpp"

#include "compat.hpp"

#include <vector>

namespace quorvel::frame {

Ref list_of(std::initializer_list<PyObject*> items) {
    // Owned before the list is allocated: the allocation may start a
    // collection whose finalizers replace the fields the items were read from.
    std::vector<Ref> owned;
    owned.reserve(items.size());
    for (PyObject* item : items) owned.push_back(Ref::dup(item));
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(owned.size())));
    // PyList_SET_ITEM takes over the reference, so release() leaves each one with a single owner.
    for (std::size_t i = 0; i < owned.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), owned[i].release());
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

#include "constants.hpp"

namespace quorvel::frame {

namespace {

// The next item, or an empty Ref when the iterator is exhausted.
Ref next_item(PyObject* iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator));
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (!item && PyErr_Occurred()) throw PyError{};
    return item;
}

[[noreturn]] void raise_need_more(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, msg::need_more_values, found, found == 1 ? "" : "s");
    throw PyError{};
}

}  // namespace

std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    Ref iterator = checked(PyObject_GetIter(value));
    Ref first = next_item(iterator.get());
    if (!first) raise_need_more(0);
    Ref second = next_item(iterator.get());
    if (!second) raise_need_more(1);
    // A third fetch proves the iterator ended. A longer iterable stops here, its remaining items
    // unread.
    if (next_item(iterator.get())) {
        PyErr_Format(PyExc_ValueError, msg::too_many_values, Py_ssize_t{2});
        throw PyError{};
    }
    return {std::move(first), std::move(second)};
}

Ref get_slice(PyObject* obj, PyObject* slice) {
    PyMappingMethods* mapping = Py_TYPE(obj)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, msg::unsliceable, Py_TYPE(obj)->tp_name);
        throw PyError{};
    }
    // Calling the slot directly bypasses the sequence and __class_getitem__ fallbacks of
    // PyObject_GetItem.
    return checked(mapping->mp_subscript(obj, slice));
}

}  // namespace quorvel::frame
