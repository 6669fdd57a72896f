#include "kernel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::scf {

void validate_settings(const char* loop, Spin spin, const RhfConfig& cfg) {
  (void)spin;
  // The fronts refuse these in their own words; a record built elsewhere (a ladder
  // rung, a correlated method's reference) must not reach the loop unchecked either.
  if (const auto problem = threshold_problem(cfg))
    throw QuelixError::general(fmt::format("{}: {}", loop, *problem));
  refuse_unavailable_environments(cfg);
  jk::resolve_k_builder(cfg.k_builder, false, false);
}

ScfRun begin_run(const char* loop, Spin spin, const core::ParallelContext& ctx,
                 const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const RhfConfig& cfg) {
  validate_settings(loop, spin, cfg);
  // A functional brings its exchange-correlation term and, with it, the share of
  // exact exchange the Fock builders must supply.
  std::unique_ptr<RhfXcTerm> rks_xc;
  std::unique_ptr<UksXcTerm> uks_xc;
  ExchangeMix mix{1.0, 1.0, 0.0};
  if (cfg.functional) {
    if (spin == Spin::Restricted) {
      rks_xc = make_rks_xc_term(mol, basis, cfg);
      mix = rks_xc->exchange_mix();
    } else {
      uks_xc = make_uks_term(mol, basis, cfg);
      mix = uks_xc->exchange_mix();
    }
  }
  return ScfRun{ctx,  mol, basis, cfg, mix, prepare(ctx, mol, basis, cfg, mix), std::move(rks_xc),
                std::move(uks_xc)};
}

ScfResult run_kernel(const ScfRun& run, SpinPolicy& policy) {
  const RhfConfig& cfg = run.cfg;
  ScfMonitor monitor;
  for (std::uint64_t k = 1; k <= cfg.max_iter; ++k) {
    run.ctx.check_interrupted();

    // Fock matrices and energy. The energy of the Fock matrices is taken before
    // anything else enters them.
    const double e_one_two = policy.build_fock(k);
    // A build cut short by an interrupt holds only part of J and K: stop before an
    // energy is formed from it and reported.
    run.ctx.check_interrupted();
    const double e_xc = policy.add_xc();
    policy.modify_fock();
    // Solvation and embedding: every configured environment adds its operator to
    // each Fock matrix and returns its energy.
    SolventTerms env = solvent_terms(run.mol, run.basis, cfg, run.setup, policy.total_density(),
                                     policy.focks());
    policy.induced_dipoles = std::move(env.induced_dipoles);
    const double energy = e_one_two + e_xc + env.e_cosmo + env.e_pcm + env.e_polarization +
                          run.setup.nuclear_energy;

    // Error vector, progress, and the exits in the order divergence, stall,
    // convergence.
    const double err_max = policy.error_vector();
    const double e_prev = monitor.last_energy;
    if (!policy.reports_after_exit_tests()) policy.report(k, energy, err_max, monitor);
    if (monitor.diverged(cfg.divergence_tol, energy))
      return policy.stopped(ScfExit::Diverged, k, energy, e_prev, err_max);
    if (monitor.stalled(cfg.stall_window, err_max))
      return policy.stopped(ScfExit::Stalled, k, energy, e_prev, err_max);
    if (policy.reports_after_exit_tests()) policy.report(k, energy, err_max, monitor);
    if (monitor.converged(k, energy, cfg.energy_conv, cfg.density_conv) &&
        ScfMonitor::stationary(err_max, cfg.density_conv) && policy.may_converge(err_max))
      return policy.converged(k, energy);
    monitor.last_energy = energy;

    // New orbitals. Second-order (Newton, augmented-Hessian) steps take the place of
    // this update once the orbital gradient is small enough.
    policy.update_orbitals(k, energy, err_max, monitor);
  }
  return policy.iteration_limit(monitor.last_energy);
}

double rms(const Mat& m) {
  double sum = 0.0;
  const double* p = m.data();
  for (Eigen::Index i = 0; i < m.size(); ++i) sum += p[i] * p[i];
  const double n = static_cast<double>(std::max<Eigen::Index>(m.size(), 1));
  return std::sqrt(sum / n);
}

}  // namespace quelix::scf
