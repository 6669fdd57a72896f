// GW, BSE and the screened-exchange polarisability on a reference whose SCF dropped
// orbitals for linear dependence (water with a ghost copy of one hydrogen) equal
// their results on plain water.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../mp2/mp2_systems.hpp"
#include "quelix/gw/bse.hpp"
#include "quelix/gw/gw.hpp"

namespace {

namespace gw = quelix::gw;
namespace rpa = quelix::rpa;
using quelix::integrals::Operator;
using quelix_test::water_rhf;

// The two references agree to 1e-10 in every orbital energy; the quasiparticle Newton
// steps stop below 1e-7 and the analytic continuation magnifies the orbital
// differences in proportion to the energy continued: the oxygen 1s quasiparticle
// (-20.4 Eh) and the core excitations built on it (20-22 Eh) move by up to 7e-6 with
// the compiler's optimisation level, the valence states by well under 1e-6. So the
// results agree to 2e-6 relative to their size, and to 2e-6 below 1 Eh.
constexpr double kTol = 2e-6;
double tol(double reference) { return kTol * std::max(1.0, std::abs(reference)); }

rpa::PdepRpaOptions screening() {
  rpa::PdepRpaOptions o;
  o.n_quad = 20;
  o.keep_inverse_dielectric = true;
  return o;
}

TEST(DroppedOrbitals, TheGhostReferenceIsPlainWaterWithFiveZeroColumns) {
  const auto& g = quelix_test::ghost_water_rhf();
  const auto& w = water_rhf();
  ASSERT_EQ(g.scf.eps.size(), w.scf.eps.size() + 5);
  for (std::size_t k = w.scf.eps.size(); k < g.scf.eps.size(); ++k) {
    EXPECT_EQ(g.scf.eps[k], 1.0e6) << k;
    EXPECT_EQ(g.scf.mos.col(static_cast<Eigen::Index>(k)).norm(), 0.0) << k;
  }
  EXPECT_NEAR(g.scf.energy, w.scf.energy, 1e-9);
  for (std::size_t k = 0; k < w.scf.eps.size(); ++k) EXPECT_NEAR(g.scf.eps[k], w.scf.eps[k], 1e-9) << k;
}

TEST(DroppedOrbitals, BseTdaWorksOnTheKeptOrbitals) {
  const auto& g = quelix_test::ghost_water_rhf();
  const auto& w = water_rhf();
  const auto op = Operator::coulomb();
  const gw::BseResult plain = gw::run_bse_tda(w.mol, w.basis, w.aux, op, w.scf, screening(), 0);
  const gw::BseResult kept = gw::run_bse_tda(g.mol, g.basis, g.aux, op, g.scf, screening(), 0);
  EXPECT_EQ(kept.nocc, plain.nocc);
  EXPECT_EQ(kept.nvir, plain.nvir);
  ASSERT_EQ(kept.omega.size(), plain.omega.size());
  ASSERT_EQ(kept.eps_qp.size(), plain.eps_qp.size());
  for (std::size_t k = 0; k < plain.eps_qp.size(); ++k)
    EXPECT_NEAR(kept.eps_qp[k], plain.eps_qp[k], tol(plain.eps_qp[k])) << k;
  for (std::size_t k = 0; k < plain.omega.size(); ++k) {
    EXPECT_NEAR(kept.omega[k], plain.omega[k], tol(plain.omega[k])) << k;
    EXPECT_NEAR(kept.oscillator_strength[k], plain.oscillator_strength[k], kTol) << k;
  }
}

TEST(DroppedOrbitals, GwAndTheScreenedExchangePolarisabilityWorkOnTheKeptOrbitals) {
  const auto& g = quelix_test::ghost_water_rhf();
  const auto& w = water_rhf();
  const auto op = Operator::coulomb();
  // Every kept MO in the window, the highest virtual included.
  gw::GwOptions o;
  o.qp_mos = std::pair<std::size_t, std::size_t>{0, w.scf.eps.size()};
  const gw::GwResult plain = gw::run_gw(w.mol, w.basis, w.aux, op, w.scf, screening(), o, std::nullopt);
  const gw::GwResult kept = gw::run_gw(g.mol, g.basis, g.aux, op, quelix_test::kept_ghost_water_view().scf,
                                       screening(), o, std::nullopt);
  ASSERT_EQ(kept.eps_qp.size(), plain.eps_qp.size());
  for (std::size_t k = 0; k < plain.eps_qp.size(); ++k)
    EXPECT_NEAR(kept.eps_qp[k], plain.eps_qp[k], tol(plain.eps_qp[k])) << k;

  const auto a = gw::run_rpax_static_polarizability(w.mol, w.basis, w.aux, op, w.scf, 0.0,
                                                    screening(), 0);
  const auto b = gw::run_rpax_static_polarizability(g.mol, g.basis, g.aux, op, g.scf, 0.0,
                                                    screening(), 0);
  EXPECT_EQ(b.nvir, a.nvir);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(b.tensor[i][j], a.tensor[i][j], 1e-6) << i << j;
}

}  // namespace
