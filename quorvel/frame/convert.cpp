/*
 * Turns Python objects into fixed-width integers and back. Incoming values pass through
 * as_integer, which yields an int object, then widen, which reads it as a long long and notes on
 * which side it falls out of range; each target type then applies its own limits. Values that
 * don't fit raise OverflowError rather than wrap. Failures leave as PyError with the Python
 * exception already set.
 */
#include "convert.hpp"

#include "constants.hpp"

#include <limits>

namespace quorvel::frame {

namespace {

[[noreturn]] void overflow(const char* message) {
    PyErr_SetString(PyExc_OverflowError, message);
    throw PyError{};
}

// The value as a long long, or the sign of how far it lies outside.
struct Wide {
    long long value;
    int overflow;  // -1 below, +1 above the long long range
};

Wide widen(PyObject* integer) {
    int over = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer, &over);
    // -1 is a valid value as well as the error return, so only a pending exception tells them
    // apart; being out of range sets none.
    if (v == -1 && PyErr_Occurred()) throw PyError{};
    return {v, over};
}

}  // namespace

Ref as_integer(PyObject* value) {
    // Instances of int subclasses pass unchanged, without their __int__ being called.
    if (PyLong_Check(value)) return Ref::dup(value);
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, msg::integer_required);
        throw PyError{};
    }
    // A float is truncated here: 3.7 becomes 3.
    Ref result = checked(number->nb_int(value));
    if (PyLong_CheckExact(result.get())) return result;
    if (PyLong_Check(result.get())) {
        // check throws if the warning has been turned into an error.
        check(PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                               "__int__ returned non-int (type %.200s).  The ability to return an "
                               "instance of a strict subclass of int is deprecated, and may be "
                               "removed in a future version of Python.",
                               Py_TYPE(result.get())->tp_name));
        return result;
    }
    PyErr_Format(PyExc_TypeError, msg::int_returned_non_int, "int", "int",
                 Py_TYPE(result.get())->tp_name);
    throw PyError{};
}

uint32_t to_u32(PyObject* value) {
    Ref integer = as_integer(value);
    Wide w = widen(integer.get());
    if (w.overflow < 0 || (w.overflow == 0 && w.value < 0)) overflow(msg::negative_unsigned);
    if (w.overflow > 0) {
        // From 2**64 on the interpreter's own conversion error stands.
        if (PyLong_AsUnsignedLongLong(integer.get()) == static_cast<unsigned long long>(-1) &&
            PyErr_Occurred())
            throw PyError{};
        overflow(msg::too_large_unsigned);
    }
    if (w.value > std::numeric_limits<uint32_t>::max()) overflow(msg::too_large_unsigned);
    return static_cast<uint32_t>(w.value);
}

int32_t to_i32(PyObject* value) {
    Ref integer = as_integer(value);
    Wide w = widen(integer.get());
    if (w.overflow != 0 || w.value < std::numeric_limits<int32_t>::min() ||
        w.value > std::numeric_limits<int32_t>::max())
        overflow(msg::too_large_int);
    return static_cast<int32_t>(w.value);
}

uint64_t to_u64(PyObject* value) {
    Ref integer = as_integer(value);
    Wide w = widen(integer.get());
    if (w.overflow < 0 || (w.overflow == 0 && w.value < 0)) overflow(msg::negative_unsigned);
    if (w.overflow == 0) return static_cast<uint64_t>(w.value);
    // 2**63 to 2**64 - 1 lie above long long but still fit, so the unsigned read decides; its -1
    // is also the valid 2**64 - 1, hence the exception test.
    unsigned long long v = PyLong_AsUnsignedLongLong(integer.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError{};
    return v;
}

// A text such as "-5" parses but is then refused by to_u32 as negative.
uint32_t text_to_u32(PyObject* text) {
    Ref integer = checked(PyNumber_Long(text));
    return to_u32(integer.get());
}

uint64_t text_to_u64(PyObject* text) {
    Ref integer = checked(PyNumber_Long(text));
    return to_u64(integer.get());
}

}  // namespace quorvel::frame

namespace quorvel::frame {

Ref int_object(long long value) {
    // The bound matches the 27 entries of k.ints, which must be built first; 27 and -1 get their
    // int from the interpreter.
    if (value >= 0 && value <= 26) return Ref::dup(k.ints[value]);
    return checked(PyLong_FromLongLong(value));
}

Ref int_object_u64(uint64_t value) {
    if (value <= 26) return Ref::dup(k.ints[value]);
    return checked(PyLong_FromUnsignedLongLong(value));
}

}  // namespace quorvel::frame
