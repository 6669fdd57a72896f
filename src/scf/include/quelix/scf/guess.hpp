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

}  // namespace quelix::scf
