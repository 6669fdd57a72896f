/*
 * Backs the keyword tables with argument refusals, the automatic-budget notice and the texts of
 * shown defaults. While a table is built, a record's default goes through shown_text and then
 * intern, which keeps its pointer valid. While a call is read, the checks run in or right after a
 * keyword's converter and raise Python exceptions, so they need the interpreter lock.
 */
#include "entry_table.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <set>

#include "quelix/core/format.hpp"
#include "quelix/core/text_pieces.hpp"
#include "quelix/core/log.hpp"

namespace quelix::python {

using core::count_of;

void refuse_empty_molecule(const core::Molecule& mol, const char* name, MoleculeNeeds needs) {
  const std::string prefix = std::string("argument '") + name + "': ";
  if (mol.atoms.empty()) {
    raise(PyExc_ValueError,
          prefix + "the molecule has no atoms, so there are no basis functions to compute with");
  }
  if (needs == MoleculeNeeds::Atoms) return;
  if (mol.nelec() <= 0) {
    std::size_t ghosts = 0;
    for (const core::Atom& atom : mol.atoms) ghosts += atom.ghost ? 1 : 0;
    raise(PyExc_ValueError,
          prefix + "the molecule has no electrons (" + count_of(mol.atoms.size(), "atom") +
              ", " + count_of(ghosts, "ghost") + ", charge " +
              std::to_string(mol.charge) + "), so there is no electronic structure to compute");
  }
}

void note_automatic_budget(const char* name, double gib) {
  // NaN is tested first: it fails every comparison and would otherwise be reported as below one
  // byte.
  const char* why = std::isnan(gib) ? "not a number" : gib <= 0.0 ? "not > 0" : "below one byte";
  static std::mutex mutex;
  static std::set<std::string> noted;
  {
    std::lock_guard lock(mutex);
    // The key holds the reason, not the value: after 0, a -1 for the same keyword stays silent,
    // but NaN is still reported.
    if (!noted.insert(std::string(name) + ":" + why).second) return;
  }
  // The value as the caller's language prints it.
  const std::string shown = py::repr(py::float_(gib)).cast<std::string>();
  core::write_stderr("[config] " + std::string(name) + " = " + shown + ": " + why +
                     "; the budget is automatic, as if it were not given\n");
}

std::string shown_number(double v) {
  // Plain digits while they stay short; 1e300 is no 301-digit number to a reader.
  const std::string plain = core::shortest(v);
  return plain.size() <= 17 ? plain : core::exp_form(v);
}

void require_within(const Domain& domain, const std::string& function, const char* name,
                    py::handle value) {
  std::string shown;
  if (domain.of == Domain::Of::Count) {
    // Converted again as an integer, so the refusal shows exact digits; only the domain test sees
    // a double.
    const std::uint64_t n = to_u64(value, name);
    if (domain.holds(static_cast<double>(n))) return;
    shown = std::to_string(n);
  } else {
    const double v = to_f64(value, name);
    if (domain.holds(v)) return;
    shown = shown_number(v);
  }
  raise(PyExc_ValueError,
        function + ": " + name + " must be " + domain.rule + " (got " + shown + ")");
}

const char* intern(std::string text) {
  static std::mutex mutex;
  // Short strings keep their characters inside the object, so moving one would leave earlier
  // returned pointers dangling.
  static std::deque<std::string> texts;  // a deque never moves its elements
  std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text)).c_str();
}

std::string shown_text(std::uint64_t v, char) {
  return std::to_string(v);
}
std::string shown_text(std::uint32_t v, char) {
  return std::to_string(v);
}
std::string shown_text(std::int32_t v, char) {
  return std::to_string(v);
}
std::string shown_text(double v, char) {
  std::string out = core::shortest(v);
  // A whole number gains a fraction, 200 becoming 200.0, while 0.5, 1e-06, nan and inf each
  // contain a listed character and stay unchanged.
  if (out.find_first_of(".eEna") == std::string::npos) out += ".0";
  return out;
}
std::string shown_text(bool v, char) {
  return v ? "True" : "False";
}
std::string shown_text(const std::string& v, char quote) {
  return std::string(1, quote) + v + quote;
}

}  // namespace quelix::python
