// Second-order orbital steps: Hessian products against finite differences of the
// orbital gradient, SCF runs with Newton and augmented-Hessian steps against the
// DIIS energies of the same settings, the Cayley rotation, the step cap and the
// seeded Davidson solver against a dense eigensolver.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quelix/core/error.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "open_shell_molecules.hpp"
#include "scf_system.hpp"
#include "second_order.hpp"
#include "fxc_store.hpp"

namespace {

namespace core = quelix::core;
namespace scf = quelix::scf;
namespace integrals = quelix::integrals;
using quelix::Mat;
using quelix_test::ScfSystem;

const core::ParallelContext kCtx{};

Mat random_block(Eigen::Index rows, Eigen::Index cols, unsigned seed, double scale = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = scale * u(gen);
  return m;
}

double rel_err(const Mat& a, const Mat& b) { return (a - b).norm() / b.norm(); }

// J[D] and K[D] of one density by direct integrals.
std::pair<Mat, Mat> jk_of(const ScfSystem& sys, const Mat& d) {
  const Eigen::Index n = d.rows();
  Mat j = Mat::Zero(n, n), k = Mat::Zero(n, n);
  quelix::jk::build_jk(kCtx, sys.basis, sys.bounds, d, j, 1e-14, k);
  return {j, k};
}

// The spin Fock matrices H + J[Da + Db] - K[Ds] (+ V_xc) of two spin densities.
struct OpenShellFock {
  const ScfSystem& sys;
  Mat h;
  scf::UksXcTerm* xc = nullptr;
  std::pair<Mat, Mat> operator()(const Mat& da, const Mat& db, double cx) const {
    const Mat j = jk_of(sys, da + db).first;
    Mat fa = h + j - cx * jk_of(sys, da).second;
    Mat fb = h + j - cx * jk_of(sys, db).second;
    if (xc) xc->add_xc_uks(da, db, fa, fb);
    return {fa, fb};
  }
};

Mat occupied_density(const Mat& c, std::size_t n) {
  const Mat o = c.leftCols(static_cast<Eigen::Index>(n));
  return o * o.transpose();
}

Mat h_core(const ScfSystem& sys) {
  scf::RhfConfig cfg = quelix_test::tight();
  cfg.max_iter = 0;
  return scf::prepare(kCtx, sys.mol, sys.basis, cfg, scf::ExchangeMix{}).hcore;
}

// ---- closed shell -------------------------------------------------------------

struct ClosedShellCase {
  const char* name;
  const char* functional;  // null: Hartree-Fock
};

class ClosedShellHessian : public ::testing::TestWithParam<ClosedShellCase> {};

// At converged canonical orbitals the product equals the derivative of the
// occupied-virtual Fock block along the rotation: (g(+h) - g(-h)) / 2h.
TEST_P(ClosedShellHessian, MatchesFiniteDifferenceOfGradient) {
  const ScfSystem sys(quelix_test::water(), "sto-3g");
  scf::RhfConfig cfg = quelix_test::tight();
  cfg.energy_conv = 1e-12;
  cfg.density_conv = 1e-10;
  std::unique_ptr<scf::RhfXcTerm> xc;
  if (GetParam().functional) {
    cfg.functional = GetParam().functional;
    cfg.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
    xc = scf::make_rks_xc_term(sys.mol, sys.basis, cfg);
  }
  const double cx = xc ? 0.0 : 1.0;
  const scf::ScfResult r =
      scf::solve_rhf(kCtx, sys.mol, sys.basis, integrals::Operator::coulomb(), sys.bounds, cfg);
  ASSERT_TRUE(r.converged);
  const Mat h = h_core(sys);
  const std::size_t nocc = 5;
  auto fock = [&](const Mat& c) {
    const Mat d = 2.0 * occupied_density(c, nocc);
    auto [j, k] = jk_of(sys, d);
    Mat f = h + j - 0.5 * cx * k;
    if (xc) xc->add_xc(d, f);
    return f;
  };
  const Mat& c = r.mos;
  const auto n = static_cast<std::size_t>(c.cols());
  const Mat fock_mo = scf::to_mo(c, fock(c));
  std::optional<scf::FxcKernelStore> store;
  std::optional<scf::FxcResponse> fxc;
  if (xc) {
    const Mat half = occupied_density(c, nocc);
    store.emplace(scf::FxcKernelStore::build(sys.mol, sys.basis, *cfg.xc_grid, *cfg.functional,
                                             half, half));
    fxc = store->response();
  }
  const scf::RhfNewtonInputs in{sys.basis, sys.bounds, c, fock_mo, nocc, cx,
                                fxc ? &*fxc : nullptr, 1e-14, 1ull << 30};
  const Mat x = random_block(static_cast<Eigen::Index>(n - nocc), static_cast<Eigen::Index>(nocc), 7);
  integrals::EnginePool pool = scf::second_order_engines(sys.basis, sys.bounds);
  const Mat hx = scf::rhf_hessian_matvec(kCtx, in, x, pool);

  const double step = 1e-4;
  auto grad_at = [&](double t) {
    const Mat ct = scf::cayley_rotate(c, scf::ov_generator(t * x, nocc, n), "test");
    return scf::occ_virt_block(scf::to_mo(ct, fock(ct)), nocc, n);
  };
  const Mat fd = (grad_at(step) - grad_at(-step)) / (2.0 * step);
  EXPECT_LT(rel_err(hx, fd), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(References, ClosedShellHessian,
                         ::testing::Values(ClosedShellCase{"HartreeFock", nullptr},
                                           ClosedShellCase{"Lda", "SVWN"},
                                           ClosedShellCase{"Gga", "PBE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- open shell ---------------------------------------------------------------

class OpenShellHessian : public ::testing::TestWithParam<ClosedShellCase> {};

// Settings converged far enough for a finite difference of the gradient, with the
// functional (none for Hartree-Fock) on a fixed grid, and its exchange-correlation term.
std::unique_ptr<scf::UksXcTerm> open_shell_settings(const ScfSystem& sys, const char* functional,
                                                    scf::RhfConfig& cfg) {
  cfg = quelix_test::tight();
  cfg.energy_conv = 1e-12;
  cfg.density_conv = 1e-10;
  if (!functional) return nullptr;
  cfg.functional = functional;
  cfg.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
  return scf::make_uks_term(sys.mol, sys.basis, cfg);
}

// The unrestricted product against the derivative of both spins' occupied-virtual
// Fock blocks along a rotation of both spins, at converged canonical orbitals.
TEST_P(OpenShellHessian, MatchesFiniteDifferenceOfGradient) {
  const ScfSystem sys(quelix_test::methylene(), "sto-3g");
  scf::RhfConfig cfg;
  const std::unique_ptr<scf::UksXcTerm> xc = open_shell_settings(sys, GetParam().functional, cfg);
  const double cx = xc ? 0.0 : 1.0;
  const scf::ScfResult r = scf::solve_uhf(kCtx, sys.mol, sys.basis, sys.bounds, cfg);
  const OpenShellFock fock{sys, h_core(sys), xc.get()};
  const std::size_t na = 5, nb = 3;
  const Mat& ca = r.mos;
  const Mat& cb = *r.mos_beta;
  const auto n = static_cast<std::size_t>(ca.cols());
  auto [fa, fb] = fock(occupied_density(ca, na), occupied_density(cb, nb), cx);
  const Mat fa_mo = scf::to_mo(ca, fa), fb_mo = scf::to_mo(cb, fb);
  std::optional<scf::FxcKernelStore> store;
  std::optional<scf::FxcResponse> fxc;
  if (xc) {
    store.emplace(scf::FxcKernelStore::build(sys.mol, sys.basis, *cfg.xc_grid, *cfg.functional,
                                             occupied_density(ca, na), occupied_density(cb, nb)));
    fxc = store->response();
  }
  const scf::UhfNewtonInputs in{sys.basis, sys.bounds, ca, cb, fa_mo, fb_mo, na, nb, cx,
                                fxc ? &*fxc : nullptr, 1e-14, 1ull << 30};
  const Mat xa = random_block(static_cast<Eigen::Index>(n - na), static_cast<Eigen::Index>(na), 3);
  const Mat xb = random_block(static_cast<Eigen::Index>(n - nb), static_cast<Eigen::Index>(nb), 5);
  integrals::EnginePool pool = scf::second_order_engines(sys.basis, sys.bounds);
  auto [hxa, hxb] = scf::uhf_hessian_matvec(kCtx, in, xa, xb, pool);

  const double step = 1e-4;
  auto grad_at = [&](double t) {
    const Mat cat = scf::cayley_rotate(ca, scf::ov_generator(t * xa, na, n), "test");
    const Mat cbt = scf::cayley_rotate(cb, scf::ov_generator(t * xb, nb, n), "test");
    auto [fat, fbt] = fock(occupied_density(cat, na), occupied_density(cbt, nb), cx);
    return std::pair{scf::occ_virt_block(scf::to_mo(cat, fat), na, n),
                     scf::occ_virt_block(scf::to_mo(cbt, fbt), nb, n)};
  };
  auto [pa, pb] = grad_at(step);
  auto [ma, mb] = grad_at(-step);
  EXPECT_LT(rel_err(hxa, (pa - ma) / (2.0 * step)), 1e-5);
  EXPECT_LT(rel_err(hxb, (pb - mb) / (2.0 * step)), 1e-5);
}

// The restricted open-shell product against the derivative of the three gradient
// blocks (F_a + F_b)_vc, (F_a)_vo, (F_b)_oc along a rotation of the common orbitals, at
// the converged orbitals, for Hartree-Fock and with the exchange-correlation kernel.
TEST_P(OpenShellHessian, RestrictedOpenProductMatchesFiniteDifferenceOfGradient) {
  const ScfSystem sys(quelix_test::methylene(), "sto-3g");
  scf::RhfConfig cfg;
  const std::unique_ptr<scf::UksXcTerm> xc = open_shell_settings(sys, GetParam().functional, cfg);
  const double cx = xc ? 0.0 : 1.0;
  const scf::ScfResult r = scf::solve_rohf(kCtx, sys.mol, sys.basis,
                                           integrals::Operator::coulomb(), sys.bounds, cfg);
  const OpenShellFock fock{sys, h_core(sys), xc.get()};
  const std::size_t nc = 3, no = 2;
  const Mat& c = r.mos;
  const auto n = static_cast<std::size_t>(c.cols());
  std::optional<scf::FxcKernelStore> store;
  std::optional<scf::FxcResponse> fxc;
  if (xc) {
    store.emplace(scf::FxcKernelStore::build(sys.mol, sys.basis, *cfg.xc_grid, *cfg.functional,
                                             occupied_density(c, nc + no),
                                             occupied_density(c, nc)));
    fxc = store->response();
  }
  auto blocks_at = [&](const Mat& ct, Mat* fa_mo, Mat* fb_mo) {
    auto [fa, fb] = fock(occupied_density(ct, nc + no), occupied_density(ct, nc), cx);
    const Mat a = scf::to_mo(ct, fa), b = scf::to_mo(ct, fb);
    if (fa_mo) *fa_mo = a;
    if (fb_mo) *fb_mo = b;
    const scf::RohfNewtonInputs in{sys.basis, sys.bounds, ct,      a,     b,         nc,
                                   no,        cx,         nullptr, 1e-14, 1ull << 30};
    return scf::rohf_gradient_blocks(in);
  };
  Mat fa_mo, fb_mo;
  blocks_at(c, &fa_mo, &fb_mo);
  const scf::RohfNewtonInputs in{
      sys.basis, sys.bounds, c, fa_mo, fb_mo, nc, no, cx, fxc ? &*fxc : nullptr, 1e-14, 1ull << 30};
  const auto nv = static_cast<Eigen::Index>(n - nc - no);
  const scf::RohfBlocks x{random_block(nv, nc, 21), random_block(nv, no, 22),
                          random_block(no, nc, 23)};
  integrals::EnginePool pool = scf::second_order_engines(sys.basis, sys.bounds);
  const scf::RohfBlocks hx = scf::rohf_hessian_matvec(kCtx, in, x, pool);
  const double step = 1e-4;
  const Mat k = scf::rohf_generator(x, n, nc, no);
  const scf::RohfBlocks p = blocks_at(scf::cayley_rotate(c, step * k, "test"), nullptr, nullptr);
  const scf::RohfBlocks m = blocks_at(scf::cayley_rotate(c, -step * k, "test"), nullptr, nullptr);
  EXPECT_LT(rel_err(hx.vc, (p.vc - m.vc) / (2.0 * step)), 1e-5);
  EXPECT_LT(rel_err(hx.vo, (p.vo - m.vo) / (2.0 * step)), 1e-5);
  EXPECT_LT(rel_err(hx.oc, (p.oc - m.oc) / (2.0 * step)), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(References, OpenShellHessian,
                         ::testing::Values(ClosedShellCase{"HartreeFock", nullptr},
                                           ClosedShellCase{"Lda", "SVWN"},
                                           ClosedShellCase{"Gga", "PBE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no open shell the restricted open-shell product is the closed-shell one:
// h_vc = 2 (H x)_closed, since both spin blocks carry the rotation.
TEST(RohfHessian, ClosedShellLimitIsTwiceTheRestrictedProduct) {
  const ScfSystem sys(quelix_test::water(), "sto-3g");
  const scf::ScfResult r = scf::solve_rhf(kCtx, sys.mol, sys.basis, integrals::Operator::coulomb(),
                                          sys.bounds, quelix_test::tight());
  const Mat& c = r.mos;
  const Mat f_mo = scf::to_mo(c, r.fock);
  const Eigen::Index n = c.cols();
  const Mat x = random_block(n - 5, 5, 11);
  integrals::EnginePool pool = scf::second_order_engines(sys.basis, sys.bounds);
  const scf::RhfNewtonInputs rin{sys.basis, sys.bounds, c, f_mo, 5, 1.0, nullptr, 1e-14, 1ull << 30};
  const scf::RohfNewtonInputs oin{sys.basis, sys.bounds, c, f_mo, f_mo, 5, 0, 1.0, nullptr, 1e-14,
                                  1ull << 30};
  const Mat closed = scf::rhf_hessian_matvec(kCtx, rin, x, pool);
  const scf::RohfBlocks open = scf::rohf_hessian_matvec(
      kCtx, oin, scf::RohfBlocks{x, Mat(n - 5, 0), Mat(0, 5)}, pool);
  EXPECT_LT(rel_err(open.vc, 2.0 * closed), 1e-12);
  EXPECT_EQ(open.vo.size(), 0);
  EXPECT_EQ(open.oc.size(), 0);
}

// ---- shared pieces -------------------------------------------------------------

TEST(CayleyRotation, KeepsOrthonormalityAndFirstOrderStep) {
  const Mat x = random_block(4, 3, 1, 0.3);
  const Mat c = Mat::Identity(7, 7);
  const Mat k = scf::ov_generator(x, 3, 7);
  const Mat u = scf::cayley_rotate(c, k, "test");
  EXPECT_LT((u.transpose() * u - Mat::Identity(7, 7)).norm(), 1e-13);
  const Mat small = scf::cayley_rotate(c, 1e-6 * k, "test");
  // Occupied column i gains sum_a x[a, i] of the virtual columns to first order.
  EXPECT_NEAR(small(3, 0), 1e-6 * x(0, 0), 1e-15);
}

TEST(StepCap, ScalesAllBlocksByOneFactor) {
  std::vector<Mat> x{Mat::Constant(2, 2, 0.5), Mat::Constant(1, 3, 0.1)};
  EXPECT_DOUBLE_EQ(scf::cap_step(x, 0.2), 0.5);
  EXPECT_DOUBLE_EQ(x[0](0, 0), 0.2);
  EXPECT_DOUBLE_EQ(x[1](0, 0), 0.1 * 0.4);
  std::vector<Mat> y{Mat::Constant(1, 1, 0.2)};
  scf::cap_step(y, 0.2);
  EXPECT_EQ(y[0](0, 0), 0.2);
}

TEST(GapPreconditioner, FloorsSmallEntriesAtPlusOneMicro) {
  const std::vector<double> eps{0.0, 5e-7, -5e-7, -2e-6};
  const Mat d = scf::gap_block(eps, 1, 4, 0, 1, 0.0);
  EXPECT_EQ(d(0, 0), 1e-6);
  EXPECT_EQ(d(1, 0), 1e-6);
  EXPECT_EQ(d(2, 0), -2e-6);
}

// ---- seeded Davidson -----------------------------------------------------------

TEST(SeededDavidson, LowestPairEqualsDenseEigensolver) {
  Mat a = random_block(40, 40, 42);
  a = (0.5 * (a + a.transpose())).eval();
  for (Eigen::Index i = 0; i < 40; ++i) a(i, i) += static_cast<double>(i) * 0.3;
  const core::Eigh dense = core::eigh_dc(a, true);
  Mat seed = Mat::Zero(40, 1);
  seed(0, 0) = 1.0;
  const scf::VectorOperator op = [&](const std::vector<double>& v) {
    Eigen::VectorXd w = a * Eigen::Map<const Eigen::VectorXd>(v.data(), 40);
    return std::vector<double>(w.data(), w.data() + 40);
  };
  for (const std::uint64_t roots : {1ull, 3ull}) {
    const scf::DavidsonSolution sol = scf::run_davidson_seeded(seed, op, 50, roots, true, 1e-9);
    ASSERT_EQ(sol.eigenvalues.size(), roots);
    for (std::size_t j = 0; j < roots; ++j) {
      EXPECT_NEAR(sol.eigenvalues[j], dense.values[j], 1e-10);
      const double overlap = std::abs(
          sol.eigenvectors.col(static_cast<Eigen::Index>(j)).dot(
              dense.vectors.col(static_cast<Eigen::Index>(j))));
      EXPECT_NEAR(overlap, 1.0, 1e-8);
    }
  }
  const scf::DavidsonSolution top = scf::run_davidson_seeded(seed, op, 50, 1, false, 1e-9);
  EXPECT_NEAR(top.eigenvalues[0], dense.values[39], 1e-10);
  // A small subspace forces restarts; the answer stays the same.
  const scf::DavidsonSolution tight = scf::run_davidson_seeded(seed, op, 8, 1, true, 1e-9);
  EXPECT_NEAR(tight.eigenvalues[0], dense.values[0], 1e-10);
}

TEST(SeededDavidson, OperatorErrorPassesThrough) {
  Mat seed = Mat::Identity(3, 1);
  const scf::VectorOperator op = [](const std::vector<double>&) -> std::vector<double> {
    throw quelix::QuelixError::general("Interrupted by user");
  };
  try {
    scf::run_davidson_seeded(seed, op, 10, 1, true, 1e-8);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(), "Interrupted by user");
  }
}

// ---- whole runs ---------------------------------------------------------------

struct RunCase {
  const char* name;
  const char* molecule;  // "water", "hydroxyl", "methylene"
  const char* reference;  // "rhf", "uhf", "rohf"
  const char* functional;
  bool augmented_hessian;
};

class SecondOrderRun : public ::testing::TestWithParam<RunCase> {};

scf::ScfResult run_case(const ScfSystem& sys, const RunCase& c, const scf::RhfConfig& cfg) {
  const std::string ref = c.reference;
  if (ref == "rhf")
    return scf::solve_rhf(kCtx, sys.mol, sys.basis, integrals::Operator::coulomb(), sys.bounds, cfg);
  if (ref == "uhf") return scf::solve_uhf(kCtx, sys.mol, sys.basis, sys.bounds, cfg);
  return scf::solve_rohf(kCtx, sys.mol, sys.basis, integrals::Operator::coulomb(), sys.bounds, cfg);
}

// Second-order steps change the path, not the answer: the energy equals the
// DIIS energy of the same settings. This holds for a VV10 functional too, whose
// non-local part has no response in the Hessian products (the gradient keeps it).
TEST_P(SecondOrderRun, ReachesTheDiisEnergy) {
  const RunCase& c = GetParam();
  const std::string m = c.molecule;
  const ScfSystem sys(m == "water"       ? quelix_test::water()
                      : m == "hydroxyl" ? quelix_test::hydroxyl()
                                        : quelix_test::methylene(),
                      "6-31g");
  scf::RhfConfig cfg = quelix_test::tight();
  cfg.energy_conv = 1e-11;
  if (c.functional) {
    cfg.functional = c.functional;
    cfg.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
    cfg.vv10_grid = scf::AtomicGridSpec{20, 26, scf::PruneScheme::None};
  }
  const scf::ScfResult diis = run_case(sys, c, cfg);
  scf::RhfConfig second = cfg;
  if (c.augmented_hessian)
    second.ah_threshold = 1e-2;
  else
    second.soscf_threshold = 1e-2;
  const scf::ScfResult newton = run_case(sys, c, second);
  ASSERT_TRUE(diis.converged);
  ASSERT_TRUE(newton.converged);
  EXPECT_NEAR(newton.energy, diis.energy, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    References, SecondOrderRun,
    ::testing::Values(RunCase{"Rhf", "water", "rhf", nullptr, false},
                      RunCase{"Rks", "water", "rhf", "SVWN", false},
                      RunCase{"Uhf", "hydroxyl", "uhf", nullptr, false},
                      RunCase{"RksGga", "water", "rhf", "PBE", false},
                      RunCase{"RksVv10", "water", "rhf", "GGA_XC_VV10", false},
                      RunCase{"Uks", "methylene", "uhf", "PBE", false},
                      RunCase{"Roks", "methylene", "rohf", "SVWN", false},
                      RunCase{"Rohf", "hydroxyl", "rohf", nullptr, false},
                      RunCase{"RohfAugmentedHessian", "hydroxyl", "rohf", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The hydroxyl radical (O 0 0 0, H 0 0 0.97 Angstrom, doublet), UKS/SVWN in 6-31G on
// a 50 x 110 grid from the superposition-of-atomic-densities guess: the beta pi pair
// is degenerate at the start, and plain DIIS hops between its members without
// converging in 100 iterations; Newton steps taken from an error of 1e-2 on settle
// on one of them. Reference: psi4 1.3.2 (Debian) reaches that state only with the
// occupations fixed by symmetry: reference uks, C2v with docc [3, 0, 1, 0] and
// socc [0, 0, 0, 1], functional {x: LDA_X, c: LDA_C_VWN}, scf_type pk, basis 6-31g,
// dft_radial_scheme treutler, dft_nuclear_scheme treutler, 50 radial x 110
// spherical points, dft_basis_tolerance 1e-14, e_convergence 1e-10, d_convergence
// 1e-8, no_com, no_reorient, geometry in bohr (1.8897261245650618):
// E = -75.13515678396932 (75 x 110: -75.1351566289267). Without symmetry psi4 does
// not converge either, with or without its own second-order steps. The two programs'
// grids differ by about 1e-5 hartree here, as in the exchange-correlation energy tests.
TEST(SecondOrderRescue, HydroxylUksConvergesWhereDiisStalls) {
  const ScfSystem sys(quelix_test::hydroxyl(), "6-31g");
  scf::RhfConfig cfg;
  cfg.functional = "SVWN";
  cfg.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
  const scf::ScfResult diis =
      scf::solve_uhf_fockmod(kCtx, sys.mol, sys.basis, sys.bounds, cfg, std::nullopt, {});
  EXPECT_FALSE(diis.converged);
  EXPECT_EQ(diis.iterations, 100u);
  cfg.soscf_threshold = 1e-2;
  const scf::ScfResult newton = scf::solve_uhf(kCtx, sys.mol, sys.basis, sys.bounds, cfg);
  ASSERT_TRUE(newton.converged);
  EXPECT_NEAR(newton.energy, -75.13515678396932, 2e-5);
  EXPECT_LT(newton.energy, diis.energy);
}

}  // namespace
