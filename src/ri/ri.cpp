/*
 * Turns atomic-orbital three-index integrals into dressed orbital-pair bands whose products over
 * the auxiliary index rebuild four-index integrals. The usual path takes the two-index metric to
 * its inverse root, cuts the coefficients into active occupied and virtual blocks, and streams the
 * integral store through the two-sided orbital transformation and the metric multiplication. The
 * same row transformation also serves the non-streamed routines, which return undressed arrays.
 * Around this sit the electron counting, the removal of empty orbital columns and the memory
 * estimates that are checked before large allocations. Parallel loops write disjoint rows, while
 * the metric product that mixes auxiliary rows runs outside them.
 */
#include "quelix/ri/ri.hpp"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quelix/ri/gemm.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::ri {

namespace {

// One threshold serves both the warning about negative eigenvalues and the dropping of modes in
// eigh_inverse_sqrt.
constexpr double kLindepThresh = 1e-10;

using core::sat_add;
using core::sat_mul;

// At least 1, so the per-worker terms of the memory estimates cannot vanish.
std::uint64_t worker_count() {
  const int w = core::pool::worker_count();
  return w < 1 ? 1 : static_cast<std::uint64_t>(w);
}

// (C1^T X) C2 into out (np x nq); scratch holds np x nbf values.
void transform_row(const double* x, std::size_t nbf, const Mat& c1, const Mat& c2, double* out,
                   std::vector<double>& scratch) {
  const std::size_t np = static_cast<std::size_t>(c1.cols());
  const std::size_t nq = static_cast<std::size_t>(c2.cols());
  // The caller keeps one scratch buffer per task, so after the first row this resize allocates
  // nothing. Its old contents do not matter, because the first product runs with beta = 0 and
  // overwrites them.
  scratch.resize(np * nbf);
  // C1 is nbf x np and row-major, hence its leading dimension np; transposing it gives the np x
  // nbf half-transformed matrix that the second product contracts with C2.
  detail::gemm(true, false, np, nbf, nbf, 1.0, c1.data(), np, x, nbf, 0.0, scratch.data(), nbf);
  detail::gemm(false, false, np, nq, nbf, 1.0, scratch.data(), nbf, c2.data(), nq, 0.0, out, nq);
}

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other globals.
const core::ConfigVar<bool>& mo_stream_trace_var() {
  static const core::ConfigVar<bool> var{"QUELIX_MO_STREAM_TRACE", core::parse_toggle,
                                         core::accept_any<bool>, false};
  return var;
}

}  // namespace

std::uint64_t active_occ(std::uint64_t nocc, std::uint64_t frozen_core) {
  // The test has to precede the unsigned subtraction, which would wrap for frozen_core = 3 and
  // nocc = 2. With nothing frozen, nocc = 0 passes and returns 0, so an empty spin channel is
  // accepted.
  if (frozen_core > 0 && frozen_core >= nocc) {
    throw QuelixError::general(fmt::format(
        "frozen_core = {} freezes all {} occupied orbitals — nothing left to correlate",
        frozen_core, nocc));
  }
  return nocc - frozen_core;
}

std::uint64_t closed_shell_nocc(const core::Molecule& mol) {
  const std::int32_t nelec = mol.nelec();
  // A negative electron count returns 0 here, as the unsigned cast would turn it into a huge
  // number.
  return nelec <= 0 ? 0 : static_cast<std::uint64_t>(nelec / 2);
}

// The two counts differ by mult - 1 and add up to nelec: 9 electrons with multiplicity 2 give (9 +
// 2 - 1)/2 = 5 and (9 - 2 + 1)/2 = 4. Negative results are cut to 0 before the unsigned cast.
std::pair<std::uint64_t, std::uint64_t> open_shell_nocc(const core::Molecule& mol) {
  const std::int64_t nelec = mol.nelec();
  const std::int64_t mult = static_cast<std::int64_t>(mol.multiplicity);
  const std::int64_t na = (nelec + mult - 1) / 2;
  const std::int64_t nb = (nelec - mult + 1) / 2;
  return {na < 0 ? 0 : static_cast<std::uint64_t>(na), nb < 0 ? 0 : static_cast<std::uint64_t>(nb)};
}

