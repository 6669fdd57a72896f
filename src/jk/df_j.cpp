/*
 * Builds the Coulomb matrix J by density fitting: a first pass over the packed three-centre
 * integrals contracts them with the density into gamma, a solve with the metric turns gamma into
 * coefficients, and a second pass contracts those back into J. The metric is LU-factorised once,
 * when the object is made from raw integrals, and each build only solves with the stored factors.
 * Over already fitted factors the solve is skipped. Both passes split each block into pool tasks
 * that write disjoint entries.
 */
#include "quelix/jk/df_j.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/fingerprint.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::jk {

namespace {

// Pairs per task of the second pass: fixed, so J does not depend on the thread count.
constexpr std::size_t kJTile = 512;

}  // namespace

// The row count falls as nbf grows, within 4 to 64: nbf = 10 gives 409, capped to 64; nbf = 100
// gives 40; nbf = 1000 gives 4. An nbf of 0 counts as 1, which avoids a division by zero.
std::size_t df_chunk_rows(std::size_t nbf) {
  const std::size_t n = std::max<std::size_t>(nbf, 1);
  const std::size_t q = n > 4096 ? 0 : 4096 / n;
  return std::min<std::size_t>(64, std::max<std::size_t>(4, q));
}

namespace detail {

std::uint64_t factorisation_blas_threads(std::size_t n, std::size_t serial_rows) {
  return n <= serial_rows ? 1 : core::opt_in_blas_threads();
}

LuFactors lu_factor(const Mat& v) {
  QUELIX_ASSERT(v.rows() == v.cols(), "lu_factor: square matrix");
  const auto n = static_cast<lapack_int>(v.rows());
  // The copy of v is overwritten in place by L and U, so the caller's metric stays intact.
  LuFactors f{v, std::vector<int>(static_cast<std::size_t>(n), 0)};
  if (n == 0) return f;
  std::vector<lapack_int> pivots(static_cast<std::size_t>(n));
  const lapack_int info = LAPACKE_dgetrf(LAPACK_ROW_MAJOR, n, n, f.lu.data(), n, pivots.data());
  if (info < 0)
    throw QuelixError::lapack(fmt::format("V^-1 in DfJ: dgetrf bad argument (info={})", info));
  // A positive info means U has a zero on its diagonal, so a later solve would divide by zero.
  if (info > 0)
    throw QuelixError::lapack(fmt::format(
        "V^-1 in DfJ: dgetrf found U({0},{0}) exactly zero; the auxiliary metric is singular",
        info));
  for (std::size_t i = 0; i < pivots.size(); ++i) f.pivots[i] = static_cast<int>(pivots[i]);
  return f;
}

std::vector<double> lu_solve(const LuFactors& f, const std::vector<double>& b) {
  const auto n = static_cast<lapack_int>(f.lu.rows());
  QUELIX_ASSERT(b.size() == static_cast<std::size_t>(n), "lu_solve: right-hand side length");
  // dgetrs overwrites its right-hand side with the solution, hence the copy of b.
  std::vector<double> x = b;
  if (n == 0) return x;
  std::vector<lapack_int> pivots(f.pivots.begin(), f.pivots.end());
  const lapack_int info =
      LAPACKE_dgetrs(LAPACK_ROW_MAJOR, 'N', n, 1, f.lu.data(), n, pivots.data(), x.data(), 1);
  QUELIX_ASSERT(info == 0, "dgetrs arguments of a factorised metric");
  return x;
}

}  // namespace detail

DfJ DfJ::from_source(integrals::ThreeIndexSource source, const integrals::Operator& op,
                     const integrals::PreparedBasis& aux, std::uint64_t budget_bytes) {
  const Mat v = [&] {
    const core::ScopedPhase phase("three-index fitting (metric)");
    return integrals::coulomb_metric_2c(op, aux);
  }();
  detail::LuFactors lu =
      core::with_blas_threads(detail::factorisation_blas_threads(
                                  static_cast<std::size_t>(v.rows()), detail::kSerialLuRows),
                              [&] { return detail::lu_factor(v); });
  return DfJ(std::move(lu), budget_bytes,
             std::make_shared<integrals::ThreeIndexSource>(std::move(source)), false);
}

DfJ DfJ::from_fitted(std::shared_ptr<integrals::ThreeIndexSource> fitted,
                     std::uint64_t budget_bytes) {
  QUELIX_ASSERT(fitted != nullptr, "DfJ::from_fitted: a store of fitted factors");
  // The empty LU factors are never solved with, because the true flag makes build take gamma
  // itself as the coefficients.
  return DfJ(detail::LuFactors{}, budget_bytes, std::move(fitted), true);
}

