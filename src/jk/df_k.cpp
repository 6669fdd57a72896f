#include "quelix/jk/df_k.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/worker_slots.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/reduce.hpp"

namespace quelix::jk {

namespace {

using core::sat_add;
using core::sat_mul;

int to_int(std::size_t n) {
  return static_cast<int>(n);
}

// c = a b for row-major a (m x k, lda) and b (k x n, ldb) into c (m x n, ldc).
void gemm_nn(std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
             const double* b, std::size_t ldb, double* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0);
    return;
  }
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, to_int(m), to_int(n), to_int(k), 1.0, a,
              to_int(lda), b, to_int(ldb), 0.0, c, to_int(ldc));
}

// Unpack buffers of one build, one per worker of the pool plus one for threads outside
// it, kept for the whole build: a chunk unpacked to full slices is tens of megabytes at
// a thousand functions, and allocating it per item cost a fresh mapping and its page
// faults every time. A task whose worker's buffer is busy (an item run while the same
// thread waits inside another) uses a buffer of its own. The values never depend on
// which buffer held them. A buffer starts zeroed and is never cleared again: an unpack
// that writes only the kept pairs leaves the dropped ones at zero for every later chunk.
class UnpackBuffers {
 public:
  // Runs body(buffer) with a buffer of at least `doubles` values.
  template <class Body>
  auto with(std::size_t doubles, Body&& body) {
    return slots_.with([&](Buffer* slot) {
      if (slot == nullptr) {
        std::unique_ptr<double[]> own(new double[doubles]());
        return body(own.get());
      }
      if (slot->size < doubles) {
        slot->data.reset(new double[doubles]());
        slot->size = doubles;
      }
      return body(slot->data.get());
    });
  }

 private:
  struct Buffer {
    std::unique_ptr<double[]> data;
    std::size_t size = 0;
  };
  core::WorkerSlots<Buffer> slots_;
};

// Sum over the m rows of a chunk (m x nbf x nbf, row-major) of B^q D B^q^T.
Mat density_partial(const double* chunk, std::size_t m, std::size_t nbf, const double* d) {
  const std::size_t n2 = nbf * nbf;
  const auto n = static_cast<Eigen::Index>(nbf);
  Mat part = Mat::Zero(n, n);
  if (m == 0 || nbf == 0) return part;
  // P[mu, q, lambda] = B^q(mu, lambda): (nbf m) x nbf.
  std::vector<double> p(m * n2);
  for (std::size_t mu = 0; mu < nbf; ++mu)
    for (std::size_t q = 0; q < m; ++q)
      std::memcpy(p.data() + (mu * m + q) * nbf, chunk + q * n2 + mu * nbf, nbf * sizeof(double));
  // Z = P D, read as Z'[mu, (q, sigma)]: nbf x (m nbf).
  std::vector<double> z(m * n2);
  gemm_nn(nbf * m, nbf, nbf, p.data(), nbf, d, nbf, z.data(), nbf);
  // R[q, sigma, nu] = B^q(nu, sigma): (m nbf) x nbf.
  for (std::size_t q = 0; q < m; ++q) {
    const double* b = chunk + q * n2;
    double* r = p.data() + q * n2;
    for (std::size_t s = 0; s < nbf; ++s)
      for (std::size_t nu = 0; nu < nbf; ++nu) r[s * nbf + nu] = b[nu * nbf + s];
  }
  gemm_nn(nbf, nbf, m * nbf, z.data(), m * nbf, p.data(), nbf, part.data(), nbf);
  return part;
}

// The upper triangle of a row-major n x n matrix set from its lower one, in square tiles
// that stay in the first-level cache (the element-wise mirror reads a column per row).
void mirror_lower(double* a, std::size_t n) {
  constexpr std::size_t kTile = 32;
  for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
    const std::size_t i1 = std::min(i0 + kTile, n);
    for (std::size_t j0 = 0; j0 <= i0; j0 += kTile) {
      const std::size_t j1 = std::min(j0 + kTile, n);
      for (std::size_t i = i0; i < i1; ++i) {
        const double* row = a + i * n;
        for (std::size_t j = j0; j < std::min(j1, i); ++j) a[j * n + i] = row[j];
      }
    }
  }
}

