// Density-fitted Hartree-Fock through the closed-shell loop: water in cc-pVDZ with J and
// K fitted in def2-universal-jkfit against psi4, a spilled three-index store against one
// in memory, mixed fitted/direct builder sets and the thread-count independence.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/jk/screening.hpp"
#include "molecules.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// psi4 1.3.2 (Debian): scf_type df, df_basis_scf def2-qzvpp-jkfit (the same fitting set
// as def2-universal-jkfit), basis cc-pVDZ, symmetry c1, no_com, no_reorient,
// e_convergence 1e-11, d_convergence 1e-9, geometry in bohr converted from the Angstrom
// values below with 1.8897261245650618: -76.026739583595.
constexpr double kWaterDfRhfCcPvdz = -76.026739583595;
// The same run with four-index integrals (psi4 1.3.2, scf_type pk, settings as above).
constexpr double kWaterRhfCcPvdz = -76.026772053394;

constexpr const char* kJkFit = "def2-universal-jkfit";

struct Water {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);

  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_rhf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                          bounds, cfg);
  }
};

const Water& water() {
  static const Water w;
  return w;
}

scf::RhfConfig df_hf(std::optional<std::string> j_aux, std::optional<std::string> k_aux) {
  scf::RhfConfig cfg;
  cfg.sad_guess = false;  // core-Hamiltonian guess
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  cfg.df_j_aux = std::move(j_aux);
  cfg.df_k_aux = std::move(k_aux);
  return cfg;
}

const scf::ScfResult& df_reference_run() {
  static const scf::ScfResult r = water().run(df_hf(kJkFit, kJkFit));
  return r;
}

TEST(RhfDf, WaterCcPvdzMatchesPsi4) {
  const scf::ScfResult& r = df_reference_run();
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kWaterDfRhfCcPvdz, 1e-9);
  // A fully fitted run evaluates no four-index quartets.
  EXPECT_EQ(r.computed_quartets, 0u);
}

TEST(RhfDf, SpilledStoresGiveTheSameEnergy) {
  // 200 kB: the raw (about 1.4 MB) and fitted stores both go to temporary files and are
  // read back in blocks of a few auxiliary functions.
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.budget_bytes = 200000;
  testing::internal::CaptureStderr();  // spill and resident-memory warnings
  const scf::ScfResult r = water().run(cfg);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, df_reference_run().energy, 1e-10);
}

TEST(RhfDf, FittedCoulombWithDirectExchange) {
  // J fitted, K from four-index integrals: between the two references, close to both.
  const scf::ScfResult r = water().run(df_hf(kJkFit, std::nullopt));
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.computed_quartets, 0u);
  EXPECT_NEAR(r.energy, kWaterRhfCcPvdz, 1e-4);
  EXPECT_NEAR(r.energy, kWaterDfRhfCcPvdz, 1e-4);
}

TEST(RhfDf, LinkRequestWithFittingFallsBackToFittedExchange) {
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.k_builder = "link";
  testing::internal::CaptureStderr();
  const scf::ScfResult r = water().run(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quelix] warning: k_builder = \"link\" is IGNORED because "
                     "density-fitted J/K is active (df_j_aux/df_k_aux set, or "
                     "auto-defaulted for a functional); exchange comes from DF-K\n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(r.converged);
  EXPECT_DOUBLE_EQ(r.energy, df_reference_run().energy);
}

TEST(RhfDf, SameResultForOneAndEightThreads) {
  const scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  const scf::ScfResult one = core::pool::with_threads(1, [&] { return water().run(cfg); });
  const scf::ScfResult eight = core::pool::with_threads(8, [&] { return water().run(cfg); });
  EXPECT_EQ(one.energy, eight.energy);
  EXPECT_EQ(one.iterations, eight.iterations);
  EXPECT_TRUE(one.density == eight.density);
}

// Two waters 20 Angstrom apart, with the SAD guess: the three-index store drops the pairs
// between them and the first exchange matrix comes from the guess density's factors.
// psi4 1.3.2 (Debian): scf_type df, df_basis_scf def2-qzvpp-jkfit, basis cc-pVDZ,
// ints_tolerance 1e-14, e_convergence 1e-11, d_convergence 1e-9, symmetry c1, no_com,
// no_reorient, geometry in bohr from the Angstrom values below: -152.053503266223.
constexpr double kDistantWatersDfRhf = -152.053503266223;

struct DistantWaters : Water {
  DistantWaters() {
    mol = quelix_test::waters({{}, {0, 0, 20}});
    basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
    bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  }
};

TEST(RhfDf, DistantWatersWithScreenedPairsMatchPsi4InMemorySpilledAndForAnyThreadCount) {
  static const DistantWaters w;
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.sad_guess = true;
  const scf::ScfResult one = core::pool::with_threads(1, [&] { return w.run(cfg); });
  ASSERT_TRUE(one.converged);
  EXPECT_NEAR(one.energy, kDistantWatersDfRhf, 1e-9);
  const scf::ScfResult eight = core::pool::with_threads(8, [&] { return w.run(cfg); });
  EXPECT_EQ(one.energy, eight.energy);
  EXPECT_TRUE(one.density == eight.density);

  cfg.budget_bytes = 400000;  // both stores spill
  testing::internal::CaptureStderr();
  const scf::ScfResult spilled = w.run(cfg);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(spilled.converged);
  EXPECT_NEAR(spilled.energy, one.energy, 1e-10);
}

}  // namespace
