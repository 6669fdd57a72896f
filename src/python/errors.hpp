#pragma once
// How errors of the library become Python exceptions.

#include <pybind11/pybind11.h>

#include <string>

#include "quelix/core/error.hpp"

namespace quelix::python {

namespace py = pybind11;

// The text a Python caller reads for a library error: its display text, and for an
// interruption what it means for the calls to come (the flag stays set for the life of
// the process, so no later call can compute).
std::string python_text(const QuelixError& error);

// Sets the pending exception of `type` to the whole of `text`: a NUL inside it is kept
// (a C string would end there) and bytes that are no UTF-8 show as U+FFFD instead of
// replacing the message by a decoding error.
void set_error_text(PyObject* type, const std::string& text);

// RuntimeError carrying python_text of the error.
[[noreturn]] void raise_err(const QuelixError& error);
// RuntimeError carrying a plain message.
[[noreturn]] void raise_err(const std::string& message);

// Runs body(); a QuelixError escaping it is raised as `type` with python_text.
template <class F>
decltype(auto) raising_as(PyObject* type, F&& body) {
  try {
    return body();
  } catch (const QuelixError& e) {
    set_error_text(type, python_text(e));
    throw py::error_already_set();
  }
}

// Registers the translators at pybind11's call boundary: a QuelixError becomes
// RuntimeError with its display text; a broken internal invariant becomes the
// panic exception carrying the assertion text, so the interpreter goes on; a failed
// allocation (std::bad_alloc) becomes MemoryError with core::allocation_failure_text.
void register_error_translation();

// The panic exception: type "PanicException", derived directly from BaseException so
// that `except Exception` does not take it. Created on first use, kept for the
// process lifetime.
PyObject* panic_exception_type();

}  // namespace quelix::python
