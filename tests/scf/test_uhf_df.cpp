// Density-fitted Coulomb and exchange in the unrestricted loop: the oxygen atom
// triplet and the OH doublet in cc-pVDZ with def2-universal-jkfit against psi4,
// the orbital and density paths of the fitted exchange, a spilled three-index
// store, mixed fitted/direct builder sets, the k_builder fallback and the
// thread-count independence.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/uhf.hpp"
#include "env_guard.hpp"
#include "open_shell_molecules.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// Reference values: psi4 1.3.2 (Debian), reference uhf, scf_type df,
// df_basis_scf def2-qzvpp-jkfit (the same fitting set as def2-universal-jkfit),
// basis cc-pVDZ, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
// d_convergence 1e-9, geometries in bohr converted from the Angstrom values
// below with 1.8897261245650618. <S^2> is the value psi4 prints after the run.
// Oxygen atom triplet: psi4's SAD guess and its core guess both end here.
constexpr double kOAtomDfUhf = -74.792153287403;
constexpr double kOAtomDfS2 = 2.004365228;
// OH doublet, guess core.
constexpr double kOhDfUhf = -75.393815162105;
constexpr double kOhDfS2 = 0.7546024250;
// CH2 triplet, guess core.
constexpr double kCh2DfUhf = -38.922259332222;
constexpr double kCh2DfS2 = 2.014174608;
// OH doublet with four-index integrals (psi4 1.3.2, scf_type pk, settings as above).
constexpr double kOhUhf = -75.393838926556;

constexpr const char* kJkFit = "def2-universal-jkfit";

using quelix_test::EnvGuard;
using quelix_test::atom;
using quelix_test::oxygen_atom;
using quelix_test::hydroxyl;
using quelix_test::methylene;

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
    return scf::solve_uhf(core::ParallelContext{}, mol, basis, bounds, cfg);
  }
};

const System& oh() {
  static const System s(hydroxyl());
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

const scf::ScfResult& oh_reference_run() {
  static const scf::ScfResult r = oh().run(df_hf(kJkFit, kJkFit));
  return r;
}

double s2_of(const System& sys, const scf::ScfResult& r, std::size_t na, std::size_t nb) {
  return scf::expectation_s_squared(r.mos, r.mos_b(), sys.s, na, nb);
}

TEST(UhfDf, OhDoubletMatchesPsi4) {
  const scf::ScfResult& r = oh_reference_run();
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kOhDfUhf, 1e-9);
  EXPECT_NEAR(s2_of(oh(), r, 5, 4), kOhDfS2, 1e-6);
  // A fully fitted run evaluates no four-index quartets.
  EXPECT_EQ(r.computed_quartets, 0u);
  // The alpha density is that of the first five returned orbitals.
  const Mat c = r.mos.leftCols(5);
  EXPECT_LT((c * c.transpose() - r.density_alpha).cwiseAbs().maxCoeff(), 1e-6);
}

// The free atom from the core guess reaches the state psi4 reaches from its
// SAD guess (and from its core guess).
TEST(UhfDf, OxygenAtomTripletMatchesPsi4) {
  const System o(oxygen_atom());
  const scf::ScfResult r = o.run(df_hf(kJkFit, kJkFit));
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kOAtomDfUhf, 1e-9);
  EXPECT_NEAR(s2_of(o, r, 5, 3), kOAtomDfS2, 1e-6);
  EXPECT_EQ(r.computed_quartets, 0u);
}

TEST(UhfDf, Ch2TripletMatchesPsi4) {
  const System ch2(methylene());
  const scf::ScfResult r = ch2.run(df_hf(kJkFit, kJkFit));
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kCh2DfUhf, 1e-9);
  EXPECT_NEAR(s2_of(ch2, r, 5, 3), kCh2DfS2, 1e-6);
}

TEST(UhfDf, OneElectronDoubletIsTheLowestCoreLevel) {
  // The fitted Coulomb and exchange energies of one orbital are both
  // gamma^T V^-1 gamma, so they cancel as the exact ones do; there is no beta
  // electron, so the beta exchange takes the density path with a zero density.
  core::Molecule h;
  h.atoms = {atom("H", 1, 0, 0, 0)};
  h.multiplicity = 2;
  const System sys(h);
  const scf::ScfResult r = sys.run(df_hf(kJkFit, kJkFit));
  ASSERT_TRUE(r.converged);
  const Mat hc =
      integrals::hcore_ecp_with_external(sys.basis, sys.mol, sys.basis.basis_set, nullptr);
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> es(hc, sys.s);
  EXPECT_NEAR(r.energy, es.eigenvalues()(0), 1e-9);
  EXPECT_TRUE(r.density_beta->isZero());
}

