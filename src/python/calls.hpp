#pragma once
// Steps every Python entry point of an SCF-based method shares: reading the
// molecule, basis and external-charge arguments, preparing the integral
// machinery with the interpreter lock held, and running a solver without it.

#include <array>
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

// The molecule every reference is built on: a copy of `mol` with the core potentials
// of `basis_set` applied (the caller's molecule is never changed). Every entry that
// builds a reference from a basis set takes its molecule from here.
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

// Throws QuelixError.
PreparedInputs prepare_inputs(const PyMolecule& mol, const PyBasisSet& basis_set);

}  // namespace quelix::python
