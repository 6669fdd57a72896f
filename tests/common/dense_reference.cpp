#include "dense_reference.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>

namespace quelix_test {

EigenPairs symmetric_eigen(const Eigen::MatrixXd& a) {
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
  return {es.eigenvalues(), es.eigenvectors(), es.info() == Eigen::Success};
}

Eigen::VectorXd symmetric_eigenvalues(const Eigen::MatrixXd& a) {
  return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(a, Eigen::EigenvaluesOnly).eigenvalues();
}

EigenPairs generalized_eigen(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> es(a, b);
  return {es.eigenvalues(), es.eigenvectors(), es.info() == Eigen::Success};
}

Eigen::VectorXd generalized_eigenvalues(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd>(a, b, Eigen::EigenvaluesOnly)
      .eigenvalues();
}

quelix::Mat householder_q(const quelix::Mat& a) {
  return Eigen::HouseholderQR<quelix::Mat>(a).householderQ();
}

quelix::Mat ldlt_solve(const quelix::Mat& a, const quelix::Mat& b) { return a.ldlt().solve(b); }

quelix::Mat lu_solve(const quelix::Mat& a, const quelix::Mat& b) {
  return a.partialPivLu().solve(b);
}

Eigen::VectorXd lu_solve(const quelix::Mat& a, const Eigen::VectorXd& b) {
  return a.partialPivLu().solve(b);
}

}  // namespace quelix_test
