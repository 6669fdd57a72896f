#pragma once
// The restricted reference every correlated entry point converges for itself, and the
// owned copies of the inputs it is made from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "calls.hpp"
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

// Positions of the arguments every entry point starts with.
enum Lead : std::size_t { kMol = 0, kBasis, kAux };

// The molecule (an open-shell one refused), orbital and auxiliary basis sets of the
// call and the reference's SCF
// settings: run_rhf's defaults with a longer iteration limit and the atomic-density
// guess, the exchange builder and the budget (GiB) given.
Inputs read_inputs(const Call& call, std::optional<std::string> k_builder,
                   std::optional<double> budget_gb);

// ECPs, both prepared bases, Schwarz bounds and a converged RHF; throws QuelixError
// (no Python object is touched, so it may run with the interpreter lock released).
Reference run_reference_rhf(Inputs& in);

// Runs body() with the lock held; library errors become RuntimeError.
template <class F>
auto held(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const QuelixError& e) {
    raise_err(e);
  }
}

}  // namespace quelix::python
