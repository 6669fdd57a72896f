// The default start of the open-shell loops: the unrestricted loop starts from the
// superposition of atomic densities and reaches the ground state where the core
// start converges to an excited one; the restricted open-shell loop
// converges on the CN radical with default settings.

#include <gtest/gtest.h>

#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "open_shell_molecules.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

using quelix_test::atom;

// psi4 1.3.2 sample "stability1": BH+ (B at the origin, H at 1.0 Angstrom on z),
// doublet, cc-pVDZ, UHF after the stability analysis has found the ground state.
constexpr double kBhPlusUhf = -24.78964070773015;
// psi4 1.3.2 sample "cc8a": CN radical, doublet, cc-pVDZ, ROHF reference energy.
constexpr double kCnRohf = -92.1955565653;
// O2 (R = 1.208 Angstrom, triplet) in STO-3G, psi4 1.3.2 (scf_type pk, symmetry c1,
// e_convergence 1e-11, d_convergence 1e-9): ROHF from the guesses sad, core and gwh
// alike -147.6321910013; UHF from sad and gwh -147.6339696085, which its stability
// analysis (stability_analysis follow) takes to -147.6352963519 from every guess. The
// restricted open-shell loop, started from the natural orbitals of that unrestricted
// minimum, reaches a lower restricted solution than psi4's.
constexpr double kO2Rohf = -147.6321910013;
constexpr double kO2Uhf = -147.6352963519;

struct System {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;

  System(core::Molecule m, const char* basis_name)
      : mol(std::move(m)),
        basis(integrals::PreparedBasis::create(mol, core::bundled(basis_name))),
        bounds(jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis)) {}

  scf::ScfResult uhf(const scf::RhfConfig& cfg) const {
    return scf::solve_uhf(core::ParallelContext{}, mol, basis, bounds, cfg);
  }
  scf::ScfResult rohf(const scf::RhfConfig& cfg) const {
    return scf::solve_rohf(core::ParallelContext{}, mol, basis, integrals::Operator::coulomb(),
                           bounds, cfg);
  }
};

core::Molecule bh_plus() {
  core::Molecule m;
  m.atoms = {atom("B", 5, 0, 0, 0), atom("H", 1, 0, 0, 1.0)};
  m.charge = 1;
  m.multiplicity = 2;
  return m;
}

core::Molecule dioxygen() {
  core::Molecule m;
  m.atoms = {atom("O", 8, 0, 0, 0), atom("O", 8, 0, 0, 1.208)};
  m.multiplicity = 3;
  return m;
}

// The sample's geometry is given in bohr.
core::Molecule cyano() {
  core::Molecule m;
  m.atoms = {core::Atom{"C", {0, 0, 1.195736583480}, 6, 0, false},
             core::Atom{"N", {0, 0, -1.024692078304}, 7, 0, false}};
  m.multiplicity = 2;
  return m;
}

// The convergence thresholds a careful user sets; every other setting is the default.
scf::RhfConfig converged_tightly() {
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  return cfg;
}

TEST(OpenShellStart, UhfOfBhPlusReachesTheGroundStateBelowRohf) {
  const System bh(bh_plus(), "cc-pvdz");
  const double uhf = bh.uhf(converged_tightly()).energy;
  const double rohf = bh.rohf(converged_tightly()).energy;
  EXPECT_NEAR(uhf, kBhPlusUhf, 1e-6);
  EXPECT_LE(uhf, rohf);

  // The core start ("hcore") converges to an excited determinant 0.13 Eh higher, a
  // saddle point of the energy: the stability check steps off it to the ground state.
  scf::RhfConfig core_start = converged_tightly();
  core_start.sad_guess = false;
  EXPECT_NEAR(bh.uhf(core_start).energy, kBhPlusUhf, 1e-6);
}

