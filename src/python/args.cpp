/*
 * Binds the raw positional and keyword arguments of a Python call to a declared parameter list and
 * converts single objects to C++ values. A Signature supplies names and defaults, a Call places
 * each argument in its parameter's slot, and the public converters then read the objects. Those
 * converters wrap unprefixed inner ones, so the parameter name is put in front of a TypeError just
 * once. Failures travel as a pending Python error wrapped in a pybind11 exception, and the code
 * touches Python objects throughout, so the interpreter lock must be held.
 */
#include "args.hpp"

#include <climits>
#include <cstring>

#include "errors.hpp"

namespace quelix::python {

namespace {

// Runs one raw conversion; a TypeError it raises (a wrong type) gets the parameter
// prefix, so the caller learns which argument was refused. Every other error passes
// unchanged: an OverflowError (a negative or too large count) keeps the interpreter's
// own text, as any Python function's integer parameter gives it.
template <class F>
auto prefixed(const char* name, F&& convert) -> decltype(convert()) {
  // For a str passed as parameter n to an integer converter, the text becomes "argument 'n': 'str'
  // object cannot be interpreted as an integer".
  try {
    return convert();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    std::string text = py::str(e.value()).cast<std::string>();
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + text);
  }
}

// Call this only after a C API function has reported failure: the exception takes over the Python
// error that is pending at that moment.
[[noreturn]] void fail() {
  throw py::error_already_set();
}

// Comparing type names avoids importing numpy just for this test. Two spellings are accepted
// because the name of the scalar type differs between numpy releases.
bool is_numpy_bool(py::handle obj) {
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// A whole number is anything with an integer index (int, bool, numpy integers and
// every class that defines __index__), as the interpreter's own integer parameters take it.
std::uint64_t raw_u64(py::handle obj) {
  // The result is a new reference, released right after the conversion and before any error is
  // thrown. A float has no index and fails here instead of being truncated.
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) fail();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The largest 64-bit value doubles as the error marker, so only a pending error tells them
  // apart: 2**64 - 1 is accepted, while -1 raises OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t raw_u32(py::handle obj) {
  const std::uint64_t v = raw_u64(obj);
  // Checked before narrowing, which would otherwise wrap: 4294967295 passes, but 4294967296 would
  // become 0. Negative values have already been refused by the 64-bit conversion.
  if (v > UINT32_MAX) {
    raise(PyExc_OverflowError, "Python int too large to convert to a 32-bit unsigned integer");
  }
  return static_cast<std::uint32_t>(v);
}

std::int32_t raw_i32(py::handle obj) {
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) fail();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) fail();
  // A value beyond 64 bits sets the overflow flag without raising a Python error, so it needs its
  // own test. 2**70 is caught by the flag, 2**40 by the range comparison.
  if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) {
    raise(PyExc_OverflowError, "Python int too large to convert to a 32-bit signed integer");
  }
  return static_cast<std::int32_t>(v);
}

// Any object with a float value (__float__ or __index__), integers included.
double raw_f64(py::handle obj) {
  const double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is a valid number as well as the failure marker, hence the second test.
  if (v == -1.0 && PyErr_Occurred()) fail();
  return v;
}

std::vector<double> raw_float_tuple(py::handle obj, std::size_t n) {
  // Subclasses such as named tuples pass this test; lists and arrays do not.
  if (!PyTuple_Check(obj.ptr())) {
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not a tuple");
  }
  const Py_ssize_t len = PyTuple_GET_SIZE(obj.ptr());
  if (len != static_cast<Py_ssize_t>(n)) {
    raise(PyExc_TypeError, "expected a tuple of length " + std::to_string(n) +
                               ", got a tuple of length " + std::to_string(len));
  }
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The item is a borrowed reference, kept alive by the tuple while it is converted.
    out[k] = raw_f64(PyTuple_GET_ITEM(obj.ptr(), static_cast<Py_ssize_t>(k)));
  }
  return out;
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
  // The error has to be set first, because the exception object picks up the pending Python error
  // when it is constructed.
  set_error_text(type, message);
  throw py::error_already_set();
}

