#pragma once
// Orbital response of the closed-shell RI-MP2 gradient: the two-particle response of
// the fitted amplitudes, the all-pairs dressed factors, the closed-shell orbital
// Hessian applied to a trial vector and the iterative solve of the response
// (Z-vector) equations.
//
// Response vectors are nvir x nocc matrices (row a = virtual orbital nocc + a,
// column k = occupied orbital k, frozen core included), so that the frozen-core
// energy is differentiated exactly: the frozen orbitals relax against the virtuals
// like every other occupied orbital.

#include <cstdint>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::mp2 {

// Gamma[P, i*nvir + a] = sum_jb (2 t_ij^ab - t_ij^ba) b_ov[P, j*nvir + b]: the
// derivative of E_MP2 = sum Gamma.B with respect to B is 4 Gamma.
Mat build_x_ov(const std::vector<double>& t2, const Mat& b_ov, std::uint64_t n_act,
               std::uint64_t nvir);

// The metric-dressed factors of every orbital pair, naux x (n*n) with column
// p*n + q, from a fresh three-index store under `budget_bytes`.
Mat compute_b_full_mo(const integrals::PreparedBasis& basis, const integrals::PreparedBasis& aux,
                      const integrals::Operator& op, const Mat& c, std::uint64_t budget_bytes);

// (A y)[a, k] = sum_bl (4 (ak|bl) - (ab|kl) - (al|kb)) y[b, l] for an nvir x nocc y,
// from one Coulomb and exchange build of the symmetric trial density.
Mat orbital_hessian_product(const Mat& c, const Mat& y, std::uint64_t nocc,
                            const integrals::PreparedBasis& basis,
                            const jk::SchwarzBounds& bounds, integrals::EnginePool& pool,
                            std::uint64_t budget_bytes);

// Cᵀ (4 J[D] - 2 K[D]) C of the MO density p (symmetric, nmo x nmo), D = C p Cᵀ:
// sum_pq p_pq (4 (pq|rs) - (pr|qs) - (ps|qr)) for every (r, s).
Mat fock_response_mo(const Mat& c, const Mat& p, const integrals::PreparedBasis& basis,
                     const jk::SchwarzBounds& bounds);

struct ZvectorSolution {
  Mat y;                        // nvir x nocc
  std::uint64_t iterations = 0;
  double max_residual = 0.0;    // largest |rhs - (Delta y + A y)| of the returned y
  bool converged = false;
};

// Solves (eps_a - eps_k) y[a,k] + (A y)[a,k] = rhs[a,k] by conjugate gradients with
// the orbital-energy differences as preconditioner (the closed-shell Hessian of a
// stable reference is positive definite), at most `max_iter` Hessian products,
// until the largest residual is below `tol`. Non-convergence is not an error: the
// last iterate comes back with converged false. Errors: the Coulomb and exchange
// build's (including an interrupt), General for an orbital-energy gap below 1e-12.
// With QUELIX_ZVEC_TRACE on, one "  [zvec] iter=  k  max_resid=r" line per residual
// (and "  [zvec] DID NOT CONVERGE in n iters") goes to standard error.
ZvectorSolution solve_zvector(const Mat& c, const std::vector<double>& eps, const Mat& rhs,
                              std::uint64_t nocc, const integrals::PreparedBasis& basis,
                              const jk::SchwarzBounds& bounds, std::uint64_t budget_bytes,
                              std::uint64_t max_iter = 100, double tol = 1e-8);

}  // namespace quelix::mp2