// Rows of the tiles of K whose sums the rank update keeps, whatever blocks it cuts them
// into: fixed, so K does not depend on the thread count.
constexpr std::size_t kKTile = 128;
// Upper bound of a group of rows (its half-transform E and its function-major copy),
// whatever the budget allows.
constexpr std::uint64_t kHalfBlockBytes = std::uint64_t{256} << 20;

}  // namespace

namespace detail {

std::shared_ptr<const FunctionPartners> function_partners(const integrals::Eri3Pairs& pairs) {
  auto out = std::make_shared<FunctionPartners>();
  const std::size_t nbf = pairs.nao, np = pairs.size();
  out->start.assign(nbf + 1, 0);
  for (std::size_t k = 0; k < np; ++k) {
    ++out->start[pairs.mu[k] + 1];
    if (pairs.mu[k] != pairs.nu[k]) ++out->start[pairs.nu[k] + 1];
  }
  for (std::size_t f = 0; f < nbf; ++f) out->start[f + 1] += out->start[f];
  out->nu.resize(out->start[nbf]);
  out->k.resize(out->start[nbf]);
  std::vector<std::size_t> fill(out->start.begin(), out->start.end() - 1);
  // Ascending k: each function reads a row of the store front to back.
  for (std::size_t k = 0; k < np; ++k) {
    const std::uint32_t a = pairs.mu[k], b = pairs.nu[k];
    out->nu[fill[a]] = b;
    out->k[fill[a]++] = k;
    if (a == b) continue;
    out->nu[fill[b]] = a;
    out->k[fill[b]++] = k;
  }
  return out;
}

std::size_t dfk_half_block_rows(std::uint64_t budget_bytes, std::size_t nbf, std::size_t nocc,
                                std::size_t rows) {
  const std::uint64_t per_row = std::max<std::uint64_t>(sat_mul(sat_mul(nbf, nocc), 8), 1);
  const std::uint64_t cap = std::min(kHalfBlockBytes, budget_bytes / 2);
  const std::uint64_t m = cap / per_row;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(m, 1, std::max<std::uint64_t>(rows, 1)));
}

bool dfk_keeps_function_major(std::uint64_t budget_bytes, std::uint64_t store_bytes,
                              std::size_t rows, std::size_t nbf, std::size_t partner_entries) {
  const std::uint64_t copy = sat_mul(sat_mul(rows, partner_entries), 8);
  const std::uint64_t group = std::min({kHalfBlockBytes, budget_bytes / 2,
                                        sat_mul(sat_mul(sat_mul(rows, nbf), nbf), 8)});
  return sat_add(sat_add(copy, store_bytes), group) <= budget_bytes / 2;
}

}  // namespace detail

