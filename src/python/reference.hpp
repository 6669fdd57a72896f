#pragma once
// The restricted reference every correlated entry point converges for itself, and the
// owned copies of the inputs it is made from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calls.hpp"
#include "entry_table.hpp"
#include "objects.hpp"
#include "errors.hpp"
#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::python {

// Everything a correlated call owns: the molecule with the orbital basis set's core
// potentials, both prepared bases and the converged reference.
struct Reference {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  integrals::PreparedBasis aux;
  scf::ScfResult scf;
};

// Owned copies of the inputs, taken with the interpreter lock held.
struct Inputs {
  core::Molecule mol;
  core::BasisSet basis_set;
  core::BasisSet aux_set;
  scf::RhfConfig cfg;
  std::optional<std::uint64_t> budget;  // explicit driver budget; none when 0
};

// The arguments every correlated entry shares: the molecule, the orbital and the
// auxiliary basis sets, and the reference's exchange builder and budget.
struct CorrelatedArgs {
  const PyMolecule* mol = nullptr;
  const PyBasisSet* basis_set = nullptr;
  const PyBasisSet* aux_set = nullptr;
  std::optional<std::string> k_builder;
  std::uint64_t budget_bytes = 0;  // 0: automatic
  std::optional<Inputs> in;        // copied while checking, with the lock held
};

// The keywords of CorrelatedArgs, for any argument record A built on it, beside the
// keyword builders of A.
template <class A>
struct CorrelatedKeywords : Keywords<A> {
  using K = Keywords<A>;
  static Keyword<A> mol() { return K::instance("mol", &CorrelatedArgs::mol, "Molecule"); }
  static Keyword<A> basis_set() {
    return K::instance("basis_set", &CorrelatedArgs::basis_set, "BasisSet");
  }
  static Keyword<A> auxbasis() {
    return K::instance("auxbasis", &CorrelatedArgs::aux_set, "BasisSet");
  }
  static Keyword<A> k_builder() { return K::field("k_builder", &CorrelatedArgs::k_builder); }
  static Keyword<A> memory_budget_gb() {
    return K::budget("memory_budget_gb", &CorrelatedArgs::budget_bytes);
  }
};

// Refuses an open-shell molecule for `entry` and copies the inputs with the
// reference's SCF settings (reference_settings).
void take_inputs(CorrelatedArgs& a, const std::string& entry);

// ECPs, both prepared bases, Schwarz bounds and a converged RHF; throws QuelixError
// (no Python object is touched, so it may run with the interpreter lock released).
Reference run_reference_rhf(Inputs& in);

}  // namespace quelix::python
