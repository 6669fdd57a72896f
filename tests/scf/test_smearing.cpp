#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "smearing.hpp"

using quelix::Mat;
using quelix::QuelixError;
using quelix::scf::density_from_occupations;
using quelix::scf::solve_fermi_level;

namespace {

double sum(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0);
}

std::string general_message(const std::vector<double>& eps, double ne, double sigma, double g) {
  try {
    solve_fermi_level(eps, ne, sigma, g);
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    return e.message();
  }
  return "<no error>";
}

}  // namespace

// Ten electrons over a water-like spectrum with a nearly degenerate frontier
// pair: the occupations must hold n/2 = 5 electrons per spin at sigma = 0.01.
TEST(FermiSmearing, OccupationsSumToHalfTheElectronsAtSigma001) {
  const std::vector<double> eps = {-20.55, -1.34, -0.70, -0.566, -0.493, -0.489, 0.18, 0.26, 0.9};
  const auto r = solve_fermi_level(eps, 10.0, 0.01, 2.0);
  ASSERT_EQ(r.occupations.size(), eps.size());
  EXPECT_NEAR(sum(r.occupations), 5.0, 1e-12);
  // The nearly degenerate pair straddles mu and shares most of one electron.
  EXPECT_GT(r.occupations[4], 0.5);
  EXPECT_LT(r.occupations[5], 0.5);
  EXPECT_GT(r.occupations[4] + r.occupations[5], 0.99);
  EXPECT_GT(r.mu, -0.493);
  EXPECT_LT(r.mu, -0.489);
  // Orbitals more than 40 sigma from mu are exactly full or exactly empty.
  EXPECT_EQ(r.occupations[0], 1.0);
  EXPECT_EQ(r.occupations[1], 1.0);
  EXPECT_LT(r.occupations[2], 1.0);  // about 21 sigma below mu: not yet exact
  EXPECT_EQ(r.occupations[6], 0.0);
  EXPECT_EQ(r.occupations[8], 0.0);
  // Entropy: 2 * sum of -f ln f - (1-f) ln(1-f), recomputed here.
  double s = 0.0;
  for (double f : r.occupations) {
    if (f > 0.0 && f < 1.0) s += -f * std::log(f) - (1.0 - f) * std::log(1.0 - f);
  }
  EXPECT_NEAR(r.entropy, 2.0 * s, 1e-14);
}

TEST(FermiSmearing, OrderOfEnergiesDoesNotMatterOccupationsFollowTheirEnergy) {
  const std::vector<double> eps = {0.26, -0.489, -20.55, -0.493, 0.18, -1.34};
  const auto r = solve_fermi_level(eps, 6.0, 0.01, 2.0);
  EXPECT_NEAR(sum(r.occupations), 3.0, 1e-12);
  EXPECT_EQ(r.occupations[2], 1.0);               // -20.55
  EXPECT_EQ(r.occupations[0], 0.0);               // 0.26
  EXPECT_GT(r.occupations[3], r.occupations[1]);  // -0.493 fuller than -0.489
}

TEST(FermiSmearing, TwoDegenerateOrbitalsShareOneElectronPair) {
  const auto r = solve_fermi_level({-0.3, -0.3}, 2.0, 0.05, 2.0);
  EXPECT_NEAR(r.occupations[0], 0.5, 1e-12);
  EXPECT_NEAR(r.occupations[1], 0.5, 1e-12);
  EXPECT_NEAR(r.mu, -0.3, 1e-12);
  EXPECT_NEAR(r.entropy, 4.0 * std::log(2.0), 1e-12);  // 2.7726
}

