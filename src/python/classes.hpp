#pragma once
// How every class of the module is built. Each class wraps one record by value;
// its type is final, reports "builtins" as its module, has no constructor
// (calling it raises TypeError "No constructor defined for <name>"), and offers
// only read-only members. Methods and static methods take their arguments through
// the module's argument layer; their doc texts carry the text signature.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::python {

namespace py = pybind11;

// Appends `name` to the module's __all__ (created on first use). Every module
// attribute is announced this way before it is set, so __all__ keeps the
// registration order.
void announce(py::module_& m, const char* name);

// Makes calling the type raise TypeError "No constructor defined for <name>", and
// gives it "builtins" as its module.
void seal_type(py::handle type);

// The instance behind `self`, or TypeError "'<type>' object cannot be converted to
// '<class>'" when a member is called through its class on an object of another type.
template <class T>
const T& self_of(py::handle self, const char* class_name) {
  if (!py::isinstance<T>(self)) {
    raise(PyExc_TypeError,
          "'" + type_name(self) + "' object cannot be converted to '" + class_name + "'");
  }
  return self.cast<const T&>();
}

// A fresh float64 C-order copy of a vector or a row-major matrix.
py::array_t<double> copy_array(const std::vector<double>& v);
py::array_t<double> copy_array(const Mat& m);

// A Python object from a member's value: Python objects pass through, everything
// else goes through pybind11's casters.
template <class V>
py::object to_object(V&& value) {
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<V>>) {
    return py::reinterpret_borrow<py::object>(value);
  } else {
    return py::cast(std::forward<V>(value));
  }
}

// Writes a boolean the way results print it: "true" or "false".
inline const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// The member at the end of a path of member pointers: obj.*m1.*m2 ...
template <class T, class... Ms>
decltype(auto) member_at(const T& obj, Ms... path) {
  return (obj.*....*path);
}

// The one check every module function's answer passes before the caller sees it: a
// number that is NaN or infinite anywhere in it (a float, a float array, an item of a
// list, tuple or dict, a read-only attribute of a result object or what one of its
// methods without arguments returns) is no answer, so
// the call raises RuntimeError "General error: <function>: the result's <quantity> is
// <value>, not a finite number; ..." instead of returning it. The one exception is a
// reference energy a caller chose not to compute, which the results mark with NaN
// ("e_corr_canonical_ri", "e_corr_plasmon_canonical").
void require_finite_result(py::handle result, const std::string& function);

// The callable pybind11 binds for a function of signature `sig`: the call's
// arguments bound by the module's rules, then body(const Call&) -> value, which
// `check_result` (require_finite_result) sees before it is returned.
template <class F>
auto bound_call(Signature sig, F body, bool check_result = false) {
  return [sig = std::move(sig), body = std::move(body), check_result](py::args args,
                                                                      py::kwargs kwargs) {
    Call call(sig, args, kwargs);
    py::object out = to_object(body(call));
    if (check_result) require_finite_result(out, sig.name());
    return out;
  };
}

template <class T>
class ClassDef {
 public:
  // `doc` nullptr: the class has no doc at all.
  ClassDef(py::module_& m, const char* name, const char* doc)
      : name_(name), cls_((announce(m, name), m), name, doc, py::is_final()) {
    seal_type(cls_);
  }

  // A method without arguments: body(const T&) -> value convertible by pybind11.
  template <class F>
  ClassDef& method0(const char* name, const char* description, F body) {
    return method(Signature(name, {}, true), description,
                  [body](const T& self, const Call&) { return body(self); });
  }

  // A method with arguments: body(const T&, const Call&) -> value.
  template <class F>
  ClassDef& method(Signature sig, const char* description, F body) {
    const std::string doc = sig.doc(description);
    const char* cls_name = name_;
    cls_.def(
        sig.name().c_str(),
        [sig, body, cls_name](py::handle self, py::args args, py::kwargs kwargs) {
          const T& t = self_of<T>(self, cls_name);
          Call call(sig, args, kwargs);
          return to_object(body(t, call));
        },
        py::doc(doc.c_str()));
    return *this;
  }

  // A static method: body(const Call&) -> value.
  template <class F>
  ClassDef& static_method(Signature sig, const char* description, F body) {
    const std::string doc = sig.doc(description);
    const std::string name = sig.name();
    cls_.def_static(name.c_str(), bound_call(std::move(sig), std::move(body)),
                    py::doc(doc.c_str()));
    return *this;
  }

  // A method from its keyword table (see entry_table.hpp): body(const T&, A&) -> value,
  // run with the interpreter lock held (a method here draws through Python).
  template <class Table, class F>
  ClassDef& method_entry(const Table& table, const char* description, F body) {
    return method(table.signature(), description, [&table, body](const T& t, const Call& call) {
      auto a = table.read(call);
      return body(t, a);
    });
  }

  // A static method from its keyword table, run as a module function is: `run`
  // (call) -> Python object, e.g. run_entry of the table.
  template <class Table, class F>
  ClassDef& static_entry(const Table& table, const char* description, F run) {
    return static_method(table.signature(), description, std::move(run));
  }

  // A read-only data attribute: getter(const T&) -> value.
  template <class F>
  ClassDef& attribute(const char* name, const char* description, F getter) {
    cls_.def_property_readonly(
        name, [getter](const T& self) { return getter(self); }, description);
    return *this;
  }

  // A read-only data attribute holding the member at the end of `path` (one member
  // pointer per level, from T down).
  template <class... Ms>
  ClassDef& member(const char* name, const char* description, Ms... path) {
    return attribute(name, description,
                     [path...](const T& self) { return member_at(self, path...); });
  }

  // The same for a vector or matrix member, given as a fresh float64 array.
  template <class... Ms>
  ClassDef& array(const char* name, const char* description, Ms... path) {
    return attribute(name, description,
                     [path...](const T& self) { return copy_array(member_at(self, path...)); });
  }

  // A method without arguments giving a fresh float64 copy of a vector or matrix member.
  template <class... Ms>
  ClassDef& array_method(const char* name, const char* description, Ms... path) {
    return method0(name, description,
                   [path...](const T& self) { return copy_array(member_at(self, path...)); });
  }

  // __repr__ / __str__: body(const T&) -> std::string.
  template <class F>
  ClassDef& repr(F body) {
    cls_.def("__repr__", [body](const T& self) { return body(self); });
    return *this;
  }
  template <class F>
  ClassDef& str(F body) {
    cls_.def("__str__", [body](const T& self) { return body(self); });
    return *this;
  }
  // __len__: body(const T&) -> size.
  template <class F>
  ClassDef& len(F body) {
    cls_.def("__len__", [body](const T& self) { return body(self); });
    return *this;
  }

 private:
  const char* name_;
  py::class_<T> cls_;
};

}  // namespace quelix::python

namespace quelix::python {

// A module function: announced in __all__, then bound with its text-signature doc.
// body(const Call&) -> value.
template <class F>
void def_function(py::module_& m, Signature sig, const char* description, F body,
                  bool in_all = true) {
  if (in_all) announce(m, sig.name().c_str());
  const std::string doc = sig.doc(description);
  const std::string name = sig.name();
  m.def(name.c_str(), bound_call(std::move(sig), std::move(body), /*check_result=*/true),
        py::doc(doc.c_str()));
}

}  // namespace quelix::python
