#pragma once
// Orbital rotations from an antisymmetric generator by the Cayley transform, the
// unitary map every orbital-optimisation step multiplies the coefficients by.

#include "quelix/core/mat.hpp"

namespace quelix::mp2 {

// U = (I - K/2)^-1 (I + K/2) for a square generator K (expected antisymmetric; U is
// then orthogonal). No re-orthonormalisation is applied. Errors: Lapack "Cayley LU
// factorize: {}" for a non-square or non-finite generator or a singular factor.
Mat cayley_rotation(const Mat& k);

}  // namespace quelix::mp2