TEST(OpenShellStart, UhfOfDioxygenLiesAtOrBelowRohf) {
  const System o2(dioxygen(), "sto-3g");
  const double rohf = o2.rohf(converged_tightly()).energy;
  EXPECT_LE(rohf, kO2Rohf + 1e-8);
  const double uhf = o2.uhf(converged_tightly()).energy;
  EXPECT_NEAR(uhf, kO2Uhf, 1e-8);
  EXPECT_LE(uhf, rohf);
}

TEST(OpenShellStart, RohfOfCyanoConvergesWithDefaults) {
  const System cn(cyano(), "cc-pvdz");
  const scf::ScfResult r = cn.rohf(converged_tightly());
  EXPECT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kCnRohf, 1e-8);
  // With the core start first the unshifted loop runs out of iterations; its quiet
  // retries and the other starts reach the same state, and the loop that converges the
  // answer tightly needs no retry, so nothing is announced.
  scf::RhfConfig core_start = converged_tightly();
  core_start.sad_guess = false;
  testing::internal::CaptureStderr();
  const scf::ScfResult c = cn.rohf(core_start);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NEAR(c.energy, kCnRohf, 1e-8);
  EXPECT_EQ(err, "");
}

// Plain Roothaan steps (a DIIS history of one) on triplet CH2 from the core start
// creep to convergence; second-order steps from iteration 4 on reach the same state
// in far fewer iterations.
TEST(OpenShellStart, SecondOrderStepsShortenPlainRoothaanRuns) {
  const System ch2(quelix_test::methylene(), "cc-pvdz");
  scf::RhfConfig plain = converged_tightly();
  plain.sad_guess = false;
  plain.diis_size = 1;
  // One loop of each, without the competing starts and the check: a maximum-overlap
  // onset past the iteration limit never holds an occupation.
  plain.mom_after_iter = plain.max_iter + 1;
  const scf::ScfResult roothaan = ch2.uhf(plain);
  scf::RhfConfig newton = plain;
  newton.soscf_threshold = 5e-2;
  const scf::ScfResult r = ch2.uhf(newton);
  EXPECT_NEAR(r.energy, roothaan.energy, 1e-9);
  EXPECT_LT(2 * r.iterations, roothaan.iterations);
}

// psi4 1.3.2, OH (O at the origin, H at 0.97 Angstrom on z, in bohr with
// 1.8897261245650618), 6-31G, reference rohf, scf_type pk, symmetry c1, no_com,
// no_reorient, e_convergence 1e-11, d_convergence 1e-9: guess sad and guess gwh give
// -75.361846292477, guess core the excited solution -75.203724958444, a saddle point
// (stability_analysis check: ROHF->ROHF eigenvalues -0.078199 twice).
constexpr double kOhRohf = -75.361846292477;

TEST(OpenShellStart, RohfOfHydroxylReachesTheGroundStateWithDefaults) {
  const System oh(quelix_test::hydroxyl(), "6-31g");
  EXPECT_NEAR(oh.rohf(converged_tightly()).energy, kOhRohf, 1e-8);
  // The core start converges to the saddle point; the stability check steps off it
  // to the ground state.
  scf::RhfConfig core_start = converged_tightly();
  core_start.sad_guess = false;
  EXPECT_NEAR(oh.rohf(core_start).energy, kOhRohf, 1e-8);
}

// Restricted open-shell Kohn-Sham of OH with PBE cycles below an error of a few 1e-2
// and ran out of 200 iterations; the second attempt with second-order steps
// converges. A restricted open-shell energy lies at or above the unrestricted one of
// the same functional and grid.
TEST(OpenShellStart, RoksOfHydroxylWithPbeConverges) {
  const System oh(quelix_test::hydroxyl(), "6-31g");
  scf::RhfConfig cfg = converged_tightly();
  cfg.functional = "PBE";
  testing::internal::CaptureStderr();
  const scf::ScfResult roks = oh.rohf(cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(roks.converged);
  EXPECT_NE(err.find("trying again with soscf_threshold = 0.05"), std::string::npos) << err;
  const double uks = oh.uhf(cfg).energy;
  EXPECT_GE(roks.energy, uks);
  EXPECT_LT(roks.energy - uks, 1e-3);
}

}  // namespace