namespace {

// The comparison with zero is exact on purpose of the marker it looks for: a column with even one
// tiny nonzero coefficient counts as a real orbital.
bool zero_column(const Mat& c, Eigen::Index j) {
  for (Eigen::Index r = 0; r < c.rows(); ++r)
    if (c(r, j) != 0.0) return false;
  return true;
}

// Removes the zero columns of `c` and the energies that belong to them.
void drop_zero_columns(Mat& c, std::vector<double>& eps) {
  std::vector<Eigen::Index> keep;
  for (Eigen::Index j = 0; j < c.cols(); ++j)
    if (!zero_column(c, j)) keep.push_back(j);
  if (static_cast<Eigen::Index>(keep.size()) == c.cols()) return;
  // Decided while c still has its old width. Energies are filtered only if there was one per
  // original column; otherwise eps is left untouched. With 5 columns of which the last is zero, 4
  // columns and 4 energies remain.
  const bool with_energies = eps.size() == static_cast<std::size_t>(c.cols());
  Mat kept(c.rows(), static_cast<Eigen::Index>(keep.size()));
  std::vector<double> e;
  for (std::size_t k = 0; k < keep.size(); ++k) {
    kept.col(static_cast<Eigen::Index>(k)) = c.col(keep[k]);
    if (with_energies) e.push_back(eps[static_cast<std::size_t>(keep[k])]);
  }
  c = std::move(kept);
  if (with_energies) eps = std::move(e);
}

}  // namespace

// Uses the same test as drop_zero_columns, so the count equals the width that kept_orbitals leaves
// for this matrix.
std::uint64_t kept_orbital_count(const Mat& c) {
  std::uint64_t n = 0;
  for (Eigen::Index j = 0; j < c.cols(); ++j) n += zero_column(c, j) ? 0 : 1;
  return n;
}

scf::ScfResult kept_orbitals(const scf::ScfResult& scf) {
  scf::ScfResult out = scf;
  drop_zero_columns(out.mos, out.eps);
  if (out.mos_beta) {
    // Stands in when there are no beta energies: its length 0 does not match the column count, so
    // just the coefficients are filtered. When energies exist, the conditional yields a reference
    // to them and the change reaches `out`.
    std::vector<double> none;
    drop_zero_columns(*out.mos_beta, out.eps_beta ? *out.eps_beta : none);
  }
  return out;
}

// Requires frozen_core <= nocc <= number of columns. Frozen columns end up in neither block: with
// 10 columns, nocc = 4 and frozen_core = 1, occ takes columns 1 to 3 and vir takes 4 to 9.
OrbitalBlocks orbital_blocks(const Mat& c, std::uint64_t nocc, std::uint64_t frozen_core) {
  const auto fc = static_cast<Eigen::Index>(frozen_core);
  const auto no = static_cast<Eigen::Index>(nocc);
  return {c.middleCols(fc, no - fc), c.rightCols(c.cols() - no)};
}

