#include "errors.hpp"

namespace quelix::python {

void raise_err(const QuelixError& error) {
  PyErr_SetString(PyExc_RuntimeError, error.display().c_str());
  throw py::error_already_set();
}

void raise_err(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw py::error_already_set();
}

void register_error_translation() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const QuelixError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
    }
  });
}

}  // namespace quelix::python