TEST(FermiSmearing, FullAndEmptyTargetsAreExact) {
  const std::vector<double> eps = {-1.0, -0.5, 0.2};
  const auto full = solve_fermi_level(eps, 6.0, 0.01, 2.0);
  for (double f : full.occupations) EXPECT_EQ(f, 1.0);
  EXPECT_EQ(full.entropy, 0.0);
  EXPECT_NEAR(full.mu, 0.2 + 20 * 0.01 + 1.0, 1e-9);

  // An empty target drives mu down to where the lowest orbital sits 40 sigma
  // above it: the occupations are 1 / (e^40 + 1) ~ 4e-18 at most, not exactly 0.
  const auto empty = solve_fermi_level(eps, 0.0, 0.01, 2.0);
  for (double f : empty.occupations) EXPECT_LE(f, 1.0 / (std::exp(40.0) + 1.0) * (1 + 1e-9));
  EXPECT_NEAR(empty.mu, -1.0 - 40 * 0.01, 1e-12);
  EXPECT_LT(empty.entropy, 1e-15);
}

TEST(FermiSmearing, TargetToleranceAtTheTop) {
  const std::vector<double> eps = {-1.0, -0.5, 0.2};
  // 5e-13 above n per spin is accepted, 2e-12 is refused.
  EXPECT_NO_THROW(solve_fermi_level(eps, 2.0 * (3.0 + 5e-13), 0.01, 2.0));
  EXPECT_NE(general_message(eps, 2.0 * (3.0 + 2e-12), 0.01, 2.0).find("per-spin electron target"),
            std::string::npos);
  EXPECT_NO_THROW(solve_fermi_level(eps, -1e-12, 0.01, 2.0));
}

