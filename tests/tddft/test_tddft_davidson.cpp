// The iterative route of the excitations: Davidson's method on products with trial
// vectors against the dense decompositions of the same matrices, the kernel's grid
// products against the formed kernel, and the refusals and hand-overs of the dense
// route (an unstable reference).

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../mp2/mp2_systems.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/tddft/davidson.hpp"
#include "quelix/tddft/tddft.hpp"
#include "quelix/tddft/xc_kernel.hpp"

namespace {

namespace td = quelix::tddft;
using quelix::Mat;
using quelix::Vec;

Mat random_rows(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Mat m(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) m(r, c) = dist(gen);
  return m;
}

// A response-like pair: a spread diagonal of gaps and small symmetric couplings, so
// that A + B and A - B are positive definite.
struct ModelPair {
  Vec gaps;
  Mat a, b;
};

ModelPair model_pair(Eigen::Index u, unsigned seed) {
  ModelPair m;
  m.gaps.resize(u);
  for (Eigen::Index k = 0; k < u; ++k) m.gaps[k] = 0.3 + 0.01 * static_cast<double>((k * 37) % u);
  const Mat x = random_rows(u, u, seed), y = random_rows(u, u, seed + 1);
  m.a = 0.002 * (x + x.transpose());
  m.a.diagonal() += m.gaps;
  m.b = 0.001 * (y + y.transpose());
  return m;
}

struct SolverCase {
  const char* name;
  std::size_t n_roots, n_guess, max_subspace;
};

class DavidsonSolver : public ::testing::TestWithParam<SolverCase> {};

// The lowest eigenvalues of A and the Casida roots of (A, B) against LAPACK's dense
// decompositions, with and without collapses of the subspace.
TEST_P(DavidsonSolver, AgreesWithTheDenseDecomposition) {
  const SolverCase& c = GetParam();
  const Eigen::Index u = 240;
  const ModelPair m = model_pair(u, 11);
  td::DavidsonSettings s;
  s.n_roots = c.n_roots;
  s.n_guess = c.n_guess;
  s.max_subspace = c.max_subspace;
  const std::array<Eigen::VectorXd, 3> d{
      Eigen::VectorXd::Ones(u), Eigen::VectorXd::LinSpaced(u, -1, 1), Eigen::VectorXd::Zero(u)};

  const td::DavidsonRoots tda = td::davidson_lowest(
      m.gaps, [&](const Mat& x) { return Mat(x * m.a); }, s);
  ASSERT_TRUE(tda.converged);
  const td::TddftResult want_tda =
      td::excitations_from_matrices(m.a, std::nullopt, d, c.n_roots, td::TddftMethod::Tda);
  ASSERT_EQ(tda.values.size(), c.n_roots);
  for (std::size_t k = 0; k < c.n_roots; ++k) {
    EXPECT_NEAR(tda.values[k], want_tda.excitation_energies[k], 1e-12) << k;
    EXPECT_NEAR(tda.vectors.row(static_cast<Eigen::Index>(k)).norm(), 1.0, 1e-12);
  }

  const Mat apb = m.a + m.b, amb = m.a - m.b;
  const td::DavidsonRoots cas = td::davidson_casida(
      m.gaps, [&](const Mat& x) { return std::pair<Mat, Mat>(x * apb, x * amb); }, s);
  ASSERT_TRUE(cas.converged);
  ASSERT_FALSE(cas.breakdown);
  const td::TddftResult want =
      td::excitations_from_matrices(m.a, std::optional<Mat>(m.b), d, c.n_roots,
                                    td::TddftMethod::Casida, td::CasidaFactor::Eigendecomposition);
  ASSERT_EQ(cas.values.size(), c.n_roots);
  for (std::size_t k = 0; k < c.n_roots; ++k) {
    EXPECT_NEAR(cas.values[k], want.excitation_energies[k], 1e-12) << k;
    // X + Y against the dense route's, up to sign, through the transition dipoles: a
    // vector converges as its residual over the gap to the next root (here 1e-2).
    const Eigen::VectorXd t = cas.vectors.row(static_cast<Eigen::Index>(k)).transpose();
    for (int x = 0; x < 2; ++x)
      EXPECT_NEAR(std::abs(std::sqrt(2.0) * t.dot(d[x])), std::abs(want.transition_dipoles[k][x]),
                  1e-5)
          << k << " " << x;
    // The normalisation (X + Y) . (X - Y) = 1 with X - Y = (A + B)(X + Y) / omega.
    EXPECT_NEAR(t.dot(apb * t) / cas.values[k], 1.0, 1e-10) << k;
  }
}

const SolverCase kSolverCases[] = {
    {"defaults", 6, 0, 0},
    {"one_root", 1, 0, 0},
    {"small_subspace_collapses", 5, 6, 16},
    {"guesses_are_the_roots", 4, 4, 0},
};
INSTANTIATE_TEST_SUITE_P(Settings, DavidsonSolver, ::testing::ValuesIn(kSolverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An A - B that is not positive definite breaks the reduced Casida problem down
// instead of reporting roots.
TEST(DavidsonSolver, IndefiniteAMinusBBreaksDown) {
  ModelPair m = model_pair(60, 5);
  m.gaps[7] = -0.05;
  m.a(7, 7) = -0.05;
  const Mat apb = m.a + m.b, amb = m.a - m.b;
  td::DavidsonSettings s;
  s.n_roots = 3;
  const td::DavidsonRoots r = td::davidson_casida(
      m.gaps, [&](const Mat& x) { return std::pair<Mat, Mat>(x * apb, x * amb); }, s);
  EXPECT_TRUE(r.breakdown);
  EXPECT_TRUE(r.values.empty());
}

// Auto sends a few roots of a large problem to Davidson and the rest to the dense
// route; an explicit choice stands whatever the size.
TEST(DavidsonRoute, AutoTakesItForAFewRootsOfALargeProblem) {
  struct Row {
    td::TddftSolver solver;
    std::uint64_t u;
    std::size_t n_roots;
    bool davidson;
  };
  const std::uint64_t big = td::kDavidsonMinPairs;
  const Row rows[] = {
      {td::TddftSolver::Auto, big, 10, true},
      {td::TddftSolver::Auto, big - 1, 10, false},
      {td::TddftSolver::Auto, big, big / td::kDavidsonPairsPerRoot, true},
      {td::TddftSolver::Auto, big, big / td::kDavidsonPairsPerRoot + 1, false},
      {td::TddftSolver::Auto, 100000, 0, true},
      {td::TddftSolver::Dense, 100000, 10, false},
      {td::TddftSolver::Davidson, 10, 10, true},
  };
  for (const Row& r : rows) {
    td::TddftOptions o;
    o.solver = r.solver;
    o.n_roots = r.n_roots;
    EXPECT_EQ(td::uses_davidson(o, r.u), r.davidson) << r.u << " " << r.n_roots;
  }
}

// Water cc-pVDZ, response fitted in def2-universal-jkfit, grid 50 x 110.
struct KsWater {
  quelix_test::Mp2System s;
  explicit KsWater(const char* functional, const char* orbital = "cc-pvdz")
      : s(quelix_test::mp2_water(), orbital, "def2-universal-jkfit") {
    quelix::scf::RhfConfig cfg = quelix_test::tight_scf();
    if (functional != nullptr) {
      cfg.functional = functional;
      cfg.xc_grid = kGrid;
    }
    s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                   quelix::integrals::Operator::coulomb(), s.bounds, cfg);
  }
  static constexpr quelix::quadrature::AtomicGridSpec kGrid{50, 110,
                                                            quelix::quadrature::PruneScheme::None};
};

// K x through the grid equals the formed kernel times x, for every way of taking the
// vectors through it (one at a time or several, basis values kept or evaluated again).
TEST(KernelProducts, EqualTheFormedKernelTimesTheVectors) {
  for (const char* name : {"svwn", "pbe", "b3lyp"}) {
    SCOPED_TRACE(name);
    const KsWater w(name);
    ASSERT_TRUE(w.s.scf.converged);
    const Eigen::Index nocc = 5, nvir = static_cast<Eigen::Index>(w.s.basis.nbasis) - nocc;
    const Mat c_occ = w.s.scf.mos.leftCols(nocc), c_vir = w.s.scf.mos.rightCols(nvir);
    const td::XcKernelSettings xc{name, KsWater::kGrid};
    const Mat k = td::singlet_xc_kernel(w.s.mol, w.s.basis, xc, w.s.scf.density, c_occ, c_vir);
    const Mat x = random_rows(5, nocc * nvir, 3);
    const Mat want = x * k;
    const double scale = want.cwiseAbs().maxCoeff();
    for (const auto& [vectors, keep] : {std::pair<std::size_t, std::uint64_t>{1, 0},
                                        {2, ~std::uint64_t{0}},
                                        {16, ~std::uint64_t{0}}}) {
      const td::XcKernelProducts products(w.s.mol, w.s.basis, xc, w.s.scf.density, c_occ, c_vir,
                                          vectors, keep);
      const Mat got = products.apply(x);
      EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-12 * scale) << vectors << " " << keep;
    }
  }
}

struct RouteCase {
  const char* functional;  // nullptr: Hartree-Fock
  td::TddftMethod method;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << (c.functional ? c.functional : "hf") << "/" << td::tddft_method_name(c.method);
}

class DavidsonRoute : public ::testing::TestWithParam<RouteCase> {};

td::TddftResult roots(const KsWater& w, const RouteCase& c, td::TddftSolver solver, std::size_t n) {
  td::TddftOptions o;
  o.n_roots = n;
  o.method = c.method;
  o.solver = solver;
  double c_hf = 1.0;
  if (c.functional != nullptr) {
    o.xc = td::XcKernelSettings{c.functional, KsWater::kGrid};
    c_hf = td::kernel_functional(c.functional).exx_fraction.value_or(0.0);
  }
  return td::run_tddft(w.s.mol, w.s.basis, w.s.aux, w.s.scf, o, c_hf);
}

// The same roots, strengths and transition dipoles (up to sign) as the dense route.
TEST_P(DavidsonRoute, GivesTheDenseRoots) {
  const RouteCase& c = GetParam();
  const KsWater w(c.functional);
  ASSERT_TRUE(w.s.scf.converged);
  const td::TddftResult dense = roots(w, c, td::TddftSolver::Dense, 8);
  const td::TddftResult iter = roots(w, c, td::TddftSolver::Davidson, 8);
  ASSERT_EQ(iter.excitation_energies.size(), 8u);
  ASSERT_EQ(dense.excitation_energies.size(), 8u);
  EXPECT_EQ(iter.method, c.method);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(iter.excitation_energies[k], dense.excitation_energies[k], 1e-10) << k;
    EXPECT_NEAR(iter.oscillator_strengths[k], dense.oscillator_strengths[k], 1e-8) << k;
    for (int x = 0; x < 3; ++x)
      EXPECT_NEAR(std::abs(iter.transition_dipoles[k][x]), std::abs(dense.transition_dipoles[k][x]),
                  1e-7)
          << k << " " << x;
  }
}