namespace {

// Where each packed pair goes in the function-major copy of a block: slot[2k] in the
// list of mu(k), slot[2k + 1] in that of nu(k) (unused on the diagonal).
std::vector<std::uint64_t> partner_slots(const detail::FunctionPartners& partners,
                                         const integrals::Eri3Pairs& pairs) {
  std::vector<std::uint64_t> slot(2 * pairs.size(), 0);
  const std::size_t nbf = partners.start.size() - 1;
  for (std::size_t mu = 0; mu < nbf; ++mu)
    for (std::size_t p = partners.start[mu]; p < partners.start[mu + 1]; ++p) {
      const std::uint64_t k = partners.k[p];
      slot[2 * k + (pairs.mu[k] == mu ? 0 : 1)] = p;
    }
  return slot;
}

// Rows of a block copied per task into the function-major layout: their reads of one
// pair column stay in the first-level cache for the next pairs.
constexpr std::size_t kCopyRows = 32;
constexpr std::size_t kCopyPairs = 4096;

// F[p, q] = B^{r0 + q}(mu, partner p) for the m rows of a block: every function's
// partners become one contiguous (partners x m) matrix. Tasks copy disjoint tiles.
void function_major(const integrals::Eri3PackedView& blk, std::size_t r0, std::size_t m,
                    const std::vector<std::uint64_t>& slot, double* f) {
  const std::size_t np = blk.npairs();
  const std::uint32_t* mu = blk.pairs->mu.data();
  const std::uint32_t* nu = blk.pairs->nu.data();
  const std::size_t qt = (m + kCopyRows - 1) / kCopyRows;
  const std::size_t kt = (np + kCopyPairs - 1) / kCopyPairs;
  core::pool::parallel_for(0, qt * kt, 1, [&](std::size_t t) {
    const std::size_t q0 = (t / kt) * kCopyRows, q1 = std::min(q0 + kCopyRows, m);
    const std::size_t k0 = (t % kt) * kCopyPairs, k1 = std::min(k0 + kCopyPairs, np);
    for (std::size_t k = k0; k < k1; ++k) {
      double* first = f + slot[2 * k] * m;
      double* second = mu[k] == nu[k] ? nullptr : f + slot[2 * k + 1] * m;
      for (std::size_t q = q0; q < q1; ++q) {
        const double v = blk.row(r0 + q)[k];
        first[q] = v;
        if (second != nullptr) second[q] = v;
      }
    }
  });
}

// E[mu, (q, i)] = sum_nu B^q(mu, nu) C(nu, i) for the m rows of the function-major copy
// `f` (row p of partner entries, ld values apart, its columns the rows of the group),
// over the kept pairs of mu only: a function costs m x (its partners) x nocc rather than
// m x nbf x nocc. Every function writes its own row of E (nbf x (m nocc)).
void half_transform(const double* f, std::size_t ld, std::size_t m,
                    const detail::FunctionPartners& partners, const double* c, std::size_t nocc,
                    UnpackBuffers& gathered, double* e) {
  const std::size_t nbf = partners.start.size() - 1;
  const std::size_t width = m * nocc;
  core::pool::parallel_for(0, nbf, 1, [&](std::size_t mu) {
    const std::size_t p0 = partners.start[mu];
    const std::size_t n = partners.start[mu + 1] - p0;
    double* row = e + mu * width;
    if (n == 0) {
      std::fill(row, row + width, 0.0);
      return;
    }
    gathered.with(n * nocc, [&](double* cm) {  // n x nocc: C(partner t, i)
      const std::uint32_t* nus = partners.nu.data() + p0;
      for (std::size_t t = 0; t < n; ++t)
        std::memcpy(cm + t * nocc, c + std::size_t{nus[t]} * nocc, nocc * sizeof(double));
      cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, to_int(m), to_int(nocc), to_int(n),
                  1.0, f + p0 * ld, to_int(ld), cm, to_int(nocc), 0.0, row, to_int(nocc));
      return 0;
    });
  });
}

// Inner-dimension blocks of a syrk over a diagonal tile: OpenBLAS adds the inner
// dimension of its double-precision rank updates in blocks of kSyrkInner columns, the
// last kSyrkInner + 1 to 2 kSyrkInner - 1 in two halves (the first rounded up). A product
// split off such a tile adds the same blocks, one product each, so its sums run as the
// tile's syrk runs them. Were the library's blocks other ones, K would still be the same
// for every thread count, only rounded as the split products round.
constexpr std::size_t kSyrkInner = 256;

// c += a b^T (a m x width, b n x width, row-major, both `width` apart), the inner
// dimension added in the blocks of a syrk over the tile that holds c.
void gemm_nt_in_syrk_blocks(std::size_t m, std::size_t n, std::size_t width, const double* a,
                            const double* b, double* c, std::size_t ldc) {
  for (std::size_t l0 = 0; l0 < width;) {
    std::size_t l = width - l0;
    if (l >= 2 * kSyrkInner) {
      l = kSyrkInner;
    } else if (l > kSyrkInner) {
      l = (l + 1) / 2;
    }
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, to_int(m), to_int(n), to_int(l), 1.0,
                a + l0, to_int(width), b + l0, to_int(width), 1.0, c, to_int(ldc));
    l0 += l;
  }
}

