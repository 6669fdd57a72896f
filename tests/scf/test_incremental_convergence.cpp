// Incremental (density-difference) direct J/K builds against full builds in complete
// SCF runs with tight convergence settings: the same energy within energy_conv, in
// about the same number of iterations, for the closed-shell loop, the unrestricted
// loop, a hybrid functional in the unrestricted loop and the closed-shell loop with
// LinK and COSX exchange. Difference builds skip quartets by the size of the density
// change, so their errors follow the run's path; without full builds near the end the
// convergence test is passed by chance (95 iterations and 1.2e-9 Eh off for
// ethylene/cc-pVDZ at integral_thresh 1e-10).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"
#include "env_guard.hpp"
#include "molecules.hpp"
#include "scf_system.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;

using quelix_test::EnvGuard;

const quelix_test::ScfSystem& water_dz() {
  static const quelix_test::ScfSystem s(quelix_test::water(), "cc-pvdz");
  return s;
}

struct Case {
  const char* name;
  bool unrestricted;
  const char* functional;  // null: Hartree-Fock
};

// The same energy within energy_conv (1e-11) in at most two iterations more or fewer.
void expect_like_full(const scf::ScfResult& full, const scf::ScfResult& incremental) {
  EXPECT_TRUE(full.converged);
  EXPECT_TRUE(incremental.converged);
  EXPECT_LT(std::abs(incremental.energy - full.energy), 1e-11)
      << "incremental " << incremental.energy << " full " << full.energy;
  const auto gap = static_cast<std::int64_t>(incremental.iterations) -
                   static_cast<std::int64_t>(full.iterations);
  EXPECT_LE(std::abs(gap), 2) << "incremental " << incremental.iterations << " full "
                              << full.iterations;
}

class IncrementalConvergence : public ::testing::TestWithParam<Case> {};

scf::ScfResult run(const Case& c, bool incremental) {
  const quelix_test::ScfSystem& w = water_dz();
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  cfg.integral_thresh = 1e-10;
  if (c.functional) cfg.functional = c.functional;
  const core::ParallelContext ctx;
  // The closed-shell switch is on unless "off"; the open-shell one off unless "on".
  EnvGuard closed("QUELIX_SCF_INCREMENTAL", incremental ? nullptr : "off");
  EnvGuard open("QUELIX_SCF_UHF_INCREMENTAL", incremental ? "on" : nullptr);
  EnvGuard combined("QUELIX_SCF_COMBINED_JK", nullptr);
  if (c.unrestricted) return scf::solve_uhf(ctx, w.mol, w.basis, w.bounds, cfg);
  return scf::solve_rhf(ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, cfg);
}

TEST_P(IncrementalConvergence, ReachesTheEnergyOfFullBuildsInAboutTheirIterations) {
  const Case& c = GetParam();
  const scf::ScfResult full = run(c, false);
  const scf::ScfResult incremental = run(c, true);
  expect_like_full(full, incremental);
}

INSTANTIATE_TEST_SUITE_P(
    WaterCcPvdz, IncrementalConvergence,
    // Without the full builds near the end: the RHF and the UKS did not converge in
    // 100 iterations, the UHF took 23 iterations against 18 and ended 6e-10 Eh off.
    ::testing::Values(Case{"Rhf", false, nullptr}, Case{"Uhf", true, nullptr},
                      Case{"UksB3lyp", true, "B3LYP"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same rule for the pluggable exchange builders: LinK keeps its own difference
// builds, which the assembly resets on every full build; COSX rebuilds K whole, beside
// a Coulomb matrix built from differences. Without the reset LinK drifted: H2CO/cc-pVDZ
// ended 1.1e-9 Eh off in 24 iterations against 19 at integral_thresh 1e-10, and took
// 92 at 1e-8; methanol took 53 against 16 at 1e-10.
struct PluggableCase {
  const char* name;
  const char* k_builder;
  const char* molecule;  // "h2co" or "methanol"
  const char* basis;
  double integral_thresh;
};

core::Molecule pluggable_molecule(const std::string& which) {
  if (which == "h2co") {
    return core::Molecule::parse_xyz(
        "4\nformaldehyde\nC 0 0 0\nO 0 0 1.205\nH 0 0.943 -0.587\nH 0 -0.943 -0.587\n", 0, 1);
  }
  return core::Molecule::parse_xyz(
      "6\nmethanol\nC -0.046 0.663 0\nO -0.046 -0.756 0\nH -1.086 0.975 0\n"
      "H 0.438 1.076 0.889\nH 0.438 1.076 -0.889\nH 0.861 -1.085 0\n",
      0, 1);
}

class PluggableIncrementalConvergence : public ::testing::TestWithParam<PluggableCase> {};

scf::ScfResult run_pluggable(const PluggableCase& c, const quelix_test::ScfSystem& sys,
                             bool incremental) {
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  cfg.integral_thresh = c.integral_thresh;
  cfg.k_builder = c.k_builder;
  const core::ParallelContext ctx;
  EnvGuard closed("QUELIX_SCF_INCREMENTAL", incremental ? nullptr : "off");
  return scf::solve_rhf(ctx, sys.mol, sys.basis, integrals::Operator::coulomb(), sys.bounds, cfg);
}

TEST_P(PluggableIncrementalConvergence, ReachesTheEnergyOfFullBuildsInAboutTheirIterations) {
  const PluggableCase& c = GetParam();
  const quelix_test::ScfSystem sys(pluggable_molecule(c.molecule), c.basis);
  const scf::ScfResult full = run_pluggable(c, sys, false);
  const scf::ScfResult incremental = run_pluggable(c, sys, true);
  expect_like_full(full, incremental);
}

INSTANTIATE_TEST_SUITE_P(
    Builders, PluggableIncrementalConvergence,
    ::testing::Values(PluggableCase{"LinkH2coTight", "link", "h2co", "cc-pvdz", 1e-10},
                      PluggableCase{"LinkH2coLoose", "link", "h2co", "cc-pvdz", 1e-8},
                      PluggableCase{"LinkMethanolTight", "link", "methanol", "cc-pvdz", 1e-10},
                      PluggableCase{"LinkMethanolLoose", "link", "methanol", "cc-pvdz", 1e-8},
                      PluggableCase{"CosxH2coTight", "cosx", "h2co", "6-31g", 1e-10},
                      PluggableCase{"CosxMethanolLoose", "cosx", "methanol", "6-31g", 1e-8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
