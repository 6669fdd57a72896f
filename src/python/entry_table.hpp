#pragma once
// Module functions declared as tables. Each keyword of an entry is written once:
// its name, the default its text signature shows, and where its value goes — a
// field of the library's settings record (a member pointer; the conversion follows
// from the member's type under the module's strict rules) or a converter of its own
// for arguments that are no settings field (molecule, basis set, charges, results).
// The signature, the binding errors, the conversions and the defaults all come from
// that table: a keyword left out (or given as None) keeps the member initialiser of
// the record, so no default is written again here.
//
// Every entry runs the same way: the arguments are converted with the interpreter
// lock held, the computation runs with it released, and the result is made into a
// Python object with it held again.

#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix::python {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {
  using value_type = U;
  using type = U;
};

// What a method needs of a molecule argument. A molecule without atoms has no basis
// functions and no orbitals; one without electrons (ghost atoms only, or a charge
// that takes every electron) has no occupied orbital. Either would reach the
// solvers' dense steps with empty matrices, so every entry refuses them up front
// with ValueError "argument '<name>': ..." before any work.
enum class MoleculeNeeds {
  Atoms,      // basis functions only (raw integrals, shell lists)
  Electrons,  // an electronic structure: at least one atom and one electron
};
void refuse_empty_molecule(const core::Molecule& mol, const char* name, MoleculeNeeds needs);

// Says on standard error (once per process, keyword and reason) that a budget keyword given as
// NaN, <= 0 or below one byte means the automatic budget (as the command's [config]
// lines say for its own settings); `gib` is the value as given.
void note_automatic_budget(const char* name, double gib);

// A text kept for the life of the module (the shown defaults derived from records).
const char* intern(std::string text);

// How a signature shows a default value: integers in decimal, floats as Python prints
// them, booleans as True / False, texts between `quote` characters.
std::string shown_text(std::uint64_t v, char quote);
std::string shown_text(std::uint32_t v, char quote);
std::string shown_text(std::int32_t v, char quote);
std::string shown_text(double v, char quote);
std::string shown_text(bool v, char quote);
std::string shown_text(const std::string& v, char quote);

// Whether a keyword's shown default is None (then None counts as not given).
inline bool shown_as_none(const char* shown) {
  return shown != nullptr && std::string_view(shown) == kNone;
}