std::uint64_t DfJ::build(const Mat& density, Mat& j) {
  const core::ScopedPhase phase("fock: DF-J");
  const std::size_t nbf = source_->nao();
  const std::size_t naux = source_->naux();
  if (static_cast<std::size_t>(density.rows()) != nbf ||
      static_cast<std::size_t>(density.cols()) != nbf)
    throw QuelixError::general(fmt::format(
        "D reshape: incompatible shape: a {} x {} density cannot be read as {} x {} values",
        density.rows(), density.cols(), nbf, nbf));
  const std::size_t chunk = df_chunk_rows(nbf);
  const integrals::Eri3Pairs& pairs = source_->pairs();
  const std::size_t np = pairs.size();

  // D on the store's pairs: D(mu,nu) + D(nu,mu) off the diagonal, so that
  // gamma_P = sum_k (P|k) dp_k sums over both triangles.
  std::vector<double> dp(np);
  // Only the symmetric part of the density counts: 0.2 and 0.3 across the diagonal give 0.5, as do
  // 0.25 and 0.25.
  for (std::size_t k = 0; k < np; ++k) {
    const Eigen::Index mu = pairs.mu[k], nu = pairs.nu[k];
    dp[k] = mu == nu ? density(mu, mu) : density(mu, nu) + density(nu, mu);
  }

  // BLAS is held to one thread because the pool already runs the products in parallel.
  core::with_blas_threads(1, [&] {
    // First pass: gamma_P = (P|k) . dp, chunks of rows writing disjoint entries.
    std::vector<double> gamma(naux, 0.0);
    source_->for_each_packed_block([&](const integrals::Eri3PackedView& blk, std::size_t offset) {
      // With no pairs the products would have a zero leading dimension, which BLAS rejects; gamma
      // and J then stay zero.
      if (blk.rows == 0 || np == 0) return;
      const std::size_t n_chunks = (blk.rows + chunk - 1) / chunk;
      core::pool::parallel_for(0, n_chunks, 1, [&](std::size_t c) {
        const std::size_t r0 = c * chunk;
        const std::size_t m = std::min(chunk, blk.rows - r0);
        cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(m), static_cast<int>(np), 1.0,
                    blk.row(r0), static_cast<int>(np), dp.data(), 1, 0.0,
                    gamma.data() + offset + r0, 1);
      });
    });

    // A raw store of the whole auxiliary basis keeps gamma for the gradient of the
    // density the SCF ends on.
    have_last_ = !fitted_ && source_->band_start() == 0 && source_->band_end() == naux;
    // The gamma kept here is the one before the metric solve, and the fingerprint ties it to the
    // density it came from.
    if (have_last_) {
      last_gamma_ = gamma;
      last_fingerprint_ = core::fingerprint(density);
    }

    // c = V^-1 gamma, solved from the factors (over fitted factors c = gamma).
    const std::vector<double> coef = fitted_ ? gamma : detail::lu_solve(metric_, gamma);

    // Second pass: J_k = sum_P (P|k) c_P, in fixed tiles of pairs (each tile one product
    // over the block's rows, blocks added in order), then spread to both triangles.
    std::vector<double> jp(np, 0.0);
    source_->for_each_packed_block([&](const integrals::Eri3PackedView& blk, std::size_t offset) {
      if (blk.rows == 0 || np == 0) return;
      // The last tile takes the remainder: 1200 pairs make tiles of 512, 512 and 176.
      const std::size_t n_tiles = (np + kJTile - 1) / kJTile;
      core::pool::parallel_for(0, n_tiles, 1, [&](std::size_t t) {
        const std::size_t k0 = t * kJTile;
        const std::size_t w = std::min(kJTile, np - k0);
        // The stride stays np although a tile reads only w columns, since rows are stored at full
        // width. Beta is 1 because each block adds its share to jp, whereas a gamma entry is
        // finished by one product.
        cblas_dgemv(CblasRowMajor, CblasTrans, static_cast<int>(blk.rows), static_cast<int>(w),
                    1.0, blk.data + k0, static_cast<int>(np), coef.data() + offset, 1, 1.0,
                    jp.data() + k0, 1);
      });
    });
    // Pairs absent from the store are not written below, so their elements of J stay at this zero.
    j.setZero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
    for (std::size_t k = 0; k < np; ++k) {
      const Eigen::Index mu = pairs.mu[k], nu = pairs.nu[k];
      j(mu, nu) = jp[k];
      j(nu, mu) = jp[k];
    }
  });
  return 0;
}

}  // namespace quelix::jk
