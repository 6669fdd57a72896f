// CHELPG and RESP fits: recovery of known charges, the charge constraint, the RESP
// limit of a vanishing restraint and its unconverged flag, the grid's size and
// refusals, and the environment settings with their fallbacks.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/props/charge_fit.hpp"
#include "env_guard.hpp"
#include "error_text.hpp"
#include "water.hpp"

namespace {

using quelix_test::error_text;

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace props = quelix::props;
using quelix_test::EnvGuard;
using quelix_test::ScfSystem;

// Keeps the molecule's atom order, so entry k matches charge k of a fit and entry k of the
// restraint mask.
std::vector<std::array<double, 3>> positions(const core::Molecule& m) {
  std::vector<std::array<double, 3>> out;
  for (const auto& a : m.atoms) out.push_back({a.position[0], a.position[1], a.position[2]});
  return out;
}

using Water = quelix_test::WaterScf;

// Built on the first call and then shared by the tests, which therefore get it as const.
const Water& water() {
  static const Water w("sto-3g");
  return w;
}

// The CHELPG grid of water with the potential of three known point charges on the
// atoms in place of the density's: the fit must give the charges back.
std::vector<props::EspGridPoint> grid_of_charges(const std::vector<double>& q) {
  const Water& w = water();
  std::vector<props::EspGridPoint> grid =
      props::chelpg_grid_esp(w.sys.mol, w.sys.basis, w.density, props::ChelpgSettings{});
  const auto at = positions(w.sys.mol);
  for (auto& g : grid) {
    // The density's potential has to be cleared first because the loop below accumulates; only the
    // grid positions are kept from the real calculation.
    g.potential = 0.0;
    for (std::size_t k = 0; k < at.size(); ++k) {
      const double dx = g.position[0] - at[k][0], dy = g.position[1] - at[k][1],
                   dz = g.position[2] - at[k][2];
      g.potential += q[k] / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return grid;
}

TEST(Chelpg, RecoversKnownPointCharges) {
  // These sum to zero, matching the total charge of 0.0 given to the fit. A set with another sum
  // could not come back, since the constraint would shift it.
  const std::vector<double> q{-0.82, 0.41, 0.41};
  const auto grid = grid_of_charges(q);
  const auto fit = props::solve_chelpg_normal_equations(positions(water().sys.mol), grid, 0.0);
  ASSERT_EQ(fit.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(fit[k], q[k], 1e-10);
}

TEST(Resp, TendsToChelpgAsTheRestraintVanishes) {
  const Water& w = water();
  const auto grid = props::chelpg_grid_esp(w.sys.mol, w.sys.basis, w.density, props::ChelpgSettings{});
  const auto at = positions(w.sys.mol);
  const auto chelpg = props::solve_chelpg_normal_equations(at, grid, 0.0);
  // The atoms are ordered O, H, H, so only the oxygen is restrained.
  const std::vector<bool> mask{true, false, false};
  double prev = 1.0;
  // The weight falls by a factor of 100 each pass, and the oxygen charge must move strictly closer
  // to its CHELPG value each time; starting prev at 1.0 only bounds the first gap.
  for (double a : {5e-3, 5e-5, 5e-7, 5e-9}) {
    const props::RespFit r = props::solve_resp_restrained(at, grid, mask, 0.0, a, 0.1);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.charges[0] + r.charges[1] + r.charges[2], 0.0, 1e-12);
    const double d = std::abs(r.charges[0] - chelpg[0]);
    EXPECT_LT(d, prev);
    prev = d;
  }
  EXPECT_LT(prev, 1e-7);
  // The restraint pulls the oxygen charge towards zero.
  const props::RespFit strong = props::solve_resp_restrained(at, grid, mask, 0.0, 0.05, 0.1);
  EXPECT_LT(std::abs(strong.charges[0]), std::abs(chelpg[0]));
}

TEST(Resp, ReportsAFitThatHitsTheIterationCap) {
  // A negative weight turns the restraint into a push away from zero whose fixed point
  // the iteration keeps overshooting: 50 iterations pass without convergence, and the
  // fit says so (its last charges still honour the constraint). Milder weights converge.
  const Water& w = water();
  const auto grid = props::chelpg_grid_esp(w.sys.mol, w.sys.basis, w.density, props::ChelpgSettings{});
  const auto at = positions(w.sys.mol);
  // The last two arguments are the weight a and the parameter b. In the usual hyperbolic restraint
  // the pull is a q / sqrt(q^2 + b^2), so with b = 1e-6 it is nearly a times the sign of q and
  // hardly weakens as q shrinks.
  const props::RespFit capped = props::solve_resp_restrained(at, grid, {true, false, false}, 0.0, -10.0, 1e-6);
  EXPECT_FALSE(capped.converged);
  EXPECT_EQ(capped.iterations, 50u);
  EXPECT_NEAR(capped.charges[0] + capped.charges[1] + capped.charges[2], 0.0, 1e-10);
  const props::RespFit mild = props::solve_resp_restrained(at, grid, {true, false, false}, 0.0, -0.1, 1e-6);
  EXPECT_TRUE(mild.converged);
  EXPECT_LT(mild.iterations, 50u);
}

TEST(Chelpg, WaterChargesAreSymmetricAndSumToTheCharge) {
  const Water& w = water();
  const auto q = props::chelpg_charges(w.sys.mol, w.sys.basis, w.density);
  EXPECT_NEAR(q[0] + q[1] + q[2], 0.0, 1e-12);
  EXPECT_NEAR(q[1], q[2], 1e-8);
  EXPECT_LT(q[0], -0.3);
  const auto both = props::chelpg_and_resp_charges(w.sys.mol, w.sys.basis, w.density);
  // Exact equality, not a tolerance: the combined call must give the very numbers of the separate
  // calls, so changing the arithmetic of one route alone fails here.
  EXPECT_EQ(both.first, q);
  EXPECT_EQ(both.second.charges, props::resp_charges(w.sys.mol, w.sys.basis, w.density).charges);
  EXPECT_TRUE(both.second.converged);
}

TEST(Chelpg, SingleAtomGridSizeAndCharge) {
  core::Molecule he;
  he.atoms.push_back({"He", {0.0, 0.0, 0.0}, 2, 0, false});
  ScfSystem sys(he, "sto-3g");
  const Mat d = sys.rhf().density;
  {
    // 10 half steps per axis: 21^3 candidates, refused by a tiny budget before any work.
    EnvGuard budget("QUELIX_MEM_BUDGET_GB", "0.0000001");
    // The budget of 1e-7 GB is about 100 bytes, far less than 9261 candidates need; 21 points per
    // axis is 2 x 10 + 1.
    const std::string e = error_text([&] { props::chelpg_charges(sys.mol, sys.basis, d); });
    EXPECT_NE(e.find("chelpg candidate grid (21×21×21 = 9261 pts before vdW filtering) requires"),
              std::string::npos)
        << e;
  }
  // The guard's block has ended, so the same call is no longer held to the tiny budget. With one
  // atom the constraint alone fixes the charge at zero, whatever the potential on the grid.
  const auto q = props::chelpg_charges(sys.mol, sys.basis, d);
  EXPECT_NEAR(q[0], 0.0, 1e-12);
}

TEST(Chelpg, GridRefusals) {
  const Water& w = water();
  props::ChelpgSettings s;
  s.spacing = 0.0;
  EXPECT_EQ(error_text([&] { props::chelpg_grid_esp(w.sys.mol, w.sys.basis, w.density, s); }),
            "General error: chelpg_grid_esp: spacing must be finite > 0, got 0");
  // Water in sto-3g has 7 basis functions, 5 on oxygen and 1 on each hydrogen, hence the expected
  // (7,7).
  EXPECT_EQ(error_text([&] {
              props::chelpg_grid_esp(w.sys.mol, w.sys.basis, Mat::Zero(3, 4), props::ChelpgSettings{});
            }),
            "General error: chelpg_grid_esp: density shape [3, 4] != (7,7)");
  s = props::ChelpgSettings{};
  // So small a cutoff leaves practically no room outside the van der Waals spheres, and the coarse
  // step makes a chance hit unlikely. The filter empties the grid, and the call refuses instead of
  // returning an empty one.
  s.outer_cutoff = 1e-6;
  s.spacing = 5.0;
  EXPECT_NE(error_text([&] { props::chelpg_grid_esp(w.sys.mol, w.sys.basis, w.density, s); })
                .find("no grid points survived"),
            std::string::npos);
}

TEST(Settings, ReadFromTheEnvironmentWithFallbacks) {
  {
    EnvGuard g("QUELIX_CHELPG_SPACING", "  0.5 ");
    EXPECT_EQ(props::ChelpgSettings::from_env().spacing, 0.5);
  }
  struct Case {
    const char* var;
    const char* value;
    const char* line;
  };
  // Zero, a negative and infinity parse as numbers but fail the range check, while blanks and
  // letters fail in parsing, which is why the messages differ.
  const Case cases[] = {
      {"QUELIX_CHELPG_SPACING", "0",
       "[config] QUELIX_CHELPG_SPACING: must be finite > 0; using default 0.3\n"},
      {"QUELIX_CHELPG_SPACING", "-1",
       "[config] QUELIX_CHELPG_SPACING: must be finite > 0; using default 0.3\n"},
      {"QUELIX_CHELPG_SPACING", "inf",
       "[config] QUELIX_CHELPG_SPACING: must be finite > 0; using default 0.3\n"},
      {"QUELIX_CHELPG_SPACING", "  ",
       "[config] QUELIX_CHELPG_SPACING: cannot parse float from empty string; using default "
       "0.3\n"},
      {"QUELIX_RESP_RESTRAINT_WEIGHT", "abc",
       "[config] QUELIX_RESP_RESTRAINT_WEIGHT: invalid float literal; using default 0.0005\n"},
  };
  for (const Case& c : cases) {
    EnvGuard g(c.var, c.value);
    testing::internal::CaptureStderr();
    // Both readers run inside one capture, so comparing the whole text also checks that the bad
    // variable is reported once and that the other reader stays silent.
    const props::ChelpgSettings s = props::ChelpgSettings::from_env();
    const props::RespSettings r = props::RespSettings::from_env();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.var << "=" << c.value;
    // One bad variable must leave the other settings at their defaults too; this relies on the
    // surrounding environment not setting them.
    EXPECT_EQ(s.spacing, 0.3);
    EXPECT_EQ(r.a, 0.0005);
    EXPECT_EQ(r.b, 0.1);
  }
}

}  // namespace