// Forms V diag(lambda^-1/2) V^T from the eigenvectors V. Unlike the Cholesky form it accepts a
// metric that is singular or slightly indefinite, since the offending modes are projected out.
Mat eigh_inverse_sqrt(const Mat& metric) {
  const Eigen::Index n = metric.rows();
  // An empty metric returns early because values.back() below needs at least one eigenvalue.
  if (n == 0) return Mat(0, 0);
  core::Eigh eig;
  try {
    eig = core::with_blas_threads(core::opt_in_blas_threads(),
                                  [&] { return core::eigh_dc(metric, true); });
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format("eigh on (P|Q): {}", e.message()));
  }
  // Reading the last entry as the largest relies on eigenvalues in ascending order.
  const double lambda_max = eig.values.back();
  double max_neg = 0.0;
  for (double v : eig.values) max_neg = std::max(max_neg, -v);
  if (max_neg > kLindepThresh) {
    core::write_stderr(fmt::format(
        "NOTE eigh_inverse_sqrt: (P|Q) metric has a negative eigenvalue (max|λ_neg|={} > "
        "lindep_thresh={}, λ_max={}, rel={}). This mode is dropped by canonical "
        "orthogonalization below (safe by construction) — for erf/terf near their "
        "Coulomb-like limit this is expected near-linear-dependence in a Coulomb-optimized "
        "aux basis (verified 2026-07-20 on ethylene: r0-monotonicity, |E_att| <= "
        "|E_coulomb|, and smooth convergence to the r0->infinity limit all held at this exact "
        "magnitude). If energies on a NEW system fail those checks, treat this as a signal of "
        "an upstream integral bug (e.g. the 2026-07 terfc far-field table-domain bug) rather "
        "than routine near-linear-dependence.\n",
        core::exp_fixed(max_neg, 3), core::exp_fixed(kLindepThresh, 1),
        core::exp_fixed(lambda_max, 3), core::exp_fixed(max_neg / lambda_max, 1)));
  }
  // Scaling works on a copy, since the final product needs the unscaled eigenvectors as its right
  // factor.
  Mat scaled = eig.vectors;
  for (Eigen::Index j = 0; j < n; ++j) {
    const double lam = eig.values[static_cast<std::size_t>(j)];
    // This test also catches negative eigenvalues, so the square root is taken of positive
    // numbers. A mode with lambda = 4 is scaled by 0.5, while lambda = 1e-12 would be blown up by
    // 1e6 and is zeroed instead.
    if (lam < kLindepThresh) {
      scaled.col(j).setZero();
    } else {
      scaled.col(j) *= 1.0 / std::sqrt(lam);
    }
  }
  Mat out(n, n);
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    const std::size_t un = static_cast<std::size_t>(n);
    detail::gemm(false, true, un, un, un, 1.0, scaled.data(), un, eig.vectors.data(), un, 0.0,
                 out.data(), un);
  });
  return out;
}

// Factors the metric and inverts the triangle explicitly. The result is lower triangular, not
// symmetric, so its orientation matters: rows are the output index P and columns the summed index
// Q.
Mat cholesky_inverse_sqrt(const Mat& metric) {
  const Eigen::Index n = metric.rows();
  Mat l = metric;
  const lapack_int info = core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    return n == 0 ? lapack_int{0}
                  : LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', static_cast<lapack_int>(n), l.data(),
                                   static_cast<lapack_int>(n));
  });
  // A positive info means the metric is not numerically positive definite, a negative one names a
  // bad argument; both end in an exception before the factor is used.
  if (info != 0) {
    const std::string why =
        info > 0 ? fmt::format("the leading minor of order {} is not positive definite", info)
                 : fmt::format("argument {} of dpotrf is invalid", -info);
    throw QuelixError::lapack(fmt::format("Cholesky on (P|Q): {}", why));
  }
  Mat x = Mat::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double lii = l(i, i);
    x(i, i) = 1.0 / lii;
    // Forward substitution for L X = I: entry (i, j) needs x(k, j) of the earlier rows k < i, so i
    // must ascend. For L = [[2, 0], [1, 4]], x(0,0) = 0.5, x(1,1) = 0.25 and x(1,0) = -(1 * 0.5)/4
    // = -0.125. Only the lower triangle of l is read, since dpotrf leaves metric values above the
    // diagonal.
    for (Eigen::Index j = i - 1; j >= 0; --j) {
      double s = 0.0;
      for (Eigen::Index k = j; k < i; ++k) s += l(i, k) * x(k, j);
      x(i, j) = -s / lii;
    }
  }
  return x;
}

// Both forms satisfy M^T M = V^-1, apart from modes the eigen form drops, so products of dressed
// bands agree although the bands themselves differ. Dressed quantities from the two forms must
// therefore not be mixed.
Mat metric_inverse_sqrt(const Mat& metric, const integrals::Operator& op) {
  if (op.kind == integrals::OperatorKind::ErfCoulomb || op.kind == integrals::OperatorKind::Terf)
    return eigh_inverse_sqrt(metric);
  return cholesky_inverse_sqrt(metric);
}

