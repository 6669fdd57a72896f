// The geometry optimiser (its loop on model surfaces and on water) and the harmonic
// frequencies (analysis of given Hessians, and water against psi4).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/frequencies.hpp"
#include "quelix/scf/optimize.hpp"
#include "open_shell_molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace scf = quelix::scf;
using quelix_test::atom;

// Tighter than a single energy needs: the frequency run differences gradients over small
// displacements, so whatever error the SCF leaves in a gradient is divided by the displacement.
scf::RhfConfig tight() {
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  return cfg;
}

// E = sum_i k_i (x_i - c_i)^2 / 2 with very different curvatures.
std::pair<double, std::vector<double>> quadratic(const std::vector<double>& x) {
  // The minimum lies at c with energy zero, and the curvatures differ by a factor of 16, so a step
  // that suits one coordinate is far off for another. At the origin g = (-0.15, 0.4, -0.8) and e =
  // 0.5 (0.045 + 0.08 + 0.08) = 0.1025, the numbers the next two tests rely on. x must hold three
  // coordinates.
  const double k[3] = {0.5, 2.0, 8.0}, c[3] = {0.3, -0.2, 0.1};
  double e = 0.0;
  std::vector<double> g(3);
  for (int i = 0; i < 3; ++i) {
    e += 0.5 * k[i] * (x[i] - c[i]) * (x[i] - c[i]);
    g[i] = k[i] * (x[i] - c[i]);
  }
  return {e, g};
}

TEST(Optimizer, QuasiNewtonLoopFindsTheMinimumAndPrintsItsTable) {
  scf::OptimizeConfig s;
  // The thresholds must be tighter than the coordinate checks: a gradient of 1e-8 in the softest
  // coordinate (k = 0.5) still means a displacement of 2e-8, inside the 1e-7 allowed below.
  s.g_max_thresh = 1e-8;
  s.g_rms_thresh = 1e-8;
  s.e_conv = 1e-12;
  ::testing::internal::CaptureStdout();
  const auto r = scf::optimize_coordinates({0.0, 0.0, 0.0}, s, quadratic);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.converged);
  EXPECT_NEAR(r.coordinates[0], 0.3, 1e-7);
  EXPECT_NEAR(r.coordinates[1], -0.2, 1e-7);
  EXPECT_NEAR(r.coordinates[2], 0.1, 1e-7);
  // rfind from position 0 can match only at the start, so the result is 0 exactly when the output
  // begins with this text; later rows are left open. The first row is the origin: energy 0.1025,
  // largest component 0.8, RMS sqrt(0.8225 / 3) = 0.524, and a zero Delta E because no energy
  // precedes it.
  EXPECT_EQ(out.rfind("Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"
                      "-----+-------------+---------+----------+---------\n"
                      "   0 |  0.10250000 |   0.0e0 |  8.00e-1 |  5.24e-1\n", 0), 0u)
      << out;
}

TEST(Optimizer, StepLimitsAndTrustRadius) {
  scf::OptimizeConfig s;
  // A budget of zero must end without a claim of convergence and without a row for step 0.
  s.max_steps = 0;
  ::testing::internal::CaptureStdout();
  auto r = scf::optimize_coordinates({0.0, 0.0, 0.0}, s, quadratic);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.steps, 0u);
  EXPECT_EQ(out.find("   0 |"), std::string::npos);
  // One step from the start: steepest descent -g capped at the trust radius.
  s.max_steps = 1;
  ::testing::internal::CaptureStdout();
  r = scf::optimize_coordinates({0.0, 0.0, 0.0}, s, quadratic);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.steps, 1u);
  // The gradient at the origin has length sqrt(0.8225) = 0.907, above the cap of 0.1, so the whole
  // vector is scaled down. The length checks the cap; the ratio 0.8 / 0.15 checks that scaling
  // kept the direction, which clipping each component would not.
  const double len = std::sqrt(r.coordinates[0] * r.coordinates[0] + r.coordinates[1] * r.coordinates[1] +
                               r.coordinates[2] * r.coordinates[2]);
  EXPECT_NEAR(len, 0.1, 1e-15);
  EXPECT_NEAR(r.coordinates[2] / r.coordinates[0], 0.8 / 0.15, 1e-12);
}

// psi4 1.3.2 (Debian) optimize('scf'), RHF/6-31G, scf_type pk, g_convergence
// gau_verytight, from the shared water geometry: E = -75.985359176382, optimised
// geometry (bohr) O (0, 0, 0.1557082173740), H (0, +-1.483749484591, -0.8536811691275).
constexpr double kPsi4OptEnergy = -75.985359176382;