TEST(UhfDf, OrbitalAndDensityPathsOfFittedExchangeAgree) {
  EnvGuard force("QUELIX_DFK_FORCE_DENSITY", "1");
  const scf::ScfResult r = oh().run(df_hf(kJkFit, kJkFit));
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, oh_reference_run().energy, 1e-10);
}

TEST(UhfDf, FractionalOccupationUsesTheDensityPath) {
  // OH has no near-degenerate frontier shell at convergence, so fractional
  // occupation changes nothing; the fitted exchange then runs from densities.
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.fractional_occupation = true;
  const scf::ScfResult r = oh().run(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, oh_reference_run().energy, 1e-9);
}

TEST(UhfDf, SpilledStoresGiveTheSameEnergy) {
  // 200 kB: the raw and fitted stores go to temporary files and are read back
  // in blocks of a few auxiliary functions.
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.budget_bytes = 200000;
  const integrals::PreparedBasis aux =
      integrals::PreparedBasis::create(oh().mol, core::bundled(kJkFit));
  const std::size_t nbf = oh().basis.nbasis;
  ASSERT_GT(aux.nbasis * nbf * nbf * 8, cfg.budget_bytes);
  testing::internal::CaptureStderr();  // spill and resident-memory warnings
  const scf::ScfResult r = oh().run(cfg);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, oh_reference_run().energy, 1e-10);
}

struct MixedCase {
  const char* name;
  std::optional<std::string> j_aux, k_aux;
};

class UhfDfMixed : public ::testing::TestWithParam<MixedCase> {};

TEST_P(UhfDfMixed, OneFittedBuilderLiesBetweenTheReferences) {
  // One of J and K fitted, the other from four-index integrals: the energy is
  // within the fitting error of both references and quartets are counted.
  const MixedCase& c = GetParam();
  const scf::ScfResult r = oh().run(df_hf(c.j_aux, c.k_aux));
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.computed_quartets, 0u);
  EXPECT_NEAR(r.energy, kOhUhf, 1e-4);
  EXPECT_NEAR(r.energy, kOhDfUhf, 1e-4);
  EXPECT_GT(std::abs(r.energy - kOhUhf), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Builders, UhfDfMixed,
                         ::testing::Values(MixedCase{"FittedCoulomb", kJkFit, std::nullopt},
                                           MixedCase{"FittedExchange", std::nullopt, kJkFit}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UhfDf, SeparateStoresOfTheSameSetGiveTheSameEnergy) {
  // The names differ byte for byte but the library reads both as the same set:
  // J and K then get stores of their own, with the same content.
  const scf::ScfResult r = oh().run(df_hf("DEF2-UNIVERSAL-JKFIT", kJkFit));
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.computed_quartets, 0u);
  EXPECT_NEAR(r.energy, oh_reference_run().energy, 1e-10);
}

TEST(UhfDf, LinkRequestWithFittingFallsBackToFittedExchange) {
  scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  cfg.k_builder = "link";
  testing::internal::CaptureStderr();
  const scf::ScfResult r = oh().run(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quelix] warning: k_builder = \"link\" is IGNORED because "
                     "density-fitted J/K is active (df_j_aux/df_k_aux set, or "
                     "auto-defaulted for a functional); exchange comes from DF-K\n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(r.converged);
  EXPECT_DOUBLE_EQ(r.energy, oh_reference_run().energy);
}

TEST(UhfDf, UnknownFittingBasisIsABasisError) {
  try {
    oh().run(df_hf("no-such-fit", std::nullopt));
    ADD_FAILURE() << "an unknown fitting basis must be refused";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Basis) << e.what();
  }
}

TEST(UhfDf, SameResultForOneAndEightThreads) {
  const scf::RhfConfig cfg = df_hf(kJkFit, kJkFit);
  const scf::ScfResult one = core::pool::with_threads(1, [&] { return oh().run(cfg); });
  const scf::ScfResult eight = core::pool::with_threads(8, [&] { return oh().run(cfg); });
  EXPECT_EQ(one.energy, eight.energy);
  EXPECT_EQ(one.iterations, eight.iterations);
  EXPECT_TRUE(one.density_alpha == eight.density_alpha);
  EXPECT_TRUE(*one.density_beta == *eight.density_beta);
}

}  // namespace