std::vector<py::object> items_of(py::handle seq) {
  const Py_ssize_t len = PySequence_Size(seq.ptr());
  if (len < 0) throw py::error_already_set();
  std::vector<py::object> out;
  out.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t k = 0; k < len; ++k) {
    // The new reference is handed to the py::object, which releases it on every path. A sequence
    // that shrinks while it is read ends in its own IndexError rather than a null entry.
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), k));
    if (!item) throw py::error_already_set();
    out.push_back(std::move(item));
  }
  return out;
}

std::string type_name(py::handle obj) {
  // The type's __name__ is preferred because tp_name may carry the module path: "numpy.ndarray"
  // would be shown instead of "ndarray".
  PyTypeObject* t = Py_TYPE(obj.ptr());
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__name__");
  if (name == nullptr) {
    // The failed lookup must not stay pending, since the caller is usually about to raise an error
    // of its own; tp_name serves as the fallback.
    PyErr_Clear();
    return t->tp_name;
  }
  std::string out = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : t->tp_name;
  Py_DECREF(name);
  return out;
}

// ---------------------------------------------------------------------------

Signature::Signature(std::string function_name, std::vector<Param> params, bool is_method)
    : name_(std::move(function_name)), params_(std::move(params)), is_method_(is_method) {
  // The count feeds the "from 1 to 3" wording of the too-many-arguments error. Whether a given
  // parameter is required is decided later from its own default text.
  for (const Param& p : params_) {
    if (p.default_text == nullptr) ++n_required_;
  }
}

std::string Signature::text() const {
  std::string out = "(";
  bool first = true;
  if (is_method_) {
    out += "$self";
    first = false;
  }
  for (const Param& p : params_) {
    if (!first) out += ", ";
    first = false;
    out += p.name;
    if (p.default_text != nullptr) {
      out += "=";
      out += p.default_text;
    }
  }
  out += ")";
  return out;
}

std::string Signature::doc(std::string_view description) const {
  // The interpreter splits a docstring of this shape into signature and description, so the name
  // has to come first and the separator must stay exact.
  std::string out = name_ + text() + "\n--\n\n";
  out += description;
  return out;
}

// ---------------------------------------------------------------------------

Call::Call(const Signature& sig, const py::args& args, const py::kwargs& kwargs)
    : sig_(&sig), values_(sig.params_.size()) {
  const std::string fname = sig.name_ + "()";
  const std::size_t n_params = sig.params_.size();
  const std::size_t nargs = args.size();
  // The texts are the interpreter's own for a function with positional-or-keyword
  // parameters, so a caller sees the same wording as for any Python function.
  if (nargs > n_params) {
    // With one required parameter out of three and four arguments, the message reads "f() takes
    // from 1 to 3 positional arguments but 4 were given".
    const auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
    const std::string given =
        std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    const std::string takes =
        sig.n_required_ < n_params
            ? "from " + std::to_string(sig.n_required_) + " to " + std::to_string(n_params) +
                  " positional arguments"
            : std::to_string(n_params) + " positional argument" + plural(n_params);
    raise(PyExc_TypeError, fname + " takes " + takes + " but " + given);
  }
  // The slots hold borrowed handles, so a Call must not outlive the argument tuple, the keyword
  // dictionary or the Signature it points to. A slot left null means that nothing was passed.
  for (std::size_t i = 0; i < nargs; ++i) values_[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first).cast<std::string>();
    std::size_t found = n_params;
    for (std::size_t i = 0; i < n_params; ++i) {
      if (key == sig.params_[i].name) {
        found = i;
        break;
      }
    }
    if (found == n_params) {
      raise(PyExc_TypeError, fname + " got an unexpected keyword argument '" + key + "'");
    }
    // Slots below nargs were filled by position, so a keyword that names one of them is a
    // duplicate: in f(1, a=2) with a first, found is 0 and nargs is 1.
    if (found < nargs) {
      raise(PyExc_TypeError, fname + " got multiple values for argument '" + key + "'");
    }
    values_[found] = item.second;
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n_params; ++i) {
    // Tests for an empty slot, not for None: a required parameter passed explicitly as None gets
    // through binding, although given() reports false for it.
    if (sig.params_[i].default_text == nullptr && !values_[i]) {
      missing.push_back(std::string("'") + sig.params_[i].name + "'");
    }
  }
  if (!missing.empty()) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k > 0) names += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
      names += missing[k];
    }
    raise(PyExc_TypeError, fname + " missing " + std::to_string(missing.size()) +
                               " required positional argument" + (missing.size() == 1 ? "" : "s") +
                               ": " + names);
  }
}

