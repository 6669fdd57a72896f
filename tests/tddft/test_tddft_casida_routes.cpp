// The Casida problem takes a shortcut when A - B is diagonal (a kernel without exact
// exchange) and the lowest roots alone when few are asked for. An orthogonal change
// of the pair basis, A' = Q^T A Q, B' = Q^T B Q, d' = Q^T d, leaves the roots, the
// strengths and the transition dipoles (up to the sign of each root's vector) as they
// are but makes A' - B' a full matrix, so the shortcut and the general route, and the
// lowest-roots and whole decompositions, must all agree.

#include <Eigen/QR>

#include "quelix/core/error.hpp"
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

td::TddftResult casida(const Problem& p, std::size_t n_roots) {
  return td::excitations_from_matrices(p.a, p.b, p.d, n_roots, td::TddftMethod::Casida);
}

TEST(CasidaRoutes, DiagonalShortcutAndLowestRootsAgreeWithTheWholeDecomposition) {
  const Eigen::Index u = 60;
  const Problem diag = diagonal_problem(u);
  const Problem full = rotated(diag);
  const td::TddftResult reference = casida(full, static_cast<std::size_t>(u));  // whole, general
  ASSERT_EQ(reference.excitation_energies.size(), static_cast<std::size_t>(u));
  for (const Problem* p : {&diag, &full})
    for (const std::size_t n : {std::size_t{5}, static_cast<std::size_t>(u)}) {
      SCOPED_TRACE(::testing::Message() << (p == &diag ? "diagonal A-B" : "full A-B") << ", "
                                        << n << " roots");
      const td::TddftResult r = casida(*p, n);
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
  for (const Problem& q : {p, rotated(p)}) {
    try {
      (void)casida(q, 2);
      FAIL() << "an unstable reference must be refused";
    } catch (const quelix::core::QuelixError& e) {
      EXPECT_EQ(e.message(), "TDDFT: (A-B) has negative eigenvalue -2.000000e-1 — RPA instability");
    }
  }
}

}  // namespace
