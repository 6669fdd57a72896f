// Gradients of density-fitted SCF energies: the analytic gradient of a fitted run
// against central differences (h = 1e-3 bohr) of the same fitted energy, through the
// optimiser's energy-and-gradient route, for every reference and exchange kind whose
// loop fits; the fitted terms on one and eight threads.

#include <gtest/gtest.h>

#include <string>

#include "molecules.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/optimize.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

constexpr double kStep = 1e-3;
constexpr const char* kJkFit = "def2-universal-jkfit";

struct FittedCase {
  const char* name;
  const char* functional;  // "" for Hartree-Fock
  scf::Spin spin;
  bool name_j, name_k;  // df_j_aux / df_k_aux given
  const char* basis;
};

// A bent hydroxyl radical, so that the two atoms' x and z components are all non-zero.
core::Molecule skew_hydroxyl() {
  core::Molecule m = quelix_test::hydroxyl();
  m.atoms[1].position[0] += 0.2;
  return m;
}

scf::RhfConfig settings(const FittedCase& c) {
  scf::RhfConfig cfg;
  if (*c.functional != '\0') cfg.functional = c.functional;
  if (c.name_j) cfg.df_j_aux = kJkFit;
  if (c.name_k) cfg.df_k_aux = kJkFit;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  cfg.max_iter = 200;
  cfg.xc_grid = scf::AtomicGridSpec{40, 110, scf::PruneScheme::None};
  // One start for every displaced geometry (the restricted open-shell loop otherwise
  // keeps the lower of two starts).
  if (c.spin == scf::Spin::RestrictedOpen) cfg.sad_guess = false;
  return cfg;
}

class FittedGradient : public ::testing::TestWithParam<FittedCase> {};

TEST_P(FittedGradient, IsTheDerivativeOfTheFittedEnergy) {
  const FittedCase& c = GetParam();
  const bool open = c.spin != scf::Spin::Restricted;
  const core::Molecule mol = open ? skew_hydroxyl() : quelix_test::skew_water();
  const scf::RhfConfig cfg = settings(c);
  const integrals::Operator op = integrals::Operator::coulomb();
  const core::ParallelContext ctx{};
  const auto [e, g] = scf::energy_and_gradient(ctx, mol, c.basis, op, cfg, c.spin);
  // Two components per molecule: the first atom's z, the second's x.
  for (const auto& [atom, axis] : {std::pair{0, 2}, std::pair{1, 0}}) {
    core::Molecule p = mol, m = mol;
    p.atoms[atom].position[axis] += kStep;
    m.atoms[atom].position[axis] -= kStep;
    const double fd = (scf::energy_and_gradient(ctx, p, c.basis, op, cfg, c.spin).first -
                       scf::energy_and_gradient(ctx, m, c.basis, op, cfg, c.spin).first) /
                      (2.0 * kStep);
    EXPECT_NEAR(g(atom, axis), fd, 1e-6) << c.name << " atom " << atom << " axis " << axis;
  }
}

