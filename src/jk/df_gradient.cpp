#include "quelix/jk/df_gradient.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/fitting_deriv.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_k.hpp"

namespace quelix::jk {

namespace {

using Idx = Eigen::Index;

// Packed three-centre values per band of auxiliary functions.
constexpr std::size_t kBandValues = std::size_t{1} << 23;
// Auxiliary functions whose full slices one task of the first pass unpacks at a time.
constexpr std::size_t kChunkRows = 8;

// D = X diag(s) X^T over the eigenvalues of D above 1e-14 of the largest in size.
struct Factors {
  Mat x;                   // nbf x r
  std::vector<double> s;   // r signs
};

Factors factorise(const Mat& d) {
  const Mat sym = 0.5 * (d + d.transpose());
  const core::Eigh eig = core::eigh_dc(sym, true);
  double top = 0.0;
  for (double w : eig.values) top = std::max(top, std::abs(w));
  std::vector<Idx> keep;
  for (std::size_t i = 0; i < eig.values.size(); ++i)
    if (std::abs(eig.values[i]) > 1e-14 * top) keep.push_back(static_cast<Idx>(i));
  Factors f;
  f.x = Mat::Zero(d.rows(), static_cast<Idx>(keep.size()));
  for (std::size_t k = 0; k < keep.size(); ++k) {
    const double w = eig.values[static_cast<std::size_t>(keep[k])];
    f.x.col(static_cast<Idx>(k)) = std::sqrt(std::abs(w)) * eig.vectors.col(keep[k]);
    f.s.push_back(w < 0.0 ? -1.0 : 1.0);
  }
  return f;
}

// The r x r matrices B^P = X^T A^P X are symmetric; a row of B keeps their lower
// triangles, (i, j <= i) at column i(i+1)/2 + j.
Idx tri(Idx i, Idx j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
Idx tri_size(Idx r) { return r * (r + 1) / 2; }

// The weights that turn a sum over packed columns into sum_{ij} s_i s_j (.)_ij (.)_ij:
// s_i s_j on the diagonal, 2 s_i s_j below it.
Eigen::RowVectorXd pair_weights(const Factors& f) {
  const auto r = static_cast<Idx>(f.s.size());
  Eigen::RowVectorXd w(tri_size(r));
  for (Idx i = 0; i < r; ++i)
    for (Idx j = 0; j <= i; ++j)
      w(tri(i, j)) = (i == j ? 1.0 : 2.0) * f.s[static_cast<std::size_t>(i)] * f.s[static_cast<std::size_t>(j)];
  return w;
}

// C = alpha op(A) op(B) + beta C on row-major storage (one BLAS thread inside the pool).
void gemm(bool ta, bool tb, Idx m, Idx n, Idx k, double alpha, const double* a, Idx lda,
          const double* b, Idx ldb, double beta, double* c, Idx ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {  // an empty inner index: C = beta C
    for (Idx i = 0; i < m; ++i)
      for (Idx j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0 ? 0.0 : beta * c[i * ldc + j];
    return;
  }
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
              static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a,
              static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
}

// The auxiliary shells [first, last) of each band of at most kBandValues packed values.
std::vector<std::pair<std::size_t, std::size_t>> shell_bands(const integrals::PreparedBasis& aux,
                                                             std::size_t per_row) {
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  per_row = std::max<std::size_t>(per_row, 1);
  std::size_t first = 0, rows = 0;
  for (std::size_t s = 0; s < aux.nshells; ++s) {
    if (rows > 0 && (rows + aux.shell_dims[s]) * per_row > kBandValues) {
      bands.emplace_back(first, s);
      first = s;
      rows = 0;
    }
    rows += aux.shell_dims[s];
  }
  if (first < aux.nshells) bands.emplace_back(first, aux.nshells);
  return bands;
}

// Rows of the dense naux x naux algebra per task.
constexpr Idx kRowBand = 64;

// body(r0, h) for the row bands [r0, r0 + h) of a result with `rows` rows, on the pool.
// Each band evaluates the same expression on its rows: a product's blocking over the inner
// index depends on the inner size only, so every element gets the bits of the whole
// product, whatever the split or the thread count. No band has a single row (that would
// take the matrix-vector path and its other summation order).
template <class Rows>
void by_row_bands(Idx rows, Rows&& body) {
  const Idx full = rows / kRowBand;
  const Idx bands = std::max<Idx>(full + (rows % kRowBand > 1 ? 1 : 0), 1);
  core::pool::parallel_for(0, static_cast<std::size_t>(bands), 1, [&](std::size_t b) {
    const Idx r0 = static_cast<Idx>(b) * kRowBand;
    const Idx r1 = static_cast<Idx>(b) + 1 == bands ? rows : r0 + kRowBand;
    if (r1 > r0) body(r0, r1 - r0);
  });
}

// The lower triangle of n mirrored into its upper one.
void mirror_lower(Mat& n) {
  for (Idx i = 0; i < n.rows(); ++i)
    for (Idx j = i + 1; j < n.cols(); ++j) n(i, j) = n(j, i);
}

// The metric's part of the gradient of E and the fitted exchange weights, from the
// inverse Cholesky factor L^-1 of V (no eigenvalue dropped, so G = V^-1 = L^-T L^-1):
// c = V^-1 gamma, Z_k = G B_k, and N = -1/2 c c^T - sum_k G M_k G with
// M_k = -(lambda_k / 2) B_k diag(w_k) B_k^T, that is N = -1/2 c c^T + sum_k (lambda_k / 2)
// Z_k diag(w_k) Z_k^T: no eigenpairs and no naux^3 product.
void metric_terms_cholesky(const Mat& linv, const Eigen::VectorXd* gamma,
                           std::span<const FittedExchangeTerm> exchange,
                           const std::vector<Eigen::RowVectorXd>& weights, std::vector<Mat>& b,
                           Eigen::VectorXd& c, Mat& n) {
  const Idx na = linv.rows();
  if (gamma != nullptr) {
    const Eigen::VectorXd y = linv.triangularView<Eigen::Lower>() * *gamma;
    c = linv.transpose().triangularView<Eigen::Upper>() * y;
    n -= 0.5 * c * c.transpose();
  }
  for (std::size_t k = 0; k < exchange.size(); ++k) {
    Mat& z = b[k];  // becomes Z_k in place
    const Idx nc = z.cols();
    Mat y(na, nc);  // L^-1 B_k, row band [r0, r0 + h) from the columns [0, r0 + h) of L^-1
    by_row_bands(na, [&](Idx r0, Idx h) {
      gemm(false, false, h, nc, r0 + h, 1.0, linv.data() + r0 * na, na, z.data(), nc, 0.0,
           y.data() + r0 * nc, nc);
    });
    // L^-T Y, row band from the rows [r0, na) of L^-1.
    by_row_bands(na, [&](Idx r0, Idx h) {
      gemm(true, false, h, nc, na - r0, 1.0, linv.data() + r0 * na + r0, na, y.data() + r0 * nc,
           nc, 0.0, z.data() + r0 * nc, nc);
    });
    Mat zw = z;
    for (Idx p = 0; p < na; ++p) zw.row(p).array() *= weights[k].array();
    const double scale = 0.5 * exchange[k].lambda;
    // The lower triangle of N by row bands, then mirrored.
    by_row_bands(na, [&](Idx r0, Idx h) {
      gemm(false, true, h, r0 + h, nc, scale, zw.data() + r0 * nc, nc, z.data(), nc, 1.0,
           n.data() + r0 * na, na);
    });
  }
  if (!exchange.empty()) mirror_lower(n);
}

// The same from the eigenpairs of V, when the fit drops eigenvalues below kLindepCut:
// G = U diag(1/w, kept; 0, dropped) U^T, c = V^-1 gamma over every eigenvalue, and
// N = -1/2 c c^T + U (Delta o U^T M U) U^T with the divided differences Delta of 1/w
// (kept) or 0 (dropped), so that the dropped directions are followed exactly.
void metric_terms_eigen(const Mat& v, const Eigen::VectorXd* gamma,
                        std::span<const FittedExchangeTerm> exchange,
                        const std::vector<Eigen::RowVectorXd>& weights, std::vector<Mat>& b,
                        Eigen::VectorXd& c, Mat& n) {
  const Idx na = v.rows();
  std::optional<core::ScopedPhase> phase(std::in_place, "gradient: fitted metric eigenpairs");
  core::Eigh eig;
  try {
    eig = core::eigh_dc(v, true);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("metric eigh in the fitted gradient: " + e.message());
  }
  phase.emplace("gradient: fitted metric");
  const Mat& u = eig.vectors;
  const std::vector<double>& w = eig.values;
  auto kept = [&](Idx i) { return w[static_cast<std::size_t>(i)] >= kLindepCut; };
  if (gamma != nullptr) {
    Mat ui = u;
    for (Idx i = 0; i < na; ++i) ui.col(i) *= 1.0 / w[static_cast<std::size_t>(i)];
    c = ui * (u.transpose() * *gamma);
    n -= 0.5 * c * c.transpose();
  }
  if (exchange.empty()) return;
  Mat g(na, na);
  {
    Mat uk = u;
    for (Idx i = 0; i < na; ++i) uk.col(i) *= kept(i) ? 1.0 / w[static_cast<std::size_t>(i)] : 0.0;
    by_row_bands(na, [&](Idx r0, Idx h) { g.middleRows(r0, h) = uk.middleRows(r0, h) * u.transpose(); });
  }
  Mat m = Mat::Zero(na, na);
  for (std::size_t k = 0; k < exchange.size(); ++k) {
    Mat bw = b[k];
    for (Idx p = 0; p < na; ++p) bw.row(p).array() *= weights[k].array();
    const double scale = 0.5 * exchange[k].lambda;
    by_row_bands(na, [&](Idx r0, Idx h) { m.middleRows(r0, h) -= scale * (bw.middleRows(r0, h) * b[k].transpose()); });
    Mat z(na, b[k].cols());
    by_row_bands(na, [&](Idx r0, Idx h) { z.middleRows(r0, h) = g.middleRows(r0, h) * b[k]; });
    b[k] = std::move(z);
  }
  Mat mt(na, na);
  by_row_bands(na, [&](Idx r0, Idx h) { mt.middleRows(r0, h) = u.transpose().middleRows(r0, h) * m * u; });
  by_row_bands(na, [&](Idx r0, Idx h) {
    for (Idx i = r0; i < r0 + h; ++i)
      for (Idx j = 0; j < na; ++j) {
        double delta = 0.0;
        if (kept(i) && kept(j)) {
          delta = -1.0 / (w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)]);
        } else if (kept(i) != kept(j)) {
          const double fi = kept(i) ? 1.0 / w[static_cast<std::size_t>(i)] : 0.0;
          const double fj = kept(j) ? 1.0 / w[static_cast<std::size_t>(j)] : 0.0;
          delta = (fi - fj) / (w[static_cast<std::size_t>(i)] - w[static_cast<std::size_t>(j)]);
        }
        mt(i, j) *= delta;
      }
  });
  by_row_bands(na, [&](Idx r0, Idx h) { n.middleRows(r0, h) += u.middleRows(r0, h) * mt * u.transpose(); });
}

// First pass over the screened, pair-packed three-centre integrals the fitted builders
// use (those of `store` when given, else computed in bands of auxiliary shells): gamma_P
// = sum A^P o D_J (with `coulomb_density`) and B_k^P = X_k^T A^P X_k into the rows of b[k]
// (naux x r_k(r_k+1)/2), auxiliary functions in chunks whose full slices go through one
// product with X_k.
void first_pass(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                const integrals::PreparedBasis& aux, const Mat* coulomb_density,
                const std::vector<Factors>& fac, integrals::ThreeIndexSource* store,
                Eigen::VectorXd& gamma, std::vector<Mat>& b) {
  const std::size_t nbf = basis.nbasis;
  const std::size_t naux = aux.nbasis;
  const auto nb = static_cast<Idx>(nbf);
  std::optional<integrals::Eri3Pairs> own;
  if (store == nullptr)
    own.emplace(integrals::significant_eri3_pairs(op, basis, aux,
                                                  integrals::ThreeIndexSource::kPairThreshold));
  const integrals::Eri3Pairs& pairs = store != nullptr ? store->pairs() : *own;
  const std::size_t npairs = pairs.size();
  Eigen::VectorXd dj;  // D_J on the packed pairs, both triangles folded in
  if (coulomb_density != nullptr) {
    dj.resize(static_cast<Idx>(npairs));
    const Mat& d = *coulomb_density;
    for (std::size_t k = 0; k < npairs; ++k) {
      const Idx mu = pairs.mu[k], nu = pairs.nu[k];
      dj(static_cast<Idx>(k)) = mu == nu ? d(mu, mu) : d(mu, nu) + d(nu, mu);
    }
  }
  Idx rmax = 0;
  for (const Factors& f : fac) rmax = std::max(rmax, f.x.cols());
  // Rows [p0, p0 + view.rows) of the auxiliary functions.
  auto contract = [&](const integrals::Eri3PackedView& view, std::size_t p0) {
    const std::size_t chunks = (view.rows + kChunkRows - 1) / kChunkRows;
    core::pool::parallel_for(0, chunks, 1, [&](std::size_t ch) {
      const std::size_t q0 = ch * kChunkRows;
      const std::size_t q1 = std::min(q0 + kChunkRows, view.rows);
      const auto rows = static_cast<Idx>(q1 - q0);
      if (coulomb_density != nullptr)
        for (std::size_t q = q0; q < q1; ++q)
          gamma(static_cast<Idx>(p0 + q)) =
              Eigen::Map<const Eigen::RowVectorXd>(view.row(q), static_cast<Idx>(npairs)).dot(dj);
      if (fac.empty()) return;
      std::vector<double> full(static_cast<std::size_t>(rows) * nbf * nbf);
      view.unpack(q0, q1 - q0, full.data());
      std::vector<double> y(static_cast<std::size_t>(rows * nb * rmax));
      Mat bp(rmax, rmax);
      for (std::size_t k = 0; k < fac.size(); ++k) {
        const Mat& x = fac[k].x;
        const Idx r = x.cols();
        // Y = [A^P; A^Q; ...] X, then B^P = X^T Y_P.
        gemm(false, false, rows * nb, r, nb, 1.0, full.data(), nb, x.data(), r, 0.0, y.data(), r);
        for (Idx q = 0; q < rows; ++q) {
          gemm(true, false, r, r, nb, 1.0, x.data(), r, y.data() + q * nb * r, r, 0.0, bp.data(),
               rmax);
          double* out = b[k].row(static_cast<Idx>(p0 + q0) + q).data();
          for (Idx i = 0; i < r; ++i)
            for (Idx j = 0; j <= i; ++j) out[tri(i, j)] = bp(i, j);
        }
      }
    });
  };
  if (store != nullptr) {
    store->for_each_packed_block([&](const integrals::Eri3PackedView& blk, std::size_t offset) {
      if (blk.rows > 0 && npairs > 0) contract(blk, offset);
    });
    return;
  }
  for (const auto& [s0, s1] : shell_bands(aux, npairs)) {
    const std::size_t p0 = aux.shell_offsets[s0];
    const std::size_t p1 = s1 < aux.nshells ? aux.shell_offsets[s1] : naux;
    const core::ZeroedBuffer a = integrals::eri3_block_packed_buffer(op, basis, aux, pairs, p0, p1);
    contract(integrals::Eri3PackedView{a.data(), p1 - p0, &pairs}, p0);
  }
}

}  // namespace

namespace detail {

Mat df_jk_gradient_on(MetricRoute route, const integrals::Operator& op,
                      const integrals::PreparedBasis& basis, const integrals::PreparedBasis& aux,
                      std::size_t natoms, const Mat* coulomb_density,
                      std::span<const FittedExchangeTerm> exchange, const ScfFitted& scf) {
  const std::size_t nbf = basis.nbasis;
  const std::size_t naux = aux.nbasis;
  const auto nb = static_cast<Idx>(nbf);
  const auto na = static_cast<Idx>(naux);
  if (coulomb_density == nullptr && exchange.empty()) return Mat::Zero(static_cast<Idx>(natoms), 3);

  std::optional<core::ScopedPhase> phase(std::in_place, "gradient: fitted metric");
  const Mat v = integrals::coulomb_metric_2c(op, aux);
  // The energy's own certificate that its fit keeps every eigenvalue of V.
  std::optional<Mat> linv;
  if (route == MetricRoute::Certified) {
    const core::ScopedPhase factor("gradient: fitted metric factor");
    linv = certified_inverse_cholesky(v);
  }

  std::vector<Factors> fac;
  std::vector<Eigen::RowVectorXd> weights;
  for (const FittedExchangeTerm& t : exchange) {
    QUELIX_ASSERT(t.density != nullptr && t.density->rows() == nb && t.density->cols() == nb,
                  "fitted exchange gradient: density is not nbf x nbf");
    fac.push_back(factorise(*t.density));
    weights.push_back(pair_weights(fac.back()));
  }
  if (coulomb_density != nullptr)
    QUELIX_ASSERT(coulomb_density->rows() == nb && coulomb_density->cols() == nb,
                  "fitted Coulomb gradient: density is not nbf x nbf");
  const std::span<const double> coulomb_gamma = scf.coulomb_gamma;
  QUELIX_ASSERT(
      coulomb_gamma.empty() || (coulomb_density != nullptr && coulomb_gamma.size() == naux),
      "fitted Coulomb gradient: gamma is not one value per auxiliary function");
  QUELIX_ASSERT(scf.store == nullptr ||
                    (scf.store->nao() == nbf && scf.store->naux() == naux &&
                     scf.store->band_start() == 0 && scf.store->band_end() == naux),
                "fitted gradient: the SCF's store is not of these bases");
  Eigen::VectorXd gamma = Eigen::VectorXd::Zero(na);
  if (!coulomb_gamma.empty())
    gamma = Eigen::Map<const Eigen::VectorXd>(coulomb_gamma.data(), na);
  std::vector<Mat> b(exchange.size());  // naux x r_k(r_k+1)/2, row P = B_k^P packed
  for (std::size_t k = 0; k < exchange.size(); ++k)
    b[k] = Mat::Zero(na, tri_size(fac[k].x.cols()));
  // The SCF's gamma spares a Coulomb-only fit the three-centre integrals; its store
  // spares every fit their evaluation.
  if (!exchange.empty() || (coulomb_density != nullptr && coulomb_gamma.empty())) {
    phase.emplace("gradient: fitted three-index");
    first_pass(op, basis, aux, coulomb_gamma.empty() ? coulomb_density : nullptr, fac, scf.store,
               gamma, b);
  }

  phase.emplace("gradient: fitted metric");
  // Through the metric: c = V^-1 gamma, Z_k = G B_k (in place of B_k) and N = dE/dV.
  Mat n = Mat::Zero(na, na);
  Eigen::VectorXd c = Eigen::VectorXd::Zero(na);
  const Eigen::VectorXd* gp = coulomb_density != nullptr ? &gamma : nullptr;
  if (linv)
    metric_terms_cholesky(*linv, gp, exchange, weights, b, c, n);
  else
    metric_terms_eigen(v, gp, exchange, weights, b, c, n);
  linv.reset();

  phase.emplace("gradient: fitted three-index derivatives");
  // Second pass: the three-centre derivatives with T^P = c_P D_J - sum_k lambda_k
  // X_k S Z_k^P S X_k^T, one auxiliary shell at a time: Z^P of the shell's functions
  // stacked, times X^T in one product, then X times each.
  const integrals::Eri3DerivBounds bounds = integrals::eri3_deriv_bounds(op, basis, aux, v);
  Mat grad = integrals::eri3_deriv_contract(
      op, basis, aux, natoms, [&](std::size_t s, std::span<double> t) {
        const std::size_t np = aux.shell_dims[s];
        const std::size_t q0 = aux.shell_offsets[s];
        for (std::size_t p = 0; p < np; ++p) {
          Eigen::Map<Mat> tp(t.data() + p * nbf * nbf, nb, nb);
          if (coulomb_density != nullptr)
            tp = c(static_cast<Idx>(q0 + p)) * *coulomb_density;
          else
            tp.setZero();
        }
        std::vector<double> zs, w;
        for (std::size_t k = 0; k < exchange.size(); ++k) {
          const Mat& x = fac[k].x;
          const Idx r = x.cols();
          const std::vector<double>& sg = fac[k].s;
          zs.resize(np * static_cast<std::size_t>(r * r));
          w.resize(np * static_cast<std::size_t>(r * nb));
          for (std::size_t p = 0; p < np; ++p) {
            const double* zrow = b[k].row(static_cast<Idx>(q0 + p)).data();
            double* zp = zs.data() + p * static_cast<std::size_t>(r * r);
            for (Idx i = 0; i < r; ++i)
              for (Idx j = 0; j < r; ++j)
                zp[i * r + j] = zrow[tri(i, j)] * sg[static_cast<std::size_t>(i)] *
                                sg[static_cast<std::size_t>(j)];
          }
          const auto rows = static_cast<Idx>(np) * r;
          gemm(false, true, rows, nb, r, 1.0, zs.data(), r, x.data(), r, 0.0, w.data(), nb);
          for (std::size_t p = 0; p < np; ++p)
            gemm(false, false, nb, nb, r, -exchange[k].lambda, x.data(), r,
                 w.data() + p * static_cast<std::size_t>(r * nb), nb, 1.0,
                 t.data() + p * nbf * nbf, nb);
        }
      },
      &bounds);
  phase.emplace("gradient: fitted metric derivatives");
  grad += integrals::eri2_deriv_contract(op, aux, natoms, n);
  return grad;
}

}  // namespace detail

Mat df_jk_gradient(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, std::size_t natoms,
                   const Mat* coulomb_density, std::span<const FittedExchangeTerm> exchange,
                   const ScfFitted& scf) {
  return detail::df_jk_gradient_on(detail::MetricRoute::Certified, op, basis, aux, natoms,
                                   coulomb_density, exchange, scf);
}

}  // namespace quelix::jk
