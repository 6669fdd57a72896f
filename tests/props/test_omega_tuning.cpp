// The golden-section search of the range-separation tuning on Hartree-Fock references,
// where J does not depend on omega: evaluation order, bracket moves on equal values,
// both stopping rules, the selection, and the refusals made before any SCF.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/props/omega_tuning.hpp"
#include "error_text.hpp"
#include "water.hpp"

namespace {

using quelix_test::error_text;

using quelix::QuelixError;
namespace core = quelix::core;
namespace props = quelix::props;
using quelix_test::ScfSystem;

constexpr double kPhi = 0.6180339887498949;

const ScfSystem& h2() {
  static const ScfSystem s = [] {
    core::Molecule m;
    m.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
    m.atoms.push_back({"H", {0.0, 0.0, 1.4}, 1, 0, false});
    return ScfSystem(m, "sto-3g");
  }();
  return s;
}

props::OmegaTuneConfig config(double lo, double hi, double tol, std::uint64_t max_evals) {
  props::OmegaTuneConfig c;
  c.scf.sad_guess = false;
  c.scf.energy_conv = 1e-10;
  c.scf.density_conv = 1e-8;
  c.omega_lo = lo;
  c.omega_hi = hi;
  c.omega_tol = tol;
  c.max_evals = max_evals;
  return c;
}

props::OmegaTuneResult run(const props::OmegaTuneConfig& c) {
  return props::tune_omega(core::ParallelContext{}, h2().mol, h2().basis, h2().bounds, c);
}

TEST(OmegaTuning, EqualValuesMoveTheLowerEnd) {
  const props::OmegaTuneResult r = run(config(0.1, 1.0, 1e-9, 5));
  ASSERT_EQ(r.evals.size(), 5u);
  EXPECT_FALSE(r.converged);
  // Interior points in evaluation order: lower, upper, then always a new upper one.
  double a = 0.1, b = 1.0;
  std::vector<double> expect{b - kPhi * (b - a), a + kPhi * (b - a)};
  for (int k = 0; k < 3; ++k) {
    a = expect[expect.size() - 2];
    expect.push_back(a + kPhi * (b - a));
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(r.evals[i].omega, expect[i]) << i;
  // Every evaluation gives the same J, so the first is selected; J keeps its sign and
  // is the HOMO energy plus the SCF ionisation energy.
  EXPECT_EQ(r.omega, r.evals[0].omega);
  EXPECT_EQ(r.j, r.evals[0].j);
  EXPECT_DOUBLE_EQ(r.evals[0].j, r.evals[0].eps_homo + r.evals[0].ip);
  EXPECT_LT(r.evals[0].eps_homo, 0.0);
  EXPECT_GT(r.evals[0].ip, 0.0);
}

TEST(OmegaTuning, StoppingRules) {
  for (std::uint64_t n : {0u, 1u, 2u}) {
    const props::OmegaTuneResult r = run(config(0.1, 1.0, 0.005, n));
    EXPECT_EQ(r.evals.size(), 2u);
    EXPECT_FALSE(r.converged);
  }
  const props::OmegaTuneResult wide = run(config(0.1, 1.0, 2.0, 24));
  EXPECT_EQ(wide.evals.size(), 2u);
  EXPECT_TRUE(wide.converged);
  // The bracket shrinks by phi per evaluation: 0.9 phi^k < 0.3 after k = 3 more.
  const props::OmegaTuneResult narrow = run(config(0.1, 1.0, 0.3, 24));
  EXPECT_TRUE(narrow.converged);
  EXPECT_EQ(narrow.evals.size(), 2u + 3u);
}

TEST(OmegaTuning, ABracketThatNoLongerNarrowsEndsTheSearch) {
  // A tolerance below the spacing of doubles near omega, or one that no width meets (0,
  // a negative one, NaN): once rounding holds the bracket still, the search stops
  // unconverged instead of repeating its points for the whole budget.
  for (double tol : {1e-300, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const props::OmegaTuneResult r = run(config(0.1, 1.0, tol, 1'000'000'000));
    EXPECT_FALSE(r.converged) << tol;
    EXPECT_GT(r.evals.size(), 70u) << tol;  // 0.9 phi^k reaches 1e-16 after about 77 steps
    EXPECT_LT(r.evals.size(), 200u) << tol;
  }
}

TEST(OmegaTuning, RefusalsBeforeAnyScf) {
  EXPECT_EQ(error_text([] { run(config(0.0, 1.0, 0.005, 24)); }),
            "General error: tune_omega: invalid bracket [0, 1]");
  EXPECT_EQ(error_text([] { run(config(0.5, 0.5, 0.005, 24)); }),
            "General error: tune_omega: invalid bracket [0.5, 0.5]");
  EXPECT_EQ(error_text([] { run(config(-0.1, 1.0, 0.005, 24)); }),
            "General error: tune_omega: invalid bracket [-0.1, 1]");
  EXPECT_EQ(error_text([] { run(config(std::nan(""), 1.0, 0.005, 24)); }),
            "General error: tune_omega: invalid bracket [NaN, 1]");
  core::Molecule h;
  h.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
  h.multiplicity = 2;
  const ScfSystem atom(h, "sto-3g");
  EXPECT_EQ(error_text([&] {
              props::tune_omega(core::ParallelContext{}, atom.mol, atom.basis, atom.bounds,
                             config(0.1, 1.0, 0.005, 24));
            }),
            "General error: tune_omega: closed-shell (even-electron) neutral references only");
}

}  // namespace
