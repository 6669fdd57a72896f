/*
 * Turns a square generator K into U = (I - K/2)^-1 (I + K/2) by an LU solve, which is orthogonal
 * for antisymmetric K; the 2 x 2 generator [[0, 2], [-2, 0]] gives a quarter turn.
 */
#include <cmath>
#include <string>

#include <Eigen/LU>
#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/mp2/orbital_rotation.hpp"

namespace quelix::mp2 {

Mat cayley_rotation(const Mat& k) {
  if (k.rows() != k.cols())
    throw core::QuelixError::lapack(fmt::format(
        "Cayley LU factorize: generator is {} x {}, not square", k.rows(), k.cols()));
  if (!k.allFinite())
    throw core::QuelixError::lapack("Cayley LU factorize: generator has non-finite entries");
  const Eigen::Index n = k.rows();
  const Mat half = 0.5 * k;
  const Mat a = Mat::Identity(n, n) - half;
  const Mat m = Mat::Identity(n, n) + half;
  const Eigen::PartialPivLU<Mat> lu(a);
  const Mat& f = lu.matrixLU();
  // PartialPivLU does not report singularity, so the pivots on U's diagonal are checked before
  // solving; K = 2I fails here.
  for (Eigen::Index d = 0; d < n; ++d)
    if (f(d, d) == 0.0 || !std::isfinite(f(d, d)))
      throw core::QuelixError::lapack(fmt::format(
          "Cayley LU factorize: U({},{}) is exactly zero (singular matrix)", d + 1, d + 1));
  Mat u = lu.solve(m);
  return u;
}

}  // namespace quelix::mp2
