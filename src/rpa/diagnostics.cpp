/*
 * Evaluates the direct RPA correlation energy from the full spectrum of the dielectric matrix at
 * each frequency. For a node, the factor's columns are scaled by occupied-virtual weights,
 * multiplied by their own transpose and shifted by one, and the eigenvalues are reduced to a
 * scalar. Nodes run in parallel under a memory cap, each filling its own slot, and are summed
 * afterwards in node order.
 */
#include "quelix/rpa/diagnostics.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/rpa/sternheimer.hpp"

namespace quelix::rpa {

std::vector<double> ri_drpa_eigenvalues(const Mat& b, std::span<const double> eps_occ,
                                        std::span<const double> eps_vir, double omega) {
  QUELIX_ASSERT(static_cast<std::size_t>(b.cols()) == eps_occ.size() * eps_vir.size(),
                "nocc*nvir differs from the factor");
  const auto s = scale_vector(eps_occ, eps_vir, omega, false);
  // b is shared by all nodes running at once, so each call scales a private copy.
  Mat scaled = b;
  for (Eigen::Index r = 0; r < scaled.rows(); ++r)
    for (Eigen::Index c = 0; c < scaled.cols(); ++c) scaled(r, c) *= s[c];
  Mat eps = syrk_aat(scaled);
  for (Eigen::Index i = 0; i < eps.rows(); ++i) eps(i, i) += 1.0;
  try {
    std::vector<double> l = core::eigvalsh_dc(eps, false);
    std::stable_sort(l.begin(), l.end());
    return l;
  } catch (const QuelixError& e) {
    throw QuelixError::general("RI-dRPA diagonalization failed: " + e.display());
  }
}

double ri_drpa_energy(const ri::RpaIntermediates& ri, std::span<const double> eps_occ,
                      std::span<const double> eps_vir, std::span<const double> freqs,
                      std::span<const double> weights) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t budget = core::resolve_budget_bytes(std::nullopt);
  const std::uint64_t naux = static_cast<std::uint64_t>(ri.b_ov.rows());
  const std::uint64_t nov = static_cast<std::uint64_t>(ri.b_ov.cols());
  auto mul = [](std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; };
  const std::uint64_t a1 = mul(mul(8, naux), nov), a2 = mul(32, mul(naux, naux));
  // Estimated bytes for one node, at least 1 because it divides the budget below. A budget of 10
  // GB at 3 GB per node allows 3 nodes at once.
  const std::uint64_t bytes = std::max<std::uint64_t>(a1 > kMax - a2 ? kMax : a1 + a2, 1);
  const std::size_t n = std::min(freqs.size(), weights.size());
  const std::uint64_t threads =
      std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1), std::max<std::uint64_t>(budget / bytes, 1));
  std::vector<double> terms(n, 0.0);
  std::vector<std::exception_ptr> errors(n);
  // A private arena caps how many full-size eigenproblems are in memory at once.
  const std::uint64_t workers = static_cast<std::uint64_t>(std::max(core::pool::worker_count(), 1));
  tbb::task_arena arena(static_cast<int>(std::min(threads, workers)));
  arena.execute([&] {
    // Parallelism is over nodes, so BLAS stays on one thread inside each.
    core::with_blas_threads(1, [&] {
      core::pool::parallel_for(0, n, 1, [&](std::size_t k) {
        try {
          const auto l = ri_drpa_eigenvalues(ri.b_ov, eps_occ, eps_vir, freqs[k]);
          double inner = 0.0;
          // An eigenvalue of 1 adds nothing, and 2 adds 1 - 2 + 0.693 = -0.307. The matrix is one
          // plus a Gram product, so the logarithm's argument is positive.
          for (const double x : l) inner += 1.0 - x + std::log(x);
          terms[k] = weights[k] * inner;
        } catch (...) {
          // Holding the exception lets the other nodes finish; the one with the lowest index is
          // rethrown below.
          errors[k] = std::current_exception();
        }
      });
    });
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  double sum = -0.0;
  for (const double t : terms) sum += t;
  return sum / 6.283185307179586;
}

}  // namespace quelix::rpa