// Oxygen must stay atom 0, since oh_distance measures from it. The frequency test starts here too:
// six modes near zero are to be expected only where the gradient vanishes, as rotations mix with
// the gradient elsewhere.
core::Molecule psi4_optimised_water() {
  core::Molecule m;
  m.atoms = {{"O", {0.0, 0.0, 1.557082173740e-01}, 8, 0, false},
             {"H", {0.0, 1.483749484591e+00, -8.536811691275e-01}, 1, 0, false},
             {"H", {0.0, -1.483749484591e+00, -8.536811691275e-01}, 1, 0, false}};
  return m;
}

// h is the index of a hydrogen. A distance does not change when the molecule is shifted or turned,
// so the optimised and the reference geometry need not share a frame.
double oh_distance(const core::Molecule& m, std::size_t h) {
  double s = 0.0;
  for (std::size_t x = 0; x < 3; ++x) {
    const double d = m.atoms[h].position[x] - m.atoms[0].position[x];
    s += d * d;
  }
  return std::sqrt(s);
}

TEST(Optimizer, WaterRhf631gReachesThePsi4Minimum) {
  ::testing::internal::CaptureStdout();
  const scf::ScfOptimizeResult r = scf::optimize_geometry(
      core::ParallelContext{}, quelix_test::water(), "6-31g", quelix::integrals::Operator::coulomb(),
      tight(), scf::OptimizeConfig{});
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.converged);
  EXPECT_GE(r.steps, 1u);
  // At a minimum the energy changes only with the square of a displacement, so it can be held to
  // 2e-6 while the bond lengths get 3e-3 bohr.
  EXPECT_NEAR(r.energy, kPsi4OptEnergy, 2e-6);
  const core::Molecule ref = psi4_optimised_water();
  EXPECT_NEAR(oh_distance(r.molecule, 1), oh_distance(ref, 1), 3e-3);
  EXPECT_NEAR(oh_distance(r.molecule, 2), oh_distance(ref, 2), 3e-3);
  EXPECT_EQ(r.molecule.atoms[1].label, "H");
}

TEST(Optimizer, UnconvergedScfEndsTheRun) {
  scf::RhfConfig cfg = tight();
  // Two iterations are too few for the thresholds of tight(), so the SCF ends unconverged; a
  // gradient taken from such a density would mislead the optimiser, hence an exception rather than
  // a result.
  cfg.max_iter = 2;
  for (auto ref : {scf::Spin::Restricted, scf::Spin::Unrestricted}) {
    // Each reference gets a molecule it can describe: water has ten electrons, all paired, while
    // hydroxyl has nine and needs the unrestricted loop.
    const core::Molecule mol = ref == scf::Spin::Restricted ? quelix_test::water() : quelix_test::hydroxyl();
    try {
      (void)scf::energy_and_gradient(core::ParallelContext{}, mol, "6-31g",
                                     quelix::integrals::Operator::coulomb(), cfg, ref);
      FAIL() << "unconverged SCF accepted";
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
    }
  }
}

// psi4 1.3.2 (Debian) frequency('scf'), RHF/6-31G, scf_type pk, at the psi4 minimum
// above with the standard atomic weights O@15.999, H@1.008 (the masses of this system),
// analytic Hessian: 1736.8520, 3988.1531, 4145.0620 cm^-1.
TEST(Frequencies, WaterRhf631gMatchesPsi4) {
  scf::FrequencyOptions opt;
  const scf::FrequencyResult r = scf::harmonic_frequencies(
      core::ParallelContext{}, psi4_optimised_water(), "6-31g", quelix::integrals::Operator::coulomb(),
      tight(), opt);
  // Three atoms have nine Cartesian modes; a bent molecule gives six to translation and rotation
  // and keeps three vibrations. The assertions stop the test before the loop below could index a
  // shorter list.
  ASSERT_EQ(r.frequencies.size(), 3u);
  ASSERT_EQ(r.trans_rot_frequencies.size(), 6u);
  const double ref[3] = {1736.8520, 3988.1531, 4145.0620};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.frequencies[static_cast<std::size_t>(i)], ref[i], 1.0) << i;
  for (double f : r.trans_rot_frequencies) EXPECT_LT(std::abs(f), 1.0);
  // Two displaced gradients for each of the nine Cartesian coordinates: 2 x 9 = 18.
  EXPECT_EQ(r.n_gradient_evaluations, 18u);
  EXPECT_FALSE(r.is_linear);
  // The geometry is fixed here, so the energy must agree to 1e-8, without the slack the optimiser
  // test allows for where its run stops.
  EXPECT_NEAR(r.energy, kPsi4OptEnergy, 1e-8);
  EXPECT_LT(r.asymmetry, 1e-4);
  // One row per vibration, one column per Cartesian coordinate.
  EXPECT_EQ(r.normal_modes.rows(), 3);
  EXPECT_EQ(r.normal_modes.cols(), 9);
}

