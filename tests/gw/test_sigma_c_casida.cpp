// The imaginary-axis correlation self-energy of water (RHF, cc-pVDZ, cc-pVDZ-RI)
// against its sum-over-states form from the direct-RPA excitations of the same
// fitted integrals, which needs no frequency integral and no dielectric matrix.

#include "../mp2/mp2_systems.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/gw/gw.hpp"

namespace {

namespace gw = quelix::gw;
namespace rpa = quelix::rpa;
using quelix::Mat;
using gw::Complex;
using quelix::integrals::Operator;
using quelix_test::water_rhf;

// Sigma_c,nn(z) = sum_s [ sum_i |w_ni^s|^2 / (z - e_i + O_s) + sum_a |w_na^s|^2 / (z - e_a - O_s) ]
// with w_pq^s = sum_P b[P,p,q] rho_s[P], rho_s = sqrt(2) B_ov (X+Y)_s and
// (X+Y)_s = Delta^1/2 Z_s / sqrt(O_s), O_s^2 and Z_s from Delta^1/2 (Delta + 4K) Delta^1/2.
struct Poles {
  std::vector<double> omega;           // RPA excitation energies
  std::vector<std::vector<double>> w;  // w[s][m] for the MO of interest
  std::vector<double> eps;
  std::size_t o = 0;

  Complex operator()(Complex z) const {
    Complex s(0.0, 0.0);
    for (std::size_t k = 0; k < omega.size(); ++k)
      for (std::size_t m = 0; m < eps.size(); ++m)
        s += w[k][m] * w[k][m] / (m < o ? z - eps[m] + omega[k] : z - eps[m] - omega[k]);
    return s;
  }
};

Poles sum_over_states(const gw::MoB& mob, std::size_t n) {
  const std::size_t o = mob.n_active_occ, d = mob.nmo_active, v = d - o;
  Mat bov(static_cast<Eigen::Index>(mob.naux), static_cast<Eigen::Index>(o * v));
  for (std::size_t p = 0; p < mob.naux; ++p)
    for (std::size_t i = 0; i < o; ++i)
      for (std::size_t a = 0; a < v; ++a) bov(p, i * v + a) = mob.b_full(p, i, o + a);
  Eigen::VectorXd delta(o * v);
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t a = 0; a < v; ++a) delta(i * v + a) = mob.eps[o + a] - mob.eps[i];
  const Eigen::VectorXd sq = delta.cwiseSqrt();
  Mat c = sq.asDiagonal() * (Mat(delta.asDiagonal()) + 4 * bov.transpose() * bov) * sq.asDiagonal();
  c = 0.5 * (c + c.transpose()).eval();
  const auto eig = quelix::core::eigh_dc(c, true);
  Poles poles;
  poles.eps = mob.eps;
  poles.o = o;
  for (Eigen::Index k = 0; k < c.rows(); ++k) {
    const double om = std::sqrt(eig.values[static_cast<std::size_t>(k)]);
    const Eigen::VectorXd xpy = sq.cwiseProduct(eig.vectors.col(k)) / std::sqrt(om);
    const Eigen::VectorXd rho = std::sqrt(2.0) * bov * xpy;
    std::vector<double> row(d, 0.0);
    for (std::size_t m = 0; m < d; ++m)
      for (std::size_t p = 0; p < mob.naux; ++p) row[m] += mob.b_full(p, n, m) * rho(p);
    poles.omega.push_back(om);
    poles.w.push_back(std::move(row));
  }
  return poles;
}

TEST(CorrelationSelfEnergy, MatchesTheSumOverRpaExcitations) {
  const auto& w = water_rhf();
  const auto mob = gw::build_full_b(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, 0,
                                    std::nullopt);
  rpa::PdepRpaOptions o;
  o.n_quad = 60;
  o.trunc_thresh = 0.0;
  o.keep_inverse_dielectric = true;
  o.keep_freq_eigenvalues = true;
  const auto pdep = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  const Mat v = gw::redress_with_check(mob.metric_inv_sqrt, pdep.eigenpotentials).first;
  const auto m = gw::project_b_into_pdep(mob, v, std::nullopt);
  const double mu = gw::mid_gap(mob.eps, mob.n_active_occ);
  for (const std::size_t n : {3u, 4u, 5u}) {
    const Poles sos = sum_over_states(mob, n);
    for (const double nu : {0.05, 0.5, 2.0}) {
      const Complex z(mu, nu);
      const Complex got = gw::sigma_c_at_z(n, m, *pdep.inv_dielectric_freq, pdep.quad_weights, z,
                                           pdep.quad_freqs, mob.eps);
      const Complex want = sos(z);
      // The 60-node frequency rule integrates to a few 1e-5 hartree.
      EXPECT_LT(std::abs(got - want), 5e-5) << n << " " << nu;
    }
  }
  // The HOMO quasiparticle root of the continued self-energy against the root of the
  // sum-over-states form on the real axis (no pole lies near it).
  const auto qp = gw::solve_qp_for_mo(4, m, *pdep.inv_dielectric_freq, pdep.quad_weights,
                                      mob.eps[4], 1.0, mu, 0.0, pdep.quad_freqs, mob.eps, 0);
  const Poles homo = sum_over_states(mob, 4);
  double x = mob.eps[4];
  for (int it = 0; it < 30; ++it) {
    const double h = 1e-5;
    const double f = x - mob.eps[4] - homo(Complex(x, 0.0)).real();
    const double fp = 1.0 - (homo(Complex(x + h, 0.0)).real() -
                             homo(Complex(x - h, 0.0)).real()) / (2 * h);
    x -= f / fp;
  }
  ASSERT_TRUE(qp.converged);
  EXPECT_NEAR(qp.energy, x, 2e-4);
}

}  // namespace
