#include "calls.hpp"

#include <utility>

#include "quelix/scf/config.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::python {

namespace {

// A NaN or infinite charge, position or width, a negative width or an ionising field is
// a caller's bad value.
void refuse_non_finite(const core::ExternalPotential& pot) {
  try {
    core::check_external_potential(pot, core::Molecule{});
  } catch (const QuelixError& e) {
    raise(PyExc_ValueError, e.message());
  }
}

}  // namespace

std::vector<core::PointCharge> point_charges_of(py::handle obj, const char* name) {
  std::vector<core::PointCharge> out;
  for (const auto& t : to_float_tuple_list(obj, 4, name)) out.push_back({t[0], {t[1], t[2], t[3]}});
  core::ExternalPotential pot;
  pot.point_charges = out;
  refuse_non_finite(pot);
  return out;
}

std::vector<core::SmearedCharge> smeared_charges_of(py::handle obj, const char* name) {
  std::vector<core::SmearedCharge> out;
  for (const auto& t : to_float_tuple_list(obj, 5, name)) {
    out.push_back({t[0], {t[1], t[2], t[3]}, t[4]});
  }
  core::ExternalPotential pot;
  pot.smeared_charges = out;
  refuse_non_finite(pot);
  return out;
}

std::optional<core::ExternalPotential> external_potential_of(
    std::optional<std::array<double, 3>> field, std::vector<core::PointCharge> point_charges,
    std::vector<core::SmearedCharge> smeared_charges) {
  std::optional<core::ExternalPotential> pot = scf::external_potential_from_keywords(
      field, std::move(point_charges), std::move(smeared_charges));
  if (pot) refuse_non_finite(*pot);
  return pot;
}

core::Molecule with_core_potentials(const core::Molecule& mol, const core::BasisSet& basis_set) {
  core::Molecule copy = mol;
  copy.apply_ecp(basis_set);
  return copy;
}

void refuse_open_shell(const core::Molecule& mol, const std::string& entry,
                       const char* open_shell_entries) {
  const std::optional<std::string> text = scf::open_shell_problem(mol, entry, open_shell_entries);
  if (!text) return;
  raise(PyExc_RuntimeError, *text);
}

PreparedInputs prepare_inputs(const PyMolecule& mol, const PyBasisSet& basis_set) {
  core::Molecule copy = with_core_potentials(mol.value, basis_set.value);
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(copy, basis_set.value);
  return PreparedInputs{std::move(copy), std::move(basis), integrals::Operator::coulomb()};
}

}  // namespace quelix::python
