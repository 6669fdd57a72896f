/*
 * Turns library failures into pending Python exceptions. The raise_err overloads and the
 * translator meet in set_error_text, which sets the interpreter's error state and so needs the
 * GIL. raise_err must set the text before it throws, because py::error_already_set takes over the
 * error pending at that moment. The translator only sets the error and returns, leaving pybind11
 * to report it.
 */
#include "errors.hpp"

#include <new>

#include "quelix/core/setup_plan.hpp"

namespace quelix::python {

std::string python_text(const QuelixError& error) {
  std::string text = error.display();
  if (error.kind() == ErrorKind::Interrupted) {
    text += " (after Ctrl-C this process computes nothing more: start a new Python "
            "interpreter to compute again)";
  }
  return text;
}

void set_error_text(PyObject* type, const std::string& text) {
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "replace");
  if (message == nullptr) return;  // the decoding's own error (out of memory) stays pending
  PyErr_SetObject(type, message);
  // PyErr_SetObject holds its own reference, so the one made by decoding is given up here.
  Py_DECREF(message);
}

void raise_err(const QuelixError& error) {
  set_error_text(PyExc_RuntimeError, python_text(error));
  throw py::error_already_set();
}

void raise_err(const std::string& message) {
  set_error_text(PyExc_RuntimeError, message);
  throw py::error_already_set();
}

PyObject* panic_exception_type() {
  static PyObject* const type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "quelix.PanicException",
        "A broken internal invariant of quelix inside a call. The call was abandoned "
        "and everything it built was released; the interpreter goes on.",
        PyExc_BaseException, nullptr);
    // A throwing initialiser leaves the static unset, so the next call tries again.
    if (t == nullptr) throw py::error_already_set();
    return t;
  }();
  return type;
}

void register_error_translation() {
  (void)panic_exception_type();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception that matches no handler leaves the lambda, and pybind11 offers it to the next
      // translator.
      if (p) std::rethrow_exception(p);
    } catch (const QuelixError& e) {
      set_error_text(PyExc_RuntimeError, python_text(e));
    } catch (const InternalError& e) {
      set_error_text(panic_exception_type(), e.text());
    } catch (const std::bad_alloc&) {
      // An allocation no plan refused: the caller reads why and what to change, not
      // the allocator's bare "std::bad_alloc".
      set_error_text(PyExc_MemoryError, core::allocation_failure_text());
    }
  });
}

}  // namespace quelix::python
