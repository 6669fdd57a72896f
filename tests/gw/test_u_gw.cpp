// Open-shell GW: the unrestricted path on a closed-shell determinant reproduces the
// restricted one spin by spin, and the hydroxyl radical runs G0W0 and evGW0.

#include "../mp2/mp2_systems.hpp"
#include "quelix/core/error.hpp"
#include "quelix/gw/gw.hpp"

namespace {

namespace gw = quelix::gw;
namespace rpa = quelix::rpa;
using quelix::integrals::Operator;

rpa::PdepRpaOptions screening_options() {
  rpa::PdepRpaOptions o;
  o.n_quad = 20;
  o.keep_freq_eigenvalues = true;
  return o;
}

TEST(UGw, UnrestrictedWaterEqualsTheRestrictedResultForBothSpins) {
  const auto& w = quelix_test::water_rhf();
  quelix::scf::ScfResult u = w.scf;  // the RHF determinant written as a UHF one
  u.spin = quelix::scf::Spin::Unrestricted;
  u.eps_beta = u.eps;
  u.mos_beta = u.mos;
  u.density_beta = u.density_alpha;
  u.fock_beta = u.fock;
  for (const auto method : {gw::GwMethod::G0W0, gw::GwMethod::EvGw0, gw::GwMethod::Cohsex}) {
    gw::GwOptions o;
    o.method = method;
    const auto r = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                              screening_options(), o, std::nullopt);
    const auto ur = gw::run_u_gw(w.mol, w.basis, w.aux, Operator::coulomb(), u,
                                 screening_options(), o, std::nullopt);
    ASSERT_EQ(ur.mo_indices, r.mo_indices);
    EXPECT_EQ(ur.n_ev_iter, r.n_ev_iter);
    for (const auto* s : {&ur.alpha, &ur.beta}) {
      for (std::size_t k = 0; k < r.mo_indices.size(); ++k) {
        EXPECT_NEAR(s->eps_qp[k], r.eps_qp[k], 1e-6) << k;
        EXPECT_NEAR(s->sigma_x[k], r.sigma_x[k], 1e-10);
        EXPECT_NEAR(s->z_factor[k], r.z_factor[k], 1e-6);
      }
    }
  }
  // The restricted entry refuses the unrestricted result and the other way round.
  EXPECT_THROW(gw::run_u_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                            screening_options(), gw::GwOptions{}, std::nullopt),
               quelix::core::QuelixError);
}

TEST(UGw, HydroxylRunsG0W0AndEvGw0) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  gw::GwOptions o;
  const auto g0 = gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                               screening_options(), o, std::nullopt);
  // 9 electrons: n_alpha = 5, so the window is MOs 2 ... 7.
  EXPECT_EQ(g0.mo_indices, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7}));
  for (const bool c : g0.alpha.qp_converged) EXPECT_TRUE(c);
  for (const bool c : g0.beta.qp_converged) EXPECT_TRUE(c);
  // The alpha HOMO (MO 4) is ionised below Koopmans' value, as in the closed shell.
  EXPECT_GT(g0.alpha.eps_qp[2], g0.alpha.eps_mf[2]);
  o.method = gw::GwMethod::EvGw0;
  const auto ev = gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                               screening_options(), o, std::nullopt);
  EXPECT_TRUE(ev.outer_converged);
  EXPECT_LE(ev.n_ev_iter, 20u);
  // Static COHSEX per spin: Z = 1 and eps_qp = eps_mf + sigma_c in both channels.
  o.method = gw::GwMethod::Cohsex;
  const auto cx = gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                               screening_options(), o, std::nullopt);
  for (const auto* s : {&cx.alpha, &cx.beta})
    for (std::size_t k = 0; k < cx.mo_indices.size(); ++k) {
      EXPECT_EQ(s->z_factor[k], 1.0);
      EXPECT_EQ(s->eps_qp[k], s->eps_mf[k] + s->sigma_c[k]);
    }
  o.qp_mos = std::pair<std::size_t, std::size_t>{2, oh.scf.eps.size() + 1};
  EXPECT_THROW(gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                            screening_options(), o, std::nullopt),
               quelix::core::QuelixError);
}

}  // namespace

// The maximum-overlap rule can leave occupied columns out of energy order; the GW
// window counts MOs by index, so each spin's occupied and virtual blocks are put back
// in ascending order, each column moving with its energy.
TEST(UGw, OccupationBlocksArePutBackInEnergyOrder) {
  const auto& w = quelix_test::water_rhf();
  quelix::scf::ScfResult u = w.scf;
  u.spin = quelix::scf::Spin::Unrestricted;
  const auto swap = [](std::vector<double>& e, quelix::Mat& c, Eigen::Index i, Eigen::Index j) {
    std::swap(e[static_cast<std::size_t>(i)], e[static_cast<std::size_t>(j)]);
    c.col(i).swap(c.col(j));
  };
  std::vector<double> ea = u.eps, eb = u.eps;
  quelix::Mat ca = u.mos, cb = u.mos;
  swap(ea, ca, 0, 4);  // within the five occupied alpha orbitals
  swap(eb, cb, 1, 3);
  swap(eb, cb, 5, 9);  // within the virtuals
  u.eps = ea;
  u.mos = ca;
  u.eps_beta = eb;
  u.mos_beta = cb;
  gw::order_within_occupations(w.mol, u);
  EXPECT_EQ(u.eps, w.scf.eps);
  EXPECT_EQ(*u.eps_beta, w.scf.eps);
  EXPECT_EQ((u.mos - w.scf.mos).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ((*u.mos_beta - w.scf.mos).cwiseAbs().maxCoeff(), 0.0);

  // An occupied orbital above a virtual one stays occupied: only blocks are sorted.
  quelix::scf::ScfResult v = w.scf;
  v.spin = quelix::scf::Spin::Unrestricted;
  v.eps_beta = v.eps;
  v.mos_beta = v.mos;
  std::swap(v.eps[4], v.eps[5]);  // labels only: column 4 now claims the higher energy
  gw::order_within_occupations(w.mol, v);
  EXPECT_EQ(v.eps[4], w.scf.eps[5]);
  EXPECT_EQ(v.eps[5], w.scf.eps[4]);
}
