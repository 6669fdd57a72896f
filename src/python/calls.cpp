/*
 * Turns Python arguments into charges, potentials and molecules, and refuses unusable ones with an
 * exception before a solver starts. The charge readers put their lists into a temporary potential
 * so that the core library's own check judges them, and its refusal reaches Python as ValueError.
 * For the set-up, the memory plan is checked first, then the molecule is copied and given its core
 * potentials, and the prepared basis is built from that copy.
 */
#include "calls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "quelix/core/bundled.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/setup_plan.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::python {

namespace {

// A NaN or infinite charge, position or width, a negative width or an ionising field is
// a caller's bad value.
void refuse_non_finite(const core::ExternalPotential& pot) {
  try {
    // The empty molecule lets the potential be judged by itself, before the caller's molecule is
    // involved.
    core::check_external_potential(pot, core::Molecule{});
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, e.message());
  }
}

}  // namespace

std::vector<core::PointCharge> point_charges_of(py::handle obj, const char* name) {
  std::vector<core::PointCharge> out;
  // The tuple (1.0, 0, 0, 2.5) becomes a charge of 1.0 at z = 2.5 bohr.
  for (const auto& t : to_float_tuple_list(obj, 4, name)) out.push_back({t[0], {t[1], t[2], t[3]}});
  core::ExternalPotential pot;
  pot.point_charges = out;
  refuse_non_finite(pot);
  return out;
}

std::optional<std::string> smeared_width_problem(double width, double bohr_per_unit,
                                                 const char* unit) {
  // The rule of the external potential's own check, then the one it leaves to the
  // integral code, which would name an internal exponent instead of the width.
  const double width_bohr = width * bohr_per_unit;
  core::ExternalPotential pot;
  // Zero charge at the origin leaves the width as the one value that can fail the check.
  pot.smeared_charges.push_back({0.0, {0.0, 0.0, 0.0}, width_bohr});
  try {
    core::check_external_potential(pot, core::Molecule{});
  } catch (const QuelixError&) {
    return std::string("finite and >= 0 (0 is a point charge)");
  }
  // Width 0 skips this test because a point charge has no finite exponent.
  if (width_bohr > 0.0 && !std::isnormal(core::smeared_site_exponent(width_bohr))) {
    // Solves 1/width^2 = smallest normal double (about 2.2e-308), giving some 6.7e153 bohr, then
    // converts to the caller's unit. A width of 1e154 bohr would give 1e-308, which is subnormal
    // and refused.
    const double widest = 1.0 / std::sqrt(std::numeric_limits<double>::min()) / bohr_per_unit;
    return "at most " + shown_number(widest) + " " + unit +
           " (wider, the Gaussian's exponent 1/width^2 underflows)";
  }
  return std::nullopt;
}

void refuse_unknown_basis_name(const std::string& name, const char* argument) {
  // Only the lookup uses the lowered copy, so STO-3G is searched as sto-3g while the error shows
  // the name as typed.
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string known;
  for (std::string_view candidate : core::bundled_names()) {
    if (candidate == lower) return;
    known += (known.empty() ? "" : ", ") + std::string(candidate);
  }
  raise(PyExc_RuntimeError, QuelixError::basis("unknown bundled basis: " + name).display() +
                                " (argument '" + argument + "'; the built-in sets are " + known +
                                ")");
}

std::vector<core::SmearedCharge> smeared_charges_of(py::handle obj, const char* name) {
  std::vector<core::SmearedCharge> out;
  for (const auto& t : to_float_tuple_list(obj, 5, name)) {
    out.push_back({t[0], {t[1], t[2], t[3]}, t[4]});
  }
  core::ExternalPotential pot;
  pot.smeared_charges = out;
  refuse_non_finite(pot);
  // Runs after the general check, so the exponent limit is what remains to be caught here; k
  // counts from 0, so the third charge is reported as 2.
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (const auto problem = smeared_width_problem(out[k].width))
      raise(PyExc_ValueError, "external potential: smeared charge " + std::to_string(k) +
                                  ": the width must be " + *problem + " (got " +
                                  shown_number(out[k].width) + ")");
  }
  return out;
}

std::optional<core::ExternalPotential> external_potential_of(
    std::optional<std::array<double, 3>> field, std::vector<core::PointCharge> point_charges,
    std::vector<core::SmearedCharge> smeared_charges) {
  std::optional<core::ExternalPotential> pot = scf::external_potential_from_keywords(
      field, std::move(point_charges), std::move(smeared_charges));
  // The field has not been through the charge readers, so the combined potential is checked as a
  // whole; an empty optional is passed on as it is.
  if (pot) refuse_non_finite(*pot);
  return pot;
}

void check_set_up(const core::Molecule& mol, const core::BasisSet& basis_set,
                  std::uint64_t caller_budget_bytes) {
  const std::uint64_t own = core::resolve_budget_bytes(std::nullopt);
  // With 2 GB from the caller and 8 GB of its own the plan is held to 8 GB; with 16 GB from the
  // caller, to 16 GB.
  core::setup_plan(core::setup_extent(mol, basis_set), std::max(caller_budget_bytes, own)).check();
}

core::Molecule set_up_molecule(const core::Molecule& mol, const core::BasisSet& basis_set,
                               std::uint64_t caller_budget_bytes) {
  check_set_up(mol, basis_set, caller_budget_bytes);
  return with_core_potentials(mol, basis_set);
}

core::Molecule with_core_potentials(const core::Molecule& mol, const core::BasisSet& basis_set) {
  core::Molecule copy = mol;
  // Changes the molecule in place, which is why it works on a copy.
  copy.apply_ecp(basis_set);
  return copy;
}

void refuse_open_shell(const core::Molecule& mol, const std::string& entry,
                       const char* open_shell_entries) {
  const std::optional<std::string> text = scf::open_shell_problem(mol, entry, open_shell_entries);
  if (!text) return;
  raise(PyExc_RuntimeError, *text);
}

PreparedInputs prepare_inputs(const PyMolecule& mol, const PyBasisSet& basis_set,
                              std::uint64_t caller_budget_bytes) {
  core::Molecule copy = set_up_molecule(mol.value, basis_set.value, caller_budget_bytes);
  // The basis has to be created before the return statement moves the copy away.
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(copy, basis_set.value);
  return PreparedInputs{std::move(copy), std::move(basis), integrals::Operator::coulomb()};
}

}  // namespace quelix::python
