#include "quelix/scf/rohf.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/scf/diis.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/scf/mom.hpp"
#include "quelix/scf/monitor.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::scf {

namespace {

using core::exp_fixed;
using core::fixed;

// a^T b c by BLAS.
Mat triple(const Mat& a, const Mat& b, const Mat& c) {
  Mat bc, out;
  detail::gemm(b, false, c, false, bc);
  detail::gemm(a, true, bc, false, out);
  return out;
}

// X = U s^(-1/2) U^T over every eigenvalue of S (no linear-dependence cut).
Mat symmetric_orthogonalizer(const Mat& s) {
  core::Eigh eig;
  try {
    eig = core::eigh_dc(s, true);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack("S diag: " + e.message());
  }
  Mat us = eig.vectors;
  for (Eigen::Index j = 0; j < us.cols(); ++j)
    us.col(j) *= 1.0 / std::sqrt(eig.values[static_cast<std::size_t>(j)]);
  Mat x;
  core::with_blas_threads(core::opt_in_blas_threads(),
                          [&] { detail::gemm(us, false, eig.vectors, true, x); });
  return x;
}

// The orbital gradient of the common orbitals in their own basis: R[v, c] =
// Fa + Fb, R[v, o] = Fa, R[o, c] = Fb (MO blocks), zero elsewhere.
struct RohfGradient {
  Mat r;
  double g_vc = 0.0, g_vo = 0.0, g_oc = 0.0;  // largest |R| of each block
};

RohfGradient rohf_gradient(const Mat& fa, const Mat& fb, const Mat& c, std::size_t n_closed,
                           std::size_t n_alpha) {
  Mat fa_mo, fb_mo;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    fa_mo = triple(c, fa, c);
    fb_mo = triple(c, fb, c);
  });
  const auto n = static_cast<std::size_t>(c.cols());
  RohfGradient g;
  g.r = Mat::Zero(c.cols(), c.cols());
  auto at = [](const Mat& m, std::size_t i, std::size_t j) -> double {
    return m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
  auto set = [&](std::size_t i, std::size_t j, double v, double& block_max) {
    g.r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
    const double a = std::abs(v);
    if (a > block_max) block_max = a;
  };
  for (std::size_t v = n_alpha; v < n; ++v) {
    for (std::size_t cl = 0; cl < n_closed; ++cl)
      set(v, cl, at(fa_mo, v, cl) + at(fb_mo, v, cl), g.g_vc);
    for (std::size_t o = n_closed; o < n_alpha; ++o) set(v, o, at(fa_mo, v, o), g.g_vo);
  }
  for (std::size_t o = n_closed; o < n_alpha; ++o)
    for (std::size_t cl = 0; cl < n_closed; ++cl) set(o, cl, at(fb_mo, o, cl), g.g_oc);
  return g;
}

// The DIIS error of the effective Fock matrix: S C (R - R^T) C^T S.
Mat rohf_error(const Mat& r, const Mat& c, const Mat& s) {
  const Mat g = r - r.transpose();
  Mat e;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    Mat sc;
    detail::gemm(s, false, c, false, sc);
    Mat scg;
    detail::gemm(sc, false, g, false, scg);
    detail::gemm(scg, false, sc, true, e);
  });
  return e;
}

// "[{index}{ D | S | V }{eps:.4}]" for the orbitals around the open shell.
std::string eigenvalue_window(const std::vector<double>& eps, std::size_t n_closed,
                              std::size_t n_alpha) {
  const std::size_t lo = n_closed >= 2 ? n_closed - 2 : 0;
  const std::size_t hi = std::min(eps.size(), n_alpha + 2);
  std::string out;
  for (std::size_t i = lo; i < hi; ++i) {
    const char* label = i < n_closed ? " D " : (i < n_alpha ? " S " : " V ");
    if (!out.empty()) out += ' ';
    out += fmt::format("[{}{}{}]", i, label, fixed(eps[i], 4));
  }
  return out;
}

// The second-order steps that replace DIIS once the orbital error is small.
// Unreachable while refuse_unavailable_settings turns their thresholds away;
// each returns the rotated common orbitals.
Mat rohf_ah_step(const Mat& c) {
  (void)c;
  throw QuelixError::general("solve_rohf: augmented-Hessian steps are not available in this build");
}
Mat rohf_newton_step(const Mat& c) {
  (void)c;
  throw QuelixError::general("solve_rohf: second-order steps are not available in this build");
}

void refuse_unavailable_settings(const RhfConfig& cfg) {
  open_shell::refuse_second_order("solve_rohf", cfg);
  if (cfg.ah_threshold > 0.0)
    throw QuelixError::general(fmt::format(
        "solve_rohf: augmented-Hessian steps (ah_threshold = {}) are not available in this "
        "build; set ah_threshold to 0",
        core::shortest(cfg.ah_threshold)));
}

// Moves the closed and open columns (and their energies) to the choice of
// maximum overlap with the reference.
struct MomReference {
  Mat closed;
  Mat open;
};

void keep_occupied_set(Orbitals& orb, const Mat& s, const MomReference& ref, std::size_t n_closed,
                       std::size_t n_open) {
  MomOrbitals r = mom_reorder(orb.c, orb.eps, s, ref.closed, ref.open, n_closed, n_open);
  orb.c = std::move(r.mos);
  orb.eps = std::move(r.eps);
}

}  // namespace

Mat roothaan_fock(const Mat& fa, const Mat& fb, const Mat& da, const Mat& db, const Mat& s) {
  const Eigen::Index n = s.rows();
  const Mat fc = 0.5 * (fa + fb);
  return core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    Mat pc, po, pv;
    detail::gemm(db, false, s, false, pc);
    const Mat dab = da - db;
    detail::gemm(dab, false, s, false, po);
    detail::gemm(da, false, s, false, pv);
    pv = Mat::Identity(n, n) - pv;

    Mat f = 0.5 * triple(pc, fc, pc);
    f += 0.5 * triple(po, fc, po);
    f += 0.5 * triple(pv, fc, pv);
    f += triple(po, fb, pc);
    f += triple(po, fa, pv);
    f += triple(pv, fc, pc);
    Mat out = f + f.transpose();
    return out;
  });
}

std::pair<Mat, Mat> build_rohf_densities(const Mat& c, std::size_t n_closed, std::size_t n_open) {
  Mat db = density(c, n_closed);
  Mat da = db;
  if (n_open > 0) {
    core::with_blas_threads(core::opt_in_blas_threads(), [&] {
      const Mat c_open =
          c.middleCols(static_cast<Eigen::Index>(n_closed), static_cast<Eigen::Index>(n_open));
      Mat p;
      detail::gemm(c_open, false, c_open, true, p);
      da += p;
    });
  }
  return {std::move(da), std::move(db)};
}

Orbitals diagonalize(const Mat& f, const Mat& x) {
  // X is symmetric and square, so X F X is X^T F X and nothing is padded.
  return diagonalize_rect(f, x);
}