// Edge of the blocks of K that the rank update hands out as tasks: kKTile, halved (down
// to kMinRankBlock) while fewer than kRankBlockRows blocks would cover nbf, so that a
// molecule of 100-250 functions still makes a few dozen tasks. It depends on nbf alone.
constexpr std::size_t kMinRankBlock = 16;
constexpr std::size_t kRankBlockRows = 6;
std::size_t rank_block_edge(std::size_t nbf) {
  std::size_t edge = kKTile;
  while (edge > kMinRankBlock && (nbf + edge - 1) / edge < kRankBlockRows) edge /= 2;
  return edge;
}

// The lower triangle of K += E E^T (E nbf x width) in blocks of rank_block_edge(nbf)
// rows and columns, each one task's product, so K does not depend on who computed it.
// The blocks subdivide the fixed tiles of kKTile rows, and each element is summed as one
// product per tile sums it: a gemm over an off-diagonal tile gives every element the same
// bits whatever rows and columns it is cut into, a syrk over a diagonal tile those of a
// syrk over its diagonal blocks and of gemm_nt_in_syrk_blocks over the others.
void rank_update_lower(const double* e, std::size_t nbf, std::size_t width, double* k) {
  const std::size_t edge = rank_block_edge(nbf);
  const std::size_t nb = (nbf + edge - 1) / edge;
  core::pool::parallel_for(0, nb * (nb + 1) / 2, 1, [&](std::size_t t) {
    std::size_t bi = 0;
    while ((bi + 1) * (bi + 2) / 2 <= t) ++bi;
    const std::size_t bj = t - bi * (bi + 1) / 2;
    const std::size_t i0 = bi * edge, ni = std::min(edge, nbf - i0);
    const std::size_t j0 = bj * edge, nj = std::min(edge, nbf - j0);
    const double* ei = e + i0 * width;
    const double* ej = e + j0 * width;
    double* kij = k + i0 * nbf + j0;
    if (bi == bj) {
      cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, to_int(ni), to_int(width), 1.0, ei,
                  to_int(width), 1.0, kij, to_int(nbf));
    } else if (i0 / kKTile == j0 / kKTile) {
      gemm_nt_in_syrk_blocks(ni, nj, width, ei, ej, kij, nbf);
    } else {
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, to_int(ni), to_int(nj), to_int(width),
                  1.0, ei, to_int(width), ej, to_int(width), 1.0, kij, to_int(nbf));
    }
  });
}

}  // namespace

namespace detail {

// What the orbital path keeps from its first build on: the partners of each function,
// where each packed pair goes in the function-major layout and, when
// dfk_keeps_function_major allows it, that layout of the whole in-memory store
// (partner entries x store rows, each function's partners a contiguous block of rows).
// None of it depends on the orbitals.
struct OrbitalState {
  std::shared_ptr<const FunctionPartners> partners;
  std::vector<std::uint64_t> slot;
  std::vector<double> layout;  // empty unless kept
  bool kept = false;
  // A group's half-transform and, without the kept layout, its function-major copy:
  // at most min(256 MiB, budget / 2), grown when a build needs more and never released
  // between builds (a fresh buffer cost its mapping, page faults and zeroing every time).
  // Left uninitialised: every value a build reads it has written first.
  std::unique_ptr<double[]> scratch;
  std::size_t scratch_doubles = 0;

  double* scratch_of(std::size_t doubles) {
    if (doubles > scratch_doubles) {
      scratch.reset();
      scratch.reset(new double[doubles]);
      scratch_doubles = doubles;
    }
    return scratch.get();
  }
};

std::uint64_t dfk_scratch_bytes(std::uint64_t n_items, std::uint64_t threads,
                                std::uint64_t per_item_doubles) {
  const std::uint64_t in_flight =
      std::min(std::max<std::uint64_t>(n_items, 1), std::max<std::uint64_t>(threads, 1));
  return sat_mul(sat_mul(in_flight, per_item_doubles), 8);
}

std::uint64_t dfk_band_bytes(std::uint64_t budget_bytes, std::uint64_t scratch) {
  const std::uint64_t band = resolve_band_bytes(budget_bytes);
  return band > scratch ? band - scratch : 0;
}

}  // namespace detail

