#pragma once
// The electron density, its gradient, sigma = |grad rho|^2 and the kinetic-energy
// density tau on a block of grid points, from a density matrix and the basis
// values and gradients on the points: one matrix product per density matrix.

#include <array>
#include <cstddef>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::dft {

// Basis values chi (nbf x n) and gradients d chi / dx_k (three nbf x n planes)
// of one block of points, viewed in place (row-major, contiguous).
struct AoBlock {
  const double* values = nullptr;
  const double* gradients = nullptr;  // 3 planes of nbf x n
  std::size_t nbf = 0;
  std::size_t npts = 0;

  ConstMatMap chi() const {
    return {values, static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(npts)};
  }
  ConstMatMap dchi(int k) const {
    return {gradients + static_cast<std::size_t>(k) * nbf * npts, static_cast<Eigen::Index>(nbf),
            static_cast<Eigen::Index>(npts)};
  }
};

struct DensityGrid {
  Vec rho;    // n
  Mat grad;   // 3 x n, row k = d rho / d x_k
  Vec sigma;  // n
};

struct UksDensityGrid {
  Vec rho_a, rho_b;
  Mat grad_a, grad_b;  // 3 x n
  Mat sigma;           // 3 x n: aa, ab, bb
};

DensityGrid eval_density_closed(const Mat& d, const AoBlock& ao);
UksDensityGrid eval_density_uks(const Mat& d_alpha, const Mat& d_beta, const AoBlock& ao);
// tau_p = 1/2 sum_k sum_mu,nu D_mu,nu d_k chi_mu,p d_k chi_nu,p
Vec eval_tau_closed(const Mat& d, const AoBlock& ao);

// C = A B (trans_b false) or A B^T, row-major, with the BLAS thread count a
// dense step may use here.
void gemm_into(const double* a, std::size_t m, std::size_t k, const double* b, bool trans_b,
               std::size_t n, double* c, double beta = 0.0);

// Upper triangle of C = alpha (A B^T + B A^T) + beta C for n x k row-major A and B
// and an n x n row-major C; the strict lower triangle of C is not touched.
void syr2k_upper_into(const double* a, const double* b, std::size_t n, std::size_t k,
                      double alpha, double beta, double* c);

}  // namespace quelix::dft
