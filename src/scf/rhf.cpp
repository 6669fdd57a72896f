#include "quelix/scf/rhf.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/scf/diis.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/scf/fock_assembly.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "quelix/scf/mom.hpp"
#include "quelix/scf/monitor.hpp"
#include "quelix/scf/occupation.hpp"
#include "quelix/scf/orthogonalizer.hpp"
#include "quelix/scf/sad.hpp"
#include "quelix/scf/smearing.hpp"
#include "quelix/scf/xc_family.hpp"

namespace quelix::scf {

namespace {

using core::exp_fixed;
using core::fixed;

// --- parts of the loop that later components supply -------------------------

// The Kohn-Sham term of a functional (exchange-correlation grids and libxc).
std::unique_ptr<RhfXcTerm> make_kohn_sham_term(const core::Molecule& mol,
                                               const integrals::PreparedBasis& basis,
                                               const RhfConfig& cfg) {
  return make_rks_xc_term(mol, basis, cfg);
}

// The Newton step that replaces DIIS and diagonalisation once the orbital
// gradient is small; it returns the rotated MO coefficients. Unreachable while
// refuse_unavailable_settings turns soscf_threshold > 0 away.
Mat second_order_step(const Mat& c, const Mat& fock, std::uint64_t nocc) {
  (void)c;
  (void)fock;
  (void)nocc;
  throw QuelixError::general("solve_rhf: second-order steps are not available in this build");
}

// Settings whose machinery this build lacks, refused before any integral work.
void refuse_unavailable_settings(const RhfConfig& cfg) {
  if (cfg.soscf_threshold > 0.0)
    throw QuelixError::general(fmt::format(
        "solve_rhf: second-order steps (soscf, soscf_threshold = {}) are not available in this "
        "build; set soscf_threshold to 0",
        core::shortest(cfg.soscf_threshold)));
}

// --- small dense helpers ------------------------------------------------------

double rms(const Mat& m) {
  double sum = 0.0;
  const double* p = m.data();
  for (Eigen::Index i = 0; i < m.size(); ++i) sum += p[i] * p[i];
  const double n = static_cast<double>(std::max<Eigen::Index>(m.size(), 1));
  return std::sqrt(sum / n);
}

// E1 = 1/2 sum D (H + F).
double one_two_electron_energy(const Mat& d, const Mat& h, const Mat& f) {
  double e = 0.0;
  const double* pd = d.data();
  const double* ph = h.data();
  const double* pf = f.data();
  for (Eigen::Index i = 0; i < d.size(); ++i) e += pd[i] * (ph[i] + pf[i]);
  return 0.5 * e;
}

}  // namespace

ScfResult solve_rhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, integrals::Operator op,
                    const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  // 1. Kohn-Sham term and exchange factors.
  std::unique_ptr<RhfXcTerm> xc;
  ExchangeMix mix{1.0, 1.0, 0.0};
  if (cfg.functional) {
    xc = make_kohn_sham_term(mol, basis, cfg);
    mix = xc->exchange_mix();
  }
  const bool exact_exchange = !cfg.functional || mix.x > 0.0 || mix.omega > 0.0;
  refuse_unavailable_settings(cfg);

