// Closed-shell Hartree-Fock with the pluggable exchange builders: LinK reproduces the
// direct energy, bit for bit for any thread count; COSX lies within its grid error.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "env_guard.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// psi4 1.3.2 (Debian), scf_type pk, basis cc-pVDZ, symmetry c1, no_com, no_reorient,
// e_convergence 1e-11, d_convergence 1e-9, geometry of quelix_test::water() in bohr
// (its Angstrom values times 1.8897261245650618).
constexpr double kWaterRhfCcPvdz = -76.026772053394;

struct System {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  scf::ScfResult run(const scf::RhfConfig& cfg) const {
    return scf::solve_rhf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                          bounds, cfg);
  }
};

const System& sys() {
  static const System s;
  return s;
}

scf::RhfConfig tight(const char* k_builder) {
  scf::RhfConfig cfg;
  cfg.sad_guess = false;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  if (k_builder) cfg.k_builder = std::string(k_builder);
  return cfg;
}

const scf::ScfResult& direct_result() {
  static const scf::ScfResult r = sys().run(tight(nullptr));
  return r;
}

TEST(RhfLink, WaterEnergyEqualsTheDirectOne) {
  const scf::ScfResult link = sys().run(tight("link"));
  ASSERT_TRUE(link.converged);
  ASSERT_TRUE(direct_result().converged);
  EXPECT_NEAR(link.energy, direct_result().energy, 1e-9);
  EXPECT_NEAR(link.energy, kWaterRhfCcPvdz, 1e-8);
  EXPECT_GT(link.computed_quartets, 0u);
}

TEST(RhfLink, SameBitsForOneAndEightThreads) {
  const scf::ScfResult one = core::pool::with_threads(1, [] { return sys().run(tight("link")); });
  const scf::ScfResult eight = core::pool::with_threads(8, [] { return sys().run(tight("link")); });
  EXPECT_EQ(std::memcmp(&one.energy, &eight.energy, sizeof(double)), 0);
  ASSERT_EQ(one.density.size(), eight.density.size());
  EXPECT_EQ(std::memcmp(one.density.data(), eight.density.data(),
                        sizeof(double) * static_cast<std::size_t>(one.density.size())),
            0);
}

// The Coulomb matrix beside LinK comes from the J-engine; the four-index builder it
// replaces gives the same energy.
TEST(RhfLink, JEngineAndFourIndexCoulombGiveOneEnergy) {
  const scf::ScfResult engine = sys().run(tight("link"));
  const quelix_test::EnvGuard off("QUELIX_J_ENGINE", "0");
  const scf::ScfResult four_index = sys().run(tight("link"));
  ASSERT_TRUE(engine.converged);
  ASSERT_TRUE(four_index.converged);
  EXPECT_NEAR(engine.energy, four_index.energy, 1e-10);
  EXPECT_LT(engine.computed_quartets, four_index.computed_quartets);  // only LinK's quartets remain
}

TEST(RhfCosx, WaterEnergyWithinTheGridError) {
  const scf::ScfResult cosx = sys().run(tight("cosx"));
  ASSERT_TRUE(cosx.converged);
  EXPECT_NEAR(cosx.energy, direct_result().energy, 1e-4);
  EXPECT_EQ(cosx.computed_quartets, 0u);  // seminumerical K beside the J-engine: no quartets
}

}  // namespace
