// The geometry drivers reach the restricted open-shell reference through the entry of
// run_rohf, with its second start and its retries.

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/frequencies.hpp"
#include "quelix/scf/optimize.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
namespace scf = quelix::scf;

// Restricted open-shell PBE of OH: the loop cycles through its 100 iterations and
// only the retry with second-order steps converges, at every displaced geometry too.
scf::RhfConfig roks_pbe() {
  scf::RhfConfig cfg;
  cfg.functional = "PBE";
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  cfg.xc_grid = scf::AtomicGridSpec{40, 50, scf::PruneScheme::None};
  return cfg;
}

// OH in STO-3G with PBE: every displaced geometry of the
// frequency driver reaches the same (X 2Pi) state as the reference geometry, so the
// stretch agrees with the curvature of the energies along the bond (a displaced run
// on another state would give an imaginary -18236 cm^-1).
TEST(OpenShellGeometry, HydroxylStretchInAMinimalBasisStaysOnOneState) {
  const core::Molecule oh = quelix_test::hydroxyl();
  const scf::RhfConfig cfg = roks_pbe();
  const integrals::Operator op = integrals::Operator::coulomb();
  scf::FrequencyOptions options;
  options.reference = scf::Spin::RestrictedOpen;
  testing::internal::CaptureStderr();
  const scf::FrequencyResult f =
      scf::harmonic_frequencies(core::ParallelContext{}, oh, "sto-3g", op, cfg, options);
  auto stretched = [&](double dz) {
    core::Molecule m = oh;
    m.atoms[1].position[2] += dz;
    return scf::energy_and_gradient(core::ParallelContext{}, m, "sto-3g", op, cfg,
                                    scf::Spin::RestrictedOpen)
        .first;
  };
  const double h = 0.005;
  const double e_minus = stretched(-h);
  const double e_plus = stretched(h);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(f.frequencies.size(), 1u);
  // Neighbouring energies of one state differ by the slope times h, a few mEh here.
  EXPECT_LT(std::abs(e_minus - f.energy), 0.01);
  EXPECT_LT(std::abs(e_plus - f.energy), 0.01);
  const double k = (e_plus - 2.0 * f.energy + e_minus) / (h * h);
  const std::vector<double> masses = scf::atom_masses(oh);
  const double amu = 1822.888486209;  // electron masses per dalton
  const double mu = masses[0] * masses[1] / (masses[0] + masses[1]) * amu;
  const double omega = std::sqrt(k / mu) * 219474.6313632;
  // Gradient against energy differences on the coarse grid, whose weights do not
  // follow the atoms and which tells the orientations of the single pi electron apart
  // by a few 1e-6 Eh: through h^2 that moves the energies' curvature by 14 % between
  // the optimised and the debug build (a state jump moves it by orders of magnitude).
  EXPECT_GT(f.frequencies[0], 3000.0);
  EXPECT_NEAR(f.frequencies[0], omega, 0.2 * omega)
      << std::setprecision(12) << e_minus << " " << f.energy << " " << e_plus;
}

