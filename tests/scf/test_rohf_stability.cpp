// The stability check of the restricted open-shell entry: what solve_rohf returns as
// converged is a minimum of the energy over the closed-open, closed-virtual and
// open-virtual rotations, on every thread count, and a stable solution passes the
// check after a few Hessian products.

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "open_shell_molecules.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/setup.hpp"
#include "quelix/scf/uhf.hpp"
#include "scf_system.hpp"
#include "open_shell_policy.hpp"
#include "second_order.hpp"

namespace {

namespace core = quelix::core;
namespace scf = quelix::scf;
using quelix::Mat;
using quelix_test::ScfSystem;

const core::ParallelContext kCtx{};

core::Molecule methoxy() {
  using quelix_test::atom;
  core::Molecule m;
  m.atoms = {atom("C", 6, 0, 0, 0), atom("O", 8, 0, 0, 1.38),
             atom("H", 1, 1.03366188, 0, 0.37622216),
             atom("H", 1, -0.51683094, 0.89517745, 0.37622216),
             atom("H", 1, -0.51683094, -0.89517745, 0.37622216)};
  m.multiplicity = 2;
  return m;
}

using quelix_test::amidogen;

scf::ScfResult rohf(const ScfSystem& sys, const scf::RhfConfig& cfg) {
  return scf::solve_rohf(kCtx, sys.mol, sys.basis, quelix::integrals::Operator::coulomb(),
                         sys.bounds, cfg);
}

// The spin Fock matrices H + J[Da + Db] - K[Ds] of a converged Hartree-Fock solution
// in its orbital basis, as the entry's check reads them.
struct MoFock {
  Mat fa, fb;
};

MoFock mo_fock(const ScfSystem& sys, const scf::ScfResult& r) {
  scf::RhfConfig cfg = quelix_test::tight();
  cfg.max_iter = 0;
  const Mat h = scf::prepare(kCtx, sys.mol, sys.basis, cfg, scf::ExchangeMix{}).hcore;
  const Mat& da = r.density_alpha;
  const Mat& db = *r.density_beta;
  const Eigen::Index n = da.rows();
  Mat j = Mat::Zero(n, n), ka = Mat::Zero(n, n), kb = Mat::Zero(n, n), unused = Mat::Zero(n, n);
  quelix::jk::build_jk(kCtx, sys.basis, sys.bounds, da + db, j, 1e-14, unused);
  unused.setZero();
  quelix::jk::build_jk(kCtx, sys.basis, sys.bounds, da, unused, 1e-14, ka);
  unused.setZero();
  quelix::jk::build_jk(kCtx, sys.basis, sys.bounds, db, unused, 1e-14, kb);
  return {scf::to_mo(r.mos, h + j - ka), scf::to_mo(r.mos, h + j - kb)};
}

scf::RohfNewtonInputs hessian_inputs(const ScfSystem& sys, const scf::ScfResult& r,
                                     const MoFock& f) {
  const auto n_alpha = static_cast<std::size_t>(sys.mol.nelec() + 1) / 2;
  const std::size_t n_open = sys.mol.multiplicity - 1;
  return scf::RohfNewtonInputs{sys.basis, sys.bounds, r.mos,   f.fa,  f.fb,      n_alpha - n_open,
                               n_open,    1.0,        nullptr, 1e-12, 1ull << 30};
}

// The lowest orbital-Hessian mode of a converged Hartree-Fock solution, as the entry's
// check computes it.
scf::RohfHessianMode lowest_mode(const ScfSystem& sys, const scf::ScfResult& r) {
  const MoFock f = mo_fock(sys, r);
  return scf::rohf_lowest_hessian_mode(kCtx, hessian_inputs(sys, r, f), scf::kUnstableBelow,
                                       scf::kModeTol, scf::kMaxModeProducts);
}

// The check's Davidson, on products from one combined J/K pass of both trial spin
// densities, against the lowest eigenvalue of the dense Hessian built column by column
// from the Newton step's product (separate J and K builds): OH in 6-31G (34 rotations).
TEST(RohfStability, DavidsonModeIsTheLowestOfTheDenseHessian) {
  const ScfSystem sys(quelix_test::hydroxyl(), "6-31g");
  const scf::ScfResult r = rohf(sys, quelix_test::tight());
  ASSERT_TRUE(r.converged);
  const MoFock f = mo_fock(sys, r);
  const scf::RohfNewtonInputs in = hessian_inputs(sys, r, f);
  const scf::RohfHessianMode mode =
      scf::rohf_lowest_hessian_mode(kCtx, in, -1e30, 1e-7, 1000);
  ASSERT_TRUE(mode.settled);

  scf::RohfBlocks x = mode.x;
  const std::size_t dim = scf::pack_three(x).size();
  ASSERT_EQ(dim, 34u);
  quelix::integrals::EnginePool pool = scf::second_order_engines(sys.basis, sys.bounds);
  Mat dense(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(dim));
  std::vector<double> unit(dim, 0.0);
  for (std::size_t k = 0; k < dim; ++k) {
    unit[k] = 1.0;
    scf::unpack_three(unit.data(), x);
    unit[k] = 0.0;
    const std::vector<double> col =
        scf::pack_three(scf::rohf_hessian_matvec(kCtx, in, x, pool, true));
    for (std::size_t i = 0; i < dim; ++i)
      dense(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = col[i];
  }
  EXPECT_LT((dense - dense.transpose()).cwiseAbs().maxCoeff(), 1e-9);
  const Mat symmetric = 0.5 * (dense + dense.transpose());
  const std::vector<double> eig = core::eigvalsh_dc(symmetric, true);
  // A minimum: the lowest eigenvalue is the zero mode of the degenerate pi level (the
  // rotation of the singly occupied orbital about the bond), zero up to rounding.
  EXPECT_GT(eig[0], -1e-9);
  EXPECT_NEAR(mode.eigenvalue, eig[0], 1e-9);
}

// psi4 1.3.2, cc-pVDZ, reference rohf, scf_type pk, symmetry c1, no_com, no_reorient,
// e_convergence 1e-10, d_convergence 1e-8, stability_analysis check: guess sad gives
// -114.1937456284 (lowest ROHF->ROHF eigenvalue +6.0e-5), guesses core and gwh stop on
// the saddle point -114.1937322081 (eigenvalue -6.0e-5).
constexpr double kMethoxyRohf = -114.1937456284;

// The core start reaches the saddle point too; the check finds its negative
// eigenvalue and the follow along it the minimum, the same state on one thread and on
// several (where the parallel sums take another order).
TEST(RohfStability, MethoxyReachesTheMinimumOnEveryThreadCount) {
  const ScfSystem sys(methoxy(), "cc-pvdz");
  scf::RhfConfig core_start = quelix_test::tight();
  core_start.sad_guess = false;
  for (int threads : {1, 7}) {
    const scf::ScfResult r =
        core::pool::with_threads(threads, [&] { return rohf(sys, core_start); });
    ASSERT_TRUE(r.converged) << threads;
    EXPECT_NEAR(r.energy, kMethoxyRohf, 1e-8) << threads;
    const scf::RohfHessianMode mode = lowest_mode(sys, r);
    EXPECT_TRUE(mode.settled) << threads;
    EXPECT_GT(mode.eigenvalue, scf::kUnstableBelow) << threads;
  }
}

// psi4 1.3.2 as above, lowest of its guesses sad, core and gwh (stable there):
// OH (6-31G, O-H 0.97 Angstrom) -75.361846292477, NH2 (cc-pVDZ) -55.5621965050.
struct StableCase {
  const char* name;
  core::Molecule (*molecule)();
  const char* basis;
  double energy;
};

class RohfStableSolution : public ::testing::TestWithParam<StableCase> {};

// A minimum passes the check after a few products; the degenerate pi level of OH
// gives a zero mode (the rotation of the singly occupied orbital about the bond).
TEST_P(RohfStableSolution, PassesAfterFewProducts) {
  const ScfSystem sys(GetParam().molecule(), GetParam().basis);
  const scf::ScfResult r = rohf(sys, quelix_test::tight());
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, GetParam().energy, 1e-8);
  const scf::RohfHessianMode mode = lowest_mode(sys, r);
  EXPECT_TRUE(mode.settled);
  EXPECT_GT(mode.eigenvalue, scf::kUnstableBelow);
  EXPECT_LE(mode.products, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Psi4, RohfStableSolution,
    ::testing::Values(StableCase{"Hydroxyl", quelix_test::hydroxyl, "6-31g", -75.361846292477},
                      StableCase{"Amidogen", amidogen, "cc-pvdz", -55.5621965050}),
    [](const auto& info) { return std::string(info.param.name); });

// A hydrogen atom in STO-3G has no orbital rotation to check: both open-shell entries
// return the lowest core level, the exact energy of the one electron in that basis.
TEST(RohfStability, NoRotationToCheckIsStable) {
  using quelix_test::atom;
  core::Molecule h;
  h.atoms = {atom("H", 1, 0, 0, 0)};
  h.multiplicity = 2;
  const ScfSystem sys(h, "sto-3g");
  scf::RhfConfig cfg = quelix_test::tight();
  const Mat hcore = scf::prepare(kCtx, sys.mol, sys.basis, cfg, scf::ExchangeMix{}).hcore;
  const double core_level = hcore(0, 0) / sys.s(0, 0);
  const scf::ScfResult u = scf::solve_uhf(kCtx, sys.mol, sys.basis, sys.bounds, cfg);
  const scf::ScfResult o = rohf(sys, cfg);
  EXPECT_TRUE(u.converged && o.converged);
  EXPECT_NEAR(u.energy, core_level, 1e-10);
  EXPECT_NEAR(o.energy, core_level, 1e-10);
}

}  // namespace