ScfResult solve_rohf_best_effort(const core::ParallelContext& ctx, const core::Molecule& mol,
                                 const integrals::PreparedBasis& basis, integrals::Operator op,
                                 const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  namespace os = open_shell;
  (void)op;  // the builders use the operator of the bounds

  // 1.-3. Kohn-Sham term and exchange settings, shifts, one-electron matrices,
  // nuclear energy, budget.
  const os::Start start =
      os::start("solve_rohf", refuse_unavailable_settings, ctx, mol, basis, cfg);
  UksXcTerm* const xc = start.xc.get();
  const ExchangeMix& mix = start.mix;
  const double omega = mix.omega;
  const double sigma_max = start.level_shift;
  const bool second_order_allowed = !start.metagga;
  const ScfSetup& setup = start.setup;
  const Mat& s = setup.overlap;
  const Mat& h = setup.hcore;
  const auto n = static_cast<Eigen::Index>(basis.nbasis);

  // 4. Occupations.
  const std::int64_t nelec = mol.nelec();
  const auto m = static_cast<std::int64_t>(mol.multiplicity);
  const auto [n_alpha, n_closed] = os::spin_counts("ROHF", nelec, m);
  const std::size_t n_open = n_alpha - n_closed;
  if (static_cast<std::int64_t>(n_alpha + n_closed) != nelec)
    throw QuelixError::general("ROHF: nocc_a + nocc_b != nelec");

  // 5.-7. Orthogonaliser, basis check, core guess.
  const Mat x = symmetric_orthogonalizer(s);
  (void)hcore_guess(s, h, std::max<std::uint64_t>(n_alpha, 1));
  // The core guess: orbitals of H through the orthogonaliser.
  Mat c = diagonalize_rect(h, x, "H' diag").c;
  Mat da, db;
  std::tie(da, db) = build_rohf_densities(c, n_closed, n_open);

  // 8.-10. DIIS, monitor, builders.
  Diis diis(cfg.diis_size);
  warn_if_diis_history_large("ROHF", static_cast<std::uint64_t>(n), cfg.diis_size, false, false,
                             setup.budget_bytes);
  ScfMonitor monitor;
  os::OpenShellFock fock = os::OpenShellFock::prepare(ctx, mol, basis, schwarz, cfg, mix,
                                                      setup.budget_bytes, setup.rsh_dfk.get());

  Mat fa = Mat::Zero(n, n);
  Mat fb = Mat::Zero(n, n);
  Mat* const focks[2] = {&fa, &fb};
  Mat f_eff = Mat::Zero(n, n);
  std::optional<Mat> previous_total;
  std::optional<MomReference> mom_ref;
  std::optional<Mat> induced;
  const bool mom_on = cfg.mom_after_iter != 0;

  for (std::uint64_t k = 1; k <= cfg.max_iter; ++k) {
    ctx.check_interrupted();

    // The density change between the previous iteration and this one.
    Mat d_total = da + db;
    if (previous_total) monitor.record_density_change(d_total, *previous_total);

    // Fock matrices and energy.
    fock.assemble(h, da, db, k, fa, fb);
    // A build cut short by an interrupt holds only part of J and K: stop before an
    // energy is formed from it and reported.
    ctx.check_interrupted();
    const double e1 = os::open_shell_energy(h, fa, fb, da, db);
    const double e_xc = xc ? xc->add_xc_uks(da, db, fa, fb) : 0.0;
    SolventTerms env = solvent_terms(mol, basis, cfg, setup, d_total, focks);
    induced = std::move(env.induced_dipoles);
    previous_total = std::move(d_total);
    const double energy =
        e1 + e_xc + env.e_cosmo + env.e_pcm + env.e_polarization + setup.nuclear_energy;

    // Effective Fock matrix and orbital error in the current orbitals.
    f_eff = roothaan_fock(fa, fb, da, db, s);
    const RohfGradient grad = rohf_gradient(fa, fb, c, n_closed, n_alpha);
    const Mat err = rohf_error(grad.r, c, s);
    const double err_max = jk::detail::max_abs(err);
    const double e_prev = monitor.last_energy;
    const double de = energy - e_prev;

    if (monitor.diverged(cfg.divergence_tol, energy)) throw QuelixError::scf_convergence(k, e_prev);
    if (monitor.stalled(cfg.stall_window, err_max)) throw QuelixError::scf_convergence(k, e_prev);

    if (core::toggle(core::ROHF_TRACE)) {
      const Orbitals now = diagonalize(f_eff, x);
      core::write_stderr(
          fmt::format("ROHFTRACE it={:>3} E={} dE={} err={} |g|vc={} |g|vo={} |g|oc={}  eps:{}\n",
                      k, fixed(energy, 10), exp_fixed(std::abs(de), 3), exp_fixed(err_max, 3),
                      exp_fixed(grad.g_vc, 3), exp_fixed(grad.g_vo, 3), exp_fixed(grad.g_oc, 3),
                      eigenvalue_window(now.eps, n_closed, n_alpha)));
    }
    if (cfg.verbose && ctx.rank == 0)
      print_stdout(fmt::format("ROHF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                                   fixed(energy, 10), exp_fixed(std::abs(de), 3),
                                   exp_fixed(monitor.last_drms, 3), exp_fixed(err_max, 3)));

    if (monitor.converged(k, energy, cfg.energy_conv, cfg.density_conv)) {
      // Orbitals of the effective Fock matrix; with the maximum-overlap method
      // the selected closed and open sets stay occupied.
      Orbitals fin = diagonalize(f_eff, x);
      if (mom_on && k > cfg.mom_after_iter && mom_ref)
        keep_occupied_set(fin, s, *mom_ref, n_closed, n_open);
      auto [da_fin, db_fin] = build_rohf_densities(fin.c, n_closed, n_open);
      ScfResult r;
      r.eps = std::move(fin.eps);
      r.density = da_fin + db_fin;
      r.density_alpha = std::move(da_fin);
      r.mos = std::move(fin.c);
      r.fock = std::move(f_eff);
      r.energy = energy;
      r.density_beta = std::move(db_fin);
      r.iterations = k;
      r.computed_quartets = fock.quartets();
      r.induced_dipoles = std::move(induced);
      r.converged = true;
      r.spin = Spin::RestrictedOpen;
      r.exit_reason = ScfExit::Converged;
      return r;
    }
    monitor.last_energy = energy;

    // New orbitals: augmented Hessian, Newton, or DIIS and diagonalisation.
    if (cfg.ah_threshold > 0.0 && k >= 4 && err_max < cfg.ah_threshold && omega == 0.0 &&
        second_order_allowed) {
      c = rohf_ah_step(c);
    } else if (second_order_allowed && k >= 4 && cfg.soscf_threshold > 0.0 &&
               err_max < cfg.soscf_threshold) {
      c = rohf_newton_step(c);
    } else {
      Mat f_x = diis.step(f_eff, err);
      os::add_virtual_shift(f_x, s, c, n_alpha, os::damped_shift(sigma_max, k, err_max));
      Orbitals next = diagonalize(f_x, x);
      if (mom_on && k > cfg.mom_after_iter && mom_ref)
        keep_occupied_set(next, s, *mom_ref, n_closed, n_open);
      if (mom_on && k >= cfg.mom_after_iter) {
        const auto nc = static_cast<Eigen::Index>(n_closed);
        const auto no = static_cast<Eigen::Index>(n_open);
        mom_ref = MomReference{Mat(next.c.leftCols(nc)), Mat(next.c.middleCols(nc, no))};
      }
      c = std::move(next.c);
    }
    std::tie(da, db) = build_rohf_densities(c, n_closed, n_open);
  }

  // The iteration limit: orbitals of the last effective Fock matrix (the
  // current ones if that fails) with the current densities.
  Orbitals last;
  try {
    last = diagonalize(f_eff, x);
    // The current densities carry the maximum-overlap choice; so do the orbitals.
    if (mom_on && mom_ref) keep_occupied_set(last, s, *mom_ref, n_closed, n_open);
  } catch (const QuelixError&) {
    last.eps.assign(static_cast<std::size_t>(n), 0.0);
    last.c = c;
  }
  ScfResult r;
  r.eps = std::move(last.eps);
  r.density = da + db;
  r.density_alpha = std::move(da);
  r.mos = std::move(last.c);
  r.fock = std::move(f_eff);
  r.energy = monitor.last_energy;
  r.density_beta = std::move(db);
  r.iterations = cfg.max_iter;
  r.computed_quartets = fock.quartets();
  r.induced_dipoles = std::move(induced);
  r.converged = false;
  r.spin = Spin::RestrictedOpen;
  r.exit_reason = ScfExit::MaxIter;
  return r;
}

ScfResult solve_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                     const integrals::PreparedBasis& basis, integrals::Operator op,
                     const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  ScfResult r = solve_rohf_best_effort(ctx, mol, basis, op, schwarz, cfg);
  if (!r.converged) throw QuelixError::scf_convergence(r.iterations, r.energy);
  return r;
}

}  // namespace quelix::scf
