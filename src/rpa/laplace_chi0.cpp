/*
 * Evaluates the projected dielectric matrix at an imaginary frequency through a Laplace
 * quadrature, which replaces the pair factor Δ/(Δ² + ω²) by a weighted sum of e^{−tΔ} cos(tω). The
 * rule is built for the gap range of one spin, and the projection VᵀB is scaled and squared once
 * per point. When the largest point times ω passes π/2, the work goes to the direct formula
 * instead.
 */
#include "quelix/rpa/laplace_chi0.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "quelix/core/error.hpp"

namespace quelix::rpa {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2;

double t_max(const LaplaceQuadrature& q) {
  double t = 0.0;
  for (const double p : q.points) t = std::max(t, p);
  return t;
}

// The virtual index runs fastest, so entry i * nvir + a belongs to the same column of B.
std::vector<double> gaps(std::span<const double> eps_occ, std::span<const double> eps_vir) {
  std::vector<double> d;
  d.reserve(eps_occ.size() * eps_vir.size());
  for (const double ei : eps_occ)
    for (const double ea : eps_vir) d.push_back(ea - ei);
  return d;
}

// out += Σ_k c_k (P0 e^{−t_k Δ/2})(P0 e^{−t_k Δ/2})ᵀ with c_k = factor w_k cos(t_k ω).
void accumulate(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                std::span<const double> eps_vir, double omega, const LaplaceQuadrature& q,
                double factor, Mat& rhs_scaled, Mat& out) {
  QUELIX_ASSERT(static_cast<std::size_t>(b.cols()) == eps_occ.size() * eps_vir.size(),
                "nocc*nvir differs from the factor");
  QUELIX_ASSERT(rhs_scaled.rows() == v.cols() && rhs_scaled.cols() == b.cols(),
                "rhs_scaled scratch shape");
  const Mat p0 = v.transpose() * b;
  const auto d = gaps(eps_occ, eps_vir);
  const std::size_t nk = std::min(q.points.size(), q.weights.size());
  for (std::size_t k = 0; k < nk; ++k) {
    // The scaling below works in place, so each point starts again from p0. Half the exponent on
    // each factor gives e^{−tΔ} in the product.
    rhs_scaled = p0;
    for (Eigen::Index r = 0; r < rhs_scaled.rows(); ++r)
      for (Eigen::Index c = 0; c < rhs_scaled.cols(); ++c)
        rhs_scaled(r, c) *= std::exp(-0.5 * q.points[k] * d[c]);
    // The integral of e^{−tΔ} cos(tω) over t from 0 to ∞ is Δ/(Δ² + ω²), so a factor of 4
    // reproduces s_ia² for a closed shell and 2 that of one spin.
    const double ck = std::cos(q.points[k] * omega) * (factor * q.weights[k]);
    out.noalias() += ck * rhs_scaled * rhs_scaled.transpose();
  }
}

}  // namespace

// Occupied energies {−0.5, −0.3} and virtual ones {0.1, 0.9} give the gap range 0.4 to 1.4. NaN
// energies are skipped. An empty list leaves infinite bounds, so callers should have orbitals on
// both sides.
LaplaceQuadrature build_laplace_for_gaps(std::span<const double> eps_occ,
                                         std::span<const double> eps_vir, std::uint64_t n_points) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double occ_max = -inf, occ_min = inf, vir_min = inf, vir_max = -inf;
  for (const double e : eps_occ) {
    if (std::isnan(e)) continue;
    occ_max = std::max(occ_max, e);
    occ_min = std::min(occ_min, e);
  }
  for (const double e : eps_vir) {
    if (std::isnan(e)) continue;
    vir_min = std::min(vir_min, e);
    vir_max = std::max(vir_max, e);
  }
  return LaplaceQuadrature::create(n_points, vir_min - occ_max, vir_max - occ_min);
}

void dielectric_matrix_laplace_into(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                                    std::span<const double> eps_vir, double omega,
                                    const LaplaceQuadrature& q, Mat& rhs_scaled, Mat& out) {
  QUELIX_ASSERT(out.rows() == v.cols() && out.cols() == v.cols(), "out shape");
  // Beyond π/2 the cosine at the largest point turns negative. With a largest point of 20 the sum
  // serves up to ω ≈ 0.0785.
  if (t_max(q) * omega > kHalfPi) {
    out = dielectric_matrix(v, b, eps_occ, eps_vir, omega);
    return;
  }
  out.setZero();
  accumulate(v, b, eps_occ, eps_vir, omega, q, 4.0, rhs_scaled, out);
  for (Eigen::Index r = 0; r < out.rows(); ++r) out(r, r) += 1.0;
}

Mat dielectric_matrix_laplace(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                              std::span<const double> eps_vir, double omega,
                              const LaplaceQuadrature& q) {
  Mat rhs = Mat::Zero(v.cols(), b.cols());
  Mat out = Mat::Zero(v.cols(), v.cols());
  dielectric_matrix_laplace_into(v, b, eps_occ, eps_vir, omega, q, rhs, out);
  return out;
}

Mat dielectric_matrix_laplace_unrestricted(const Mat& v, const SpinChannel& alpha,
                                           const LaplaceQuadrature& qa, const SpinChannel& beta,
                                           const LaplaceQuadrature& qb, double omega) {
  if (std::max(t_max(qa), t_max(qb)) * omega > kHalfPi) {
    return dielectric_matrix_unrestricted(v, alpha, beta, omega);
  }
  Mat out = Mat::Zero(v.cols(), v.cols());
  for (const auto& [ch, q] : {std::pair{&alpha, &qa}, std::pair{&beta, &qb}}) {
    if (ch->eps_occ.size() * ch->eps_vir.size() == 0) continue;
    Mat rhs = Mat::Zero(v.cols(), ch->b.cols());
    accumulate(v, ch->b, ch->eps_occ, ch->eps_vir, omega, *q, 2.0, rhs, out);
  }
  // The identity is added once, after both spins, because accumulate adds the response alone.
  for (Eigen::Index r = 0; r < out.rows(); ++r) out(r, r) += 1.0;
  return out;
}

}  // namespace quelix::rpa
