#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "monitor.hpp"

using quelix::Mat;
using quelix::scf::ScfMonitor;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(ScfMonitor, StartValues) {
  ScfMonitor m;
  EXPECT_TRUE(m.err_history.empty());
  EXPECT_EQ(m.last_energy, 0.0);
  EXPECT_EQ(m.last_drms, kInf);
  EXPECT_EQ(m.last_dmax, kInf);
  EXPECT_EQ(m.energy_rises, 0u);
}

TEST(ScfMonitor, DensityChange) {
  ScfMonitor m;
  Mat a(2, 2), b(2, 2);
  a << 1.0, -2.0, 0.5, 3.0;
  b << 0.0, 0.0, 0.5, 0.0;
  m.record_density_change(a, b);
  EXPECT_DOUBLE_EQ(m.last_drms, std::sqrt((1.0 + 4.0 + 0.0 + 9.0) / 4.0));
  EXPECT_EQ(m.last_dmax, 3.0);

  m.record_density_change(a, a);
  EXPECT_EQ(m.last_drms, 0.0);
  EXPECT_EQ(m.last_dmax, 0.0);

  m.record_density_change(Mat(0, 0), Mat(0, 0));
  EXPECT_EQ(m.last_drms, 0.0);
  EXPECT_EQ(m.last_dmax, 0.0);

  // A NaN difference poisons the RMS but the maximum passes over it.
  Mat c = b;
  c(0, 0) = kNaN;
  c(1, 1) = 0.25;
  m.record_density_change(c, b);
  EXPECT_TRUE(std::isnan(m.last_drms));
  EXPECT_EQ(m.last_dmax, 0.25);
}

// Each row: window, the err_max sequence, and the expected answer of every call.
TEST(ScfMonitor, StallTable) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> window;
    std::vector<double> errs;
    std::vector<bool> expect;
    std::size_t history_len;
  };
  const std::vector<Case> cases = {
      {"no window never stalls, records nothing",
       std::nullopt,
       {1e-2, 1e-2, 1e-2, 1e-2},
       {false, false, false, false},
       0},
      {"window 0 records but never stalls", 0, {1e-2, 1e-2, 1e-2}, {false, false, false}, 3},
      {"flat 1e-2 with w=3 stalls at the sixth call",
       3,
       {1e-2, 1e-2, 1e-2, 1e-2, 1e-2, 1e-2, 1e-2},
       {false, false, false, false, false, true, true},
       7},
      {"small errors never stall",
       2,
       {5e-5, 5e-5, 5e-5, 5e-5, 5e-5},
       {false, false, false, false, false},
       5},
      {"steady decrease does not stall",
       2,
       {1.0, 0.5, 0.25, 0.125, 0.0625, 0.03},
       {false, false, false, false, false, false},
       6},
      {"recent best at 95% of previous best stalls",
       2,
       {1.0, 2.0, 0.95, 3.0},
       {false, false, false, true},
       4},
      {"recent best at 85% of previous best does not",
       2,
       {1.0, 2.0, 0.85, 3.0},
       {false, false, false, false},
       4},
      {"all-NaN recent window gives +inf and stalls",
       2,
       {1e-2, 1e-2, kNaN, kNaN},
       {false, false, false, true},
       4},
      {"NaN in the previous window is passed over",
       2,
       {kNaN, 0.5, 0.46, 0.6},
       {false, false, false, true},
       4},
  };
  for (const auto& c : cases) {
    ScfMonitor m;
    for (std::size_t i = 0; i < c.errs.size(); ++i) {
      EXPECT_EQ(m.stalled(c.window, c.errs[i]), c.expect[i]) << c.what << " call " << i + 1;
    }
    EXPECT_EQ(m.err_history.size(), c.history_len) << c.what;
  }
}

TEST(ScfMonitor, DivergenceNeedsThreeConsecutiveRises) {
  // Energies as the loop sees them; last_energy is updated after each test.
  struct Case {
    std::vector<double> energies;
    std::vector<bool> expect;
  };
  const Case cases[] = {
      // rises 0.6, 0.7, 0.8 after a start at -10 (the first test compares with 0.0)
      {{-10.0, -9.4, -8.7, -7.9}, {false, false, false, true}},
      // a fall in between resets the streak
      {{-10.0, -9.4, -8.7, -9.0, -8.4, -7.8}, {false, false, false, false, false, false}},
      // rises of exactly the tolerance do not count
      {{-10.0, -9.5, -9.0, -8.5}, {false, false, false, false}},
      // the first iteration compares with 0.0: a positive energy counts as a rise
      {{1.0, 2.0, 3.0}, {false, false, true}},
  };
  for (const auto& c : cases) {
    ScfMonitor m;
    for (std::size_t i = 0; i < c.energies.size(); ++i) {
      EXPECT_EQ(m.diverged(0.5, c.energies[i]), c.expect[i]) << "iteration " << i + 1;
      m.last_energy = c.energies[i];
    }
  }
  ScfMonitor m;
  for (double e : {1.0, 2.0, 3.0, 4.0}) {
    EXPECT_FALSE(m.diverged(std::nullopt, e));
    m.last_energy = e;
  }
  EXPECT_EQ(m.energy_rises, 0u);
  // NaN differences reset the streak.
  m.energy_rises = 2;
  EXPECT_FALSE(m.diverged(0.5, kNaN));
  EXPECT_EQ(m.energy_rises, 0u);
}

TEST(ScfMonitor, ConvergenceTest) {
  ScfMonitor m;
  m.last_energy = -76.0;
  m.last_drms = 1e-7;
  m.last_dmax = 5e-6;
  EXPECT_TRUE(m.converged(2, -76.0 + 1e-4, 1e-3, 1e-6));
  EXPECT_FALSE(m.converged(1, -76.0, 1e-3, 1e-6));         // first iteration never
  EXPECT_FALSE(m.converged(2, -76.0 + 2e-3, 1e-3, 1e-6));  // energy change too large
  EXPECT_FALSE(m.converged(2, kNaN, 1e-3, 1e-6));          // NaN never passes
  m.last_dmax = 1e-5;                                      // max change must be < 10x strictly
  EXPECT_FALSE(m.converged(2, -76.0, 1e-3, 1e-6));
  m.last_dmax = 5e-6;
  m.last_drms = 1e-6;  // strict
  EXPECT_FALSE(m.converged(2, -76.0, 1e-3, 1e-6));
  m.last_drms = kInf;
  EXPECT_FALSE(m.converged(5, -76.0, 1e-3, 1e-6));
}

TEST(ScfMonitor, StationaryNeedsASmallOrbitalError) {
  // 1e-3 of density_conv 1e-6: an ordinary run meets its density test with err_max
  // of about the density change (gaps of order 1 Eh); a step held still by a huge
  // level shift met the energy and density tests 33 mEh above water's energy with
  // err_max of order 0.1.
  EXPECT_TRUE(ScfMonitor::stationary(5e-6, 1e-6));
  EXPECT_TRUE(ScfMonitor::stationary(9.9e-4, 1e-6));
  EXPECT_FALSE(ScfMonitor::stationary(1e-3, 1e-6));  // strict
  EXPECT_FALSE(ScfMonitor::stationary(0.1, 1e-6));
  EXPECT_FALSE(ScfMonitor::stationary(kNaN, 1e-6));  // NaN never passes
  EXPECT_FALSE(ScfMonitor::stationary(kInf, 1e-6));
}
