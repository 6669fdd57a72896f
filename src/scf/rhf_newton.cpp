// The closed-shell Newton step (Hartree-Fock and LDA/GGA Kohn-Sham).

#include "quelix/core/linalg.hpp"
#include "second_order.hpp"

namespace quelix::scf {


// x holds virtual rows and occupied columns: with n = 5 and nocc = 2 it is 3 x 2. The result is
// symmetric, nbf x nbf.
Mat ao_from_ov(const Mat& c, const Mat& x, std::size_t nocc, std::size_t n) {
  const Eigen::Index nbf = c.rows();
  // Without both spaces there is no rotation; leaving here also keeps the unsigned n - nocc from
  // wrapping.
  if (nocc == 0 || nocc >= n) return Mat::Zero(nbf, nbf);
  const auto o = static_cast<Eigen::Index>(nocc);
  const auto v = static_cast<Eigen::Index>(n - nocc);
  // C T C^T = C_v x C_o^T + C_o x^T C_v^T.
  const Mat c_o = c.leftCols(o);
  const Mat c_v = c.middleCols(o, v);
  Mat cx, d;
  core::gemm(c_v, false, x, false, cx);
  core::gemm(cx, false, c_o, true, d);
  Mat out = d + d.transpose();
  return out;
}

Mat rhf_hessian_matvec(const core::ParallelContext& ctx, const RhfNewtonInputs& in, const Mat& x,
                       integrals::EnginePool& pool) {
  const auto n = static_cast<std::size_t>(in.mo_coeffs.cols());
  const Mat d1 = ao_from_ov(in.mo_coeffs, x, in.nocc, n);
  // J and K take the spin-summed density, hence the factor 2 and the half on exchange; the kernel
  // response below takes d1 once per spin, and both spins respond alike, so the first suffices.
  const Mat dt = 2.0 * d1;
  TrialJk jk = trial_jk(ctx, in.basis, in.schwarz, dt, in.integral_threshold, pool,
                        in.budget_bytes, in.exchange_fraction != 0.0);
  Mat g = jk.j - (0.5 * in.exchange_fraction) * jk.k;
  if (in.fxc_response) g += (*in.fxc_response)(d1, d1).first;
  return ov_response(in.mo_coeffs, g, in.fock_mo, x, in.nocc);
}

// Solves for the occupied-virtual rotation with the Fock block as gradient, then caps it before
// rotating. The Fock matrix must be in the basis of the given orbitals. The shift enters through
// the gap diagonal d alone, not the operator h.
Mat rhf_newton_step(const core::ParallelContext& ctx, const RhfNewtonInputs& in,
                    std::uint64_t max_inner, double shift, double max_step, double tol) {
  integrals::EnginePool pool = second_order_engines(in.basis, in.schwarz);
  const auto n = static_cast<std::size_t>(in.mo_coeffs.cols());
  const std::vector<double> eps = diagonal_of(in.fock_mo);
  const std::vector<Mat> g{occ_virt_block(in.fock_mo, in.nocc, n)};
  const std::vector<Mat> d{gap_block(eps, in.nocc, n, 0, in.nocc, shift)};
  const BlockOperator h = [&](const std::vector<Mat>& v) {
    return std::vector<Mat>{rhf_hessian_matvec(ctx, in, v[0], pool)};
  };
  std::vector<Mat> x = solve_newton_equations(g, d, h, max_inner, tol);
  cap_step(x, max_step);
  return cayley_rotate(in.mo_coeffs, ov_generator(x[0], in.nocc, n), "RHF Cayley solve");
}

}  // namespace quelix::scf
