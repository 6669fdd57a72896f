#pragma once
// The property bundle of the eigenpotential RPA arm: the molecular properties and
// C6 coefficients the [rpa] compute_* switches ask for, printed and written as one
// NPZ file. Every requested product that fails makes the bundle incomplete: an error
// unless [rpa] allow_partial_npz, and the bundle names the members it lacks in its
// "missing_members" member.

#include "free_atoms.hpp"
#include "mp2_arms.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::cli {

struct BundleInputs {
  const Config* config = nullptr;
  const core::Molecule* mol = nullptr;
  const core::BasisSet* basis_set = nullptr;
  const integrals::PreparedBasis* basis = nullptr;
  const integrals::PreparedBasis* aux = nullptr;
  const integrals::Operator* op = nullptr;
  const scf::ScfResult* reference = nullptr;  // the reference the energy used
  const rpa::PdepRpaOptions* options = nullptr;
  const rpa::PdepRpaResult* result = nullptr;
  FreeAtomEnv free_atoms;
  rpa::ProatomProvider proatoms;
};

// True for the error a user's interrupt (SIGINT) raises: it ends the run, and no
// handler of a failed product may take it for one.
bool is_interrupt(const std::exception& e);

// Appends the product lines to out.report and the warnings to out.warnings; false
// with out.error_line set when the run must end with status 1.
bool add_property_bundle(const BundleInputs& in, ArmOutcome& out);

}  // namespace quelix::cli