Mat v_inv_sqrt_lindep(const Mat& v) {
  QUELIX_ASSERT(v.rows() == v.cols(), "v_inv_sqrt_lindep: square metric");
  const Eigen::Index n = v.rows();
  const core::ScopedPhase phase("three-index fitting (V^-1/2)");
  core::Eigh eig;
  try {
    eig = core::with_blas_threads(core::opt_in_blas_threads(),
                                  [&] { return core::eigh_dc(v, true); });
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("V eigh in DfK: " + e.message());
  }
  Mat x = eig.vectors;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double w = eig.values[static_cast<std::size_t>(i)];
    if (w < kLindepCut) {
      x.col(i).setZero();
    } else {
      x.col(i) *= 1.0 / std::sqrt(w);
    }
  }
  Mat out(n, n);
  if (n == 0) return out;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(n),
                static_cast<int>(n), 1.0, x.data(), static_cast<int>(n), eig.vectors.data(),
                static_cast<int>(n), 0.0, out.data(), static_cast<int>(n));
  });
  return out;
}

std::optional<Mat> certified_inverse_cholesky(const Mat& v) {
  QUELIX_ASSERT(v.rows() == v.cols(), "certified_inverse_cholesky: square metric");
  const Eigen::Index n = v.rows();
  if (n == 0) return Mat(0, 0);
  Mat l = v;
  const auto ni = static_cast<lapack_int>(n);
  const std::uint64_t threads =
      detail::factorisation_blas_threads(static_cast<std::size_t>(n), detail::kSerialCholeskyRows);
  const bool inverted = core::with_blas_threads(threads, [&] {
    if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', ni, l.data(), ni) != 0) return false;
    return LAPACKE_dtrtri(LAPACK_ROW_MAJOR, 'L', 'N', ni, l.data(), ni) == 0;
  });
  if (!inverted) return std::nullopt;
  double trace = 0.0;  // trace(V^-1) = |L^-1|_F^2 over the lower triangle
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) trace += l(i, j) * l(i, j);
  if (!(std::isfinite(trace) && trace > 0.0 && 1.0 / trace >= kLindepCut)) return std::nullopt;
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = i + 1; j < n; ++j) l(i, j) = 0.0;
  return l;
}

Mat fitting_factor(const Mat& v) {
  QUELIX_ASSERT(v.rows() == v.cols(), "fitting_factor: square metric");
  if (v.rows() == 0) return Mat(0, 0);
  const core::ScopedPhase phase("three-index fitting (Cholesky)");
  if (std::optional<Mat> l = certified_inverse_cholesky(v)) return *std::move(l);
  return v_inv_sqrt_lindep(v);
}

namespace {

Mat fitting_metric(const integrals::Operator& op, const integrals::PreparedBasis& aux) {
  const core::ScopedPhase phase("three-index fitting (metric)");
  return integrals::coulomb_metric_2c(op, aux);
}

// The auxiliary functions [p0, p1) this rank keeps: all of them without a context.
std::pair<std::size_t, std::size_t> own_aux_band(const core::ParallelContext* ctx,
                                                 std::size_t naux) {
  if (ctx == nullptr) return {0, naux};
  const auto band = ctx->aux_band(naux);
  return {static_cast<std::size_t>(band.first), static_cast<std::size_t>(band.second)};
}

}  // namespace

DfK DfK::new_banded(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                    const integrals::PreparedBasis& aux, std::uint64_t budget_bytes,
                    const core::ParallelContext* ctx) {
  Mat w = fitting_factor(fitting_metric(op, aux));
  const std::size_t naux = aux.nbasis;
  const auto [p0, p1] = own_aux_band(ctx, naux);
  integrals::ThreeIndexSource raw =
      integrals::ThreeIndexSource::build(op, basis, aux, budget_bytes);
  return from_raw(raw, naux, std::move(w), budget_bytes, p0, p1);
}

