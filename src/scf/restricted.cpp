// The closed-shell loop: the restricted spin policy of the SCF kernel.

#include "restricted.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "aufbau.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/phase_times.hpp"
#include "diis.hpp"
#include "fock_assembly.hpp"
#include "quelix/scf/guess.hpp"
#include "mom.hpp"
#include "occupation.hpp"
#include "orthogonalizer.hpp"
#include "quelix/scf/uhf.hpp"
#include "second_order.hpp"
#include "smearing.hpp"
#include "xc_family.hpp"
#include "fxc_store.hpp"

namespace quelix::scf {

namespace {

using core::exp_fixed;
using core::fixed;

// E1 = 1/2 sum D (H + F).
double one_two_electron_energy(const Mat& d, const Mat& h, const Mat& f) {
  double e = 0.0;
  const double* pd = d.data();
  const double* ph = h.data();
  const double* pf = f.data();
  for (Eigen::Index i = 0; i < d.size(); ++i) e += pd[i] * (ph[i] + pf[i]);
  return 0.5 * e;
}

// Doubly occupied orbitals of the molecule's electrons. Errors: General for a
// negative count; ScfConvergence {0, 0} for an odd one.
std::uint64_t doubly_occupied(const core::Molecule& mol) {
  const std::int32_t n_electrons = mol.nelec();
  if (n_electrons < 0)
    throw QuelixError::general(fmt::format(
        "solve_rhf: the molecule has {} electrons (charge {}); a negative electron count "
        "cannot be occupied \u2014 check the charge",
        n_electrons, mol.charge));
  if (n_electrons % 2 != 0) throw QuelixError::scf_convergence(0, 0.0);
  return static_cast<std::uint64_t>(n_electrons / 2);
}

class Restricted final : public SpinPolicy {
 public:
  Restricted(const ScfRun& run, const integrals::Operator& op, const jk::SchwarzBounds& schwarz,
             ClosedShellStart start)
      : run_(run),
        cfg_(run.cfg),
        s_(run.setup.overlap),
        h_(run.setup.hcore),
        nbf_(static_cast<Eigen::Index>(run.basis.nbasis)),
        nocc_(doubly_occupied(run.mol)),
        nocc_i_(static_cast<Eigen::Index>(nocc_)),
        n_electrons_(static_cast<double>(run.mol.nelec())),
        d_(start(run, nocc_)),
        f_(Mat::Zero(nbf_, nbf_)),
        diis_(make_diis(cfg_, nbf_, run.setup.budget_bytes)),
        shift_(effective_level_shift(cfg_)),
        mom_on_(cfg_.mom_after_iter != 0),
        fock_(make_fock(run, op, schwarz, d_)),
        x_(canonical_orthogonalizer(s_)),
        c_(Mat::Zero(nbf_, nbf_)),
        schwarz_(schwarz),
        second_order_ok_(run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional)),
        energy_stage_on_(cfg_.diis != DiisKind::Pulay && cfg_.diis_switch_thresh > 0.0),
        start_not_from_orbitals_(cfg_.initial_density.has_value() || cfg_.sad_guess) {
    // The occupied space must fit into the orthogonalised basis.
    if (nocc_i_ > x_.cols())
      throw QuelixError::general(fmt::format(
          "solve_rhf: {} doubly occupied orbitals ({} electrons, charge {}) exceed the {} "
          "orbitals of the orthogonalized basis {} (nbasis = {}) \u2014 check the charge and "
          "the basis set",
          nocc_, run.mol.nelec(), run.mol.charge, x_.cols(), core::quoted(run.basis.basis_set.name),
          nbf_));
    warn_if_rss_over_at_stage("RHF", "setup", run.setup.budget_bytes);
  }

  double build_fock(std::uint64_t k) override {
    const core::ScopedPhase phase("fock: assembly");
    fock_.assemble(h_, d_, k, f_, c_occ_ ? &*c_occ_ : nullptr);
    return one_two_electron_energy(d_, h_, f_);
  }

  double add_xc() override { return run_.rks_xc ? run_.rks_xc->add_xc(d_, f_) : 0.0; }

  const Mat& total_density() override { return d_; }
  std::span<Mat* const> focks() override { return fock_list_; }