std::uint64_t eri3_budget_bytes(std::optional<std::uint64_t> explicit_bytes) {
  return core::resolve_budget_bytes(explicit_bytes);
}

Mo3Array transform_3center(const integrals::Eri3Array& eri3, const Mat& c1, const Mat& c2) {
  Mo3Array out;
  out.naux = eri3.rows;
  out.np = static_cast<std::size_t>(c1.cols());
  out.nq = static_cast<std::size_t>(c2.cols());
  out.data.assign(out.naux * out.np * out.nq, 0.0);
  const std::size_t slice = out.np * out.nq;
  // Each auxiliary row fills its own slice of np * nq values, so the tasks need no locking; with
  // np = 3 and nq = 4, row 2 starts at element 24.
  core::pool::parallel_for_range(0, eri3.rows, 1, [&](std::size_t p0, std::size_t p1) {
    std::vector<double> scratch;
    for (std::size_t p = p0; p < p1; ++p) {
      core::poll_interrupt();
      transform_row(eri3.row(p), eri3.nbf, c1, c2, out.data.data() + p * slice, scratch);
    }
  });
  return out;
}

Mo3Array transform_3center_oo(const integrals::Eri3Array& eri3, const Mat& c_occ) {
  return transform_3center(eri3, c_occ, c_occ);
}

Mo3Array transform_3center_ov(const integrals::Eri3Array& eri3, const Mat& c_occ,
                              const Mat& c_vir) {
  return transform_3center(eri3, c_occ, c_vir);
}

Mo3Array dress_3index(const Mo3Array& mo3, const Mat& m) {
  QUELIX_ASSERT(static_cast<std::size_t>(m.rows()) == mo3.naux &&
                    static_cast<std::size_t>(m.cols()) == mo3.naux,
                "dress_3index: metric factor must be naux x naux");
  // Every output row combines all input rows, so the product needs a separate buffer and cannot be
  // done in place.
  Mo3Array out;
  out.naux = mo3.naux;
  out.np = mo3.np;
  out.nq = mo3.nq;
  out.data.assign(mo3.data.size(), 0.0);
  const std::size_t width = mo3.np * mo3.nq;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    detail::gemm(false, false, mo3.naux, width, mo3.naux, 1.0, m.data(), mo3.naux,
                 mo3.data.data(), width, 0.0, out.data.data(), width);
  });
  return out;
}

Mo3Array eri3_mo_ov_blocked(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                            const integrals::PreparedBasis& aux, const Mat& c_left,
                            const Mat& c_right, std::uint64_t budget_bytes) {
  const std::size_t nbf = basis.nbasis;
  const std::size_t naux = aux.nbasis;
  // Bytes of one full nbf x nbf row; the value 1 for an empty basis avoids a division by zero
  // below.
  const std::uint64_t row_bytes = nbf == 0 ? 1 : sat_mul(8, sat_mul(nbf, nbf));
  // A budget below one row still yields a block of 1, so the loop advances even though that row
  // exceeds the budget. With nbf = 100 a row takes 80,000 bytes, so a budget of 1,000,000 gives 12
  // rows, and naux = 30 is covered by blocks of 12, 12 and 6.
  const std::uint64_t block =
      budget_bytes < row_bytes
          ? 1
          : std::min<std::uint64_t>(budget_bytes / row_bytes, std::max<std::size_t>(naux, 1));
  if (block >= naux) return transform_3center(integrals::eri3_tensor(op, basis, aux), c_left, c_right);
  Mo3Array out;
  out.naux = naux;
  out.np = static_cast<std::size_t>(c_left.cols());
  out.nq = static_cast<std::size_t>(c_right.cols());
  out.data.assign(naux * out.np * out.nq, 0.0);
  const std::size_t slice = out.np * out.nq;
  for (std::size_t p0 = 0; p0 < naux; p0 += block) {
    const std::size_t p1 = std::min<std::size_t>(p0 + block, naux);
    const integrals::Eri3Array x = integrals::eri3_block(op, basis, aux, p0, p1);
    core::pool::parallel_for_range(0, x.rows, 1, [&](std::size_t r0, std::size_t r1) {
      std::vector<double> scratch;
      // r counts within the block, while the output slice is addressed by the global row p0 + r.
      // Rows are transformed independently, with no sum across blocks.
      for (std::size_t r = r0; r < r1; ++r)
        transform_row(x.row(r), nbf, c_left, c_right, out.data.data() + (p0 + r) * slice,
                      scratch);
    });
  }
  return out;
}

