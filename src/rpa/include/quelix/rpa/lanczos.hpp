#pragma once
// Leading eigenpairs of the static dielectric matrix (symmetric, eigenvalues near
// one), ordered by |λ − 1|, largest first: a seeded block Lanczos iteration and a
// full-rank route that builds the matrix panel by panel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::rpa {

// Maps a block X (n x c) to ε X.
using BlockOperator = std::function<Mat(const Mat&)>;

struct LanczosResult {
  std::vector<double> eigenvalues;
  Mat eigenvectors;  // n x k, column c belongs to eigenvalues[c]
  double max_residual = 0.0;
  bool converged = true;
};

// Without `keep_thresh` a step converges when the Krylov space is invariant, or when
// the largest residual of the k = min(m, n_want) returned pairs is below
// `conv_thresh` and m >= n_want. With it, only the pairs the caller keeps
// (|θ − 1| > keep_thresh) are wanted: the residual is taken over those, and a step
// converges when that residual is below `conv_thresh`, the space has resolved the
// spectrum down to the threshold (some returned Ritz value lies at or within it)
// and the number of kept pairs did not change from the previous step.
LanczosResult run_lanczos_seeded(const Mat& seed, const BlockOperator& op, std::uint64_t n_want,
                                 std::uint64_t max_iter, double conv_thresh, bool verbose,
                                 std::optional<double> keep_thresh = std::nullopt);
LanczosResult lanczos_iterations(const Mat& seed, const BlockOperator& op, std::uint64_t n_want,
                                 std::uint64_t max_iter, double conv_thresh, bool verbose,
                                 std::optional<double> keep_thresh = std::nullopt);
// The pairs of `values` a caller keeps: |λ − 1| > keep_thresh (NaN is not kept).
std::size_t kept_pair_count(const std::vector<double>& values, double keep_thresh);
LanczosResult run_lanczos_full_rank_budgeted(std::uint64_t n, std::uint64_t nov,
                                             const BlockOperator& op, std::uint64_t n_want,
                                             std::optional<std::uint64_t> memory_budget);
std::uint64_t lanczos_panel_width(std::uint64_t n, std::uint64_t nov,
                                  std::optional<std::uint64_t> memory_budget);
// BLAS threads of the eigensolvers: 1 on a pool worker, else
// QUELIX_LANCZOS_BLAS_THREADS, else QUELIX_BLAS_THREADS.
std::uint64_t lanczos_blas_threads();

// Thin Q of a Householder QR; a block with more columns than rows comes back
// unchanged. Failures are General errors "<prefix>QR failed: <reason>".
Mat qr_orthonormalize(const Mat& x, const std::string& prefix = "Lanczos ");

// Indices 0…n−1 ordered by |λ − 1| descending, stable over ascending λ, keys in
// the IEEE total order.
std::vector<std::size_t> order_by_distance_from_one(const std::vector<double>& lambda);

// Symmetric eigendecomposition of the upper triangle (ascending values); failures
// are General errors "<what> failed: <reason>".
void symmetric_eigen(const Mat& a, const std::string& what, std::vector<double>& values, Mat& vectors);

}  // namespace quelix::rpa