TEST(FermiSmearing, RefusalsInCheckOrder) {
  struct Case {
    std::vector<double> eps;
    double ne, sigma, g;
    const char* message;
  };
  const Case cases[] = {
      {{-1.0}, 2.0, 0.0, 2.0, "smearing width σ must be positive, got 0"},
      {{-1.0}, 2.0, -0.5, 2.0, "smearing width σ must be positive, got -0.5"},
      // sigma is checked before g and before emptiness
      {{}, 2.0, 0.0, 0.0, "smearing width σ must be positive, got 0"},
      {{-1.0}, 2.0, 0.01, 0.0, "spin_degeneracy must be positive, got 0"},
      {{}, 2.0, 0.01, 0.0, "spin_degeneracy must be positive, got 0"},
      {{}, 2.0, 0.01, 2.0, "cannot smear occupations over an empty MO set"},
      {{-1.0, 0.0, 1.0},
       7.0,
       0.01,
       2.0,
       "per-spin electron target 3.5 outside [0, 3] — cannot be reached by Fermi occupations"},
      {{-1.0},
       -1.0,
       0.01,
       2.0,
       "per-spin electron target -0.5 outside [0, 1] — cannot be reached by Fermi occupations"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(general_message(c.eps, c.ne, c.sigma, c.g), c.message);
  }
}

TEST(FermiSmearing, DensityPairsEveryOccupationWithItsColumn) {
  Mat c(3, 3);
  c << 1, 2, 0,  //
      0, 1, 3,   //
      1, 0, 1;
  const std::vector<double> f = {1.0, 0.25, 0.0};
  const Mat d = density_from_occupations(c, f, 2.0);
  Mat expect = Mat::Zero(3, 3);
  for (int i = 0; i < 3; ++i) expect += 2.0 * f[i] * c.col(i) * c.col(i).transpose();
  EXPECT_LT((d - expect).cwiseAbs().maxCoeff(), 1e-15);
}

// Widths from ordinary smearing down to the smallest double: the occupations must
// hold the electron count for every one. A bisection stopped at a fixed absolute
// bracket left mu on the LUMO below about 1e-17 and filled it, 12 electrons in
// water's 10.
class FermiSmearingNarrow : public ::testing::TestWithParam<double> {};

TEST_P(FermiSmearingNarrow, AGapWiderThanSigmaGivesTheAufbauOccupations) {
  const double sigma = GetParam();
  const std::vector<double> eps = {-20.55, -1.34, -0.70, -0.566, -0.493, 0.18, 0.26, 0.9};
  const auto r = solve_fermi_level(eps, 10.0, sigma, 2.0);
  for (std::size_t i = 0; i < eps.size(); ++i) EXPECT_EQ(r.occupations[i], i < 5 ? 1.0 : 0.0);
  EXPECT_EQ(sum(r.occupations), 5.0);
  EXPECT_EQ(r.entropy, 0.0);
  // mu in the gap, at its middle (the sigma -> 0 limit for one HOMO and one LUMO) to
  // within the few widths where the rounded count reaches the target.
  EXPECT_NEAR(r.mu, 0.5 * (-0.493 + 0.18), 1e-12 + 40.0 * sigma);
}

TEST_P(FermiSmearingNarrow, DegenerateFrontierOrbitalsShareTheirElectrons) {
  // Two electrons per spin over a degenerate HOMO pair holding one of them.
  const double sigma = GetParam();
  const auto r = solve_fermi_level({-1.0, -0.5, -0.5, 0.3}, 4.0, sigma, 2.0);
  EXPECT_EQ(r.occupations[0], 1.0);
  EXPECT_NEAR(r.occupations[1], 0.5, 1e-12);
  EXPECT_NEAR(r.occupations[2], 0.5, 1e-12);
  EXPECT_EQ(r.occupations[3], 0.0);
  EXPECT_NEAR(r.mu, -0.5, 1e-15);
  EXPECT_NEAR(r.entropy, 4.0 * std::log(2.0), 1e-10);
}

TEST_P(FermiSmearingNarrow, NearlyDegenerateOrbitalsBelowTheResolutionHoldTheCount) {
  // Frontier orbitals a few ulps apart and one electron per spin among three of them:
  // for small widths no representable mu gives the count, and the step limit must.
  const double sigma = GetParam();
  const double e = -0.5;
  const std::vector<double> eps = {-2.0, e, std::nextafter(e, 0.0),
                                   std::nextafter(std::nextafter(e, 0.0), 0.0), 0.4};
  const auto r = solve_fermi_level(eps, 4.0, sigma, 2.0);
  EXPECT_NEAR(sum(r.occupations), 2.0, 1e-12);
  for (double f : r.occupations) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }
  EXPECT_EQ(r.occupations[0], 1.0);
  EXPECT_EQ(r.occupations[4], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Widths, FermiSmearingNarrow,
                         ::testing::Values(1e-3, 1e-8, 1e-12, 1e-15, 1e-17, 1e-20, 1e-50, 1e-100,
                                           1e-300, std::numeric_limits<double>::denorm_min()));

TEST(FermiSmearing, AFullTargetAtTheWidestSmearingFillsEveryOrbital) {
  // At sigma = 1 the bracket's top is only 21 sigma above the highest orbital, where
  // its occupation is 1 - 8e-10: a full target must still hold every electron.
  const auto r = solve_fermi_level({-0.5}, 2.0, 1.0, 2.0);
  EXPECT_EQ(r.occupations[0], 1.0);
  EXPECT_EQ(r.entropy, 0.0);
}

TEST(FermiSmearing, OccupationsThatCannotHoldTheCountAreRefused) {
  const std::vector<double> nan_energy = {-1.0, std::nan(""), 0.5};
  EXPECT_EQ(general_message(nan_energy, 2.0, 0.01, 2.0),
            "Fermi occupations at smearing width σ = 0.01 hold NaN electrons per spin instead "
            "of 1; no Fermi level reproduces the electron count");
  EXPECT_EQ(general_message({-1.0, 0.5}, 2.0, std::numeric_limits<double>::infinity(), 2.0),
            "Fermi occupations at smearing width σ = inf hold NaN electrons per spin instead "
            "of 1; no Fermi level reproduces the electron count");
  EXPECT_EQ(general_message({-1.0}, 2.0, std::nan(""), 2.0),
            "smearing width σ must be positive, got NaN");
}
