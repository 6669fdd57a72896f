// The Casida problem takes a shortcut when A - B is diagonal (a kernel without exact
// exchange) and the lowest roots alone when few are asked for. An orthogonal change
// of the pair basis, A' = Q^T A Q, B' = Q^T B Q, d' = Q^T d, leaves the roots, the
// strengths and the transition dipoles (up to the sign of each root's vector) as they
// are but makes A' - B' a full matrix, so the shortcut and the general route, and the
// lowest-roots and whole decompositions, must all agree. A full A' - B' is factored by
// Cholesky where it is positive definite, else by its eigendecomposition: both factors
// must give the same roots, strengths and (up to sign) dipoles, and the same refusal.

#include <Eigen/QR>
#include <string>
#include <vector>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/tddft/tddft.hpp"

namespace {

namespace td = quelix::tddft;
using quelix::Mat;

struct Problem {
  Mat a, b;
  std::array<Eigen::VectorXd, 3> d;
};

// u pairs with gaps 0.3 ... 1.5 and a symmetric coupling K (|K| < 0.02): A = gaps + K,
// B = K, so A - B is the diagonal of the gaps. Fixed seed.
Problem diagonal_problem(Eigen::Index u) {
  std::srand(7);
  Problem p;
  const Mat r = Mat::Random(u, u);
  const Mat k = 0.01 * (r + r.transpose());
  p.b = k;
  p.a = k;
  for (Eigen::Index i = 0; i < u; ++i) p.a(i, i) += 0.3 + 1.2 * static_cast<double>(i) / u;
  for (auto& v : p.d) v = Eigen::VectorXd::Random(u);
  return p;
}

Problem rotated(const Problem& p) {
  const Eigen::Index u = p.a.rows();
  const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(Eigen::MatrixXd::Random(u, u))
                                .householderQ();
  Problem out;
  out.a = q.transpose() * p.a * q;
  out.b = q.transpose() * p.b * q;
  out.a = 0.5 * (out.a + out.a.transpose()).eval();
  out.b = 0.5 * (out.b + out.b.transpose()).eval();
  for (int c = 0; c < 3; ++c) out.d[c] = q.transpose() * p.d[c];
  return out;
}

td::TddftResult casida(const Problem& p, std::size_t n_roots,
                       td::CasidaFactor factor = td::CasidaFactor::CholeskyFirst) {
  return td::excitations_from_matrices(p.a, p.b, p.d, n_roots, td::TddftMethod::Casida, factor);
}

// The roots, or the refusal's text.
struct Outcome {
  td::TddftResult result;
  std::string refusal;
};

Outcome outcome(const Problem& p, std::size_t n_roots, td::CasidaFactor factor) {
  Outcome o;
  try {
    o.result = casida(p, n_roots, factor);
  } catch (const quelix::core::QuelixError& e) {
    o.refusal = e.message();
  }
  return o;
}

constexpr td::CasidaFactor kFactors[] = {td::CasidaFactor::CholeskyFirst,
                                         td::CasidaFactor::Eigendecomposition};

TEST(CasidaRoutes, DiagonalShortcutAndLowestRootsAgreeWithTheWholeDecomposition) {
  const Eigen::Index u = 60;
  const Problem diag = diagonal_problem(u);
  const Problem full = rotated(diag);
  // Whole, general, by the eigendecomposition of A - B.
  const td::TddftResult reference =
      casida(full, static_cast<std::size_t>(u), td::CasidaFactor::Eigendecomposition);
  ASSERT_EQ(reference.excitation_energies.size(), static_cast<std::size_t>(u));
  for (const Problem* p : {&diag, &full})
    for (const td::CasidaFactor f : kFactors)
    for (const std::size_t n : {std::size_t{5}, static_cast<std::size_t>(u)}) {
      SCOPED_TRACE(::testing::Message()
                   << (p == &diag ? "diagonal A-B" : "full A-B") << ", "
                   << (f == td::CasidaFactor::CholeskyFirst ? "Cholesky" : "eigendecomposition")
                   << ", " << n << " roots");
      const td::TddftResult r = casida(*p, n, f);
      ASSERT_EQ(r.excitation_energies.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(r.excitation_energies[k], reference.excitation_energies[k], 1e-13) << k;
        EXPECT_NEAR(r.oscillator_strengths[k], reference.oscillator_strengths[k], 1e-12) << k;
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(std::abs(r.transition_dipoles[k][c]),
                      std::abs(reference.transition_dipoles[k][c]), 1e-11)
              << k;
      }
    }
}

TEST(CasidaRoutes, UnstableReferenceIsRefusedOnBothRoutes) {
  // A - B = diag(-0.2, 0.9) and its rotation: the same refusal with the same value.
  Problem p;
  p.a = Mat::Zero(2, 2);
  p.a << 0.5, 0.05, 0.05, 1.0;
  p.b = Mat::Zero(2, 2);
  p.b << 0.7, 0.05, 0.05, 0.1;
  for (auto& v : p.d) v = Eigen::VectorXd::Ones(2);
  for (const Problem& q : {p, rotated(p)})
    for (const td::CasidaFactor f : kFactors) {
      const Outcome o = outcome(q, 2, f);
      EXPECT_EQ(o.refusal, "TDDFT: (A-B) has negative eigenvalue -2.000000e-1 — RPA instability");
    }
}

TEST(CasidaRoutes, ZeroPivotLeavesTheDecisionToTheEigendecomposition) {
  // A - B = [[1, 1], [1, 1]] (eigenvalues 0 and 2) and [[4, 2, 0], [2, 1, 0], [0, 0, 0.7]]
  // (0, 0.7 and 5): the Cholesky factorisation meets an exactly zero pivot, and the
  // outcome, roots or refusal, must be the eigendecomposition route's exactly.
  std::vector<Mat> gaps(2);
  gaps[0] = Mat::Ones(2, 2);
  gaps[1] = Mat::Zero(3, 3);
  gaps[1] << 4.0, 2.0, 0.0, 2.0, 1.0, 0.0, 0.0, 0.0, 0.7;
  for (const Mat& g : gaps) {
    const Eigen::Index n = g.rows();
    Problem q;
    // Binary fractions, so that A - B is the gaps exactly.
    q.b = Mat::Constant(n, n, 0.03125);
    q.b.diagonal().setConstant(0.25);
    q.a = q.b + g;
    for (auto& v : q.d) v = Eigen::VectorXd::LinSpaced(n, 1.0, 2.0);
    const Outcome by_cholesky = outcome(q, 2, td::CasidaFactor::CholeskyFirst);
    const Outcome by_eigh = outcome(q, 2, td::CasidaFactor::Eigendecomposition);
    EXPECT_EQ(by_cholesky.refusal, by_eigh.refusal);
    EXPECT_EQ(by_cholesky.result.excitation_energies, by_eigh.result.excitation_energies);
    EXPECT_EQ(by_cholesky.result.oscillator_strengths, by_eigh.result.oscillator_strengths);
  }
}

TEST(CasidaRoutes, CholeskyRouteIsTheSameOnOneAndEightThreads) {
  // The pool's thread count must not change a bit; an opted-in threaded BLAS
  // (factorisation and triangular products split differently) only the last digits.
  const Problem full = rotated(diagonal_problem(300));
  auto roots = [&] { return casida(full, 300); };
  const td::TddftResult one = quelix::core::pool::with_threads(1, roots);
  const td::TddftResult eight = quelix::core::pool::with_threads(8, roots);
  const td::TddftResult blas8 = quelix::core::with_blas_threads(8, roots);
  ASSERT_EQ(one.excitation_energies.size(), 300u);
  EXPECT_EQ(one.excitation_energies, eight.excitation_energies);
  EXPECT_EQ(one.oscillator_strengths, eight.oscillator_strengths);
  for (std::size_t k = 0; k < 300; ++k) {
    EXPECT_NEAR(one.excitation_energies[k], blas8.excitation_energies[k], 1e-12) << k;
    EXPECT_NEAR(one.oscillator_strengths[k], blas8.oscillator_strengths[k], 1e-10) << k;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(one.transition_dipoles[k][c], eight.transition_dipoles[k][c]) << k;
      EXPECT_NEAR(std::abs(one.transition_dipoles[k][c]), std::abs(blas8.transition_dipoles[k][c]),
                  1e-10)
          << k;
    }
  }
}

}  // namespace
