#include "classes.hpp"

#include <cstring>
#include <deque>
#include <string>

namespace quelix::python {

namespace {

// tp_new of every class without a constructor. Instances are made only by the
// module's own code, which allocates them directly and never calls this.
extern "C" PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* full = type->tp_name;
  const char* dot = std::strrchr(full, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : full);
  return nullptr;
}

}  // namespace

void announce(py::module_& m, const char* name) {
  if (!py::hasattr(m, "__all__")) m.attr("__all__") = py::list();
  m.attr("__all__").cast<py::list>().append(name);
}

void seal_type(py::handle type) {
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
  t->tp_new = &no_constructor;
  // Instances take no weak references (pybind11's base type would offer them).
  t->tp_weaklistoffset = 0;
  // The full name the type reports in its text forms. Type objects live until the
  // interpreter ends, so the names are kept for the process lifetime.
  static std::deque<std::string> full_names;
  full_names.push_back("builtins." + type.attr("__name__").cast<std::string>());
  t->tp_name = full_names.back().c_str();
  type.attr("__module__") = "builtins";
}

py::array_t<double> copy_array(const std::vector<double>& v) {
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
  return out;
}

py::array_t<double> copy_array(const Mat& m) {
  const auto rows = static_cast<py::ssize_t>(m.rows());
  const auto cols = static_cast<py::ssize_t>(m.cols());
  py::array_t<double> out({rows, cols});
  if (m.size() > 0) {
    std::memcpy(out.mutable_data(), m.data(), static_cast<std::size_t>(m.size()) * sizeof(double));
  }
  return out;
}

}  // namespace quelix::python
