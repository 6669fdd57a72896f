#pragma once
// The orbitals each spin of a restricted open-shell reference sees. ROHF (ROKS) orbitals
// diagonalise an effective Fock matrix whose eigenvalues depend on the coupling choice
// and belong to neither spin; a quasiparticle problem needs each spin's own Fock
// operator. The semicanonical orbitals of a spin diagonalise that spin's Fock matrix
// within its occupied and within its virtual orbitals of the reference (alpha: closed
// and open occupied; beta: closed occupied, open and virtual empty). They span the
// same spaces, so the densities and the energy are those of the reference; their
// eigenvalues are the spin's mean-field orbital energies.

#include <optional>
#include <string>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::gw {

// The Fock matrices (alpha, beta) of the densities of `scf`: h + J[Da + Db] - c_x K[Ds]
// (+ V_xc,s of the functional `xc` when given; c_x its exact-exchange share, 1 without
// one), with four-index integrals.
std::pair<Mat, Mat> spin_fock_matrices(const core::Molecule& mol, const core::BasisSet& basis_set,
                                       const integrals::PreparedBasis& basis,
                                       const std::optional<std::string>& xc,
                                       const scf::ScfResult& scf);

// A RestrictedOpen result as an Unrestricted one in semicanonical orbitals: per spin the
// orbitals and energies above, `fock`/`fock_beta` the spin Fock matrices, everything
// else (densities, energy, iterations, convergence) unchanged. Any other result is
// returned as it is. Columns without coefficients (functions the reference dropped as
// near-dependent) stay last with their energies. Errors: those of the Fock build and the
// eigensolver; a range-separated `xc` is refused as vxc_diagonal_mo refuses it.
scf::ScfResult semicanonical_reference(const core::Molecule& mol, const core::BasisSet& basis_set,
                                       const integrals::PreparedBasis& basis,
                                       const std::optional<std::string>& xc,
                                       const scf::ScfResult& scf);

}  // namespace quelix::gw