TEST(Frequencies, HarmonicDiatomicFromAGivenHessian) {
  // Spring of k along z between H and F: one vibration sqrt(k / mu) and five zeros.
  core::Molecule m;
  m.atoms = {atom("H", 1, 0, 0, 0), atom("F", 9, 0, 0, 0.92)};
  const double k = 0.6;
  // Coordinates run x, y, z atom by atom, so 2 and 5 are the two z's. The energy k (z1 - z0)^2 / 2
  // gives k on the diagonal and -k across; each row sums to zero, so moving both atoms together
  // costs nothing.
  Mat h = Mat::Zero(6, 6);
  h(2, 2) = h(5, 5) = k;
  h(2, 5) = h(5, 2) = -k;
  const std::vector<double> masses = scf::atom_masses(m);
  const scf::FrequencyResult r = scf::frequencies_from_cartesian_hessian(m, h, masses);
  EXPECT_TRUE(r.is_linear);
  ASSERT_EQ(r.frequencies.size(), 1u);
  ASSERT_EQ(r.trans_rot_frequencies.size(), 5u);
  // Mass weighting turns the spring into one nonzero eigenvalue, k / m0 + k / m1 = k / mu. The
  // remaining five of the six modes are the three translations and two rotations of a linear
  // molecule.
  const double mu = masses[0] * masses[1] / (masses[0] + masses[1]) * 1822.8884862086923;
  EXPECT_NEAR(r.frequencies[0], std::sqrt(k / mu) * 219474.6313632, 1e-6);
  // Exact zero is right here: both off-diagonal elements are set to the same value, and a given
  // Hessian costs no gradients.
  EXPECT_EQ(r.asymmetry, 0.0);
  EXPECT_EQ(r.n_gradient_evaluations, 0u);
}

TEST(Frequencies, Refusals) {
  // Runs f and returns the text of its error, checking the kind on the way. A call that does not
  // throw yields "no error", which contains none of the expected texts, so the search below fails
  // the test.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const auto op = quelix::integrals::Operator::coulomb();
  scf::FrequencyOptions opt;
  EXPECT_NE(message([&] { scf::harmonic_frequencies({}, quelix_test::oxygen_atom(), "6-31g", op, tight(), opt); })
                .find("harmonic frequencies require at least 2 atoms, got 1"),
            std::string::npos);
  // opt keeps this value from here on; the checks after the next one do not use it.
  opt.delta = -1.0;
  EXPECT_NE(message([&] { scf::harmonic_frequencies({}, quelix_test::water(), "6-31g", op, tight(), opt); })
                .find("frequency displacement delta must be finite and positive"),
            std::string::npos);
  core::Molecule cs;
  cs.atoms = {atom("Cs", 55, 0, 0, 0), atom("H", 1, 0, 0, 1)};
  EXPECT_NE(message([&] { scf::atom_masses(cs); }).find("no atomic mass available for Cs (Z=55)"),
            std::string::npos);
  // Turning a single atom about itself moves nothing, so only the three translations remain, short
  // of the five a linear molecule must have.
  const core::Molecule one = quelix_test::oxygen_atom();
  EXPECT_NE(message([&] { scf::frequencies_from_cartesian_hessian(one, Mat::Zero(3, 3), {15.999}); })
                .find("translation/rotation subspace has rank 3, expected 5 for a linear molecule"),
            std::string::npos);
  // Three atoms need 3 x 3 = 9 rows and columns; the masses match the atom count, so only the
  // matrix shape is wrong.
  EXPECT_NE(message([&] { scf::frequencies_from_cartesian_hessian(quelix_test::water(), Mat::Zero(6, 6), {1, 1, 1}); })
                .find("cartesian Hessian must be 9x9 for 3 atoms, got (6, 6)"),
            std::string::npos);
}

}  // namespace
