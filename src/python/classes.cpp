#include "classes.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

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

[[noreturn]] void refuse_non_finite(const std::string& function, const std::string& quantity,
                                    const std::string& value) {
  const std::string what = quantity.empty() || quantity.front() == '['
                               ? "the returned value" + quantity
                               : "the result's " + quantity;
  throw QuelixError::general(function + ": " + what + " is " + value +
                             ", not a finite number; no result is returned (check the "
                             "method's settings and the molecule)");
}

// Results nest shallowly (a result holding a list of per-state records); deeper
// objects are not results.
constexpr int kMaxResultDepth = 4;

// Reference energies a caller may switch off (compute_reference=False); the results
// then carry NaN for them.
bool marks_not_computed(const std::string& name, PyObject* value) {
  if (!PyFloat_Check(value) || !std::isnan(PyFloat_AsDouble(value))) return false;
  return name == "e_corr_canonical_ri" || name == "e_corr_plasmon_canonical";
}

void check_finite(py::handle value, const std::string& function, const std::string& quantity,
                  int depth) {
  PyObject* p = value.ptr();
  if (p == nullptr || p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p) ||
      PyBytes_Check(p)) {
    return;
  }
  if (PyFloat_Check(p)) {
    const double v = PyFloat_AsDouble(p);
    if (!std::isfinite(v)) refuse_non_finite(function, quantity, core::shortest(v));
    return;
  }
  if (PyComplex_Check(p)) {
    const double re = PyComplex_RealAsDouble(p), im = PyComplex_ImagAsDouble(p);
    if (!std::isfinite(re) || !std::isfinite(im)) {
      refuse_non_finite(function, quantity, core::shortest(re) + "+" + core::shortest(im) + "j");
    }
    return;
  }
  if (py::isinstance<py::array>(value)) {
    const auto array = py::reinterpret_borrow<py::array>(value);
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'c') return;
    const py::module_ numpy = py::module_::import("numpy");
    if (numpy.attr("isfinite")(array).attr("all")().cast<bool>()) return;
    const py::object first = numpy.attr("argwhere")(
        numpy.attr("logical_not")(numpy.attr("isfinite")(array)))[py::int_(0)];
    std::string at;
    for (const py::handle i : first) at += (at.empty() ? "" : ", ") + py::str(i).cast<std::string>();
    std::string entry = py::str(array[py::tuple(first)]).cast<std::string>();
    if (entry == "nan") entry = "NaN";
    refuse_non_finite(function, quantity + "[" + at + "]", entry);
  }
  if (depth >= kMaxResultDepth) return;
  if (PyList_Check(p) || PyTuple_Check(p)) {
    std::size_t i = 0;
    for (const py::handle item : value) {
      check_finite(item, function, quantity + "[" + std::to_string(i++) + "]", depth + 1);
    }
    return;
  }
  if (PyDict_Check(p)) {
    for (const auto item : py::reinterpret_borrow<py::dict>(value)) {
      if (PyUnicode_Check(item.first.ptr()) &&
          marks_not_computed(py::str(item.first).cast<std::string>(), item.second.ptr())) {
        continue;
      }
      check_finite(item.second, function,
                   quantity + "[" + py::repr(item.first).cast<std::string>() + "]", depth + 1);
    }
    return;
  }
  // A result object of the module: every read-only attribute it offers, and every
  // method without arguments (the getters of its arrays: "name($self)").
  const py::handle type = py::type::handle_of(value);
  if (!py::hasattr(type, "__dict__")) return;
  const py::object property = py::module_::import("builtins").attr("property");
  for (const auto item : type.attr("__dict__").cast<py::dict>()) {
    const bool is_property = py::isinstance(item.second, property);
    const bool is_getter =
        !is_property && py::hasattr(item.second, "__text_signature__") &&
        py::str(item.second.attr("__text_signature__")).cast<std::string>() == "($self)";
    if (!is_property && !is_getter) continue;
    const std::string name = py::str(item.first).cast<std::string>();
    if (name.front() == '_') continue;
    py::object attribute;
    try {
      attribute = is_property ? value.attr(item.first) : value.attr(item.first)();
    } catch (py::error_already_set&) {
      continue;  // a member that cannot be read holds no number to check
    }
    if (marks_not_computed(name, attribute.ptr())) continue;
    const std::string member = is_property ? name : name + "()";
    check_finite(attribute, function, quantity.empty() ? member : quantity + "." + member,
                 depth + 1);
  }
}

}  // namespace

void require_finite_result(py::handle result, const std::string& function) {
  check_finite(result, function, "", 0);
}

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
