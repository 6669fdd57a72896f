// Density-fitted Coulomb and exchange in the restricted open-shell loop: CH2 and
// oxygen-atom triplets and the OH doublet in cc-pVDZ with def2-universal-jkfit
// against psi4, a spilled three-index store, and one fitted builder next to a
// direct one.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/jk/screening.hpp"
#include "open_shell_molecules.hpp"

namespace {

using quelix_test::atom;
using quelix_test::hydroxyl;
using quelix_test::methylene;
using quelix_test::oxygen_atom;

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// Reference values: psi4 1.3.2 (Debian), reference rohf, scf_type df,
// df_basis_scf def2-qzvpp-jkfit (the same fitting set as def2-universal-jkfit),
// guess core, basis cc-pVDZ, symmetry c1, no_com, no_reorient, e_convergence
// 1e-11, d_convergence 1e-9, geometries in bohr converted from the Angstrom
// values below with 1.8897261245650618.
constexpr double kCh2DfRohf = -38.917775768724;
constexpr double kOAtomDfRohf = -74.787501334366;
constexpr double kOhDfRohf = -75.389979670241;
// CH2 with four-index integrals (psi4 1.3.2, scf_type pk, settings as above).
constexpr double kCh2Rohf = -38.917773087296;

constexpr const char* kJkFit = "def2-universal-jkfit";

struct System {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;
  Mat s;

  explicit System(core::Molecule m)
      : mol(std::move(m)),
        basis(integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"))),
        bounds(jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis)),
        s(integrals::overlap(basis)) {}

  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_rohf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                           bounds, cfg);
  }
};

const System& ch2() {
  static const System s(methylene());
  return s;
}

scf::RhfConfig df_hf(std::optional<std::string> j_aux, std::optional<std::string> k_aux) {
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  cfg.df_j_aux = std::move(j_aux);
  cfg.df_k_aux = std::move(k_aux);
  return cfg;
}

const scf::ScfResult& ch2_reference_run() {
  static const scf::ScfResult r = ch2().run(df_hf(kJkFit, kJkFit));
  return r;
}

struct EnergyCase {
  const char* name;
  core::Molecule (*molecule)();
  double energy;
  Eigen::Index n_closed, n_open;
};

class RohfDfEnergy : public ::testing::TestWithParam<EnergyCase> {};

TEST_P(RohfDfEnergy, MatchesPsi4) {
  const EnergyCase& c = GetParam();
  const System sys(c.molecule());
  const scf::ScfResult r = sys.run(df_hf(kJkFit, kJkFit));
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, c.energy, 1e-9);
  // A fully fitted run evaluates no four-index quartets.
  EXPECT_EQ(r.computed_quartets, 0u);
  // The densities are those of the returned closed and open orbitals.
  const Mat cc = r.mos.leftCols(c.n_closed);
  const Mat co = r.mos.middleCols(c.n_closed, c.n_open);
  ASSERT_TRUE(r.density_beta.has_value());
  EXPECT_LT((*r.density_beta - cc * cc.transpose()).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((r.density_alpha - cc * cc.transpose() - co * co.transpose()).cwiseAbs().maxCoeff(),
            1e-10);
}

INSTANTIATE_TEST_SUITE_P(Psi4, RohfDfEnergy,
                         ::testing::Values(EnergyCase{"Ch2Triplet", methylene, kCh2DfRohf, 3, 2},
                                           EnergyCase{"OxygenAtomTriplet", oxygen_atom,
                                                      kOAtomDfRohf, 3, 2},
                                           EnergyCase{"OhDoublet", hydroxyl, kOhDfRohf, 4, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RohfDf, SpilledStoresGiveTheSameEnergy) {
  // 200 kB: the raw and fitted stores go to temporary files and are read back
  // in blocks of a few auxiliary functions.
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.budget_bytes = 200000;
  const integrals::PreparedBasis aux =
      integrals::PreparedBasis::create(ch2().mol, core::bundled(kJkFit));
  const std::size_t nbf = ch2().basis.nbasis;
  ASSERT_GT(aux.nbasis * nbf * nbf * 8, cfg.budget_bytes);
  testing::internal::CaptureStderr();  // spill and resident-memory warnings
  const scf::ScfResult r = ch2().run(cfg);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, ch2_reference_run().energy, 1e-10);
}

struct MixedCase {
  const char* name;
  std::optional<std::string> j_aux, k_aux;
};

class RohfDfMixed : public ::testing::TestWithParam<MixedCase> {};

TEST_P(RohfDfMixed, OneFittedBuilderLiesBetweenTheReferences) {
  // One of J and K fitted, the other from four-index integrals: the energy is
  // within the fitting error of both references and quartets are counted.
  const MixedCase& c = GetParam();
  const scf::ScfResult r = ch2().run(df_hf(c.j_aux, c.k_aux));
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.computed_quartets, 0u);
  EXPECT_NEAR(r.energy, kCh2Rohf, 1e-4);
  EXPECT_NEAR(r.energy, kCh2DfRohf, 1e-4);
  EXPECT_GT(std::abs(r.energy - kCh2Rohf), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Builders, RohfDfMixed,
                         ::testing::Values(MixedCase{"FittedCoulomb", kJkFit, std::nullopt},
                                           MixedCase{"FittedExchange", std::nullopt, kJkFit}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RohfDf, CosxRequestWithFittedCoulombFallsBackToDirectExchange) {
  scf::RhfConfig cfg = df_hf(kJkFit, std::nullopt);
  cfg.k_builder = "cosx";
  testing::internal::CaptureStderr();
  const scf::ScfResult r = ch2().run(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quelix] warning: k_builder = \"cosx\" is IGNORED because "
                     "density-fitted J/K is active (df_j_aux/df_k_aux set, or "
                     "auto-defaulted for a functional); exchange comes from the direct "
                     "4-centre builder\n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.energy, ch2().run(df_hf(kJkFit, std::nullopt)).energy);
}

}  // namespace
