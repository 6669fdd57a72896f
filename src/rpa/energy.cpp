/*
 * Builds the RPA dielectric matrix at a list of frequencies and reduces each one to its
 * eigenvalues, a trace-log summand or its inverse minus the identity. The entry points share one
 * parallel loop and differ in how they build the matrix (closed-shell, Laplace or two spin
 * channels) and how they reduce it. Two closed-shell routines also take a memory budget, which can
 * narrow the work buffer of each worker. Eigenvalue tables hold one row per frequency, and the
 * last function folds such a table with quadrature weights into an energy, so weights and
 * frequencies must be in the same order.
 */
#include "quelix/rpa/energy.hpp"

#include <fmt/format.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::rpa {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kTwoPi = 6.283185307179586;

// Saturates at 2^64 − 1 because a wrapped product would look small and pass the budget test. For a
// = b = 2^33, kMax / a is 2^31 − 1, below b, so the result is kMax. The a != 0 test guards the
// division.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

QuelixError wrapped(const char* label, const std::string& inner) {
  return QuelixError::lapack(
      fmt::format("{} (NaN/Inf dielectric from near-degenerate reference?): {}", label, inner));
}

// Runs body(k, scratch) for every frequency on the pool at one BLAS thread, each
// contiguous run of frequencies with one scratch; results in frequency order, the
// error of the lowest failing frequency if any.
template <class R, class MakeScratch, class Body>
std::vector<R> per_frequency(std::size_t n, MakeScratch make_scratch, Body body) {
  // Both vectors have their full size before the loop starts and each k writes its own slot, so
  // the workers need no lock. R must be default-constructible.
  std::vector<R> results(n);
  std::vector<std::exception_ptr> errors(n);
  core::with_blas_threads(1, [&] {
    core::pool::parallel_for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
      auto scratch = make_scratch();
      for (std::size_t k = lo; k < hi; ++k) {
        try {
          // Inside the try, so an interruption is stored and rethrown by the same route as a
          // numerical failure.
          core::ParallelContext{}.check_interrupted();
          results[k] = body(k, scratch);
        } catch (...) {
          errors[k] = std::current_exception();
          // Gives up the rest of this range while other ranges carry on. Because k ascends within
          // a range, the stored error is the range's lowest, and the ascending scan below then
          // finds the lowest overall. Slots skipped here keep default values, but they are never
          // returned, since the rethrow comes first.
          return;
        }
      }
    });
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return results;
}

struct Scratch {
  Mat rhs, out;
};

std::vector<double> eigenvalues_or_throw(const Mat& m, const char* label) {
  try {
    return core::eigvalsh_dc(m, false);
  } catch (const QuelixError& e) {
    throw wrapped(label, e.display());
  }
}

// Copies ragged rows into a rectangular table; entries beyond the end of a shorter row stay zero.
Mat rows_into_array(const std::vector<std::vector<double>>& rows, Eigen::Index nrows,
                    Eigen::Index ncols) {
  QUELIX_ASSERT(static_cast<Eigen::Index>(rows.size()) <= nrows, "more eigenvalue rows than nodes");
  Mat out = Mat::Zero(nrows, ncols);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    QUELIX_ASSERT(static_cast<Eigen::Index>(rows[k].size()) <= ncols, "eigenvalue row too long");
    for (std::size_t i = 0; i < rows[k].size(); ++i) out(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i)) = rows[k][i];
  }
  return out;
}

Mat inverse_minus_identity(const Mat& eps, const char* label) {
  const lapack_int n = static_cast<lapack_int>(eps.rows());
  Mat a = eps;
  if (n > 0) {
    std::vector<lapack_int> piv(static_cast<std::size_t>(n));
    lapack_int info = LAPACKE_dgetrf(LAPACK_ROW_MAJOR, n, n, a.data(), n, piv.data());
    // Inverts in place from the factors and pivots of dgetrf, so it may run only when that
    // succeeded. An exactly zero pivot comes back as a positive info and ends in the throw below.
    if (info == 0) info = LAPACKE_dgetri(LAPACK_ROW_MAJOR, n, a.data(), n, piv.data());
    if (info != 0) throw wrapped(label, fmt::format("LU inverse failed (info={})", info));
    // The factorisation can finish with info 0 and still leave overflowed or NaN entries, so the
    // result is checked separately.
    if (!a.allFinite()) throw wrapped(label, "LU inverse is not finite");
  }
  // Subtracting the identity leaves the part that vanishes without screening: a 1 x 1 matrix 1.25
  // inverts to 0.8 and gives −0.2.
  for (Eigen::Index i = 0; i < a.rows(); ++i) a(i, i) -= 1.0;
  return a;
}

// The budgeted closed-shell members share P = Vᵀ B and the panel rule.
template <class R, class Reduce>
std::vector<R> budgeted(const Mat& v, const RpaIntermediates& ri, std::span<const double> eps_occ,
                        std::span<const double> eps_vir, std::span<const double> freqs,
                        std::optional<std::uint64_t> budget, Reduce reduce) {
  // Independent of frequency, so it is formed once and read by all workers. It has one row per
  // column of v and one column per column of b_ov.
  const Mat p = v.transpose() * ri.b_ov;
  const std::uint64_t nov = static_cast<std::uint64_t>(p.cols());
  const std::uint64_t m = static_cast<std::uint64_t>(p.rows());
  const std::uint64_t workers = static_cast<std::uint64_t>(std::max(core::pool::worker_count(), 1));
  const Eigen::Index w = static_cast<Eigen::Index>(frequency_panel_width(nov, m, workers, budget));
  // A buffer narrower than nov cannot hold a full scaled copy of p, so the panelled routine must
  // be used with it. With nov = 0 the width is 0 as well and the plain routine runs.
  const bool panelled = static_cast<std::uint64_t>(w) < nov;
  return per_frequency<R>(
      freqs.size(),
      [&] { return Scratch{Mat::Zero(p.rows(), w), Mat::Zero(p.rows(), p.rows())}; },
      [&](std::size_t k, Scratch& s) {
        const auto scale = scale_vector(eps_occ, eps_vir, freqs[k], false);
        if (panelled) {
          dielectric_matrix_from_projection_into_panelled(p, scale, s.rhs, s.out);
        } else {
          dielectric_matrix_from_projection_into(p, scale, s.rhs, s.out);
        }
        return reduce(s.out);
      });
}

}  // namespace

// Returns how many of the nov columns a worker's buffer may hold. The shared projection takes
// 8·nov·m bytes, and each worker adds a buffer of 8·m bytes per column and an 8·m² output matrix.
// Take nov = 1000, m = 100, 4 workers: full width needs 800,000 + 3,520,000 bytes. A budget of
// 2,000,000 leaves 1,200,000, or 300,000 per worker; less 80,000 for the output that is 220,000,
// and at 800 bytes a column the width is 275.
std::uint64_t frequency_panel_width(std::uint64_t nov, std::uint64_t m, std::uint64_t workers,
                                    std::optional<std::uint64_t> budget) {
  if (!budget || nov == 0) return nov;
  const std::uint64_t t = std::max<std::uint64_t>(workers, 1);
  const std::uint64_t p_bytes = mul(mul(8, nov), m);
  const std::uint64_t full = mul(mul(t, 8), add(mul(nov, m), mul(m, m)));
  const std::uint64_t b = *budget;
  if (b >= add(p_bytes, full)) return nov;
  std::uint64_t per = (b > p_bytes ? b - p_bytes : 0) / t;
  const std::uint64_t m2 = mul(8, mul(m, m));
  per = per > m2 ? per - m2 : 0;
  const std::uint64_t col = m == 0 ? 1 : mul(8, m);
  // One column is the floor, so a budget too small even for the projection still yields a runnable
  // width and is then exceeded.
  return per < col ? 1 : std::min(per / col, nov);
}

// Gives the same per-frequency sum of 1 − λ + ln λ as the eigenvalue route, without diagonalising:
// ln det is the sum of ln λ, the trace is the sum of λ, and the row count supplies the ones. For
// diag(1.5, 1) that is 0.4055 + (2 − 2.5) = −0.0945. The quadrature weights and the division by 2π
// are left to the caller.
std::vector<double> eval_trace_log_summands_budgeted(const Mat& v, const RpaIntermediates& ri,
                                                     std::span<const double> eps_occ,
                                                     std::span<const double> eps_vir,
                                                     std::span<const double> freqs,
                                                     std::optional<std::uint64_t> budget) {
  return budgeted<double>(v, ri, eps_occ, eps_vir, freqs, budget, [](const Mat& out) {
    double logdet = 0.0;
    try {
      logdet = core::logdet_lu(out);
    } catch (const QuelixError& e) {
      throw wrapped("dielectric log-det failed", e.display());
    }
    return logdet + (static_cast<double>(out.rows()) - out.trace());
  });
}

Mat eval_eigenvalues_at_frequencies_budgeted(const Mat& v, const RpaIntermediates& ri,
                                             std::span<const double> eps_occ,
                                             std::span<const double> eps_vir,
                                             std::span<const double> freqs,
                                             std::optional<std::uint64_t> budget) {
  const auto rows = budgeted<std::vector<double>>(
      v, ri, eps_occ, eps_vir, freqs, budget,
      [](const Mat& out) { return eigenvalues_or_throw(out, "dielectric eigh failed"); });
  return rows_into_array(rows, static_cast<Eigen::Index>(freqs.size()), v.cols());
}