// A scan of CN's bond in cc-pVDZ from 1.16 to 1.20 Angstrom, across 1.18 and 1.20 where
// the unrestricted loop oscillates between occupations through its budget: every point
// converges to the ground state, and the points are one state: <S^2> and the energies
// change smoothly. The geometry path at the middle point lands on the entry's energy
// and its analytic gradient is the slope of the curve. Reference points: psi4 1.3.2
// (UHF, scf_type pk, e_convergence 1e-10, d_convergence 1e-8, lowest over guesses sad,
// core and gwh with stability_analysis follow).
TEST(OpenShellGeometry, CyanideBondScanIsOneSmoothCurve) {
  const integrals::Operator op = integrals::Operator::coulomb();
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  struct Reference {
    int point;
    double e_psi4;
  };
  constexpr Reference kPsi4[] = {{2, -92.2125351227}, {4, -92.2108828612}};  // 1.18, 1.20
  constexpr double kStep = 0.01;            // Angstrom
  constexpr double kBohr = 0.529177210903;  // Angstrom per bohr
  const double h = kStep / kBohr;
  constexpr int kPoints = 5;
  std::vector<double> energies, s2;
  std::ostringstream curve;
  curve << std::setprecision(12);
  for (int i = 0; i < kPoints; ++i) {
    const double bond = 1.16 + kStep * i;
    const core::Molecule cn = quelix_test::cyanide(bond);
    const auto basis = integrals::PreparedBasis::create(cn, core::bundled("cc-pvdz"));
    const auto bounds = jk::SchwarzBounds::compute(op, basis);
    testing::internal::CaptureStderr();
    scf::ScfResult u;
    try {
      u = scf::solve_uhf(core::ParallelContext{}, cn, basis, bounds, cfg);
    } catch (...) {
      testing::internal::GetCapturedStderr();
      throw;
    }
    testing::internal::GetCapturedStderr();
    energies.push_back(u.energy);
    s2.push_back(scf::expectation_s_squared(u.mos, *u.mos_beta, integrals::overlap(basis), 7, 6));
    curve << bond << " " << u.energy << " " << s2.back() << "\n";
  }
  for (const Reference& r : kPsi4) EXPECT_NEAR(energies[r.point], r.e_psi4, 1e-7) << r.point;
  for (int i = 1; i + 1 < kPoints; ++i) {
    // A bound stretch curves upwards; a switch of state between neighbours would show
    // as a kink far outside these bounds (the second differences here are 0.73 to 0.9).
    const double curvature = (energies[i + 1] - 2.0 * energies[i] + energies[i - 1]) / (h * h);
    EXPECT_GT(curvature, 0.5) << curve.str();
    EXPECT_LT(curvature, 1.2) << curve.str();
  }
  for (int i = 0; i + 1 < kPoints; ++i)
    EXPECT_LT(std::abs(s2[i + 1] - s2[i]), 0.05) << curve.str();  // 0.03 per step here
  // The geometry path at the middle point: the entry's energy, and the gradient along
  // the bond against the five-point difference of the scan (error h^4 / 30 times the
  // fifth derivative, far below the tolerance).
  const int mid = kPoints / 2;
  const core::Molecule cn = quelix_test::cyanide(1.16 + kStep * mid);
  testing::internal::CaptureStderr();
  std::pair<double, quelix::Mat> eg;
  try {
    eg = scf::energy_and_gradient(core::ParallelContext{}, cn, "cc-pvdz", op, cfg,
                                  scf::Spin::Unrestricted);
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_NEAR(eg.first, energies[mid], 1e-9);
  const double fd = (energies[mid - 2] - 8.0 * energies[mid - 1] + 8.0 * energies[mid + 1] -
                     energies[mid + 2]) / (12.0 * h);
  EXPECT_NEAR(eg.second(1, 2), fd, 2e-6) << curve.str();  // the nitrogen along +z
  EXPECT_NEAR(eg.second(0, 2), -eg.second(1, 2), 1e-6);   // a diatomic: opposite forces
}

TEST(OpenShellGeometry, FrequenciesTakeTheRetriesOfTheRestrictedOpenShellEntry) {
  const core::Molecule oh = quelix_test::hydroxyl();
  const scf::RhfConfig cfg = roks_pbe();
  const integrals::Operator op = integrals::Operator::coulomb();
  scf::FrequencyOptions options;
  options.reference = scf::Spin::RestrictedOpen;
  testing::internal::CaptureStderr();
  const scf::FrequencyResult f =
      scf::harmonic_frequencies(core::ParallelContext{}, oh, "6-31g", op, cfg, options);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("trying again with soscf_threshold = 0.05"), std::string::npos) << err;
  ASSERT_EQ(f.frequencies.size(), 1u);
  // The reference energy is the one run_rohf's entry gives.
  const auto basis = integrals::PreparedBasis::create(oh, core::bundled("6-31g"));
  const auto bounds = jk::SchwarzBounds::compute(op, basis);
  testing::internal::CaptureStderr();
  const double energy = scf::solve_rohf(core::ParallelContext{}, oh, basis, op, bounds, cfg).energy;
  // The O-H stretch from the curvature of the energy along the bond: central second
  // differences of the energies at 0.97 Angstrom +- 0.01 bohr.
  auto stretched = [&](double dz) {
    core::Molecule m = oh;
    m.atoms[1].position[2] += dz;
    return scf::energy_and_gradient(core::ParallelContext{}, m, "6-31g", op, cfg,
                                    scf::Spin::RestrictedOpen)
        .first;
  };
  const double h = 0.01;
  const double k = (stretched(h) - 2.0 * energy + stretched(-h)) / (h * h);
  testing::internal::GetCapturedStderr();
  EXPECT_NEAR(f.energy, energy, 1e-9);
  const std::vector<double> masses = scf::atom_masses(oh);
  const double amu = 1822.888486209;  // electron masses per dalton
  const double mu = masses[0] * masses[1] / (masses[0] + masses[1]) * amu;
  const double hartree_cm = 219474.6313632;
  const double omega = std::sqrt(k / mu) * hartree_cm;
  // Gradient differences against energy differences on the coarse grid (whose
  // weights do not follow the atoms): 3819 against 3830 cm^-1.
  EXPECT_GT(f.frequencies[0], 3000.0);
  EXPECT_NEAR(f.frequencies[0], omega, 25.0);
}

}  // namespace
