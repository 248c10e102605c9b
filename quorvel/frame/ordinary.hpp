// What a fast route may assume about the objects it is handed. Every test
// here compares with an object captured when the module was initialised,
// never with a name: a class made in Python can call itself anything.
// Whatever a fast route goes on using after code that may run Python, it
// holds a strong reference to.
#pragma once

#include "ref.hpp"

namespace quorvel::frame::ordinary {

// At initialisation, once the module's patterns are compiled: the type of
// those patterns (when it is the engine's own, which cannot be subclassed)
// and the interpreter's text file type. Until then, or when either is not
// what the interpreter provides, nothing passes for ordinary.
void capture_types();

// `pattern` is a compiled pattern of the interpreter's own engine, made
// from exactly `text` with no flags but the default one for text patterns:
// its search and match are then known functions of the searched text.
// Looking at it runs no Python code. False, with nothing raised, otherwise.
bool is_own_pattern(PyObject* pattern, PyObject* text) noexcept;

// `file` is exactly the interpreter's text file type, whose read() and
// line iteration give the same characters.
bool is_text_file(PyObject* file) noexcept;

// No profile function is installed that should see each call being made.
bool unwatched() noexcept;

}  // namespace quorvel::frame::ordinary
