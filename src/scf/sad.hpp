#pragma once
// The superposition-of-atomic-densities (SAD) guess: one density block per atom
// on the block diagonal of the molecular density, each block that of the
// isolated neutral atom of its element.
//
// The atomic densities come from a small density-fitted Hartree-Fock run on the
// free atom (hydrogen to calcium: closed shell for singlets, unrestricted
// otherwise) or, for heavier elements and for elements whose basis carries g or
// higher functions, from a generalised Wolfsberg-Helmholz density without
// iterations. Densities are spin-summed AO matrices in the closed-shell
// convention D = 2 C_occ C_occ^T (dense row-major).

#include <cstdint>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/free_atom_setup.hpp"

namespace quelix::scf {

// The settings of a free-atom SCF of the given multiplicity: 200 iterations,
// energy 1e-3, density 1e-6, Pulay DIIS of 8, Coulomb and exchange fitted in
// "def2-universal-jkfit", core-Hamiltonian start (sad_guess false), maximum
// overlap after iteration 5 for open shells; everything else off.
RhfConfig free_atom_config(std::uint64_t multiplicity);

// The total density of the Hartree-Fock free atom in the element's shells of
// `basis_set`. The SCF runs on a private pool of one thread (so several
// elements can run side by side): a closed-shell run for a singlet, whose last
// density counts whether it converged or not; an unrestricted run otherwise,
// which must converge. Errors: General "unknown Z={}"; the errors of preparing
// the atom's basis and bounds, unchanged; every failure of the SCF itself
// (including a missing fitting basis and ScfConvergence of an open-shell atom)
// as General "SAD free-atom SCF failed for {symbol} (Z={z}): {inner debug form}".
Mat free_atom_density(std::int32_t z, const core::BasisSet& basis_set);

// The generalised Wolfsberg-Helmholz density of the neutral atom without
// iterations: G_ii = H_ii, G_ij = 0.875 S_ij (H_ii + H_jj), diagonalised in the
// canonical orthogonalised basis, the lowest (nelec - n_unp) / 2 orbitals doubly
// occupied and the n_unp = min(nelec, multiplicity - 1) unpaired electrons spread
// evenly over the orbitals within 1e-4 Eh of the first open-shell orbital.
// Errors: General "unknown Z={}"; the basis-preparation, integral and
// orthogonaliser errors, unchanged; General "atomic_hcore_density: negative
// nelec for Z={}", "atomic_hcore_density: {} (Z={}) needs {} occupied orbitals
// but orthogonalized atomic basis has only {}", "atomic_hcore_density:
// non-finite atomic density for Z={}"; Lapack "atomic H' diag for Z={}: {}".
Mat atomic_hcore_density(std::int32_t z, const core::BasisSet& basis_set);

// The nbf x nbf block-diagonal superposition of atomic densities of `molecule`
// over the prepared `basis`, the atomic blocks computed in `basis_set` (the
// prepared basis' own set for the SCF loops). One atomic calculation per
// distinct element (in parallel on the shared pool when there are several);
// ghost atoms and atoms without functions keep zero blocks, as do elements whose
// atomic density fails (reported on standard error only with QUELIX_SCF_TRACE
// on). Each block is that of the neutral atom: the molecule's charge and
// multiplicity are not used. Error: General "minao_projection_guess: atom {}
// (Z={}) block shape ({}, {}) ≠ expected ({},{})" when an element's density
// does not fit an atom's functions.
Mat minao_projection_guess(const core::Molecule& molecule, const integrals::PreparedBasis& basis,
                           const core::BasisSet& basis_set);

}  // namespace quelix::scf
