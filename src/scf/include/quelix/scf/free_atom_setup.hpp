#pragma once
// The isolated neutral atom of an element: its ground-state multiplicity, its one-atom
// molecule, the settings of its SCF in a molecule's settings and the private worker
// its SCF runs on. The atomic-density guess and the free-atom runs (free_atom.hpp) both
// build their atoms from here, so one element is the same atom on every route.

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "quelix/core/basis.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::scf {

// The fitting basis of the Coulomb and exchange builds of density-fitted free atoms.
inline constexpr const char* kFreeAtomJkFit = jk::kDefaultJkFit;

// Spin multiplicity of the isolated neutral atom of element z in its ground state:
// tabulated for the main-group elements (Sb a quartet, Te a triplet) and Cu and Ag
// up to iodine; 2 for every other odd z and 1 for every other even z.
std::uint64_t free_atom_multiplicity(std::int32_t z);

// The one-atom molecule of element z at the origin, neutral, in
// free_atom_multiplicity(z), with the ECP core of `basis_set` applied.
// Error: General "unknown Z={}" when z names no element.
core::Molecule free_atom_molecule(std::int32_t z, const core::BasisSet& basis_set);

// Runs `job` on a fresh private pool of one worker, or on the calling thread when no
// pool can be built; the result is the same either way.
template <class F>
decltype(auto) on_one_worker(F&& job) {
  std::optional<core::pool::PrivatePool> pool;
  try {
    pool.emplace(1);
  } catch (const std::exception&) {
    pool.reset();
  }
  if (pool) return pool->execute(std::forward<F>(job));
  return job();
}

// The settings of a free atom run in a molecule's own settings: a copy of them with,
// for an open-shell atom, maximum overlap from iteration 5 and, when they name a
// functional, fractional occupations.
RhfConfig free_atom_settings(const RhfConfig& molecular, std::uint64_t multiplicity);

}  // namespace quelix::scf
