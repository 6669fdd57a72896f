// The stability check of the unrestricted entry: a saddle point of the energy is left
// along its unstable rotation, a minimum is kept as it is, and neither depends on the
// number of threads.

#include <gtest/gtest.h>

#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
namespace scf = quelix::scf;
using quelix_test::atom;

// CN (C at the origin, N at 1.172 Angstrom), doublet, cc-pVDZ; psi4 1.3.2 (bohr
// geometry, symmetry c1, scf_type pk, e_convergence 1e-11, d_convergence 1e-9): UHF
// from guess sad and core -92.2128858821, ROHF -92.1960465072 (which run_rohf
// reaches, tests/python/test_open_shell_states.py).
constexpr double kCnUhf = -92.2128858821;
constexpr double kCnRohf = -92.1960465072;

// NH2 (N at the origin, H at (0, +-0.8, 0.6) Angstrom), doublet, cc-pVDZ; psi4 as for
// CN: UHF from guess sad -55.5663750901, from guess core -55.4883409511 (a saddle
// point), ROHF -55.5621965050.
constexpr double kNh2Uhf = -55.5663750901;
constexpr double kNh2UhfCore = -55.4883409511;
constexpr double kNh2Rohf = -55.5621965050;

struct System {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;
  System(core::Molecule m, const char* name)
      : mol(std::move(m)),
        basis(integrals::PreparedBasis::create(mol, core::bundled(name))),
        bounds(jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis)) {}
};

scf::RhfConfig tight() {
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  return cfg;
}

core::Molecule amidogen() {
  core::Molecule m;
  m.atoms = {atom("N", 7, 0, 0, 0), atom("H", 1, 0, 0.8, 0.6), atom("H", 1, 0, -0.8, 0.6)};
  m.multiplicity = 2;
  return m;
}

core::Molecule cyano() {
  core::Molecule m;
  m.atoms = {atom("C", 6, 0, 0, 0), atom("N", 7, 0, 0, 1.172)};
  m.multiplicity = 2;
  return m;
}

TEST(UhfStability, TheSaddlePointOfAmidogenIsLeftForTheGroundStateOnAnyThreadCount) {
  const System nh2(amidogen(), "cc-pvdz");
  const core::ParallelContext ctx{};
  scf::RhfConfig cfg = tight();
  cfg.sad_guess = false;
  // The plain loop from the core-Hamiltonian start stops on a saddle point above the
  // restricted open-shell energy, which no unrestricted minimum can do.
  const scf::ScfResult plain =
      scf::solve_uhf_fockmod(ctx, nh2.mol, nh2.basis, nh2.bounds, cfg, std::nullopt, {});
  ASSERT_TRUE(plain.converged);
  EXPECT_NEAR(plain.energy, kNh2UhfCore, 1e-8);
  EXPECT_GT(plain.energy, kNh2Rohf);

  const scf::ScfResult one = core::pool::with_threads(
      1, [&] { return scf::solve_uhf(ctx, nh2.mol, nh2.basis, nh2.bounds, cfg); });
  const scf::ScfResult four = core::pool::with_threads(
      4, [&] { return scf::solve_uhf(ctx, nh2.mol, nh2.basis, nh2.bounds, cfg); });
  EXPECT_NEAR(one.energy, kNh2Uhf, 1e-8);
  EXPECT_LT(one.energy, kNh2Rohf);
  EXPECT_NEAR(four.energy, one.energy, 1e-10);
  EXPECT_EQ(four.iterations, one.iterations);
  // The iterations count the run to the saddle point and the one after the step.
  EXPECT_GT(one.iterations, plain.iterations);
}

TEST(UhfStability, CyanoReachesItsGroundStateOnAnyThreadCount) {
  const System cn(cyano(), "cc-pvdz");
  const core::ParallelContext ctx{};
  // The orientation-averaged atomic start leads the plain loop to the minimum itself
  // (the free atoms' own orientation led it to a saddle point above the restricted
  // open-shell energy); the check keeps it.
  const scf::ScfResult plain =
      scf::solve_uhf_fockmod(ctx, cn.mol, cn.basis, cn.bounds, tight(), std::nullopt, {});
  ASSERT_TRUE(plain.converged);
  EXPECT_NEAR(plain.energy, kCnUhf, 1e-8);

  const scf::ScfResult one = core::pool::with_threads(
      1, [&] { return scf::solve_uhf(ctx, cn.mol, cn.basis, cn.bounds, tight()); });
  const scf::ScfResult four = core::pool::with_threads(
      4, [&] { return scf::solve_uhf(ctx, cn.mol, cn.basis, cn.bounds, tight()); });
  EXPECT_NEAR(one.energy, kCnUhf, 1e-8);
  EXPECT_LT(one.energy, kCnRohf);
  EXPECT_NEAR(four.energy, one.energy, 1e-10);
  EXPECT_EQ(four.iterations, one.iterations);
}

// Unrestricted Kohn-Sham takes the same check, with the kernel's response in the
// Hessian products. With PBE the plain loop already reaches a minimum of CN (lowest
// eigenvalue +0.046), which the check keeps (the entry converges it from its loose
// screening, so the two agree to the convergence bounds); it lies below the restricted
// open-shell solution of the same functional and grid (-92.6144438 against
// -92.6132145), as a minimum over the larger space must.
TEST(UhfStability, UnrestrictedKohnShamIsCheckedAndKept) {
  const System cn(cyano(), "cc-pvdz");
  const core::ParallelContext ctx{};
  scf::RhfConfig cfg = tight();
  cfg.functional = "PBE";
  const scf::ScfResult plain =
      scf::solve_uhf_fockmod(ctx, cn.mol, cn.basis, cn.bounds, cfg, std::nullopt, {});
  const scf::ScfResult u = scf::solve_uhf(ctx, cn.mol, cn.basis, cn.bounds, cfg);
  const scf::ScfResult ro = scf::solve_rohf(ctx, cn.mol, cn.basis,
                                            integrals::Operator::coulomb(), cn.bounds, cfg);
  EXPECT_NEAR(u.energy, plain.energy, 1e-9);
  EXPECT_LT(u.energy, ro.energy);
}

TEST(UhfStability, AStableClosedShellIsLeftAsItIs) {
  const System w(quelix_test::water(), "cc-pvdz");
  const core::ParallelContext ctx{};
  const scf::ScfResult u = scf::solve_uhf(ctx, w.mol, w.basis, w.bounds, tight());
  const scf::ScfResult plain =
      scf::solve_uhf_fockmod(ctx, w.mol, w.basis, w.bounds, tight(), std::nullopt, {});
  const scf::ScfResult r =
      scf::solve_rhf(ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, tight());
  // Every start reaches the restricted solution, and the check keeps it.
  EXPECT_NEAR(u.energy, plain.energy, 1e-9);
  EXPECT_NEAR(u.energy, r.energy, 1e-9);
}

}  // namespace