const RouteCase kRouteCases[] = {
    {nullptr, td::TddftMethod::Tda},   {nullptr, td::TddftMethod::Casida},
    {"pbe", td::TddftMethod::Tda},     {"pbe", td::TddftMethod::Casida},
    {"b3lyp", td::TddftMethod::Tda},   {"b3lyp", td::TddftMethod::Casida},
    {"svwn", td::TddftMethod::Casida},
};
INSTANTIATE_TEST_SUITE_P(References, DavidsonRoute, ::testing::ValuesIn(kRouteCases));

// One and eight threads of the pool give the same bits; eight opted-in BLAS threads
// (the metric's factorisation splits differently) only the last digits.
// Cases: the hybrid's both forms, and the Casida form without exact exchange, which
// takes the symmetric reduced problem.
TEST(DavidsonRoute, OneAndEightThreadsAgreeBitwise) {
  const KsWater hybrid("b3lyp", "cc-pvtz"), semilocal("pbe", "cc-pvtz");
  ASSERT_TRUE(hybrid.s.scf.converged);
  ASSERT_TRUE(semilocal.s.scf.converged);
  const std::pair<const KsWater*, RouteCase> cases[] = {
      {&hybrid, {"b3lyp", td::TddftMethod::Tda}},
      {&hybrid, {"b3lyp", td::TddftMethod::Casida}},
      {&semilocal, {"pbe", td::TddftMethod::Casida}},
  };
  for (const auto& [ref, c] : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const KsWater& w = *ref;
    auto run = [&] { return roots(w, c, td::TddftSolver::Davidson, 5); };
    const td::TddftResult one = quelix::core::pool::with_threads(1, run);
    const td::TddftResult eight = quelix::core::pool::with_threads(8, run);
    const td::TddftResult blas8 = quelix::core::with_blas_threads(8, run);
    ASSERT_EQ(one.excitation_energies.size(), 5u);
    EXPECT_EQ(one.excitation_energies, eight.excitation_energies);
    EXPECT_EQ(one.oscillator_strengths, eight.oscillator_strengths);
    for (std::size_t k = 0; k < 5; ++k)
      EXPECT_NEAR(one.excitation_energies[k], blas8.excitation_energies[k], 1e-12) << k;
  }
}