void check_mo_side_alloc(std::string_view label, std::uint64_t naux, std::uint64_t nocc,
                         std::uint64_t nvir, bool with_vv, std::uint64_t budget_bytes) {
  // Adds the band, one nocc x nvir x nvir buffer per worker and, on request, the virtual-virtual
  // array. For naux = 100, nocc = 5, nvir = 20, 4 workers and with_vv this is 80,000 + 64,000 +
  // 320,000 = 464,000 bytes. Saturating arithmetic keeps an enormous request from wrapping round
  // to a small one.
  const std::uint64_t w = worker_count();
  const std::uint64_t band = sat_mul(8, sat_mul(naux, sat_mul(nocc, nvir)));
  const std::uint64_t pair = sat_mul(w, sat_mul(8, sat_mul(nocc, sat_mul(nvir, nvir))));
  const std::uint64_t vv = with_vv ? sat_mul(8, sat_mul(naux, sat_mul(nvir, nvir))) : 0;
  core::check_alloc(fmt::format("{} MO-side blocks (naux={}, nocc={}, nvir={}, {} workers)", label,
                                naux, nocc, nvir, w),
                    sat_add(sat_add(band, pair), vv), budget_bytes);
}

void check_u_mo_side_alloc(std::string_view label, std::uint64_t naux, std::uint64_t nocc_alpha,
                           std::uint64_t nvir_alpha, std::uint64_t nocc_beta,
                           std::uint64_t nvir_beta, std::uint64_t amplitude_sets,
                           std::uint64_t budget_bytes) {
  const std::uint64_t w = worker_count();
  const std::uint64_t bands =
      sat_mul(8, sat_mul(naux, sat_add(sat_mul(nocc_alpha, nvir_alpha),
                                       sat_mul(nocc_beta, nvir_beta))));
  const std::uint64_t pair_a =
      sat_mul(w, sat_mul(8, sat_mul(nocc_alpha, sat_mul(nvir_alpha, nvir_alpha))));
  const std::uint64_t pair_b =
      sat_mul(w, sat_mul(8, sat_mul(nocc_beta, sat_mul(nvir_beta, nvir_beta))));
  // Each amplitude set is sized with the larger count of either spin, which bounds same-spin and
  // mixed-spin sets alike. With 5 and 3 occupied and 20 and 22 virtual orbitals, one set is 8 * 25
  // * 484 = 96,800 bytes.
  const std::uint64_t no = std::max(nocc_alpha, nocc_beta);
  const std::uint64_t nv = std::max(nvir_alpha, nvir_beta);
  const std::uint64_t amps =
      sat_mul(amplitude_sets, sat_mul(8, sat_mul(sat_mul(no, no), sat_mul(nv, nv))));
  // The bands of both spins are added, but of the per-worker buffers just the larger enters, which
  // counts them for one spin at a time.
  core::check_alloc(
      fmt::format("{} MO-side blocks (naux={}, alpha {}o/{}v, beta {}o/{}v, {} amplitude sets, {} "
                  "workers)",
                  label, naux, nocc_alpha, nvir_alpha, nocc_beta, nvir_beta, amplitude_sets, w),
      sat_add(sat_add(bands, std::max(pair_a, pair_b)), amps), budget_bytes);
}

