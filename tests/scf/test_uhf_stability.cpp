// The stability check of the unrestricted entry: a saddle point of the energy is left
// along its unstable rotation, a minimum is kept as it is, and neither depends on the
// number of threads.

#include <gtest/gtest.h>

#include <limits>

#include "kernel.hpp"
#include "molecules.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/linalg.hpp"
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
#include "scf_system.hpp"
#include "second_order.hpp"
#include "open_shell.hpp"
#include "open_shell_policy.hpp"
#include "stability.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
namespace scf = quelix::scf;
using quelix::Mat;
using quelix_test::atom;
using Vec = Eigen::VectorXd;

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

using System = quelix_test::ScfSystem;
using quelix_test::tight;

using quelix_test::amidogen;
core::Molecule cyano() { return quelix_test::cyanide(1.172); }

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

// The inputs of the check on a converged unrestricted solution (no orbital dropped),
// the Fock matrices in its orbital basis.
struct CheckInputs {
  Mat fa, fb;
  std::size_t na, nb;
  scf::UhfNewtonInputs in;
  CheckInputs(const System& sys, const scf::ScfResult& r)
      : fa(scf::to_mo(r.mos, r.fock)),
        fb(scf::to_mo(*r.mos_beta, *r.fock_beta)),
        na(static_cast<std::size_t>(sys.mol.nelec() + sys.mol.multiplicity - 1) / 2),
        nb(static_cast<std::size_t>(sys.mol.nelec()) - na),
        in{sys.basis, sys.bounds, r.mos, *r.mos_beta, fa, fb, na, nb, 1.0, nullptr, 1e-12,
           std::uint64_t{1} << 32} {}
};

// The lowest eigenvalue of the orbital Hessian built column by column from the Newton
// step's product (separate J and K builds, not the check's combined pass).
double dense_lowest(const CheckInputs& c) {
  const auto n = static_cast<std::size_t>(c.in.mo_coeffs_alpha.cols());
  const std::size_t sa = (n - c.na) * c.na, dim = sa + (n - c.nb) * c.nb;
  integrals::EnginePool pool = scf::second_order_engines(c.in.basis, c.in.schwarz);
  const core::ParallelContext ctx{};
  Mat h(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(dim));
  for (std::size_t k = 0; k < dim; ++k) {
    Vec e = Vec::Zero(static_cast<Eigen::Index>(dim));
    e[static_cast<Eigen::Index>(k)] = 1.0;
    Mat xa(static_cast<Eigen::Index>(n - c.na), static_cast<Eigen::Index>(c.na));
    Mat xb(static_cast<Eigen::Index>(n - c.nb), static_cast<Eigen::Index>(c.nb));
    std::copy(e.data(), e.data() + sa, xa.data());
    std::copy(e.data() + sa, e.data() + dim, xb.data());
    const auto [ha, hb] = scf::uhf_hessian_matvec(ctx, c.in, xa, xb, pool);
    // Both blocks are row-major, packed in that order.
    const auto col = static_cast<Eigen::Index>(k);
    for (Eigen::Index i = 0; i < ha.size(); ++i) h(i, col) = ha.data()[i];
    for (Eigen::Index i = 0; i < hb.size(); ++i)
      h(static_cast<Eigen::Index>(sa) + i, col) = hb.data()[i];
  }
  const Mat sym = 0.5 * (h + h.transpose());
  return core::eigvalsh_dc(sym, true)[0];
}

core::Molecule dicarbon(double bond) {
  core::Molecule m;
  m.atoms = {atom("C", 6, 0, 0, 0), atom("C", 6, 0, 0, bond)};
  return m;
}

// NO3 (N at the origin, O at 1.24 Angstrom along x and at (-0.62, +-1.0738715, 0)).
core::Molecule nitrate() {
  core::Molecule m;
  m.atoms = {atom("N", 7, 0, 0, 0), atom("O", 8, 1.24, 0, 0),
             atom("O", 8, -0.62, 1.0738715, 0), atom("O", 8, -0.62, -1.0738715, 0)};
  m.multiplicity = 2;
  return m;
}

struct ModeCase {
  const char* name;
  core::Molecule (*mol)();
  const char* basis;
  bool sad;
};

core::Molecule dicarbon_14() { return dicarbon(1.4); }

// HCO (C at the origin, O at 1.18 Angstrom along z, H at (0, 0.94, -0.55)), doublet.
core::Molecule formyl() {
  core::Molecule m;
  m.atoms = {atom("C", 6, 0, 0, 0), atom("O", 8, 0, 0, 1.18), atom("H", 1, 0, 0.94, -0.55)};
  m.multiplicity = 2;
  return m;
}

core::Molecule beryllium_oxide() {
  core::Molecule m;
  m.atoms = {atom("Be", 4, 0, 0, 0), atom("O", 8, 0, 0, 1.33)};
  return m;
}

class DavidsonAgainstDense : public testing::TestWithParam<ModeCase> {};

