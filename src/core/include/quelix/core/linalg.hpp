#pragma once
// Dense symmetric eigensolvers (LAPACK divide and conquer) and the log-determinant
// by LU factorisation, and the BLAS matrix product. Inputs are copied into a fresh column-major buffer, so the
// caller's matrix is never modified; every failure is a Lapack error naming the
// routine and the reason.

#include <vector>

#include <Eigen/Core>

#include "quelix/core/mat.hpp"

namespace quelix::core {

struct Eigh {
  std::vector<double> values;  // n eigenvalues, ascending
  Mat vectors;                 // n x n row-major; column j is the unit eigenvector of values[j]
};

// Any dense f64 matrix expression (row- or column-major, strided views).
using MatIn = Eigen::Ref<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>, 0,
                         Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

// Eigenvalues and eigenvectors of the symmetric matrix given by one triangle of `a`
// (upper: its upper triangle, otherwise its lower triangle); the other is not read.
Eigh eigh_dc(const MatIn& a, bool upper);

// Eigenvalues only, ascending.
std::vector<double> eigvalsh_dc(const MatIn& a, bool upper);

// ln det a for a square matrix with a positive determinant.
double logdet_lu(const MatIn& a);

// c = op(a) op(b) by BLAS (c is resized); op transposes when the flag is set.
void gemm(const Mat& a, bool trans_a, const Mat& b, bool trans_b, Mat& c);

}  // namespace quelix::core