// One value under the module's rules, chosen by the type it lands in.
template <class T>
T from_python(py::handle obj, const char* name) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return to_u64(obj, name);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return to_u32(obj, name);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return to_i32(obj, name);
  } else if constexpr (std::is_same_v<T, double>) {
    return to_f64(obj, name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return to_bool(obj, name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_str(obj, name);
  } else if constexpr (std::is_same_v<T, std::array<double, 3>>) {
    return to_float_array<3>(obj, name);
  } else {
    static_assert(!sizeof(T), "no conversion declared for this field type");
  }
}

// Stores a converted value in a field of type T or std::optional<T>.
template <class F>
void assign_from_python(F& field, py::handle obj, const char* name) {
  if constexpr (IsOptional<F>::value) {
    field = from_python<typename IsOptional<F>::value_type>(obj, name);
  } else {
    field = from_python<F>(obj, name);
  }
}

// The values a numerical keyword takes, declared with the keyword (within()). A value
// given outside it is refused, once converted and before any work, with ValueError
// "{function}: {keyword} must be {rule} (got {value})". `holds` sees the number as
// given, before any change of unit.
struct Domain {
  enum class Of { Real, Count };
  const char* rule;
  bool (*holds)(double);
  Of of = Of::Real;
};

namespace domains {
inline constexpr Domain kFinite{"finite", [](double v) { return std::isfinite(v); }};
inline constexpr Domain kPositive{"finite and > 0",
                                  [](double v) { return std::isfinite(v) && v > 0.0; }};
inline constexpr Domain kNonNegative{"finite and >= 0",
                                     [](double v) { return std::isfinite(v) && v >= 0.0; }};
// A count where zero asks for nothing to be computed (no iteration, no spin state).
inline constexpr Domain kAtLeastOne{">= 1", [](double v) { return v >= 1.0; }, Domain::Of::Count};
}  // namespace domains

// A number as a refusal shows it: its shortest round-trip digits, in exponent form once
// the plain form grows long (1e300, 1e-300); NaN, inf and -inf for the special values.
std::string shown_number(double v);

// Raises the ValueError of a value outside `domain` for keyword `name` of `function`;
// returns when the value (already converted once) lies inside.
void require_within(const Domain& domain, const std::string& function, const char* name,
                    py::handle value);

// One keyword of an entry whose converted arguments live in A. `read` runs for a
// keyword that was given; None counts as not given where the shown default is None
// (or where none_as_default says so), elsewhere the converter sees it and refuses it
// in its own words.
template <class A>
struct Keyword {
  const char* name;
  const char* shown;  // the default the signature shows; nullptr: required
  std::function<void(py::handle, const char*, A&)> read;
  bool none_is_default = shown_as_none(shown);  // None counts as not given
  std::optional<Domain> domain = std::nullopt;  // the values a given number may take
};

// The same keyword with the values it takes.
template <class A>
Keyword<A> within(Keyword<A> k, const Domain& domain) {
  k.domain = domain;
  return k;
}

// The same keyword with None taken as "not given" although its shown default is a value.
template <class A>
Keyword<A> none_as_default(Keyword<A> k) {
  k.none_is_default = true;
  return k;
}

// The keyword builders of an argument record A. A derives from (or holds) the
// library's settings records; a member pointer of a base record is taken as one of A.
template <class A>
struct Keywords {
  using Reader = std::function<void(py::handle, const char*, A&)>;

  // A settings field; its type chooses the conversion. With a shown default other
  // than None, None is a value like any other and refused as such.
  template <class B, class T>
  static Keyword<A> field(const char* name, T B::*member, const char* shown = kNone) {
    static_assert(std::is_base_of_v<B, A>, "the field must belong to the argument record");
    T A::*m = member;
    return {name, shown, [m](py::handle h, const char* n, A& a) { assign_from_python(a.*m, h, n); }};
  }

  // A settings field with a value default: the signature shows the member's
  // initialiser (of a default-made A), so the default is written once, in the record.
  template <class B, class T>
  static Keyword<A> defaulted(const char* name, T B::*member, char quote = '"') {
    static_assert(std::is_base_of_v<B, A>, "the field must belong to the argument record");
    const A defaults{};
    T A::*m = member;
    return field(name, member, intern(shown_text(defaults.*m, quote)));
  }

  // A number given in one unit and kept in another: the value times `factor`.
  template <class B, class T>
  static Keyword<A> scaled(const char* name, T B::*member, double factor) {
    static_assert(std::is_base_of_v<B, A>, "the field must belong to the argument record");
    T A::*m = member;
    return {name, kNone,
            [m, factor](py::handle h, const char* n, A& a) { a.*m = to_f64(h, n) * factor; }};
  }

  // A budget in GiB stored as bytes in a field of type u64 or optional u64: one
  // rule (core::MemoryBudget) for the unit and for "automatic".
  template <class B, class T>
  static Keyword<A> budget(const char* name, T B::*member) {
    static_assert(std::is_base_of_v<B, A>, "the field must belong to the argument record");
    T A::*m = member;
    return {name, kNone, [m](py::handle h, const char* n, A& a) {
              const double gib = to_f64(h, n);
              const core::MemoryBudget b = core::MemoryBudget::from_gib(gib);
              if (b.automatic()) note_automatic_budget(n, gib);
              if constexpr (IsOptional<T>::value) {
                a.*m = b.explicit_bytes();
              } else {
                a.*m = b.bytes;
              }
            }};
  }

  // An argument that must be an instance of one of the module's classes (T behind
  // the Python class `class_name`); the record keeps a pointer to it for the call.
  // A Molecule argument must have atoms and electrons (MoleculeNeeds).
  template <class T, class B>
  static Keyword<A> instance(const char* name, const T* B::*member, const char* class_name,
                             const char* shown = nullptr) {
    return instance_needing(name, member, class_name, shown, MoleculeNeeds::Electrons);
  }

  // A Molecule argument that needs only atoms to carry basis functions.
  template <class B>
  static Keyword<A> centres(const char* name, const PyMolecule* B::*member) {
    return instance_needing(name, member, "Molecule", nullptr, MoleculeNeeds::Atoms);
  }

 private:
  template <class T, class B>
  static Keyword<A> instance_needing(const char* name, const T* B::*member,
                                     const char* class_name, const char* shown,
                                     MoleculeNeeds needs) {
    static_assert(std::is_base_of_v<B, A>, "the field must belong to the argument record");
    const T* A::*m = member;
    return {name, shown, [m, class_name, needs](py::handle h, const char* n, A& a) {
              if (h.is_none() || !py::isinstance<T>(h)) {
                raise(PyExc_TypeError, std::string("argument '") + n + "': '" + type_name(h) +
                                           "' object cannot be converted to '" + class_name + "'");
              }
              const T& value = h.cast<const T&>();
              if constexpr (std::is_same_v<T, PyMolecule>) refuse_empty_molecule(value.value, n, needs);
              a.*m = &value;
            }};
  }

 public:

  // A keyword whose object the entry reads itself (sequences whose items it checks
  // one by one); the record keeps the borrowed handle for the call.
  template <class B>
  static Keyword<A> object(const char* name, py::handle B::*member, const char* shown = nullptr) {
    static_assert(std::is_base_of_v<B, A>, "the field must belong to the argument record");
    py::handle A::*m = member;
    return {name, shown, [m](py::handle h, const char*, A& a) { a.*m = h; }};
  }

  // A keyword with a converter of its own: read(handle, name, A&).
  static Keyword<A> with(const char* name, Reader read, const char* shown = kNone) {
    return {name, shown, std::move(read)};
  }
};

// The keyword table of one entry: its signature and the reading of a call into A.
template <class A>
class EntryTable {
 public:
  EntryTable(std::string function_name, std::vector<Keyword<A>> keywords, bool is_method = false)
      : keywords_(std::move(keywords)),
        signature_(std::move(function_name), params_of(keywords_), is_method) {}

  const Signature& signature() const noexcept { return signature_; }
  const std::vector<Keyword<A>>& keywords() const noexcept { return keywords_; }

  // Binds the call and converts every keyword in declaration order into a fresh A
  // (its member initialisers are the defaults of the keywords left out).
  A read(const Call& call) const {
    A a{};
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      const Keyword<A>& k = keywords_[i];
      // A required keyword is always bound; other keywords see None unless it stands
      // for their default.
      if (k.none_is_default ? call.given(i) : static_cast<bool>(call.get(i))) {
        k.read(call.get(i), k.name, a);
        if (k.domain) require_within(*k.domain, signature_.name(), k.name, call.get(i));
      }
    }
    return a;
  }

 private:
  static std::vector<Param> params_of(const std::vector<Keyword<A>>& keywords) {
    std::vector<Param> out;
    out.reserve(keywords.size());
    for (const Keyword<A>& k : keywords) out.push_back({k.name, k.shown});
    return out;
  }

  std::vector<Keyword<A>> keywords_;
  Signature signature_;
};

