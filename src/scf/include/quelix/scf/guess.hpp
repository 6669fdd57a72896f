#pragma once
// Starting densities of the SCF loops. Densities are spin-summed AO matrices in
// the closed-shell convention D = 2 C_occ C_occ^T (dense row-major nbf x nbf).

#include <cstdint>

#include "quelix/core/mat.hpp"

namespace quelix::scf {

// Diagonalises the core Hamiltonian h in the orthogonalised basis of the overlap
// s and doubly occupies its nocc lowest orbitals. Errors: the orthogonaliser's;
// General "nocc = {} exceeds the orthogonalized basis dimension {} (nbasis = {})
// — check charge and basis set" when nocc exceeds its columns; Lapack
// "H' diag: {}" when the eigensolver fails.
Mat hcore_guess(const Mat& s, const Mat& h, std::uint64_t nocc);

// The generalised Wolfsberg-Helmholz Fock matrix of the core Hamiltonian h and the
// overlap s: F_ii = H_ii, F_ij = (K / 2) (H_ii + H_jj) S_ij with K = 1.75. Its
// orbitals are one of the classic starts of the open-shell SCF.
Mat wolfsberg_helmholz_fock(const Mat& h, const Mat& s);

}  // namespace quelix::scf
