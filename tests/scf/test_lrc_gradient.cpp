// Gradients of range-separated hybrids. A long-range part is differentiated on an energy
// whose short- and long-range exchange come from exact erfc / erf integrals (the
// gradient callers ask their SCF for that; J stays fitted where the loop fits it);
// short-range-only exchange stays fitted. The optimiser's energy-and-gradient route
// against central differences (h = 1e-4 bohr) of the energy that route returns, for
// closed-shell, unrestricted and restricted open-shell references; wB97X-V against
// differences at a frozen VV10 grid; the exact exchange of the two loops agreeing on a
// closed shell; the open-shell optimisers; the fitted long-range energy still refused;
// one and eight threads.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "molecules.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/vv10.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/optimize.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;
namespace dft = quelix::dft;
namespace quadrature = quelix::quadrature;
namespace ao_grid = quelix::integrals::ao_grid;

// libxc's short-range PBE exchange hole of HSE06 (GGA_X_WPBEH) jumps by about 1e-4 of
// its value where the reduced gradient crosses 1, which puts steps into the energy as
// grid points cross it; steps of 1e-3 bohr straddle some (5e-6 Eh/bohr off for the
// hydroxyl radical; 2.6e-4 for ammonia in def2-SVP, tests/python/test_hse_smoothness.py).
// These small systems see no crossing at 1e-4, where the differences resolve the
// derivative.
constexpr double kStep = 1e-4;

// A bent hydroxyl radical, so that both atoms' x and z components are non-zero.
core::Molecule skew_hydroxyl() {
  core::Molecule m = quelix_test::hydroxyl();
  m.atoms[1].position[0] += 0.2;
  return m;
}

scf::RhfConfig settings(const char* functional, scf::Spin spin) {
  scf::RhfConfig cfg;
  cfg.functional = functional;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  cfg.max_iter = 200;
  cfg.xc_grid = scf::AtomicGridSpec{40, 110, scf::PruneScheme::None};
  // One start for every displaced geometry (the restricted open-shell loop otherwise
  // keeps the lower of two starts).
  if (spin == scf::Spin::RestrictedOpen) cfg.sad_guess = false;
  return cfg;
}

struct LrcCase {
  const char* name;
  const char* functional;
  scf::Spin spin;
  double tolerance;  // Eh/bohr
};

class LrcGradient : public ::testing::TestWithParam<LrcCase> {};