// Takes no budget: the right-hand buffer of each range has the full width of b_ov.
Mat eval_eigenvalues_at_frequencies_laplace(const Mat& v, const RpaIntermediates& ri,
                                            std::span<const double> eps_occ,
                                            std::span<const double> eps_vir,
                                            std::span<const double> freqs,
                                            const LaplaceQuadrature& q) {
  const auto rows = per_frequency<std::vector<double>>(
      freqs.size(), [&] { return Scratch{Mat::Zero(v.cols(), ri.b_ov.cols()), Mat::Zero(v.cols(), v.cols())}; },
      [&](std::size_t k, Scratch& s) {
        dielectric_matrix_laplace_into(v, ri.b_ov, eps_occ, eps_vir, freqs[k], q, s.rhs, s.out);
        return eigenvalues_or_throw(s.out, "Laplace dielectric eigh failed");
      });
  return rows_into_array(rows, static_cast<Eigen::Index>(freqs.size()), v.cols());
}

// Keeps one dense matrix per frequency alive until the caller drops the vector, so memory grows
// with the number of nodes.
std::vector<Mat> eval_inv_dielectric_matrices(const Mat& v, const RpaIntermediates& ri,
                                              std::span<const double> eps_occ,
                                              std::span<const double> eps_vir,
                                              std::span<const double> freqs) {
  const Mat p = v.transpose() * ri.b_ov;
  return per_frequency<Mat>(freqs.size(), [] { return 0; }, [&](std::size_t k, int&) {
    const auto scale = scale_vector(eps_occ, eps_vir, freqs[k], false);
    return inverse_minus_identity(dielectric_matrix_from_projection(p, scale),
                                  "PDEP-basis dielectric inversion failed");
  });
}

Mat eval_eigenvalues_at_frequencies_unrestricted(const Mat& v, const SpinChannel& alpha,
                                                 const SpinChannel& beta,
                                                 std::span<const double> freqs) {
  // The matrix is returned by value here, so there is no buffer to reuse and the int is a
  // placeholder scratch.
  const auto rows = per_frequency<std::vector<double>>(freqs.size(), [] { return 0; }, [&](std::size_t k, int&) {
    return eigenvalues_or_throw(dielectric_matrix_unrestricted(v, alpha, beta, freqs[k]),
                                "unrestricted dielectric eigh failed");
  });
  return rows_into_array(rows, static_cast<Eigen::Index>(freqs.size()), v.cols());
}

Mat eval_eigenvalues_at_frequencies_laplace_unrestricted(const Mat& v, const SpinChannel& alpha,
                                                         const LaplaceQuadrature& qa,
                                                         const SpinChannel& beta,
                                                         const LaplaceQuadrature& qb,
                                                         std::span<const double> freqs) {
  const auto rows = per_frequency<std::vector<double>>(freqs.size(), [] { return 0; }, [&](std::size_t k, int&) {
    return eigenvalues_or_throw(dielectric_matrix_laplace_unrestricted(v, alpha, qa, beta, qb, freqs[k]),
                                "U-Laplace dielectric eigh failed");
  });
  return rows_into_array(rows, static_cast<Eigen::Index>(freqs.size()), v.cols());
}

std::vector<Mat> eval_inv_dielectric_matrices_unrestricted(const Mat& v, const SpinChannel& alpha,
                                                           const SpinChannel& beta,
                                                           std::span<const double> freqs) {
  return per_frequency<Mat>(freqs.size(), [] { return 0; }, [&](std::size_t k, int&) {
    return inverse_minus_identity(dielectric_matrix_unrestricted(v, alpha, beta, freqs[k]),
                                  "U PDEP-basis dielectric inversion failed");
  });
}

// Sums w_k (1 − λ + ln λ) over the table and divides by 2π. An eigenvalue of 1 contributes nothing
// and others lower the sum, as 1.5 does by 0.0945. Entries must be positive, because the logarithm
// is −inf at zero and NaN below it.
double rpa_correlation_energy(std::span<const double> weights, const Mat& table) {
  QUELIX_ASSERT(static_cast<Eigen::Index>(weights.size()) == table.rows(),
                "one quadrature weight per eigenvalue row");
  if (table.rows() == 0) return 0.0;
  double total = 0.0;
  for (Eigen::Index k = 0; k < table.rows(); ++k) {
    double inner = 0.0;
    for (Eigen::Index i = 0; i < table.cols(); ++i) {
      const double l = table(k, i);
      inner += 1.0 - l + std::log(l);
    }
    total += weights[static_cast<std::size_t>(k)] * inner;
  }
  return total / kTwoPi;
}

}  // namespace quelix::rpa
