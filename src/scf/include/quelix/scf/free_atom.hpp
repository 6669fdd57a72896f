#pragma once
// SCF runs on the isolated neutral atoms of free_atom_setup.hpp, above the entries they
// run (solve_rhf, solve_uhf_fockmod), which start each atom as the molecule's settings
// choose, the atomic densities included: the Hirshfeld proatoms and the free-atom
// volumes take their densities from here.
//
// Every free-atom SCF runs on a private pool of exactly one worker, built for the
// run and dropped after it (or on the calling thread when no pool can be built):
// the SCFs of several elements can then run side by side on the shared pool.
// Densities are total (alpha + beta) AO matrices in the atom's own shells, dense
// row-major.

#include <cstdint>
#include <optional>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/free_atom_setup.hpp"

namespace quelix::scf {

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