std::size_t stream_chunk_rows(std::size_t width, bool budgeted, std::uint64_t budget_bytes) {
  if (!budgeted) return 256;
  const std::uint64_t divisor = sat_mul(16, std::max<std::uint64_t>(width, 1));
  // A saturated divisor means the true width is out of range, so the quotient is set to 0 and the
  // lower bound of 32 applies.
  const std::uint64_t f =
      divisor == std::numeric_limits<std::uint64_t>::max() ? 0 : (budget_bytes / 8) / divisor;
  std::uint64_t chunk = std::min<std::uint64_t>(std::max<std::uint64_t>(f, 32), 256);
  // Clearing the lowest bit stays within the bounds, as 32 and 256 are even. For width = 1000 and
  // a budget of 16,000,000 bytes, 2,000,000 / 16,000 = 125 becomes 124.
  chunk &= ~std::uint64_t{1};
  return static_cast<std::size_t>(chunk);
}

Mat stream_dressed_mo_band_budgeted(integrals::ThreeIndexSource& source,
                                    const Mat& metric_inv_sqrt, const Mat& c1, const Mat& c2,
                                    std::optional<std::pair<std::size_t, std::size_t>> aux_rows,
                                    bool budgeted, std::uint64_t budget_bytes) {
  const std::size_t np = static_cast<std::size_t>(c1.cols());
  const std::size_t nq = static_cast<std::size_t>(c2.cols());
  const std::size_t width = np * nq;
  const std::size_t chunk = stream_chunk_rows(width, budgeted, budget_bytes);
  if (core::toggle(mo_stream_trace_var())) {
    const std::string budget =
        budgeted ? "Some(" + core::debug_float(static_cast<double>(budget_bytes) / 1e9) + ")"
                 : std::string("None");
    core::write_stderr(fmt::format(
        "[MO stream] width={} chunk={} budget={} GB -- the chunk k-blocks a beta=1 "
        "accumulation, so pin [memory] budget_gb to pin the last digits\n",
        width, chunk, budget));
  }
  const auto [row_start, row_end] = aux_rows.value_or(std::pair<std::size_t, std::size_t>{0, source.naux()});
  const std::size_t nrows = row_end - row_start;
  const std::size_t naux_m = static_cast<std::size_t>(metric_inv_sqrt.cols());
  // The product below addresses the metric factor by raw pointer, so it must reach the last
  // requested row and the last auxiliary column the store delivers.
  QUELIX_ASSERT(static_cast<std::size_t>(metric_inv_sqrt.rows()) >= row_end &&
                    naux_m >= source.band_end(),
                "stream_dressed_mo_band: metric inverse square root does not cover the band");
  // Starts at zero because each chunk adds its share of the sum over Q with beta = 1.
  Mat band = Mat::Zero(static_cast<Eigen::Index>(nrows), static_cast<Eigen::Index>(width));
  if (nrows == 0 || width == 0) return band;
  const std::size_t nbf = source.nao();
  const std::uint64_t blas_threads = core::opt_in_blas_threads_for(std::min(nrows, width));
  std::vector<double> t;
  source.for_each_block([&](const integrals::Eri3BlockView& block, std::size_t q0) {
    // Chunks bound the size of t, the transformed but undressed rows, to chunk * width values
    // however large the store's blocks are.
    for (std::size_t d = 0; d < block.rows; d += chunk) {
      core::poll_interrupt();
      const std::size_t e = std::min(block.rows, d + chunk);
      const std::size_t rows = e - d;
      t.assign(rows * width, 0.0);
      // Small chunks run serially; both branches give the same t. A width of 1000 with 256 rows
      // (256,000 values) goes to the pool, a width of 500 (128,000) does not.
      if (width * rows > 199999) {
        core::pool::parallel_for_range(0, rows, 1, [&](std::size_t r0, std::size_t r1) {
          std::vector<double> scratch;
          for (std::size_t r = r0; r < r1; ++r) {
            core::poll_interrupt();
            transform_row(block.row(d + r), nbf, c1, c2, t.data() + r * width, scratch);
          }
        });
      } else {
        std::vector<double> scratch;
        for (std::size_t r = 0; r < rows; ++r)
          transform_row(block.row(d + r), nbf, c1, c2, t.data() + r * width, scratch);
      }
      // The dressing is a dense step outside the pool's loops: it may take the
      // opted-in BLAS threads (one inside a pool task).
      core::with_blas_threads(blas_threads, [&] {
        // Multiplies the part of the metric factor with rows from row_start and columns from q0 +
        // d by this chunk. Here q0 is the auxiliary index of the block's first row, and the
        // leading dimension naux_m steps over whole metric rows: row_start = 10, naux_m = 100, q0
        // = 32 and d = 0 start at element 1032.
        detail::gemm(false, false, nrows, width, rows, 1.0,
                     metric_inv_sqrt.data() + row_start * naux_m + q0 + d, naux_m, t.data(), width,
                     1.0, band.data(), width);
      });
    }
  });
  return band;
}

