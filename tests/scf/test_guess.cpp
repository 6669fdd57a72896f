// The core-Hamiltonian guess against a generalised eigenproblem solved by Eigen.

#include <gtest/gtest.h>

#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/scf/guess.hpp"
#include "dense_reference.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;

// Members are initialised in the order of their declaration: the basis reads mol, and both
// matrices read the basis, so the order must not be changed.
struct Water631g {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  Mat s = integrals::overlap(basis);
  Mat h = integrals::hcore_ecp(basis, mol, basis.basis_set);
};

// Built once on first use and shared as const, so no test can alter the matrices another one
// reads.
const Water631g& water() {
  static const Water631g w;
  return w;
}

TEST(HcoreGuess, IsTheDensityOfTheLowestCoreOrbitals) {
  const Water631g& w = water();
  // Water's ten electrons fill five orbitals in pairs.
  const Mat d = scf::hcore_guess(w.s, w.h, 5);
  // H c = e S c with S-normalised vectors; the guess is 2 C_occ C_occ^T.
  const quelix_test::EigenPairs ges = quelix_test::generalized_eigen(w.h, w.s);
  ASSERT_TRUE(ges.converged);
  // Taking the first five columns as the occupied ones relies on the eigenvalues being in
  // ascending order.
  const Eigen::MatrixXd c_occ = ges.vectors.leftCols(5);
  const Eigen::MatrixXd ref = 2.0 * c_occ * c_occ.transpose();
  EXPECT_LT((d - Mat(ref)).cwiseAbs().maxCoeff(), 1e-10);
  // Ten electrons, and D S D = 2 D for a closed-shell projector.
  EXPECT_NEAR((d * w.s).trace(), 10.0, 1e-10);
  // With D = 2 C C^T and C^T S C = 1, D S D = 4 C C^T = 2 D; this fails if the orbitals are not
  // S-orthonormal.
  EXPECT_LT((d * w.s * d - 2.0 * d).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(HcoreGuess, NoOccupiedOrbitalGivesZero) {
  const Water631g& w = water();
  const Mat d = scf::hcore_guess(w.s, w.h, 0);
  // The zero matrix must still have the full basis dimension.
  EXPECT_EQ(d.rows(), w.s.rows());
  EXPECT_TRUE(d == Mat::Zero(w.s.rows(), w.s.cols()));
}

TEST(HcoreGuess, MoreOccupiedThanTheBasisHoldsIsRefused) {
  const Water631g& w = water();
  try {
    // One more than the 13 orbitals this basis can supply, the smallest count that must be
    // refused.
    scf::hcore_guess(w.s, w.h, 14);
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_EQ(std::string(e.what()),
              "General error: nocc = 14 exceeds the orthogonalized basis dimension 13 "
              "(nbasis = 13) \u2014 check charge and basis set");
  }
}

}  // namespace
