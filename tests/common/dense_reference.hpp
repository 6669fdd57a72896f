#pragma once
// Dense reference linear algebra for the tests: plain Eigen decompositions behind
// ordinary functions, compiled once in the test support library. Eigen's solvers
// are heavy templates; instantiating them in every test file made the tests most
// of the build time.

#include <Eigen/Core>

#include "quelix/core/mat.hpp"

namespace quelix_test {

// Eigenpairs of a symmetric matrix (or of a symmetric-definite pencil), values
// ascending, column j of `vectors` belonging to values(j).
struct EigenPairs {
  Eigen::VectorXd values;
  Eigen::MatrixXd vectors;
  bool converged = false;  // the solver reported success
};

// A x = lambda x for a symmetric A (its lower triangle is read).
EigenPairs symmetric_eigen(const Eigen::MatrixXd& a);
Eigen::VectorXd symmetric_eigenvalues(const Eigen::MatrixXd& a);

// A x = lambda B x for symmetric A and positive-definite B; the vectors are
// B-normalised (x^T B x = 1).
EigenPairs generalized_eigen(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);
Eigen::VectorXd generalized_eigenvalues(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

// The orthogonal factor Q of the Householder QR factorisation of a.
quelix::Mat householder_q(const quelix::Mat& a);

// A^-1 B for a symmetric positive (semi)definite A, by LDL^T with pivoting.
quelix::Mat ldlt_solve(const quelix::Mat& a, const quelix::Mat& b);

// A^-1 b for a general square A, by LU with partial pivoting.
quelix::Mat lu_solve(const quelix::Mat& a, const quelix::Mat& b);
Eigen::VectorXd lu_solve(const quelix::Mat& a, const Eigen::VectorXd& b);

}  // namespace quelix_test