// The check's lowest eigenvalue is the lowest of the dense Hessian over every rotation
// of the converged solution of the plain loop, minimum or saddle. Searched to the end
// it settles on that eigenvalue (Kato-Temple: within r^2 / gap); as the entry runs it
// (stopping at the first Ritz value below the threshold) it calls the solution
// unstable exactly when the dense Hessian has an eigenvalue below the threshold, and
// its value never lies below the lowest one.
TEST_P(DavidsonAgainstDense, LowestEigenvalueOverEveryRotation) {
  const ModeCase& mc = GetParam();
  const System sys(mc.mol(), mc.basis);
  const core::ParallelContext ctx{};
  scf::RhfConfig cfg = tight();
  cfg.sad_guess = mc.sad;
  // Both routes read the same determinant, so it need not be converged tightly; around
  // a flat saddle (C2) the extrapolated loop hovers at a density change near 1e-7,
  // whose last digits depend on the build's arithmetic.
  cfg.density_conv = 1e-6;
  const scf::ScfResult r =
      scf::solve_uhf_fockmod(ctx, sys.mol, sys.basis, sys.bounds, cfg, std::nullopt, {});
  ASSERT_TRUE(r.converged);
  const CheckInputs c(sys, r);
  const double lowest = dense_lowest(c);
  const scf::HessianMode full =
      scf::uhf_lowest_hessian_mode(ctx, c.in, -std::numeric_limits<double>::infinity(),
                                   scf::kModeTol, scf::kMaxModeProducts);
  EXPECT_TRUE(full.settled);
  EXPECT_NEAR(full.eigenvalue, lowest, 1e-6) << "E " << r.energy;
  const scf::HessianMode check = scf::uhf_lowest_hessian_mode(
      ctx, c.in, scf::kUnstableBelow, scf::kModeTol, scf::kMaxModeProducts);
  EXPECT_EQ(check.eigenvalue < scf::kUnstableBelow, lowest < scf::kUnstableBelow)
      << check.eigenvalue << " against " << lowest;
  EXPECT_GE(check.eigenvalue, lowest - 1e-9);
  if (lowest > scf::kUnstableBelow) {
    EXPECT_TRUE(check.settled);
    EXPECT_NEAR(check.eigenvalue, lowest, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DavidsonAgainstDense,
    // HCO and BeO are minima whose lowest mode a search seeded by the three smallest
    // gaps, and stopped once its Ritz intervals cleared zero, never reached: it
    // reported +0.081 and +0.052 for lowest eigenvalues of +0.052 and +0.027.
    testing::Values(ModeCase{"HCO_sto3g", formyl, "sto-3g", true},
                    ModeCase{"BeO_631g", beryllium_oxide, "6-31g", true},
                    ModeCase{"C2_sto3g", dicarbon_14, "sto-3g", true},
                    ModeCase{"water_631g", quelix_test::water, "6-31g", true},
                    ModeCase{"NO3_sto3g_sad", nitrate, "sto-3g", true},
                    ModeCase{"NO3_sto3g_core", nitrate, "sto-3g", false},
                    ModeCase{"OH_631g", quelix_test::hydroxyl, "6-31g", true}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// C2 singlet at 1.4 Angstrom, cc-pVDZ; psi4 1.3.2 (reference uhf, symmetry c1, scf_type
// pk, e_convergence 1e-10, d_convergence 1e-8, guess_mix, stability_analysis follow):
// guess sad stops on -75.4846930595, a saddle point whose lowest eigenvalue a search
// that stopped once its Ritz intervals cleared zero put at -1e-7; guess core follows
// to -75.4859834348. The entry leaves the saddle for a minimum at least that low.
TEST(UhfStability, DicarbonLeavesTheSaddleOfTheAtomicStart) {
  const System c2(dicarbon(1.4), "cc-pvdz");
  const core::ParallelContext ctx{};
  const scf::ScfResult u = core::pool::with_threads(
      1, [&] { return scf::solve_uhf(ctx, c2.mol, c2.basis, c2.bounds, tight()); });
  const scf::ScfResult four = core::pool::with_threads(
      4, [&] { return scf::solve_uhf(ctx, c2.mol, c2.basis, c2.bounds, tight()); });
  ASSERT_TRUE(u.converged);
  EXPECT_LT(u.energy, -75.4859834348 + 1e-8);
  EXPECT_NEAR(four.energy, u.energy, 1e-10);
}

// A run with fitted Coulomb and exchange minimises the fitted energy, and its check
// takes the fitted Hessian: OH's pi hole turns about the bond at no cost in either
// energy, so the fitted Hessian has a zero mode at the fitted solution, while the
// exact one, at a point that is not stationary for the exact energy, lifts it by the
// fitting error (+5.6e-6, a third of the instability threshold).
TEST(UhfStability, FittedRunIsCheckedOnItsOwnHessian) {
  const System oh(quelix_test::hydroxyl(), "cc-pvdz");
  const core::ParallelContext ctx{};
  scf::RhfConfig cfg = tight();
  cfg.df_j_aux = "def2-universal-jkfit";
  cfg.df_k_aux = "def2-universal-jkfit";
  const scf::ScfResult r = scf::solve_uhf(ctx, oh.mol, oh.basis, oh.bounds, cfg);
  ASSERT_TRUE(r.converged);
  const CheckInputs c(oh, r);
  const scf::ScfRun run =
      scf::begin_run("UHF", scf::Spin::Unrestricted, ctx, oh.mol, oh.basis, cfg);
  scf::FockAssembly fock = scf::open_shell::fock_assembly(run, oh.bounds);
  const scf::RunTwoElectron fitted(run, fock);
  ASSERT_NE(fitted.get(), nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  const scf::HessianMode on_fitted = scf::uhf_lowest_hessian_mode(
      ctx, c.in, -inf, scf::kModeTol, scf::kMaxModeProducts, fitted.get());
  const scf::HessianMode on_exact =
      scf::uhf_lowest_hessian_mode(ctx, c.in, -inf, scf::kModeTol, scf::kMaxModeProducts);
  EXPECT_TRUE(on_fitted.settled);
  EXPECT_LT(std::abs(on_fitted.eigenvalue), 3e-7);
  EXPECT_GT(on_exact.eigenvalue - on_fitted.eigenvalue, 2e-6);
}

}  // namespace