INSTANTIATE_TEST_SUITE_P(
    References, FittedGradient,
    ::testing::Values(
        // J and K fitted in one basis.
        FittedCase{"Rhf", "", scf::Spin::Restricted, true, true, "def2-svp"},
        // J fitted, exact K.
        FittedCase{"RhfFittedCoulomb", "", scf::Spin::Restricted, true, false, "def2-svp"},
        // The Kohn-Sham loop fits J (and K of a hybrid) without being asked.
        FittedCase{"RksPbe", "PBE", scf::Spin::Restricted, false, false, "def2-svp"},
        FittedCase{"RksB3lyp", "B3LYP", scf::Spin::Restricted, false, false, "def2-svp"},
        // Fitted J, fitted short-range exchange (no long-range part).
        FittedCase{"RksHse06", "HYB_GGA_XC_HSE06", scf::Spin::Restricted, false, false, "def2-svp"},
        FittedCase{"Uhf", "", scf::Spin::Unrestricted, true, true, "def2-svp"},
        FittedCase{"UksB3lyp", "B3LYP", scf::Spin::Unrestricted, true, true, "def2-svp"},
        // A named set fits J of a range-separated open shell too, beside its fitted
        // short-range exchange.
        FittedCase{"UksHse06", "HYB_GGA_XC_HSE06", scf::Spin::Unrestricted, true, true, "def2-svp"},
        FittedCase{"Rohf", "", scf::Spin::RestrictedOpen, true, true, "6-31g"},
        FittedCase{"RoksB3lyp", "B3LYP", scf::Spin::RestrictedOpen, true, true, "6-31g"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every loop fits range-separated exchange unless asked for it exact. The long-range
// (erf) metric is near-singular (kept eigenvalues from 2e-10 to 2e2 for water in the
// universal JK set), and the derivative of the fitted long-range energy is lost to
// rounding (1e-5 Eh/bohr seen): a result made that way gets no gradient, by every
// reference, rather than a wrong one. (The optimiser's route asks its SCF for exact
// range-separated exchange; test_lrc_gradient.cpp.)
class FittedLongRange : public ::testing::TestWithParam<FittedCase> {};

TEST_P(FittedLongRange, IsRefused) {
  const FittedCase& c = GetParam();
  const bool open = c.spin != scf::Spin::Restricted;
  const core::Molecule mol = open ? skew_hydroxyl() : quelix_test::skew_water();
  const scf::RhfConfig cfg = settings(c);
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled(c.basis));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const core::ParallelContext ctx{};
  scf::ScfResult r;
  switch (c.spin) {
    case scf::Spin::Restricted: r = scf::solve_rhf(ctx, mol, pb, op, b, cfg); break;
    case scf::Spin::Unrestricted: r = scf::solve_uhf(ctx, mol, pb, b, cfg); break;
    case scf::Spin::RestrictedOpen: r = scf::solve_rohf(ctx, mol, pb, op, b, cfg); break;
  }
  ASSERT_TRUE(r.converged) << c.name;
  try {
    scf::ks_gradient(mol, pb, op, b, scf::KsGradientSettings::from_config(cfg), r, nullptr);
    FAIL() << c.name << ": gradient returned";
  } catch (const quelix::QuelixError& e) {
    EXPECT_NE(e.message().find(": no analytic gradient with density-fitted long-range exchange"),
              std::string::npos)
        << e.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    References, FittedLongRange,
    ::testing::Values(
        FittedCase{"RksCamB3lyp", "hyb_gga_xc_cam_b3lyp", scf::Spin::Restricted, false, false, "sto-3g"},
        FittedCase{"UksCamB3lyp", "hyb_gga_xc_cam_b3lyp", scf::Spin::Unrestricted, false, false, "sto-3g"},
        FittedCase{"RoksWb97x", "HYB_GGA_XC_WB97X", scf::Spin::RestrictedOpen, false, false, "sto-3g"}),
    [](const auto& info) { return std::string(info.param.name); });

// Exact runs differentiate exact integrals: nothing is fitted for Hartree-Fock without
// fitting bases, and the gradient with the empty fitting is that of the default call.
TEST(FittedGradient, ExactRunsKeepTheExactGradient) {
  const scf::RhfConfig cfg;
  const scf::JkFitting f = scf::jk_fitting(cfg, scf::ExchangeMix{}, true, false);
  EXPECT_FALSE(f.coulomb || f.exchange || f.range_separated);
  scf::RhfConfig ks = cfg;
  ks.functional = "PBE";
  const scf::JkFitting fk = scf::jk_fitting(ks, scf::ExchangeMix{0.0, 0.0, 0.0}, false, false);
  EXPECT_EQ(fk.coulomb.value_or(""), kJkFit);
  EXPECT_FALSE(fk.exchange || fk.range_separated);
  const scf::JkFitting fo = scf::jk_fitting(ks, scf::ExchangeMix{0.2, 0.2, 0.0}, true, true);
  EXPECT_FALSE(fo.coulomb || fo.exchange || fo.range_separated);
}

TEST(FittedGradient, OneAndEightThreadsGiveTheSameBits) {
  const core::Molecule mol = quelix_test::skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("def2-svp"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  scf::RhfConfig cfg;
  cfg.df_j_aux = kJkFit;
  cfg.df_k_aux = kJkFit;
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
  const scf::JkFitting f = scf::jk_fitting(cfg, scf::ExchangeMix{}, true, false);
  const Mat g1 = core::pool::with_threads(1, [&] { return scf::rhf_gradient(mol, pb, op, b, r, nullptr, f); });
  const Mat g8 = core::pool::with_threads(8, [&] { return scf::rhf_gradient(mol, pb, op, b, r, nullptr, f); });
  EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace
