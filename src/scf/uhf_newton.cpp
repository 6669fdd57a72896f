// The unrestricted Newton step (Hartree-Fock and LDA/GGA Kohn-Sham): alpha and beta
// rotations solved as one vector, capped by one factor, rotated spin by spin.

#include "quelix/core/linalg.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/reduce.hpp"
#include "second_order.hpp"

namespace quelix::scf {


// Applies the orbital Hessian to a trial rotation without ever forming the matrix. Each
// occupied-virtual block becomes an AO trial density, the two-electron response to both densities
// is built there, and ov_response brings each spin's result back to a block of the shape it came
// from.
std::pair<Mat, Mat> uhf_hessian_matvec(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                       const Mat& x_alpha, const Mat& x_beta,
                                       integrals::EnginePool& pool) {
  const auto n = static_cast<std::size_t>(in.mo_coeffs_alpha.cols());
  const Mat da = ao_from_ov(in.mo_coeffs_alpha, x_alpha, in.nocc_alpha, n);
  const Mat db = ao_from_ov(in.mo_coeffs_beta, x_beta, in.nocc_beta, n);
  Mat ga, gb;
  if (in.exchange_fraction != 0.0) {
    // One pass for J and both exchange matrices.
    const auto nbf = static_cast<Eigen::Index>(in.basis.nbasis);
    Mat j = Mat::Zero(nbf, nbf), ka = Mat::Zero(nbf, nbf), kb = Mat::Zero(nbf, nbf);
    jk::build_open_shell_jk_with_pool(ctx, in.basis, in.schwarz, da, db, in.integral_threshold,
                                      j, ka, kb, pool, jk::resolve_band_bytes(in.budget_bytes));
    // An interrupt raised during the build leaves partial matrices: stop here.
    ctx.check_interrupted();
    // The Coulomb response is common to both spins and couples them; exchange acts only between
    // electrons of like spin, so each matrix takes its own.
    ga = j - in.exchange_fraction * ka;
    gb = j - in.exchange_fraction * kb;
  } else {
    // Without exact exchange a single Coulomb build on the summed density is enough, because the
    // build is linear in the density.
    const Mat j = trial_jk(ctx, in.basis, in.schwarz, da + db, in.integral_threshold, pool,
                           in.budget_bytes, false)
                      .j;
    ga = j;
    gb = j;
  }
  // The kernel response needs both trial densities at once, as the potential of one spin also
  // depends on the density of the other.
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
  // Made once here and captured by reference below, so that each Hessian product of the inner
  // solve reuses the same engines.
  integrals::EnginePool pool = second_order_engines(in.basis, in.schwarz);
  const auto n = static_cast<std::size_t>(in.mo_coeffs_alpha.cols());
  const std::vector<double> ea = diagonal_of(in.fock_mo_alpha);
  const std::vector<double> eb = diagonal_of(in.fock_mo_beta);
  // Alpha is element 0 and beta element 1 in g, d, v and x alike; the operator and the rotations
  // below rely on that order.
  const std::vector<Mat> g{occ_virt_block(in.fock_mo_alpha, in.nocc_alpha, n),
                           occ_virt_block(in.fock_mo_beta, in.nocc_beta, n)};
  const std::vector<Mat> d{gap_block(ea, in.nocc_alpha, n, 0, in.nocc_alpha, shift),
                           gap_block(eb, in.nocc_beta, n, 0, in.nocc_beta, shift)};
  const BlockOperator h = [&](const std::vector<Mat>& v) {
    auto [ha, hb] = uhf_hessian_matvec(ctx, in, v[0], v[1], pool);
    return std::vector<Mat>{std::move(ha), std::move(hb)};
  };
  std::vector<Mat> x = solve_newton_equations(g, d, h, max_inner, tol);
  // Must come before the rotations, which use x as it stands. Scaling both blocks together keeps
  // the direction of the joint step.
  cap_step(x, max_step);
  // A Cayley transform of an antisymmetric generator is orthogonal, so the new orbitals stay
  // orthonormal without a separate orthogonalisation.
  Mat ca = cayley_rotate(in.mo_coeffs_alpha, ov_generator(x[0], in.nocc_alpha, n), "UHF Cayley solve");
  Mat cb = cayley_rotate(in.mo_coeffs_beta, ov_generator(x[1], in.nocc_beta, n), "UHF Cayley solve");
  return {std::move(ca), std::move(cb)};
}

}  // namespace quelix::scf
