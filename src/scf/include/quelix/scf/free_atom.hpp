#pragma once
// Isolated neutral atoms: the ground-state multiplicity of every element, the
// one-atom molecule, and small SCF runs on it. The atomic-density guess, the
// Hirshfeld proatoms and the free-atom volumes all take their atoms from here, so
// one element is the same atom on every route.
//
// Every free-atom SCF runs on a private pool of exactly one worker, built for the
// run and dropped after it (or on the calling thread when no pool can be built):
// the SCFs of several elements can then run side by side on the shared pool.
// Densities are total (alpha + beta) AO matrices in the atom's own shells, dense
// row-major.

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/jk/fock_select.hpp"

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

// The SCF of the free atom of z in its shells of `basis_set` with `settings`: the
// closed-shell loop with `op` for a singlet, the unrestricted loop otherwise, on one
// worker. The total density when the run returns and, with `need_converged`, has
// converged; an unrestricted run that does not converge never counts. Nothing when
// the atom cannot be built (no symbol, no shells) or its run fails.
std::optional<Mat> free_atom_scf_density(const core::ParallelContext& ctx, std::int32_t z,
                                         const core::BasisSet& basis_set,
                                         const integrals::Operator& op, const RhfConfig& settings,
                                         bool need_converged);

// The proatom density of a Hirshfeld partition: the converged free atom in the
// molecule's settings (free_atom_settings). Nothing when there is none.
std::optional<Mat> free_atom_proatom_density(const core::ParallelContext& ctx, std::int32_t z,
                                             const core::BasisSet& basis_set,
                                             const integrals::Operator& op,
                                             const RhfConfig& molecular);

// The density of the free-volume reference: the free atom in the molecule's settings
// (a singlet without maximum overlap, at least 200 iterations), converged or not; when
// that gives nothing and the settings name a functional, the same atom once more as
// Hartree-Fock. Both attempts run on one worker.
std::optional<Mat> free_atom_volume_density(const core::ParallelContext& ctx, std::int32_t z,
                                            const core::BasisSet& basis_set,
                                            const integrals::Operator& op,
                                            const RhfConfig& molecular);

}  // namespace quelix::scf
