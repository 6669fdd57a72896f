#pragma once
// Steps every Python entry point of an SCF-based method shares: reading the
// molecule, basis and external-charge arguments, preparing the integral
// machinery with the interpreter lock held, and running a solver without it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "args.hpp"
#include "entry_table.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::python {

// Sequences of (q, x, y, z) and (q, x, y, z, width) tuples, bohr.
std::vector<core::PointCharge> point_charges_of(py::handle obj, const char* name);
std::vector<core::SmearedCharge> smeared_charges_of(py::handle obj, const char* name);

// What makes a smeared-charge width unusable, as the rule the value breaks: NaN,
// infinite or negative (0 is a point charge), or so wide that the Gaussian's exponent
// 1/width^2 is no longer a normal number and no site shell can carry it. The width is
// in `unit`, `bohr_per_unit` bohr each. nullopt for a usable width.
std::optional<std::string> smeared_width_problem(double width, double bohr_per_unit = 1.0,
                                                 const char* unit = "bohr");

// Refuses, before any work, a basis name that names no built-in set: RuntimeError with
// the library's basis error text, then the argument that gave it and the names that
// exist.
void refuse_unknown_basis_name(const std::string& name, const char* argument);

// The external potential of an entry's keywords (scf::external_potential_from_keywords),
// refused with ValueError when no energy can come from it (a field that ionises any
// molecule): the caller's values, so the caller's exception.
std::optional<core::ExternalPotential> external_potential_of(
    std::optional<std::array<double, 3>> field, std::vector<core::PointCharge> point_charges,
    std::vector<core::SmearedCharge> smeared_charges);

// What every SCF call prepares while the interpreter lock is held: the molecule
// copy with the basis set's core potentials, the prepared basis and the plain
// Coulomb operator.
struct PreparedInputs {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  integrals::Operator op;
};

// The set-up plan of `mol` on `basis_set` (core::setup_plan: the molecule, the basis on
// it, the Schwarz bounds, the one-electron and the first SCF matrices), checked before
// any of them is made against the larger of the caller's budget (`caller_budget_bytes`,
// 0 when the caller gave none) and the budget the run has without it (the environment,
// else the machine's available memory). A small caller budget alone does not refuse
// the set-up: the later stages report on it in their own words. A set-up that fits
// neither cannot be made on this machine, or in what the caller allows, and is refused
// with the plan's message (QuelixError) instead of reaching the allocator.
void check_set_up(const core::Molecule& mol, const core::BasisSet& basis_set,
                  std::uint64_t caller_budget_bytes);

// The molecule every calculation is built on: once check_set_up passes, a copy of `mol`
// with the core potentials of `basis_set` applied (the caller's molecule is never
// changed). Every entry that sets up a calculation from a molecule and a basis set
// takes its molecule from here. Throws QuelixError.
core::Molecule set_up_molecule(const core::Molecule& mol, const core::BasisSet& basis_set,
                               std::uint64_t caller_budget_bytes);

// The same copy without the plan, for the entries that work on a finished result or on
// orbitals of the molecule: their inputs already hold its nbf-sized arrays, and they
// make none of the SCF's matrices.
core::Molecule with_core_potentials(const core::Molecule& mol, const core::BasisSet& basis_set);

// The Python entries that take an open-shell molecule, as the refusals name them.
inline constexpr const char* kOpenShellEntries =
    "run_uhf, run_rohf, run_u_gw or run_frequencies(reference=\"uhf\" or \"rohf\")";

// Refuses an open-shell molecule for the closed-shell entry `entry` before any work,
// with RuntimeError (the error the closed-shell loop gives an odd electron count, with
// a text that says why) for an odd count and for an even count with a higher
// multiplicity alike: one refusal, one exception type.
void refuse_open_shell(const core::Molecule& mol, const std::string& entry,
                       const char* open_shell_entries = kOpenShellEntries);

// set_up_molecule, then the prepared basis. Throws QuelixError.
PreparedInputs prepare_inputs(const PyMolecule& mol, const PyBasisSet& basis_set,
                              std::uint64_t caller_budget_bytes);

}  // namespace quelix::python
