#include "quelix/jk/df_gradient.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/fitting_deriv.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/jk/df_k.hpp"

namespace quelix::jk {

namespace {

using Idx = Eigen::Index;

// Three-centre values per band of auxiliary functions.
constexpr std::size_t kBandValues = std::size_t{1} << 23;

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

// The auxiliary shells [first, last) of each band, in order.
std::vector<std::pair<std::size_t, std::size_t>> shell_bands(const integrals::PreparedBasis& aux,
                                                             std::size_t nbf) {
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  const std::size_t per_row = std::max<std::size_t>(nbf * nbf, 1);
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

// rows(r0, h) for the row bands [r0, r0 + h) of a result with `rows` rows, on the pool.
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

}  // namespace

Mat df_jk_gradient(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, std::size_t natoms,
                   const Mat* coulomb_density, std::span<const FittedExchangeTerm> exchange) {
  const std::size_t nbf = basis.nbasis;
  const std::size_t naux = aux.nbasis;
  const auto nb = static_cast<Idx>(nbf);
  const auto na = static_cast<Idx>(naux);
  if (coulomb_density == nullptr && exchange.empty()) return Mat::Zero(static_cast<Idx>(natoms), 3);

  std::optional<core::ScopedPhase> phase(std::in_place, "gradient: fitted metric");
  // Metric and its eigenpairs: V^-1 for the Coulomb term, G for the exchange.
  const Mat v = integrals::coulomb_metric_2c(op, aux);
  phase.emplace("gradient: fitted metric eigenpairs");
  core::Eigh eig;
  try {
    eig = core::eigh_dc(v, true);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("metric eigh in the fitted gradient: " + e.message());
  }
  const Mat& u = eig.vectors;
  const std::vector<double>& w = eig.values;
  auto kept = [&](std::size_t i) { return w[i] >= kLindepCut; };
  phase.emplace("gradient: fitted metric");
  Mat g;  // G, needed by the exchange terms only
  if (!exchange.empty()) {
    Mat uk = u;
    for (Idx i = 0; i < na; ++i) uk.col(i) *= kept(static_cast<std::size_t>(i)) ? 1.0 / w[static_cast<std::size_t>(i)] : 0.0;
    g.resize(na, na);
    by_row_bands(na, [&](Idx r0, Idx h) { g.middleRows(r0, h) = uk.middleRows(r0, h) * u.transpose(); });
  }

  std::vector<Factors> fac;
  for (const FittedExchangeTerm& t : exchange) {
    QUELIX_ASSERT(t.density != nullptr && t.density->rows() == nb && t.density->cols() == nb,
                  "fitted exchange gradient: density is not nbf x nbf");
    fac.push_back(factorise(*t.density));
  }
  if (coulomb_density != nullptr)
    QUELIX_ASSERT(coulomb_density->rows() == nb && coulomb_density->cols() == nb,
                  "fitted Coulomb gradient: density is not nbf x nbf");

  phase.emplace("gradient: fitted three-index");
  // First pass over the three-centre integrals: gamma and B_k^P = X_k^T A^P X_k.
  Eigen::VectorXd gamma = Eigen::VectorXd::Zero(na);
  std::vector<Mat> b(exchange.size());  // naux x r_k^2, row P = B_k^P row-major
  for (std::size_t k = 0; k < exchange.size(); ++k) {
    const Idx r = fac[k].x.cols();
    b[k] = Mat::Zero(na, r * r);
  }
  for (const auto& [s0, s1] : shell_bands(aux, nbf)) {
    const std::size_t p0 = aux.shell_offsets[s0];
    const std::size_t p1 = s1 < aux.nshells ? aux.shell_offsets[s1] : naux;
    const integrals::Eri3Array a = integrals::eri3_block(op, basis, aux, p0, p1);
    core::pool::parallel_for(0, p1 - p0, 1, [&](std::size_t row) {
      const Eigen::Map<const Mat> ap(a.row(row), nb, nb);
      const auto p = static_cast<Idx>(p0 + row);
      if (coulomb_density != nullptr) gamma(p) = ap.cwiseProduct(*coulomb_density).sum();
      for (std::size_t k = 0; k < exchange.size(); ++k) {
        const Mat& x = fac[k].x;
        const Mat bp = x.transpose() * ap * x;
        b[k].row(p) = Eigen::Map<const Eigen::RowVectorXd>(bp.data(), bp.size());
      }
    });
  }

  phase.emplace("gradient: fitted metric");
  // Through the metric: M = dE/dG (exchange) and 1/2 gamma gamma^T (Coulomb, with V^-1).
  // N = U (Delta o U^T M U) U^T with the divided differences Delta of 1/w (kept) or 0.
  Mat n = Mat::Zero(na, na);
  Eigen::VectorXd c = Eigen::VectorXd::Zero(na);
  if (coulomb_density != nullptr) {
    Mat ui = u;
    for (Idx i = 0; i < na; ++i) ui.col(i) *= 1.0 / w[static_cast<std::size_t>(i)];
    c = ui * (u.transpose() * gamma);
    n -= 0.5 * c * c.transpose();
  }
  std::vector<Mat> z(exchange.size());  // naux x r_k^2, row P = sum_Q G_PQ B_k^Q
  if (!exchange.empty()) {
    Mat m = Mat::Zero(na, na);
    for (std::size_t k = 0; k < exchange.size(); ++k) {
      const Idx r = fac[k].x.cols();
      Mat bs = b[k];
      for (Idx i = 0; i < r; ++i)
        for (Idx j = 0; j < r; ++j) bs.col(i * r + j) *= fac[k].s[static_cast<std::size_t>(i)] * fac[k].s[static_cast<std::size_t>(j)];
      const double scale = 0.5 * exchange[k].lambda;
      z[k].resize(na, r * r);
      by_row_bands(na, [&](Idx r0, Idx h) {
        m.middleRows(r0, h) -= scale * (bs.middleRows(r0, h) * b[k].transpose());
        z[k].middleRows(r0, h) = g.middleRows(r0, h) * b[k];
      });
    }
    Mat mt(na, na);
    by_row_bands(na, [&](Idx r0, Idx h) { mt.middleRows(r0, h) = u.transpose().middleRows(r0, h) * m * u; });
    by_row_bands(na, [&](Idx r0, Idx h) {
      for (Idx i = r0; i < r0 + h; ++i)
        for (Idx j = 0; j < na; ++j) {
        const auto si = static_cast<std::size_t>(i), sj = static_cast<std::size_t>(j);
        double delta = 0.0;
        if (kept(si) && kept(sj)) {
          delta = -1.0 / (w[si] * w[sj]);
        } else if (kept(si) != kept(sj)) {
          const double fi = kept(si) ? 1.0 / w[si] : 0.0;
          const double fj = kept(sj) ? 1.0 / w[sj] : 0.0;
          delta = (fi - fj) / (w[si] - w[sj]);
        }
        mt(i, j) *= delta;
      }
    });
    by_row_bands(na, [&](Idx r0, Idx h) { n.middleRows(r0, h) += u.middleRows(r0, h) * mt * u.transpose(); });
  }

  phase.emplace("gradient: fitted three-index derivatives");
  // Second pass: the three-centre derivatives with T^P, one auxiliary shell at a time.
  const integrals::Eri3DerivBounds bounds = integrals::eri3_deriv_bounds(op, basis, aux, v);
  Mat grad = integrals::eri3_deriv_contract(
      op, basis, aux, natoms, [&](std::size_t s, std::span<double> t) {
        const std::size_t np = aux.shell_dims[s];
        const std::size_t q0 = aux.shell_offsets[s];
        for (std::size_t p = 0; p < np; ++p) {
          Eigen::Map<Mat> tp(t.data() + p * nbf * nbf, nb, nb);
          const auto pp = static_cast<Idx>(q0 + p);
          if (coulomb_density != nullptr) tp = c(pp) * *coulomb_density;
          for (std::size_t k = 0; k < exchange.size(); ++k) {
            const Idx r = fac[k].x.cols();
            Mat zp = Eigen::Map<const Mat>(z[k].row(pp).data(), r, r);
            for (Idx i = 0; i < r; ++i)
              for (Idx j = 0; j < r; ++j) zp(i, j) *= fac[k].s[static_cast<std::size_t>(i)] * fac[k].s[static_cast<std::size_t>(j)];
            tp.noalias() -= exchange[k].lambda * (fac[k].x * zp * fac[k].x.transpose());
          }
        }
      },
      &bounds);
  phase.emplace("gradient: fitted metric derivatives");
  grad += integrals::eri2_deriv_contract(op, aux, natoms, n);
  return grad;
}

}  // namespace quelix::jk