DfK DfK::from_full_raw(integrals::ThreeIndexSource& raw, const integrals::PreparedBasis& aux,
                       const integrals::Operator& op, std::uint64_t budget_bytes,
                       const core::ParallelContext* ctx) {
  Mat w = fitting_factor(fitting_metric(op, aux));
  const std::size_t naux = aux.nbasis;
  const auto [p0, p1] = own_aux_band(ctx, naux);
  return from_raw(raw, naux, std::move(w), budget_bytes, p0, p1);
}

DfK DfK::from_raw(integrals::ThreeIndexSource& raw, std::size_t naux, Mat w,
                  std::uint64_t budget_bytes, std::size_t p0, std::size_t p1) {
  if (p0 != 0 || p1 != naux)
    return DfK(budget_bytes,
               integrals::ThreeIndexSource::build_dressed_band(raw, w, budget_bytes, p0, p1));
  return DfK(budget_bytes, integrals::ThreeIndexSource::build_dressed(raw, w, budget_bytes));
}

DfK DfK::from_fitted(std::shared_ptr<integrals::ThreeIndexSource> fitted,
                     std::uint64_t budget_bytes) {
  QUELIX_ASSERT(fitted != nullptr, "DfK::from_fitted: a store of fitted factors");
  return DfK(budget_bytes, std::move(fitted));
}

std::uint64_t DfK::build(const Mat& density, Mat& k) {
  const core::ScopedPhase phase("fock: DF-K");
  const std::size_t nbf = dressed_->nao();
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) == nbf &&
                    static_cast<std::size_t>(density.cols()) == nbf,
                "DfK::build: density must be nbf x nbf");
  const std::size_t chunk = df_chunk_rows(nbf);
  const std::size_t n2 = nbf * nbf;
  const auto threads = static_cast<std::uint64_t>(std::max(core::pool::worker_count(), 1));
  k.setZero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  core::with_blas_threads(1, [&] {
    dressed_->for_each_packed_block([&](const integrals::Eri3PackedView& blk, std::size_t) {
      if (blk.rows == 0) return;
      const std::uint64_t n_items = (blk.rows + chunk - 1) / chunk;
      // Per item: the unpacked chunk and the two products of density_partial.
      const std::uint64_t scratch =
          detail::dfk_scratch_bytes(n_items, threads, sat_mul(4 * chunk, n2));
      const std::uint64_t band = detail::dfk_band_bytes(budget_bytes_, scratch);
      UnpackBuffers buffers;
      grouped_deterministic_sum(k, n_items, nbf, band, [&](std::uint64_t i) {
        const std::size_t r0 = static_cast<std::size_t>(i) * chunk;
        const std::size_t m = std::min(chunk, blk.rows - r0);
        return buffers.with(chunk * n2, [&](double* full) {
          blk.unpack(r0, m, full);
          return density_partial(full, m, nbf, density.data());
        });
      });
    });
  });
  return 0;
}

std::uint64_t DfK::build_from_occ(const Mat& c_occ, Mat& k) {
  const core::ScopedPhase phase("fock: DF-K");
  const std::size_t nbf = dressed_->nao();
  if (static_cast<std::size_t>(c_occ.rows()) != nbf)
    throw QuelixError::general(
        fmt::format("DfK::build_from_occ: c_occ rows ({}) != nao ({})", c_occ.rows(), nbf));
  if (core::exact_toggle(DFK_FORCE_DENSITY)) {
    Mat d;
    core::with_blas_threads(core::opt_in_blas_threads(),
                            [&] { core::gemm(c_occ, false, c_occ, true, d); });
    return build(d, k);
  }
  return build_orbital(c_occ, k);
}

bool DfK::keeps_function_major() const {
  return orbital_ != nullptr && orbital_->kept;
}