TEST_P(LrcGradient, IsTheDerivativeOfTheEnergyItCameWith) {
  const LrcCase& c = GetParam();
  const bool open = c.spin != scf::Spin::Restricted;
  const core::Molecule mol = open ? skew_hydroxyl() : quelix_test::skew_water();
  const scf::RhfConfig cfg = settings(c.functional, c.spin);
  const integrals::Operator op = integrals::Operator::coulomb();
  const core::ParallelContext ctx{};
  const auto [e, g] = scf::energy_and_gradient(ctx, mol, "6-31g", op, cfg, c.spin);
  // The first atom's z and the second's x.
  for (const auto& [atom, axis] : {std::pair{0, 2}, std::pair{1, 0}}) {
    core::Molecule p = mol, m = mol;
    p.atoms[atom].position[axis] += kStep;
    m.atoms[atom].position[axis] -= kStep;
    const double fd = (scf::energy_and_gradient(ctx, p, "6-31g", op, cfg, c.spin).first -
                       scf::energy_and_gradient(ctx, m, "6-31g", op, cfg, c.spin).first) /
                      (2.0 * kStep);
    EXPECT_NEAR(g(atom, axis), fd, c.tolerance) << c.name << " atom " << atom << " axis " << axis;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Functionals, LrcGradient,
    ::testing::Values(
        LrcCase{"RksWb97x", "HYB_GGA_XC_WB97X", scf::Spin::Restricted, 1e-6},
        LrcCase{"UksWb97x", "HYB_GGA_XC_WB97X", scf::Spin::Unrestricted, 1e-6},
        LrcCase{"RoksWb97x", "HYB_GGA_XC_WB97X", scf::Spin::RestrictedOpen, 1e-6},
        LrcCase{"RksCamB3lyp", "hyb_gga_xc_cam_b3lyp", scf::Spin::Restricted, 1e-6},
        LrcCase{"UksCamB3lyp", "hyb_gga_xc_cam_b3lyp", scf::Spin::Unrestricted, 1e-6},
        LrcCase{"RoksCamB3lyp", "hyb_gga_xc_cam_b3lyp", scf::Spin::RestrictedOpen, 1e-6},
        LrcCase{"RksLrcWpbe", "HYB_GGA_XC_LRC_WPBE", scf::Spin::Restricted, 1e-6},
        LrcCase{"UksLrcWpbe", "HYB_GGA_XC_LRC_WPBE", scf::Spin::Unrestricted, 1e-6},
        LrcCase{"RksHse06", "HYB_GGA_XC_HSE06", scf::Spin::Restricted, 1e-6},
        LrcCase{"UksHse06", "HYB_GGA_XC_HSE06", scf::Spin::Unrestricted, 1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

// The VV10 energy of the density `d` of `mol` on the VV10 grid of `grid_mol`.
double vv10_energy(const core::Molecule& grid_mol, const core::Molecule& mol,
                   const core::BasisSet& set, const Mat& d, const scf::AtomicGridSpec& spec,
                   const dft::Vv10Params& p) {
  const std::vector<quadrature::GridPoint> grid = quadrature::build_atomic_grid(grid_mol, spec);
  std::vector<ao_grid::Point> points;
  for (const quadrature::GridPoint& g : grid) points.push_back(g.xyz);
  const ao_grid::AoValues v = ao_grid::eval_basis_and_grad_on_points(mol, set, points);
  const dft::AoBlock block{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  return dft::vv10_internal_cutoff(grid, dft::eval_density_closed(d, block), {}, p.c, p.b).energy;
}

// wB97X-V: its VV10 gradient holds the VV10 grid where it is (the points do not move
// with the atoms), so it is the derivative of the energy with the VV10 term taken on
// the grid of the undisplaced molecule: E(x) - E_vv10(grid of x) + E_vv10(grid of x0),
// both at the SCF density of x. Against differences of that energy the gradient holds
// to 1e-6 (3e-10 and 2.5e-9 Eh/bohr seen); against the plain energy it misses the VV10
// grid response (3.4e-5 and 1.8e-5 Eh/bohr on the oxygen z here with a 20 x 50 VV10
// grid; 5e-6 for the water on the default 50 x 50 one).
TEST(LrcGradient, Wb97xVIsTheDerivativeAtAFrozenVv10Grid) {
  const core::BasisSet set = core::bundled("6-31g");
  const integrals::Operator op = integrals::Operator::coulomb();
  const core::ParallelContext ctx{};
  const dft::Vv10Params vv10 = *dft::xc_def_from_name("wB97X-V").vv10;
  for (const scf::Spin spin : {scf::Spin::Restricted, scf::Spin::Unrestricted}) {
    const bool open = spin != scf::Spin::Restricted;
    const core::Molecule mol = open ? skew_hydroxyl() : quelix_test::skew_water();
    scf::RhfConfig cfg = settings("wB97X-V", spin);
    cfg.vv10_grid = scf::AtomicGridSpec{20, 50, scf::PruneScheme::None};
    cfg.exact_range_separated = true;
    // The energy and the total density of the SCF at a geometry.
    auto solve = [&](const core::Molecule& m) {
      const integrals::PreparedBasis pb = integrals::PreparedBasis::create(m, set);
      const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
      scf::ScfResult r = open ? scf::solve_uhf(ctx, m, pb, b, cfg)
                              : scf::solve_rhf(ctx, m, pb, op, b, cfg);
      EXPECT_TRUE(r.converged);
      const Mat d = open ? Mat(r.density_alpha + *r.density_beta) : r.density;
      return std::pair{std::move(r), d};
    };
    const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, set);
    const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
    const scf::ScfResult r = solve(mol).first;
    const Mat g = scf::ks_gradient(mol, pb, op, b, scf::KsGradientSettings::from_config(cfg), r,
                                   nullptr);
    double plain[2], frozen[2];
    for (int s = 0; s < 2; ++s) {
      core::Molecule m = mol;
      m.atoms[0].position[2] += s == 0 ? kStep : -kStep;
      const auto [rs, d] = solve(m);
      plain[s] = rs.energy;
      frozen[s] = rs.energy - vv10_energy(m, m, set, d, *cfg.vv10_grid, vv10) +
                  vv10_energy(mol, m, set, d, *cfg.vv10_grid, vv10);
    }
    const double fd_plain = (plain[0] - plain[1]) / (2.0 * kStep);
    const double fd_frozen = (frozen[0] - frozen[1]) / (2.0 * kStep);
    EXPECT_NEAR(g(0, 2), fd_frozen, 1e-6) << scf::spin_name(spin);
    // The grid response left out is real but small.
    EXPECT_GT(std::abs(g(0, 2) - fd_plain), 1e-6) << scf::spin_name(spin);
    EXPECT_LT(std::abs(g(0, 2) - fd_plain), 1e-4) << scf::spin_name(spin);
  }
}

// The open-shell optimisers on a long-range-corrected energy: triplet methylene,
// unrestricted and restricted open shell, ends where the gradient of its own energy is
// below the thresholds.
TEST(LrcGradient, OpenShellOptimisersConverge) {
  const integrals::Operator op = integrals::Operator::coulomb();
  const core::ParallelContext ctx{};
  const scf::OptimizeConfig opt;
  for (const scf::Spin spin : {scf::Spin::Unrestricted, scf::Spin::RestrictedOpen}) {
    const scf::RhfConfig cfg = settings("HYB_GGA_XC_WB97X", spin);
    const core::Molecule start = quelix_test::methylene();
    const scf::ScfOptimizeResult r =
        spin == scf::Spin::Unrestricted
            ? scf::optimize_geometry_uhf(ctx, start, "sto-3g", op, cfg, opt)
            : scf::optimize_geometry_rohf(ctx, start, "sto-3g", op, cfg, opt);
    ASSERT_TRUE(r.converged) << scf::spin_name(spin);
    const auto [e, g] = scf::energy_and_gradient(ctx, r.molecule, "sto-3g", op, cfg, spin);
    EXPECT_NEAR(e, r.energy, 1e-9) << scf::spin_name(spin);
    EXPECT_LT(g.cwiseAbs().maxCoeff(), opt.g_max_thresh) << scf::spin_name(spin);
  }
}

// Which runs take exact range-separated exchange: those that ask, with a long-range
// part; short-range-only exchange (HSE06) and a run that does not ask stay fitted, and
// a global hybrid is not concerned. J keeps its fit.
TEST(LrcGradient, ExactOnlyWhereAskedAndLongRanged) {
  const scf::ExchangeMix lrc{0.157706, 1.0, 0.3};
  const scf::ExchangeMix sr_only{0.25, 0.0, 0.11};
  EXPECT_TRUE(scf::exact_range_separated_exchange(true, lrc));
  EXPECT_FALSE(scf::exact_range_separated_exchange(true, sr_only));
  EXPECT_FALSE(scf::exact_range_separated_exchange(false, lrc));
  EXPECT_FALSE(scf::exact_range_separated_exchange(true, scf::ExchangeMix{0.25, 0.25, 0.0}));
  scf::RhfConfig cfg;
  cfg.functional = "HYB_GGA_XC_WB97X";
  EXPECT_TRUE(scf::jk_fitting(cfg, lrc, true, false).range_separated.has_value());
  cfg.exact_range_separated = true;
  for (const bool open_shell : {false, true}) {
    EXPECT_FALSE(scf::jk_fitting(cfg, lrc, true, open_shell).range_separated.has_value());
    EXPECT_TRUE(scf::jk_fitting(cfg, sr_only, true, open_shell).range_separated.has_value());
  }
  EXPECT_TRUE(scf::jk_fitting(cfg, lrc, true, false).coulomb.has_value());
}

// The exact erfc / erf exchange of the restricted and the unrestricted loop on closed-
// shell water, both with J fitted in the same set: one energy. The exact energy lies
// within the fitting error of the fitted one (7.7e-6 Eh lower here, wB97X/6-31G).
TEST(LrcGradient, BothLoopsGiveOneExactEnergy) {
  const core::Molecule mol = quelix_test::skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const core::ParallelContext ctx{};
  scf::RhfConfig cfg = settings("HYB_GGA_XC_WB97X", scf::Spin::Restricted);
  cfg.df_j_aux = "def2-universal-jkfit";
  const scf::ScfResult fitted = scf::solve_rhf(ctx, mol, pb, op, b, cfg);
  cfg.exact_range_separated = true;
  const scf::ScfResult r = scf::solve_rhf(ctx, mol, pb, op, b, cfg);
  const scf::ScfResult u = scf::solve_uhf(ctx, mol, pb, b, cfg);
  ASSERT_TRUE(fitted.converged && r.converged && u.converged);
  EXPECT_NEAR(r.energy, u.energy, 1e-9);
  EXPECT_GT(std::abs(r.energy - fitted.energy), 1e-9);
  EXPECT_LT(std::abs(r.energy - fitted.energy), 1e-4);
}

// A result whose long-range exchange was fitted still has no gradient.
TEST(LrcGradient, FittedLongRangeIsRefused) {
  const core::Molecule mol = quelix_test::skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("sto-3g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const scf::RhfConfig cfg = settings("hyb_gga_xc_cam_b3lyp", scf::Spin::Restricted);
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
  ASSERT_TRUE(r.converged);
  try {
    scf::ks_gradient(mol, pb, op, b, scf::KsGradientSettings::from_config(cfg), r, nullptr);
    FAIL() << "gradient of a fitted long-range energy returned";
  } catch (const quelix::QuelixError& e) {
    EXPECT_NE(e.message().find(": no analytic gradient with density-fitted long-range exchange"),
              std::string::npos)
        << e.message();
  }
}

TEST(LrcGradient, OneAndEightThreadsGiveTheSameBits) {
  const core::Molecule mol = quelix_test::skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  scf::RhfConfig cfg = settings("HYB_GGA_XC_WB97X", scf::Spin::Restricted);
  cfg.exact_range_separated = true;
  auto run = [&](int threads) {
    return core::pool::with_threads(threads, [&] {
      const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
      return std::pair{r.energy, scf::ks_gradient(mol, pb, op, b,
                                                  scf::KsGradientSettings::from_config(cfg), r,
                                                  nullptr)};
    });
  };
  const auto [e1, g1] = run(1);
  const auto [e8, g8] = run(8);
  EXPECT_EQ(e1, e8);
  EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace
