// The unrestricted Newton step (Hartree-Fock and LDA/GGA Kohn-Sham): alpha and beta
// rotations solved as one vector, capped by one factor, rotated spin by spin.

#include "quelix/core/linalg.hpp"
#include "second_order.hpp"

namespace quelix::scf {


std::pair<Mat, Mat> uhf_hessian_matvec(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                       const Mat& x_alpha, const Mat& x_beta,
                                       integrals::EnginePool& pool) {
  const auto n = static_cast<std::size_t>(in.mo_coeffs_alpha.cols());
  const Mat da = ao_from_ov(in.mo_coeffs_alpha, x_alpha, in.nocc_alpha, n);
  const Mat db = ao_from_ov(in.mo_coeffs_beta, x_beta, in.nocc_beta, n);
  const bool need_k = in.exchange_fraction != 0.0;
  const Mat j = trial_jk(ctx, in.basis, in.schwarz, da + db, in.integral_threshold, pool,
                         in.budget_bytes, false)
                    .j;
  Mat ga = j, gb = j;
  if (need_k) {
    ga -= in.exchange_fraction *
          trial_jk(ctx, in.basis, in.schwarz, da, in.integral_threshold, pool, in.budget_bytes,
                   true)
              .k;
    gb -= in.exchange_fraction *
          trial_jk(ctx, in.basis, in.schwarz, db, in.integral_threshold, pool, in.budget_bytes,
                   true)
              .k;
  }
  if (in.fxc_response) {
    auto [va, vb] = (*in.fxc_response)(da, db);
    ga += va;
    gb += vb;
  }
  return {ov_response(in.mo_coeffs_alpha, ga, in.fock_mo_alpha, x_alpha, in.nocc_alpha),
          ov_response(in.mo_coeffs_beta, gb, in.fock_mo_beta, x_beta, in.nocc_beta)};
}

std::pair<Mat, Mat> uhf_newton_step(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                    std::uint64_t max_inner, double shift, double max_step,
                                    double tol) {
  integrals::EnginePool pool = second_order_engines(in.basis, in.schwarz);
  const auto n = static_cast<std::size_t>(in.mo_coeffs_alpha.cols());
  const std::vector<double> ea = diagonal_of(in.fock_mo_alpha);
  const std::vector<double> eb = diagonal_of(in.fock_mo_beta);
  const std::vector<Mat> g{occ_virt_block(in.fock_mo_alpha, in.nocc_alpha, n),
                           occ_virt_block(in.fock_mo_beta, in.nocc_beta, n)};
  const std::vector<Mat> d{gap_block(ea, in.nocc_alpha, n, 0, in.nocc_alpha, shift),
                           gap_block(eb, in.nocc_beta, n, 0, in.nocc_beta, shift)};
  const BlockOperator h = [&](const std::vector<Mat>& v) {
    auto [ha, hb] = uhf_hessian_matvec(ctx, in, v[0], v[1], pool);
    return std::vector<Mat>{std::move(ha), std::move(hb)};
  };
  std::vector<Mat> x = solve_newton_equations(g, d, h, max_inner, tol);
  cap_step(x, max_step);
  Mat ca = cayley_rotate(in.mo_coeffs_alpha, ov_generator(x[0], in.nocc_alpha, n), "UHF Cayley solve");
  Mat cb = cayley_rotate(in.mo_coeffs_beta, ov_generator(x[1], in.nocc_beta, n), "UHF Cayley solve");
  return {std::move(ca), std::move(cb)};
}

}  // namespace quelix::scf
