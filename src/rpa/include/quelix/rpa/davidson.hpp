#pragma once
// Block Davidson for the largest eigenvalues of the static dielectric matrix. The
// operator applies ε to the basis; the solver projects it itself, so that the
// residual ε x − θ x of each Ritz pair is the true one.

#include <cstdint>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/rpa/lanczos.hpp"

namespace quelix::rpa {

struct DavidsonResult {
  std::vector<double> eigenvalues;  // largest first
  Mat eigenvectors;                 // n x k
  bool converged = true;
};

// Without `keep_thresh` the n_want largest pairs (and two more) must reach residual
// `conv_thresh`. With it, only the pairs the caller keeps are wanted: the largest
// min(n_want, kept) Ritz pairs with θ − 1 > keep_thresh and two guard pairs below
// them, and the basis must hold a Ritz value at or within the threshold; then
// min(m, n_want) pairs come back. Corrections that would overflow `max_subspace`
// are cut to the room left; a full basis restarts from the examined Ritz vectors, so
// that it always shrinks. Errors: General "Davidson did not converge" after 200
// iterations, "Davidson diagonalization failed: {}", "QR failed: {}".
DavidsonResult run_davidson_seeded(const Mat& seed, const BlockOperator& apply,
                                   std::uint64_t max_subspace, std::uint64_t n_want,
                                   double conv_thresh,
                                   std::optional<double> keep_thresh = std::nullopt);
// From the n x n identity: the first iteration is a full diagonalisation.
DavidsonResult run_davidson_static(std::uint64_t n, const BlockOperator& apply,
                                   std::uint64_t max_subspace, std::uint64_t n_want,
                                   double conv_thresh);

}  // namespace quelix::rpa