  double error_vector() override {
    const core::ScopedPhase phase("error vector");
    comm_ = commutator_error(f_, d_, s_);
    return jk::detail::max_abs(comm_);
  }

  void report(std::uint64_t k, double energy, double err_max, const ScfMonitor& monitor) override {
    trace_ = core::toggle(core::SCF_TRACE);
    const double de = std::abs(energy - monitor.last_energy);
    if (trace_)
      core::write_stderr(fmt::format(
          "SCF iter={:4}  E={}  dE={}  dp_rms={}  dp_max={}  |g|_rms={}  err_max={}\n", k,
          fixed(energy, 12), exp_fixed(de, 3), exp_fixed(monitor.last_drms, 3),
          exp_fixed(monitor.last_dmax, 3), exp_fixed(rms(comm_), 3), exp_fixed(err_max, 3)));
    if (cfg_.verbose && run_.ctx.rank == 0)
      print_stdout(fmt::format("SCF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                               fixed(energy, 10), exp_fixed(de, 3),
                               exp_fixed(monitor.last_drms, 3), exp_fixed(err_max, 3)));
  }

  // Divergence and stall are values of the closed-shell loop, so that the ladder
  // can go on from them.
  ScfResult stopped(ScfExit why, std::uint64_t k, double energy, double e_prev,
                    double err_max) override {
    if (trace_ && why == ScfExit::Diverged)
      core::write_stderr(fmt::format("SCF diverged at iter={}: dE={} > tol for 3 iters\n", k,
                                     exp_fixed(energy - e_prev, 3)));
    if (trace_ && why == ScfExit::Stalled)
      core::write_stderr(
          fmt::format("SCF stalled at iter={}: err_max={} (no progress over {} iters)\n", k,
                      exp_fixed(err_max, 3), *cfg_.stall_window));
    return make_unconverged_result(why, d_, c_, eps_, energy, f_, k, fock_.quartets(),
                                   std::move(induced_dipoles));
  }

  // The energy-based DIIS stage only picks combinations of earlier Fock matrices;
  // one that reproduces the current density holds the loop still with a large
  // error, and the energy and density tests would pass. While that stage is active
  // (its error threshold is never reached by a converged run) they do not count.
  //
  // Nor does a density that occupies orbitals of its own Fock matrix above empty
  // ones: extrapolated Fock matrices can hold the loop on such a self-consistent
  // density (stretched H2 with both electrons on one atom, its occupied orbital 0.7 Eh
  // above the empty one). The next update then starts afresh from the plain Fock
  // matrix, whose lowest orbitals it occupies (a run that cannot leave such states,
  // swapping between mirror images, ends unconverged). Fermi smearing and the
  // maximum-overlap method choose their occupations on purpose.
  bool may_converge(double err_max) const override {
    if (energy_stage_on_ && err_max >= cfg_.diis_switch_thresh) return false;
    if (mom_on_ || smearing_) return true;
    Orbitals orb = diagonalize_rect(f_, x_);
    const Mat spin_density = 0.5 * d_;
    if (occupy_as_density(orb, s_, spin_density, nocc_).aufbau) return true;
    restart_from_plain_fock_ = true;
    return false;
  }

  ScfResult converged(std::uint64_t k, double energy) override {
    if (trace_ && smearing_ && cfg_.smearing_sigma) {
      const double sigma = *cfg_.smearing_sigma;
      core::write_stderr(fmt::format(
          "SCF converged with Fermi smearing \u03c3={} Ha: \u03bc={} Ha, S={} k_B, "
          "E_free=E\u2212\u03c3S={} Ha\n",
          exp_fixed(sigma, 3), fixed(smearing_->mu, 6), exp_fixed(smearing_->entropy, 4),
          fixed(energy - sigma * smearing_->entropy, 10)));
    }
    // The orbitals of the plain Fock matrix. With the maximum-overlap method
    // active, the occupied set it selected stays in the first nocc columns
    // (energies moving with their columns), so orbitals and density agree.
    Orbitals fin = diagonalize_rect(f_, x_);
    if (mom_on_ && k > cfg_.mom_after_iter && mom_ref_) {
      const Mat no_open(nbf_, 0);
      MomOrbitals r = mom_reorder(fin.c, fin.eps, s_, *mom_ref_, no_open, nocc_, 0);
      fin.c = std::move(r.mos);
      fin.eps = std::move(r.eps);
    }
    warn_if_rss_over_at_stage("RHF", "converged", run_.setup.budget_bytes);
    ScfResult out = make_converged_result(d_, std::move(fin.eps), std::move(fin.c), f_, energy,
                                          k, fock_.quartets(), std::move(induced_dipoles));
    out.coulomb_fit = fock_.coulomb_fit();
    return out;
  }

  // DIIS (with its energy stage), the shift of the virtual space, diagonalisation,
  // maximum overlap or Fermi smearing, and the density.
  void update_orbitals(std::uint64_t k, double energy, double err_max,
                       ScfMonitor& monitor) override {
    const bool restart = restart_from_plain_fock_;
    restart_from_plain_fock_ = false;
    if (restart) diis_ = DiisDriver(cfg_.diis, diis_capacity(cfg_), cfg_.diis_switch_thresh);
    if (!restart && second_order_due(k, err_max)) {
      newton_update(monitor);
      return;
    }
    // A start density that no orbitals produced (atomic densities, a caller's matrix)
    // has an energy that no determinant has; in the energy-based stage it looks like
    // the best point and traps the loop there, so that stage begins with the first
    // density made from orbitals.
    Mat f_ext = [&] {
      const core::ScopedPhase phase("diis");
      if (restart) return Mat(f_);
      return (k == 1 && start_not_from_orbitals_) ? diis_.pulay.step(f_, comm_)
                                                  : diis_.step(f_, comm_, d_, energy, err_max);
    }();
    if (shift_ > 0.0 && shift_ref_) {
      const double sigma_eff = shift_ * std::min(err_max / 0.1, 1.0);
      if (sigma_eff > 0.0) add_virtual_projector(f_ext, s_, *shift_ref_, nocc_, sigma_eff);
    }
    Orbitals orb = [&] {
      const core::ScopedPhase phase("diagonalisation");
      return diagonalize_rect(f_ext, x_);
    }();
    const core::ScopedPhase phase("density");
    if (shift_ > 0.0) shift_ref_ = orb.c;
    const Mat* ref = (mom_on_ && k > cfg_.mom_after_iter && mom_ref_) ? &*mom_ref_ : nullptr;
    ClosedShellOccupation occ = occupy_closed_shell(std::move(orb.c), std::move(orb.eps), s_, ref,
                                                    nocc_, cfg_.smearing_sigma, n_electrons_);
    c_ = std::move(occ.mos);
    eps_ = std::move(occ.eps);
    if (occ.smearing) {
      smearing_ = std::move(occ.smearing);
      c_occ_.reset();
    } else {
      c_occ_ = Mat(c_.leftCols(nocc_i_));
    }
    if (mom_on_ && k >= cfg_.mom_after_iter) mom_ref_ = Mat(c_.leftCols(nocc_i_));
    monitor.record_density_change(occ.density, d_);
    d_ = std::move(occ.density);
  }

  ScfResult iteration_limit(double last_energy) override {
    if (cfg_.max_iter == 0) return make_no_iteration_result(d_);
    return make_unconverged_result(ScfExit::MaxIter, d_, c_, eps_, last_energy, f_, cfg_.max_iter,
                                   fock_.quartets(), std::move(induced_dipoles));
  }

 private:
  // Newton steps replace DIIS once the error is small, for integer occupations and
  // functionals without range separation or kinetic-energy density.
  bool second_order_due(std::uint64_t k, double err_max) const {
    return second_order_ok_ && cfg_.soscf_threshold > 0.0 && k >= kSecondOrderFirstIteration &&
           err_max < cfg_.soscf_threshold && !smearing_;
  }

  // One Newton step from the current orbitals and Fock matrix; the density follows.
  void newton_update(ScfMonitor& monitor) {
    const Mat fock_mo = to_mo(c_, f_);
    // Both spins carry half the density; the step applies the kernel to (D1, D1).
    const Mat half = 0.5 * d_;
    const StepFxc fxc(kRhfFxcWhat, run_, half, half);
    const RhfNewtonInputs in{run_.basis, schwarz_,  c_, fock_mo, nocc_, run_.mix.x,
                             fxc.get(),  cfg_.integral_thresh, run_.setup.budget_bytes};
    c_ = rhf_newton_step(run_.ctx, in, kNewtonMaxInner, newton_shift(cfg_.level_shift),
                         kNewtonMaxStep, kNewtonTol);
    c_occ_ = Mat(c_.leftCols(nocc_i_));
    Mat d_new = 2.0 * density(c_, nocc_);
    monitor.record_density_change(d_new, d_);
    d_ = std::move(d_new);
  }

  static DiisDriver make_diis(const RhfConfig& cfg, Eigen::Index nbf, std::uint64_t budget_bytes) {
    warn_if_diis_history_large("RHF", static_cast<std::uint64_t>(nbf), cfg.diis_size,
                               cfg.diis != DiisKind::Pulay && cfg.diis_switch_thresh > 0.0, false,
                               budget_bytes);
    return DiisDriver(cfg.diis, diis_capacity(cfg), cfg.diis_switch_thresh);
  }

  static FockAssembly make_fock(const ScfRun& run, const integrals::Operator& op,
                                const jk::SchwarzBounds& schwarz, const Mat& d) {
    const bool exact_exchange = !run.cfg.functional || run.mix.x > 0.0 || run.mix.omega > 0.0;
    return FockAssembly::prepare(run.ctx, run.mol, run.basis, op, schwarz, run.cfg, run.mix,
                                 exact_exchange, run.setup.budget_bytes, run.setup.rsh_dfk.get(),
                                 &d);
  }

  const ScfRun& run_;
  const RhfConfig& cfg_;
  const Mat& s_;
  const Mat& h_;
  const Eigen::Index nbf_;
  const std::uint64_t nocc_;
  const Eigen::Index nocc_i_;
  const double n_electrons_;
  Mat d_;  // spin-summed density, 2 C_occ C_occ^T
  Mat f_;
  Mat* const fock_list_[1] = {&f_};
  DiisDriver diis_;
  const double shift_;
  const bool mom_on_;
  FockAssembly fock_;
  const Mat x_;  // canonical orthogonaliser
  Mat c_;
  std::vector<double> eps_;
  Mat comm_;                              // commutator error of this iteration
  std::optional<Mat> shift_ref_;          // orbitals the level shift projects with
  std::optional<Mat> mom_ref_;            // occupied columns of the maximum-overlap reference
  std::optional<FermiOccupations> smearing_;
  std::optional<Mat> c_occ_;  // occupied block of the latest aufbau update (none while smearing)
  bool trace_ = false;
  // The density the loop settled on was not aufbau: the next update takes the plain
  // Fock matrix with a fresh extrapolation history.
  mutable bool restart_from_plain_fock_ = false;
  const jk::SchwarzBounds& schwarz_;
  const bool second_order_ok_;  // no range separation, no meta-GGA
  const bool energy_stage_on_;  // ADIIS / EDIIS stage in use
  const bool start_not_from_orbitals_;
};

}  // namespace


Mat given_or_core_density(const ScfRun& run, std::uint64_t nocc) {
  // Guess time, with whatever the start runs inside it.
  const core::ScopedPhase phase("guess");
  const core::PhaseMute inner;
  const RhfConfig& cfg = run.cfg;
  const auto nbf = static_cast<Eigen::Index>(run.basis.nbasis);
  if (cfg.initial_density) {
    const Mat& d0 = *cfg.initial_density;
    if (d0.rows() != nbf || d0.cols() != nbf)
      throw QuelixError::general(
          fmt::format("solve_rhf: the initial density is {} x {} but the basis has {} functions",
                      d0.rows(), d0.cols(), nbf));
    return d0;
  }
  return hcore_guess(run.setup.overlap, run.setup.hcore, nocc);
}

ScfResult run_closed_shell(const core::ParallelContext& ctx, const core::Molecule& mol,
                           const integrals::PreparedBasis& basis, integrals::Operator op,
                           const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                           ClosedShellStart start) {
  ScfResult result = [&] {
    const core::ScopedPhase phase("scf other");
    const ScfRun run = begin_run("solve_rhf", Spin::Restricted, ctx, mol, basis, cfg);
    Restricted policy(run, op, schwarz, start);
    return run_kernel(run, policy);
  }();
  core::report_phase_totals("rhf");
  return result;
}

}  // namespace quelix::scf