Mat stream_dressed_mo_band(integrals::ThreeIndexSource& source, const Mat& metric_inv_sqrt,
                           const Mat& c1, const Mat& c2,
                           std::optional<std::pair<std::size_t, std::size_t>> aux_rows) {
  // Unbudgeted means a fixed chunk of 256 rows whatever the width; the budget argument 0 is then
  // not read.
  return stream_dressed_mo_band_budgeted(source, metric_inv_sqrt, c1, c2, aux_rows, false, 0);
}

namespace {

RpaIntermediates rpa_intermediates_from(const integrals::PreparedBasis& basis,
                                        const integrals::PreparedBasis& aux,
                                        const integrals::Operator& op, const Mat& c,
                                        std::uint64_t nocc, const RiMp2Config& cfg) {
  // Runs first so that an impossible frozen core is refused before any integral is computed.
  const std::uint64_t n_act = active_occ(nocc, cfg.frozen_core);
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  RpaIntermediates out;
  out.metric_inv_sqrt = metric_inverse_sqrt(metric, op);
  const auto [c_occ, c_vir] = orbital_blocks(c, nocc, cfg.frozen_core);
  const std::uint64_t budget = core::resolve_budget_bytes(cfg.memory_budget_bytes);
  // The store must use the same operator and auxiliary basis as the metric above, or the dressing
  // would not match the integrals. It is local, so it is released on return and just the band and
  // the metric factor are handed on.
  integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build(op, basis, aux, budget);
  out.b_ov = stream_dressed_mo_band(source, out.metric_inv_sqrt, c_occ, c_vir, std::nullopt);
  out.n_active_occ = n_act;
  // Counts every column from nocc on, including exactly zero ones, so callers who want those left
  // out pass the result of kept_orbitals.
  out.nvir = static_cast<std::uint64_t>(c_vir.cols());
  out.nocc = nocc;
  out.frozen_core = cfg.frozen_core;
  out.naux = aux.nbasis;
  return out;
}

}  // namespace

RpaIntermediates compute_rpa_intermediates(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const integrals::PreparedBasis& aux,
                                           const integrals::Operator& op,
                                           const scf::ScfResult& scf, const RiMp2Config& cfg) {
  const std::uint64_t nocc = closed_shell_nocc(mol);
  // Called for its exception alone, before the orbitals are read; the active count is computed
  // again in the shared helper.
  active_occ(nocc, cfg.frozen_core);
  return rpa_intermediates_from(basis, aux, op, scf.mos_r(), nocc, cfg);
}

RpaIntermediates compute_rpa_intermediates_spin(const core::Molecule& mol,
                                                const integrals::PreparedBasis& basis,
                                                const integrals::PreparedBasis& aux,
                                                const integrals::Operator& op,
                                                const scf::ScfResult& scf,
                                                const RiMp2Config& cfg, bool alpha) {
  if (scf.spin == scf::Spin::Restricted) {
    throw QuelixError::general(
        "compute_rpa_intermediates_spin: use compute_rpa_intermediates for Restricted results");
  }
  const auto [na, nb] = open_shell_nocc(mol);
  const std::uint64_t nocc = alpha ? na : nb;
  active_occ(nocc, cfg.frozen_core);
  // Without a separate beta matrix both spins use the same orbitals and differ only in nocc, which
  // moves the boundary between occupied and virtual columns.
  const Mat& c = (!alpha && scf.mos_beta) ? *scf.mos_beta : scf.mos;
  return rpa_intermediates_from(basis, aux, op, c, nocc, cfg);
}

}  // namespace quelix::ri