// A refusal of the caller's arguments made where the lock may be released (a check
// that must wait for a computed value): raised as `type` once the lock is back.
struct Refusal {
  PyObject* type;
  std::string message;
};
[[noreturn]] inline void refuse(PyObject* type, std::string message) {
  throw Refusal{type, std::move(message)};
}

// Runs `compute` with the interpreter lock released; a library error becomes
// RuntimeError and a Refusal its own exception once the lock is back. `compute`
// touches no Python object: where a computation must call back into Python it
// takes the lock for that itself. A computation during which the interrupt arrived
// ends with the interrupt error even when its last poll came before it: what it
// returns is never handed out.
// `poll_after` false is for a computation whose value itself says how it ended (the
// command's exit status).
template <class F>
auto run_released(F&& compute, bool poll_after = true) -> decltype(compute()) {
  try {
    py::gil_scoped_release release;
    decltype(auto) out = compute();
    if (poll_after) core::poll_interrupt();
    return out;
  } catch (const QuelixError& e) {
    raise_err(e);
  } catch (const Refusal& r) {
    raise(r.type, r.message);
  }
}

// The three steps of an entry.
//   check(A&)        lock held: refusals that need the interpreter's exceptions and
//                    light preparation; may change A;
//   compute(A&) -> R lock released: the work; throws QuelixError only;
//   pack(R&&)        lock held: the Python result.
struct NoCheck {
  template <class A>
  void operator()(A&) const {}
};

// The pack step of a computation whose value pybind11 converts as it is.
struct AsIs {
  template <class R>
  R operator()(R&& r) const {
    return std::move(r);
  }
};

template <class A, class Check, class Compute, class Pack>
py::object run_entry(const EntryTable<A>& table, const Call& call, const Check& check,
                     const Compute& compute, const Pack& pack, bool poll_after = true) {
  A args = table.read(call);
  raising_as(PyExc_RuntimeError, [&] { check(args); });
  auto out = run_released([&] { return compute(args); }, poll_after);
  return to_object(pack(std::move(out)));
}

// A module function from its table: announced in __all__, bound with the doc text
// that carries the text signature, and run by run_entry (`poll_after` as for
// run_released).
template <class A, class Check, class Compute, class Pack>
void def_entry(py::module_& m, const EntryTable<A>& table, const char* description,
               Check check, Compute compute, Pack pack, bool in_all = true,
               bool poll_after = true) {
  def_function(
      m, table.signature(), description,
      [&table, check, compute, pack, poll_after](const Call& call) {
        return run_entry(table, call, check, compute, pack, poll_after);
      },
      in_all);
}

}  // namespace quelix::python
