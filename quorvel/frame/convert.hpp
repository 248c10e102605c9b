// Integers from Python objects into fixed-width fields, with the module's
// overflow messages.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace quorvel::frame {

// An int by value, anything else through its __int__.
Ref as_integer(PyObject* value);

uint32_t to_u32(PyObject* value);
int32_t to_i32(PyObject* value);
uint64_t to_u64(PyObject* value);

// The interpreter's int() of a text, stored into a field.
uint32_t text_to_u32(PyObject* text);
uint64_t text_to_u64(PyObject* text);

}  // namespace quorvel::frame

namespace quorvel::frame {

// An int object for a field's value; the small ones are shared constants.
Ref int_object(long long value);
Ref int_object_u64(uint64_t value);

}  // namespace quorvel::frame
