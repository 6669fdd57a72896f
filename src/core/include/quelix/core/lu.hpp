#pragma once
// Dense linear solves by LU factorisation with partial pivoting (LAPACK dgesv),
// under the scoped BLAS thread count of a dense step (opt_in_blas_threads). The
// caller's matrices are copied; a singular matrix is reported, not returned as
// infinities.

#include <vector>

#include "quelix/core/linalg.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::core {

// x with a x = b for a square `a` and one right-hand side of length a.rows().
// A matrix that is not square, a length mismatch, a NaN/infinite entry in a or b
// and an exactly singular factor are Lapack errors whose text names the reason
// ("dgesv: U(3,3) is exactly zero (singular matrix)").
std::vector<double> lu_solve(const MatIn& a, const std::vector<double>& b);

}  // namespace quelix::core