std::uint64_t DfK::build_orbital(const Mat& c_occ, Mat& k) {
  const std::size_t nbf = dressed_->nao();
  const auto nocc = static_cast<std::size_t>(c_occ.cols());
  k.setZero(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(nbf));
  if (nocc == 0 || nbf == 0) return 0;
  if (!orbital_) {
    auto state = std::make_shared<detail::OrbitalState>();
    state->partners = detail::function_partners(dressed_->pairs());
    state->slot = partner_slots(*state->partners, dressed_->pairs());
    const std::size_t rows = dressed_->band_end() - dressed_->band_start();
    state->kept = !dressed_->spilled() &&
                  detail::dfk_keeps_function_major(budget_bytes_, dressed_->packed_bytes(), rows,
                                                   nbf, state->partners->nu.size());
    if (state->kept) {
      state->layout.resize(state->partners->nu.size() * rows);
      dressed_->for_each_packed_block([&](const integrals::Eri3PackedView& blk, std::size_t) {
        function_major(blk, 0, blk.rows, state->slot, state->layout.data());
      });
    }
    orbital_ = std::move(state);
  }
  detail::OrbitalState& state = *orbital_;
  const detail::FunctionPartners& partners = *state.partners;
  // A row of the group holds its half-transform and its function-major copy; the groups
  // are the same whether the copy is kept or made per group.
  const std::size_t per_row_doubles = nbf * nocc + partners.nu.size();
  core::with_blas_threads(1, [&] {
    UnpackBuffers gathered;
    dressed_->for_each_packed_block([&](const integrals::Eri3PackedView& blk, std::size_t) {
      const std::size_t step =
          detail::dfk_half_block_rows(budget_bytes_, per_row_doubles, 1, blk.rows);
      const std::size_t group = std::min(step, blk.rows);
      double* e = state.scratch_of(group * (state.kept ? nbf * nocc : per_row_doubles));
      double* f = e + group * nbf * nocc;  // the group's copy, without the kept layout
      for (std::size_t r0 = 0; r0 < blk.rows; r0 += step) {
        const std::size_t m = std::min(step, blk.rows - r0);
        if (state.kept) {
          half_transform(state.layout.data() + r0, blk.rows, m, partners, c_occ.data(), nocc,
                         gathered, e);
        } else {
          function_major(blk, r0, m, state.slot, f);
          half_transform(f, m, m, partners, c_occ.data(), nocc, gathered, e);
        }
        rank_update_lower(e, nbf, m * nocc, k.data());
      }
    });
  });
  mirror_lower(k.data(), nbf);
  return 0;
}

std::uint64_t DfK::build_from_density_factors(const Mat& density, Mat& k) {
  const core::ScopedPhase phase("fock: DF-K");
  const std::size_t nbf = dressed_->nao();
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) == nbf &&
                    static_cast<std::size_t>(density.cols()) == nbf,
                "DfK::build_from_density_factors: density must be nbf x nbf");
  if (nbf == 0) return build(density, k);
  const Mat sym = 0.5 * (density + density.transpose());
  const double dmax = density.cwiseAbs().maxCoeff();
  if (!((density - sym).cwiseAbs().maxCoeff() <= 1e-14 * dmax)) return build(density, k);
  core::Eigh eig;
  try {
    eig = core::with_blas_threads(core::opt_in_blas_threads(),
                                  [&] { return core::eigh_dc(sym, true); });
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("D eigh in DfK: " + e.message());
  }
  const double top = std::max(std::abs(eig.values.front()), std::abs(eig.values.back()));
  if (eig.values.front() < -1e-10 * top) return build(density, k);
  std::vector<Eigen::Index> kept;
  for (std::size_t i = eig.values.size(); i-- > 0;)
    if (eig.values[i] > 1e-14 * top) kept.push_back(static_cast<Eigen::Index>(i));
  Mat x(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(kept.size()));
  for (std::size_t c = 0; c < kept.size(); ++c)
    x.col(static_cast<Eigen::Index>(c)) =
        eig.vectors.col(kept[c]) * std::sqrt(eig.values[static_cast<std::size_t>(kept[c])]);
  return build_orbital(x, k);
}

}  // namespace quelix::jk