  // 2. One-electron matrices, nuclear energy, budget.
  const ScfSetup setup = prepare(ctx, mol, basis, cfg, mix);
  const Mat& s = setup.overlap;
  const Mat& h = setup.hcore;
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);

  // 3. Electron count.
  const std::int32_t n_electrons = mol.nelec();
  if (n_electrons < 0)
    throw QuelixError::general(fmt::format(
        "solve_rhf: the molecule has {} electrons (charge {}); a negative electron count "
        "cannot be occupied \u2014 check the charge",
        n_electrons, mol.charge));
  if (n_electrons % 2 != 0) throw QuelixError::scf_convergence(0, 0.0);
  const auto nocc = static_cast<std::uint64_t>(n_electrons / 2);
  const auto nocc_i = static_cast<Eigen::Index>(nocc);

  // 4. Initial density.
  Mat d;
  if (cfg.initial_density) {
    const Mat& d0 = *cfg.initial_density;
    if (d0.rows() != nbf || d0.cols() != nbf)
      throw QuelixError::general(
          fmt::format("solve_rhf: the initial density is {} x {} but the basis has {} functions",
                      d0.rows(), d0.cols(), nbf));
    d = d0;
  } else if (cfg.sad_guess) {
    // A failed superposition falls back to the core guess; its error is dropped.
    std::optional<Mat> sad;
    try {
      sad = minao_projection_guess(mol, basis, basis.basis_set);
    } catch (const QuelixError&) {
      sad.reset();
    }
    d = sad ? std::move(*sad) : hcore_guess(s, h, nocc);
  } else {
    d = hcore_guess(s, h, nocc);
  }

  // 5.-7. Work matrices, DIIS, monitor.
  Mat f = Mat::Zero(nbf, nbf);
  DiisDriver diis(cfg.diis, cfg.diis_size, cfg.diis_switch_thresh);
  warn_if_diis_history_large("RHF", static_cast<std::uint64_t>(nbf), cfg.diis_size,
                             cfg.diis != DiisKind::Pulay && cfg.diis_switch_thresh > 0.0, false,
                             setup.budget_bytes);
  ScfMonitor monitor;

  // 8.-10. Builders and the effective level shift.
  const bool metagga = xc_is_metagga(cfg.functional);
  const double shift = effective_level_shift(cfg);
  FockAssembly fock = FockAssembly::prepare(ctx, mol, basis, op, schwarz, cfg, mix, exact_exchange,
                                            setup.budget_bytes, setup.rsh_dfk.get(), &d);

  // 11. Orthogonaliser; the occupied space must fit into it.
  const Mat x = canonical_orthogonalizer(s);
  if (nocc_i > x.cols())
    throw QuelixError::general(fmt::format(
        "solve_rhf: {} doubly occupied orbitals ({} electrons, charge {}) exceed the {} "
        "orbitals of the orthogonalized basis {} (nbasis = {}) \u2014 check the charge and the "
        "basis set",
        nocc, n_electrons, mol.charge, x.cols(), core::quoted(basis.basis_set.name), nbf));
  Mat c = Mat::Zero(nbf, nbf);
  std::vector<double> eps;

  // 13.-14.
  warn_if_rss_over_at_stage("RHF", "setup", setup.budget_bytes);
  if (cfg.max_iter == 0) return make_no_iteration_result(d);

  const bool mom_on = cfg.mom_after_iter != 0;
  std::optional<Mat> shift_ref;
  std::optional<Mat> mom_ref;
  std::optional<FermiOccupations> smearing;
  std::optional<Mat> induced;
  std::optional<Mat> c_occ;  // occupied block of the latest aufbau update (none while smearing)
  const double n_e = static_cast<double>(n_electrons);
  Mat* const fock_list[1] = {&f};

  for (std::uint64_t k = 1; k <= cfg.max_iter; ++k) {
    ctx.check_interrupted();
    const bool trace = core::toggle(core::SCF_TRACE);

    // Fock matrix and energy.
    fock.assemble(h, d, k, f, c_occ ? &*c_occ : nullptr);
    // A build cut short by an interrupt holds only part of J and K: stop before an
    // energy is formed from it and reported.
    ctx.check_interrupted();
    const double e1 = one_two_electron_energy(d, h, f);
    const double e_xc = xc ? xc->add_xc(d, f) : 0.0;
    SolventTerms env = solvent_terms(mol, basis, cfg, setup, d, fock_list);
    induced = std::move(env.induced_dipoles);
    const double energy =
        e1 + e_xc + env.e_cosmo + env.e_pcm + env.e_polarization + setup.nuclear_energy;

    // Commutator error and measures.
    const Mat comm = commutator_error(f, d, s);
    const double de = std::abs(energy - monitor.last_energy);
    const double err_max = jk::detail::max_abs(comm);
    const double g_rms = rms(comm);

    if (trace)
      core::write_stderr(
          fmt::format("SCF iter={:4}  E={}  dE={}  dp_rms={}  dp_max={}  |g|_rms={}  err_max={}\n",
                      k, fixed(energy, 12), exp_fixed(de, 3), exp_fixed(monitor.last_drms, 3),
                      exp_fixed(monitor.last_dmax, 3), exp_fixed(g_rms, 3), exp_fixed(err_max, 3)));
    if (cfg.verbose && ctx.rank == 0)
      print_stdout(fmt::format("SCF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                               fixed(energy, 10), exp_fixed(de, 3), exp_fixed(monitor.last_drms, 3),
                               exp_fixed(err_max, 3)));

    // Divergence, stall, convergence, in this order.
    const double rise = energy - monitor.last_energy;
    if (monitor.diverged(cfg.divergence_tol, energy)) {
      if (trace)
        core::write_stderr(fmt::format("SCF diverged at iter={}: dE={} > tol for 3 iters\n", k,
                                       exp_fixed(rise, 3)));
      return make_unconverged_result(ScfExit::Diverged, d, c, eps, energy, f, k, fock.quartets(),
                                     std::move(induced));
    }
    if (monitor.stalled(cfg.stall_window, err_max)) {
      if (trace)
        core::write_stderr(
            fmt::format("SCF stalled at iter={}: err_max={} (no progress over {} iters)\n", k,
                        exp_fixed(err_max, 3), *cfg.stall_window));
      return make_unconverged_result(ScfExit::Stalled, d, c, eps, energy, f, k, fock.quartets(),
                                     std::move(induced));
    }
    if (monitor.converged(k, energy, cfg.energy_conv, cfg.density_conv)) {
      if (trace && smearing && cfg.smearing_sigma) {
        const double sigma = *cfg.smearing_sigma;
        core::write_stderr(fmt::format(
            "SCF converged with Fermi smearing \u03c3={} Ha: \u03bc={} Ha, S={} k_B, "
            "E_free=E\u2212\u03c3S={} Ha\n",
            exp_fixed(sigma, 3), fixed(smearing->mu, 6), exp_fixed(smearing->entropy, 4),
            fixed(energy - sigma * smearing->entropy, 10)));
      }
      // The orbitals of the plain Fock matrix. With the maximum-overlap method
      // active, the occupied set it selected stays in the first nocc columns
      // (energies moving with their columns), so orbitals and density agree.
      Orbitals fin = diagonalize_rect(f, x);
      if (mom_on && k > cfg.mom_after_iter && mom_ref) {
        const Mat no_open(nbf, 0);
        MomOrbitals r = mom_reorder(fin.c, fin.eps, s, *mom_ref, no_open, nocc, 0);
        fin.c = std::move(r.mos);
        fin.eps = std::move(r.eps);
      }
      warn_if_rss_over_at_stage("RHF", "converged", setup.budget_bytes);
      return make_converged_result(d, std::move(fin.eps), std::move(fin.c), f, energy, k,
                                   fock.quartets(), std::move(induced));
    }
    monitor.last_energy = energy;

    // Orbital update: a Newton step once the gradient is small enough, else DIIS,
    // level shift, diagonalisation, occupations and density.
    if (cfg.soscf_threshold > 0.0 && k >= 4 && mix.omega == 0.0 && err_max < cfg.soscf_threshold &&
        !metagga) {
      c = second_order_step(c, f, nocc);
      if (shift > 0.0) shift_ref = c;
      c_occ = Mat(c.leftCols(nocc_i));
      Mat d_new;
      core::with_blas_threads(core::opt_in_blas_threads(),
                              [&] { detail::gemm(*c_occ, false, *c_occ, true, d_new); });
      d_new *= 2.0;
      monitor.record_density_change(d_new, d);
      d = std::move(d_new);
      if (k == cfg.max_iter)
        return make_unconverged_result(ScfExit::MaxIter, d, c, eps, energy, f, k, fock.quartets(),
                                       std::move(induced));
      continue;
    }
    Mat f_ext = diis.step(f, comm, d, energy, err_max);
    if (shift > 0.0 && shift_ref) {
      const double sigma_eff = shift * std::min(err_max / 0.1, 1.0);
      if (sigma_eff > 0.0) add_virtual_projector(f_ext, s, *shift_ref, nocc, sigma_eff);
    }
    Orbitals orb = diagonalize_rect(f_ext, x);
    if (shift > 0.0) shift_ref = orb.c;
    const Mat* ref = (mom_on && k > cfg.mom_after_iter && mom_ref) ? &*mom_ref : nullptr;
    ClosedShellOccupation occ = occupy_closed_shell(std::move(orb.c), std::move(orb.eps), s, ref,
                                                    nocc, cfg.smearing_sigma, n_e);
    c = std::move(occ.mos);
    eps = std::move(occ.eps);
    if (occ.smearing) {
      smearing = std::move(occ.smearing);
      c_occ.reset();
    } else {
      c_occ = Mat(c.leftCols(nocc_i));
    }
    if (mom_on && k >= cfg.mom_after_iter) mom_ref = Mat(c.leftCols(nocc_i));
    monitor.record_density_change(occ.density, d);
    d = std::move(occ.density);

    if (k == cfg.max_iter)
      return make_unconverged_result(ScfExit::MaxIter, d, c, eps, energy, f, k, fock.quartets(),
                                     std::move(induced));
  }
  QUELIX_ASSERT(false, "the SCF loop ends at max_iter");
}

}  // namespace quelix::scf
