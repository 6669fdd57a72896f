#pragma once
// Block Davidson for the largest eigenvalues of the static dielectric matrix. The
// operator applies ε to the basis; the solver projects it itself, so that the
// residual ε x − θ x of each Ritz pair is the true one.

#include <cstdint>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/rpa/lanczos.hpp"

namespace quelix::rpa {

struct DavidsonResult {
  std::vector<double> eigenvalues;  // largest first
  Mat eigenvectors;                 // n x k
  bool converged = true;
};

DavidsonResult run_davidson_seeded(const Mat& seed, const BlockOperator& apply,
                                   std::uint64_t max_subspace, std::uint64_t n_want,
                                   double conv_thresh);
// From the n x n identity: the first iteration is a full diagonalisation.
DavidsonResult run_davidson_static(std::uint64_t n, const BlockOperator& apply,
                                   std::uint64_t max_subspace, std::uint64_t n_want,
                                   double conv_thresh);

}  // namespace quelix::rpa
