/*
 * Evaluates the electron density, its gradient, the gradient products sigma and the kinetic-energy
 * density tau on a block of grid points. The density matrix is first multiplied into the basis
 * values or gradients with BLAS, and the result is then contracted row by row with the same basis
 * data, which costs far less than a double sum over functions at each point. The two BLAS wrappers
 * at the top take row-major arrays with no padding between rows.
 */
#include "quelix/dft/density.hpp"

#include <cblas.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"

namespace quelix::dft {

// Computes c = a * op(b) + beta * c, where a is m x k and c is m x n. With trans_b set, b is
// stored as n x k, so its leading dimension becomes k instead of n. The sizes are narrowed to int
// for CBLAS and must fit in one.
void gemm_into(const double* a, std::size_t m, std::size_t k, const double* b, bool trans_b,
               std::size_t n, double* c, double beta) {
  if (m == 0 || n == 0) return;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0, a,
                static_cast<int>(k), b, trans_b ? static_cast<int>(k) : static_cast<int>(n), beta,
                c, static_cast<int>(n));
  });
}

// Computes c = alpha * (a b^T + b a^T) + beta * c for n x k blocks a and b. Only the upper
// triangle of c is written, so a caller that needs the full symmetric matrix has to mirror it.
void syr2k_upper_into(const double* a, const double* b, std::size_t n, std::size_t k,
                      double alpha, double beta, double* c) {
  if (n == 0) return;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    cblas_dsyr2k(CblasRowMajor, CblasUpper, CblasNoTrans, static_cast<int>(n),
                 static_cast<int>(k), alpha, a, static_cast<int>(k), b, static_cast<int>(k), beta, c,
                 static_cast<int>(n));
  });
}

namespace {

// D . M for an nbf x n block M.
Mat apply(const Mat& d, const double* m, std::size_t nbf, std::size_t n) {
  QUELIX_ASSERT(static_cast<std::size_t>(d.rows()) == nbf && static_cast<std::size_t>(d.cols()) == nbf,
                "density matrix does not match the basis values");
  Mat x(static_cast<Eigen::Index>(nbf), static_cast<Eigen::Index>(n));
  if (nbf == 0) return x;
  gemm_into(d.data(), nbf, nbf, m, false, n, x.data());
  return x;
}

// Column sums of a .* b in row order (deterministic, independent of threads).
Vec col_dot(const ConstMatMap& a, const Mat& b) {
  Vec out = Vec::Zero(a.cols());
  for (Eigen::Index mu = 0; mu < a.rows(); ++mu) out += (a.row(mu).array() * b.row(mu).array()).matrix().transpose();
  return out;
}

}  // namespace

namespace {

// rho_p = sum_mu chi_mu,p X_mu,p and grad_k,p = 2 sum_mu d_k chi_mu,p X_mu,p, the
// four sums in one pass over the rows (in row order: independent of threads).
void reduce_density(const AoBlock& ao, const Mat& x, Vec& rho, Mat& grad) {
  const std::size_t nbf = ao.nbf, n = ao.npts;
  const auto N = static_cast<Eigen::Index>(n);
  rho = Vec::Zero(N);
  grad = Mat::Zero(3, N);
  using Row = Eigen::Map<const Eigen::ArrayXd>;
  using Out = Eigen::Map<Eigen::ArrayXd>;
  const auto len = static_cast<Eigen::Index>(n);
  // The three gradient components are taken as consecutive runs of n values, which relies on grad
  // being stored row by row.
  Out r(rho.data(), len), g0(grad.data(), len), g1(grad.data() + n, len),
      g2(grad.data() + 2 * n, len);
  for (std::size_t mu = 0; mu < nbf; ++mu) {
    const Row xm(x.data() + mu * n, len);
    r += Row(ao.values + mu * n, len) * xm;
    g0 += Row(ao.gradients + mu * n, len) * xm;
    // Gradients are stored as x, y and z blocks of nbf rows each. With nbf = 10 and n = 100, the y
    // derivative of function 3 starts at (10 + 3) * 100 = 1300.
    g1 += Row(ao.gradients + (nbf + mu) * n, len) * xm;
    g2 += Row(ao.gradients + (2 * nbf + mu) * n, len) * xm;
  }
  // The product rule gives two terms, equal because the density matrix is symmetric; the loop
  // summed one of them. An unsymmetric d would make this factor wrong.
  grad *= 2.0;
}

}  // namespace

DensityGrid eval_density_closed(const Mat& d, const AoBlock& ao) {
  const Mat x = apply(d, ao.values, ao.nbf, ao.npts);
  DensityGrid g;
  reduce_density(ao, x, g.rho, g.grad);
  g.sigma = (g.grad.row(0).array().square() + g.grad.row(1).array().square() +
             g.grad.row(2).array().square())
                .matrix()
                .transpose();
  return g;
}

UksDensityGrid eval_density_uks(const Mat& d_alpha, const Mat& d_beta, const AoBlock& ao) {
  const Mat xa = apply(d_alpha, ao.values, ao.nbf, ao.npts);
  const Mat xb = apply(d_beta, ao.values, ao.nbf, ao.npts);
  UksDensityGrid g;
  const auto n = static_cast<Eigen::Index>(ao.npts);
  reduce_density(ao, xa, g.rho_a, g.grad_a);
  reduce_density(ao, xb, g.rho_b, g.grad_b);
  // The rows hold alpha-alpha, alpha-beta and beta-beta in that order, which is also libxc's order
  // for spin-polarised sigma.
  g.sigma.resize(3, n);
  const auto& a = g.grad_a;
  const auto& b = g.grad_b;
  g.sigma.row(0) = (a.row(0).array().square() + a.row(1).array().square() + a.row(2).array().square()).matrix();
  g.sigma.row(1) = (a.row(0).array() * b.row(0).array() + a.row(1).array() * b.row(1).array() +
                    a.row(2).array() * b.row(2).array())
                       .matrix();
  g.sigma.row(2) = (b.row(0).array().square() + b.row(1).array().square() + b.row(2).array().square()).matrix();
  return g;
}

// Computes tau = 1/2 sum_k sum_mu,nu D_mu,nu d_k chi_mu d_k chi_nu, one direction at a time. The
// factor 1/2 is part of this definition of tau, so code that uses the result must not apply it
// again.
Vec eval_tau_closed(const Mat& d, const AoBlock& ao) {
  Vec tau = Vec::Zero(static_cast<Eigen::Index>(ao.npts));
  for (int k = 0; k < 3; ++k) {
    const Mat y = apply(d, ao.gradients + static_cast<std::size_t>(k) * ao.nbf * ao.npts, ao.nbf,
                        ao.npts);
    tau += col_dot(ao.dchi(k), y);
  }
  tau *= 0.5;
  return tau;
}

}  // namespace quelix::dft