// A reference with its highest occupied and lowest virtual orbitals swapped: one gap
// is negative. Casida refuses it on both routes with the same lowest eigenvalue of
// A - B; TDA hands it to the dense route, which reports the roots above zero.
TEST(DavidsonRoute, UnstableReferenceIsDecidedAsOnTheDenseRoute) {
  for (const char* functional : {static_cast<const char*>(nullptr), "pbe"}) {
    SCOPED_TRACE(functional ? functional : "hf");
    KsWater w(functional);
    ASSERT_TRUE(w.s.scf.converged);
    w.s.scf.mos.col(4).swap(w.s.scf.mos.col(5));
    std::swap(w.s.scf.eps[4], w.s.scf.eps[5]);
    const RouteCase cas{functional, td::TddftMethod::Casida};
    std::string dense_msg, iter_msg;
    try {
      (void)roots(w, cas, td::TddftSolver::Dense, 4);
    } catch (const quelix::core::QuelixError& e) {
      dense_msg = e.message();
    }
    try {
      (void)roots(w, cas, td::TddftSolver::Davidson, 4);
    } catch (const quelix::core::QuelixError& e) {
      iter_msg = e.message();
    }
    EXPECT_NE(dense_msg.find("RPA instability"), std::string::npos) << dense_msg;
    EXPECT_EQ(iter_msg, dense_msg);
    const RouteCase tda{functional, td::TddftMethod::Tda};
    const td::TddftResult dense = roots(w, tda, td::TddftSolver::Dense, 4);
    const td::TddftResult iter = roots(w, tda, td::TddftSolver::Davidson, 4);
    EXPECT_EQ(iter.excitation_energies, dense.excitation_energies);
  }
}

}  // namespace
