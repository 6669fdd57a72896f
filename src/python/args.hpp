#pragma once
// The argument layer of the module's functions and methods. pybind11 hands every
// entry point its raw positional and keyword arguments; this layer binds them to
// the parameter list the way the interpreter's own argument parser does, and
// converts single values under the module's rules, which are stricter than
// pybind11's: no None or int for a bool, tuples only where tuples are asked, a
// text never taken as a list, every conversion TypeError prefixed with
// "argument '<name>': ", and OverflowError in the interpreter's own words (no
// prefix) for a negative or too large whole number.

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelix::python {

namespace py = pybind11;

// One parameter of a signature. `default_text` is what the text signature shows
// after "="; nullptr marks a required parameter.
struct Param {
  const char* name;
  const char* default_text = nullptr;
};

inline constexpr const char* kNone = "None";

// The parameter list of one function or method.
class Signature {
 public:
  Signature(std::string function_name, std::vector<Param> params, bool is_method = false);

  const std::string& name() const noexcept { return name_; }
  const std::vector<Param>& params() const noexcept { return params_; }
  // "(a, b=None)", or "($self, a, b=None)" for a method.
  std::string text() const;
  // The doc text in the interpreter's text-signature convention:
  // name + text() + "\n--\n\n" + description.
  std::string doc(std::string_view description) const;

 private:
  std::string name_;
  std::vector<Param> params_;
  std::size_t n_required_ = 0;
  bool is_method_ = false;

  friend class Call;
};

// The arguments of one call bound to a signature. Binding errors raise TypeError
// in the interpreter's wording. A parameter given as None counts as not given. The
// values are read and converted by the entry's keyword table (entry_table.hpp).
class Call {
 public:
  Call(const Signature& sig, const py::args& args, const py::kwargs& kwargs);

  // True when the parameter was given and is not None.
  bool given(std::size_t i) const;
  // The bound object; only when given(i).
  py::handle get(std::size_t i) const { return values_[i]; }
  const char* name(std::size_t i) const { return sig_->params_[i].name; }
  // The name of the function being called.
  const std::string& function() const { return sig_->name(); }

 private:
  const Signature* sig_;
  std::vector<py::handle> values_;
};

// Raises `type` with `message` as a C++ exception pybind11 passes on unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The value `word` names among `choices`; any other word is refused through `fail`
// (raise, or refuse where the lock is released) with ValueError "unknown <what>
// "<word>"; expected "a", "b" or "c"".
template <class E, std::size_t N, class Fail>
E choice_of(Fail fail, const char* what, const std::string& word,
            const std::pair<const char*, E> (&choices)[N]) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (word == choices[i].first) return choices[i].second;
    const char* sep = i == 0 ? "" : (i + 1 == N ? " or " : ", ");
    expected += sep + std::string("\"") + choices[i].first + "\"";
  }
  fail(PyExc_ValueError,
       "unknown " + std::string(what) + " \"" + word + "\"; expected " + expected);
  std::terminate();  // not reached: `fail` does not return
}

// Converts one object; `name` is the parameter name for the TypeError prefix.
// Whole numbers take anything with an integer index and are range-checked against
// the target type before they are narrowed: OverflowError, without the prefix, for a
// value the type cannot hold, as for a negative count.
std::uint64_t to_u64(py::handle obj, const char* name);
std::uint32_t to_u32(py::handle obj, const char* name);
std::int32_t to_i32(py::handle obj, const char* name);
double to_f64(py::handle obj, const char* name);
bool to_bool(py::handle obj, const char* name);
std::string to_str(py::handle obj, const char* name);
// A Python tuple of exactly n numbers (a list is refused).
std::vector<double> to_float_tuple(py::handle obj, std::size_t n, const char* name);
// A sequence (not a text) whose items are Python tuples of exactly n numbers.
std::vector<std::vector<double>> to_float_tuple_list(py::handle obj, std::size_t n,
                                                     const char* name);

template <std::size_t N>
std::array<double, N> to_float_array(py::handle obj, const char* name) {
  const std::vector<double> v = to_float_tuple(obj, N, name);
  std::array<double, N> out{};
  for (std::size_t k = 0; k < N; ++k) out[k] = v[k];
  return out;
}

// The type name Python shows for an object ("int", "Molecule").
std::string type_name(py::handle obj);

// The items of an object that passed PySequence_Check, in order; an error of the
// sequence itself propagates as the Python error it set.
std::vector<py::object> items_of(py::handle seq);

}  // namespace quelix::python
