// The factorisations of the dense reference helpers (QR, LDL^T, LU).

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/QR>

#include "dense_reference.hpp"

namespace quelix_test {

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
