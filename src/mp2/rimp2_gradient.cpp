/*
 * Computes the analytic nuclear gradient of the closed-shell RI-MP2 energy. Amplitudes from a
 * converged SCF give the unrelaxed density and the orbital derivative L, which together form the
 * right-hand side of the Z-vector equations. The solution completes the relaxed density, and from
 * that the energy-weighted density follows. The final gradient adds a part contracted with
 * SCF-type derivative integrals and a part contracted with derivatives of the fitting integrals.
 * The order matters, because the density matrix is read both before and after the Z-vector is
 * written into it.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/fitting_deriv.hpp"
#include "quelix/mp2/amplitudes.hpp"
#include "quelix/mp2/gradient.hpp"
#include "quelix/mp2/zvector.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::mp2 {

namespace {

using core::sat_add;
using core::sat_mul;

using Idx = Eigen::Index;

// Column p of the per-auxiliary slice: b_full row P viewed as nmo x nmo.
Eigen::Map<const Mat> slice(const Mat& b_full, Idx p_aux, Idx nmo) {
  return {b_full.data() + p_aux * nmo * nmo, nmo, nmo};
}
// Views one auxiliary row as an n_act x nvir matrix without copying, so the underlying matrix must
// outlive the view.
Eigen::Map<const Mat> slice_ov(const Mat& x, Idx p_aux, Idx n_act, Idx nvir) {
  return {x.data() + p_aux * n_act * nvir, n_act, nvir};
}

}  // namespace

Mat integral_response_gradient_3c2c(const core::Molecule& mol,
                                    const integrals::PreparedBasis& basis,
                                    const integrals::PreparedBasis& aux,
                                    const integrals::Operator& op, const Mp2Intermediates& inter,
                                    const Mat& gamma, const Mat& c) {
  const std::size_t natoms = mol.atoms.size();
  Mat grad = Mat::Zero(static_cast<Idx>(natoms), 3);
  const Idx n_act = static_cast<Idx>(inter.n_act);
  const Idx nvir = static_cast<Idx>(inter.nvir);
  if (n_act == 0 || nvir == 0) return grad;
  const Mat& linv = inter.metric_inv_sqrt;
  // The dressed factors are linv times the raw three-index integrals. Moving the transpose of linv
  // onto gamma therefore gives weights that apply directly to derivatives of the raw integrals.
  const Mat gt = linv.transpose() * gamma;           // response on the raw auxiliary functions
  const Mat fit = linv.transpose() * inter.b_ov;      // fitting coefficients
  const Mat v = -2.0 * fit * gt.transpose();          // metric response, naux x naux
  const Mat c_act = c.middleCols(static_cast<Idx>(inter.frozen_core), n_act);
  const Mat c_vir = c.middleCols(static_cast<Idx>(inter.nocc), nvir);
  const Idx nbf = c.rows();

  // Three-centre term: the weights of one auxiliary shell at a time.
  grad += integrals::eri3_deriv_contract(
      op, basis, aux, natoms, [&](std::size_t s, std::span<double> t) {
        const std::size_t np = aux.shell_dims[s];
        const std::size_t p0 = aux.shell_offsets[s];
        for (std::size_t p = 0; p < np; ++p) {
          const Mat y =
              c_act * slice_ov(gt, static_cast<Idx>(p0 + p), n_act, nvir) * c_vir.transpose();
          // Derivative integrals are symmetric in the two orbital indices, so 2 * (y + y^T)
          // contracts to the same value as 4 * y while keeping the weights symmetric.
          Eigen::Map<Mat>(t.data() + p * static_cast<std::size_t>(nbf * nbf), nbf, nbf) =
              2.0 * (y + y.transpose());
        }
      });
  // Two-centre term.
  grad += integrals::eri2_deriv_contract(op, aux, natoms, v);
  return grad;
}

Mat mp2_relaxed_lagrangian_gradient(const core::Molecule& mol,
                                    const integrals::PreparedBasis& basis,
                                    const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                    const scf::ScfResult& scf, const Mat& p_mo, const Mat& w_mo,
                                    const core::ExternalPotential* ext) {
  const Mat& c = scf.mos_r();
  const Mat& d = scf.density_r();
  const Mat p_ao = c * p_mo * c.transpose();
  const Mat p_tot = d + p_ao;
  const Mat w_ao =
      scf::build_energy_weighted_density(scf, static_cast<std::size_t>(ri::closed_shell_nocc(mol))) +
      c * w_mo * c.transpose();
  Mat g = scf::oneelectron_gradient(mol, basis, p_tot, w_ao, ext);
  // Being bilinear, the call yields the (d, d) term of the SCF energy plus twice the (d, p_ao)
  // cross term. The correlation density enters linearly, with no (p_ao, p_ao) term.
  g += scf::twoelectron_gradient_bilinear(basis, op, bounds, d, d + 2.0 * p_ao);
  g += scf::ecp_gradient(mol, basis.basis_set, p_tot);
  return g;
}

RiMp2GradientResult rimp2_gradient_analytical(const core::Molecule& mol,
                                              const integrals::PreparedBasis& basis,
                                              const integrals::PreparedBasis& aux,
                                              const integrals::Operator& op,
                                              const jk::SchwarzBounds& bounds,
                                              const scf::ScfResult& scf, const ri::RiMp2Config& cfg,
                                              const core::ExternalPotential* ext) {
  if (cfg.op.has_value())
    throw core::QuelixError::general(
        "RI-MP2 gradient: an operator override in the RI-MP2 settings is not supported "
        "(the gradient would not belong to the energy); leave it unset");
  if (cfg.kappa.has_value())
    throw core::QuelixError::general(
        "RI-MP2 gradient: the regulariser kappa is not supported (the gradient would not "
        "belong to the energy); leave it unset");
  const Mat& c = scf.mos_r();
  const std::vector<double>& eps = scf.eps_r();
  const Idx nmo = c.cols();
  const std::uint64_t budget = core::resolve_budget_bytes(cfg.memory_budget_bytes);

  RiMp2GradientResult out;
  const Mp2Intermediates inter = compute_mp2_intermediates_impl(mol, basis, aux, op, scf, cfg, false);
  out.e_corr = inter.e_mp2;
  const Idx nf = static_cast<Idx>(inter.frozen_core);
  const Idx n_act = static_cast<Idx>(inter.n_act);
  const Idx nocc = static_cast<Idx>(inter.nocc);
  const Idx nvir = static_cast<Idx>(inter.nvir);
  const Idx naux = static_cast<Idx>(inter.naux);
  const std::uint64_t nov = static_cast<std::uint64_t>(n_act * nvir);

  // Everything resident from here on: t2 and b_ov (held), Gamma, the all-pairs factors.
  {
    // Counts doubles, converted to bytes by the factor 8 below. With n_act = 10, nvir = 100, naux
    // = 500 and nmo = 110, the three terms are 1.0, 1.0 and 6.05 million words, about 64 MB in
    // all.
    std::uint64_t words = sat_mul(nov, nov);
    words = sat_add(words, sat_mul(2 * static_cast<std::uint64_t>(naux), nov));
    words = sat_add(words, sat_mul(static_cast<std::uint64_t>(naux),
                                   sat_mul(static_cast<std::uint64_t>(nmo),
                                           static_cast<std::uint64_t>(nmo))));
    core::check_alloc(fmt::format("RI-MP2 gradient (nocc={}, nvir={}, naux={}, nmo={}; t2, b_ov, "
                                  "Gamma and the all-pairs factors co-resident)",
                                  n_act, nvir, naux, nmo),
                      sat_mul(8, words), budget);
  }
  const Mat gamma = build_x_ov(inter.t2, inter.b_ov, inter.n_act, inter.nvir);
  const Mat b_full = compute_b_full_mo(basis, aux, op, c, budget);

  // L[r, p] = dE_MP2 / dU_rp through the fitted factors (p active or virtual).
  Mat l = Mat::Zero(nmo, nmo);
  // Only active and virtual columns of l receive anything. The frozen columns stay zero, and the
  // frozen-active formula for w below relies on that.
  for (Idx q = 0; q < naux; ++q) {
    const auto bq = slice(b_full, q, nmo);
    const auto gq = slice_ov(gamma, q, n_act, nvir);  // n_act x nvir
    l.middleCols(nf, n_act).noalias() += 4.0 * bq.middleCols(nocc, nvir) * gq.transpose();
    l.middleCols(nocc, nvir).noalias() += 4.0 * bq.middleCols(nf, n_act) * gq;
  }

  // Unrelaxed blocks and the frozen-active block.
  Mat p = Mat::Zero(nmo, nmo);
  p.block(nf, nf, n_act, n_act) = inter.p_oo + inter.p_oo.transpose();
  p.block(nocc, nocc, nvir, nvir) = inter.p_vv + inter.p_vv.transpose();
  for (Idx fi = 0; fi < nf; ++fi)
    for (Idx j = nf; j < nocc; ++j) {
      const double gap = eps[static_cast<std::size_t>(fi)] - eps[static_cast<std::size_t>(j)];
      // Written as a negation so that a NaN gap is rejected too. A vanishing gap would make the
      // division below blow up.
      if (!(std::abs(gap) > 1e-10))
        throw core::QuelixError::general(fmt::format(
            "RI-MP2 gradient: frozen orbital {} and active orbital {} are degenerate; choose "
            "a frozen core that does not split a degenerate level",
            fi, j));
      // With l = 0.02 and orbital energies -10 and -0.5, the gap is -9.5 and the element is about
      // 0.00105.
      p(fi, j) = p(j, fi) = -0.5 * l(fi, j) / gap;
    }

  // Right-hand side over all occupied (frozen included) against the virtuals.
  const Mat g_u = fock_response_mo(c, p, basis, bounds);
  Mat rhs(nvir, nocc);
  for (Idx a = 0; a < nvir; ++a)
    for (Idx k = 0; k < nocc; ++k)
      rhs(a, k) = -0.5 * (l(nocc + a, k) - l(k, nocc + a) + g_u(nocc + a, k));
  const ZvectorSolution z = solve_zvector(c, eps, rhs, static_cast<std::uint64_t>(nocc), basis,
                                          bounds, budget);
  out.zvector_converged = z.converged;
  out.zvector_iterations = z.iterations;
  out.zvector_residual = z.max_residual;
  if (!z.converged)
    std::fprintf(stderr,
                 "warning: RI-MP2 gradient: Z-vector equations not converged after %llu "
                 "iterations (max residual %.3e); the gradient uses the last iterate\n",
                 static_cast<unsigned long long>(z.iterations), z.max_residual);
  // Stores the solution symmetrically in the occupied-virtual blocks, which turns p into the
  // relaxed density. This must precede the second fock_response_mo call.
  for (Idx a = 0; a < nvir; ++a)
    for (Idx k = 0; k < nocc; ++k) p(nocc + a, k) = p(k, nocc + a) = z.y(a, k);

  // Energy-weighted correlation density (MO).
  const Mat g_full = fock_response_mo(c, p, basis, bounds);
  Mat w = Mat::Zero(nmo, nmo);
  auto e = [&](Idx r) { return eps[static_cast<std::size_t>(r)]; };
  for (Idx i = nf; i < nocc; ++i)
    for (Idx j = nf; j < nocc; ++j)
      w(i, j) = 0.25 * (l(i, j) + l(j, i)) + 0.5 * (e(i) + e(j)) * p(i, j);
  for (Idx a = nocc; a < nmo; ++a)
    for (Idx b = nocc; b < nmo; ++b)
      w(a, b) = 0.25 * (l(a, b) + l(b, a)) + 0.5 * (e(a) + e(b)) * p(a, b);
  for (Idx a = nocc; a < nmo; ++a)
    for (Idx k = 0; k < nocc; ++k) w(a, k) = w(k, a) = 0.5 * l(k, a) + e(k) * p(a, k);
  // This is the active-active expression in reduced form: l(j, fi) is zero and l(fi, j) equals -2
  // * gap * p(fi, j), which leaves e(j) * p(fi, j). With the numbers above, both forms give about
  // -0.00053.
  for (Idx fi = 0; fi < nf; ++fi)
    for (Idx j = nf; j < nocc; ++j) w(fi, j) = w(j, fi) = e(j) * p(fi, j);
  // The response of the full relaxed density goes into the whole occupied block, including the
  // frozen-frozen part that the loops above leave at zero.
  w.topLeftCorner(nocc, nocc) += 0.5 * g_full.topLeftCorner(nocc, nocc);

  Mat g = mp2_relaxed_lagrangian_gradient(mol, basis, op, bounds, scf, p, w, ext);
  g += integral_response_gradient_3c2c(mol, basis, aux, op, inter, gamma, c);
  out.gradient = std::move(g);
  out.energy = scf.energy + out.e_corr;
  return out;
}

RiMp2GradientResult rimp2_energy_and_gradient(const core::Molecule& mol,
                                              const core::BasisSet& basis_set,
                                              const core::BasisSet& aux_set,
                                              const integrals::Operator& op,
                                              const ri::RiMp2Config& cfg,
                                              const core::ExternalPotential* ext) {
  // The core potentials of the orbital basis set belong to the molecule (idempotent).
  core::Molecule m = mol;
  // Works on a copy, so the caller's molecule is unchanged. It comes before the bases, bounds and
  // SCF, which are all built from this copy.
  m.apply_ecp(basis_set);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(m, basis_set);
  const integrals::PreparedBasis aux = integrals::PreparedBasis::create(m, aux_set);
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, basis);
  scf::RhfConfig rc;
  rc.max_iter = 200;
  // The gradient formulas treat the SCF orbitals as stationary, so any error left by looser
  // thresholds would carry over into the forces.
  rc.energy_conv = 1e-10;
  rc.density_conv = 1e-9;
  rc.diis_size = 8;
  rc.diis_switch_thresh = 0.1;
  rc.integral_thresh = 1e-12;
  rc.sad_guess = true;
  if (ext != nullptr) rc.external_potential = *ext;
  const scf::ScfResult ref = scf::solve_rhf(core::ParallelContext{}, m, basis, op, bounds, rc);
  // An unconverged SCF is fatal here, unlike an unconverged Z-vector, which only causes a warning
  // and clears a flag in the result.
  if (!ref.converged) throw core::QuelixError::scf_convergence(ref.iterations, ref.energy);
  return rimp2_gradient_analytical(m, basis, aux, op, bounds, ref, cfg, ext);
}

std::pair<double, Mat> total_rimp2_gradient(const core::Molecule& mol,
                                            const core::BasisSet& basis_set,
                                            const core::BasisSet& aux_set,
                                            const integrals::Operator& op,
                                            const ri::RiMp2Config& cfg,
                                            const core::ExternalPotential* ext) {
  RiMp2GradientResult r = rimp2_energy_and_gradient(mol, basis_set, aux_set, op, cfg, ext);
  return {r.energy, std::move(r.gradient)};
}

}  // namespace quelix::mp2