bool Call::given(std::size_t i) const {
  // An omitted argument and an explicit None look the same to callers. The index is not
  // range-checked and must be below the number of parameters.
  return values_[i] && !values_[i].is_none();
}

// ---------------------------------------------------------------------------

std::uint64_t to_u64(py::handle obj, const char* name) {
  return prefixed(name, [&] { return raw_u64(obj); });
}

std::uint32_t to_u32(py::handle obj, const char* name) {
  return prefixed(name, [&] { return raw_u32(obj); });
}

std::int32_t to_i32(py::handle obj, const char* name) {
  return prefixed(name, [&] { return raw_i32(obj); });
}

double to_f64(py::handle obj, const char* name) {
  return prefixed(name, [&] { return raw_f64(obj); });
}

bool to_bool(py::handle obj, const char* name) {
  return prefixed(name, [&] {
    // True and False are singletons, so comparing the pointer is enough. Integers such as 1 fall
    // through to the TypeError below.
    if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
    if (is_numpy_bool(obj)) {
      // A numpy boolean is not a Python bool, so its value is asked for through the truth
      // protocol, which can itself fail.
      const int truth = PyObject_IsTrue(obj.ptr());
      if (truth < 0) fail();
      return truth == 1;
    }
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not a bool");
  });
}

std::string to_str(py::handle obj, const char* name) {
  return prefixed(name, [&] {
    if (!PyUnicode_Check(obj.ptr())) {
      raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not a str");
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object and is therefore copied, with its explicit length so
    // that embedded null characters survive. A text with lone surrogates cannot be encoded, and
    // that error passes without the parameter prefix because it is no TypeError.
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data == nullptr) fail();
    return std::string(data, static_cast<std::size_t>(size));
  });
}

std::vector<double> to_float_tuple(py::handle obj, std::size_t n, const char* name) {
  return prefixed(name, [&] { return raw_float_tuple(obj, n); });
}

std::vector<std::vector<double>> to_float_tuple_list(py::handle obj, std::size_t n,
                                                     const char* name) {
  return prefixed(name, [&] {
    // A str would pass the sequence test below, so it is turned away first with a message of its
    // own.
    if (PyUnicode_Check(obj.ptr())) {
      raise(PyExc_TypeError, "a 'str' is not taken as a sequence of tuples");
    }
    if (!PySequence_Check(obj.ptr())) {
      raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not a sequence");
    }
    const Py_ssize_t len = PySequence_Size(obj.ptr());
    if (len < 0) fail();
    std::vector<std::vector<double>> out;
    out.reserve(static_cast<std::size_t>(len));
    for (Py_ssize_t k = 0; k < len; ++k) {
      py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), k));
      if (!item) fail();
      // Every item must be a tuple of length n. The numbers are copied out before the item is
      // released, and an empty sequence gives an empty result.
      out.push_back(raw_float_tuple(item, n));
    }
    return out;
  });
}

}  // namespace quelix::python
