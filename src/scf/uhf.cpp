// The unrestricted spin policy of the SCF kernel and its entry points.

#include "quelix/scf/uhf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "aufbau.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "diis.hpp"
#include "quelix/scf/guess.hpp"
#include "mom.hpp"
#include "orthogonalizer.hpp"
#include "second_order.hpp"
#include "stability.hpp"
#include "uhf_bound.hpp"
#include "xc_family.hpp"
#include "fxc_store.hpp"
#include "quelix/scf/rohf.hpp"

namespace quelix::scf {

namespace {

namespace os = open_shell;
using core::exp_fixed;
using core::fixed;

// C_beta columns h and l rotated by 0.1 rad, so equal spin counts can leave the
// restricted solution.
void mix_homo_lumo(Mat& c, Eigen::Index h, Eigen::Index l) {
  constexpr double kCos = 0.9950041652780258;
  constexpr double kSin = 0.09983341664682815;
  for (Eigen::Index i = 0; i < c.rows(); ++i) {
    const double ch = c(i, h);
    const double cl = c(i, l);
    c(i, h) = kCos * ch + kSin * cl;
    c(i, l) = kCos * cl - kSin * ch;
  }
}

// The larger of two maxima; a NaN gives way to the other value.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Moves the occupied columns (and their energies) to the choice of maximum
// overlap with the reference; nothing without a reference or without electrons.
void keep_occupied_set(Orbitals& orb, const Mat& s, const std::optional<Mat>& ref, std::size_t n) {
  if (n == 0 || !ref) return;
  const Mat no_open(orb.c.rows(), 0);
  MomOrbitals r = mom_reorder(orb.c, orb.eps, s, *ref, no_open, n, 0);
  orb.c = std::move(r.mos);
  orb.eps = std::move(r.eps);
}

// "UHF warning: spin contamination ..." when <S^2> exceeds its ideal value by 0.1.
void warn_if_contaminated(const Mat& c_alpha, const Mat& c_beta, const Mat& s, std::size_t n_alpha,
                          std::size_t n_beta) {
  const double s2 = expectation_s_squared(c_alpha, c_beta, s, n_alpha, n_beta);
  const double sz = 0.5 * (static_cast<double>(n_alpha) - static_cast<double>(n_beta));
  const double ideal = sz * (sz + 1.0);
  if (s2 > ideal + 0.1)
    core::write_stderr(fmt::format(
        "UHF warning: spin contamination \u27e8S\u00b2\u27e9 = {} (ideal {})\n", fixed(s2, 4),
        fixed(ideal, 4)));
}

// The orbitals of one Fock build of the atomic spin densities (both spins alike for
// equal spin counts); nothing when the atomic densities cannot be formed.
std::optional<UhfGuess> atomic_density_orbitals(const ScfRun& run, FockAssembly& fock,
                                                const Mat& x, std::size_t n_alpha,
                                                std::size_t n_beta) {
  const auto sad = os::atomic_spin_densities(run, n_alpha, n_beta);
  if (!sad) return std::nullopt;
  const auto nbf = static_cast<Eigen::Index>(run.basis.nbasis);
  Mat fa = Mat::Zero(nbf, nbf);
  Mat fb = Mat::Zero(nbf, nbf);
  fock.assemble_open_shell(run.setup.hcore, sad->first, sad->second, 0, fa, fb);
  return UhfGuess{diagonalize_rect(fa, x).c, diagonalize_rect(fb, x).c};
}

class Unrestricted final : public SpinPolicy {
 public:
  Unrestricted(const ScfRun& run, const jk::SchwarzBounds& schwarz,
               const std::optional<UhfGuess>& guess, const FockModifier& fock_modifier,
               bool warn_contamination = true, bool break_symmetry = true)
      : run_(run),
        warn_contamination_(warn_contamination),
        cfg_(run.cfg),
        s_(run.setup.overlap),
        h_(run.setup.hcore),
        nbf_(static_cast<Eigen::Index>(run.basis.nbasis)),
        counts_(os::spin_counts("UHF", run.mol.nelec(),
                                static_cast<std::int64_t>(run.mol.multiplicity))),
        n_alpha_(counts_.first),
        n_beta_(counts_.second),
        na_(static_cast<Eigen::Index>(n_alpha_)),
        nb_(static_cast<Eigen::Index>(n_beta_)),
        sigma0_(effective_level_shift(cfg_)),
        x_(canonical_orthogonalizer(s_)),
        fock_modifier_(fock_modifier),
        mom_on_(cfg_.mom_after_iter != 0),
        schwarz_(schwarz),
        second_order_ok_(run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional)) {
    fock_.emplace(os::fock_assembly(run, schwarz));
    start_orbitals(guess);
    // Symmetry breaking for equal spin counts.
    if (break_symmetry && n_alpha_ == n_beta_ && na_ >= 1 && na_ < nbf_)
      mix_homo_lumo(c_beta_, na_ - 1, na_);
    d_alpha_ = density(c_alpha_, n_alpha_);
    d_beta_ = density(c_beta_, n_beta_);
    warn_if_diis_history_large("UHF", static_cast<std::uint64_t>(nbf_), cfg_.diis_size, true,
                               false, run.setup.budget_bytes);
    f_alpha_ = Mat::Zero(nbf_, nbf_);
    f_beta_ = Mat::Zero(nbf_, nbf_);
  }

  double build_fock(std::uint64_t k) override {
    // The occupied blocks the densities were made from let fitted exchange work
    // from orbitals; fractional occupations make densities that no block
    // reproduces, so those take the density path.
    std::optional<Mat> o_alpha, o_beta;
    if (!cfg_.fractional_occupation) {
      if (na_ > 0) o_alpha = Mat(c_alpha_.leftCols(na_));
      if (nb_ > 0) o_beta = Mat(c_beta_.leftCols(nb_));
    }
    fock_->assemble_open_shell(h_, d_alpha_, d_beta_, k, f_alpha_, f_beta_,
                               o_alpha ? &*o_alpha : nullptr, o_beta ? &*o_beta : nullptr);
    return os::open_shell_energy(h_, f_alpha_, f_beta_, d_alpha_, d_beta_);
  }

  double add_xc() override {
    return run_.uks_xc ? run_.uks_xc->add_xc_uks(d_alpha_, d_beta_, f_alpha_, f_beta_) : 0.0;
  }

  void modify_fock() override {
    if (fock_modifier_) fock_modifier_(f_alpha_, f_beta_);
  }

  const Mat& total_density() override {
    d_total_ = d_alpha_ + d_beta_;
    return d_total_;
  }
  std::span<Mat* const> focks() override { return fock_list_; }

  double error_vector() override {
    e_alpha_ = commutator_error(f_alpha_, d_alpha_, s_);
    e_beta_ = commutator_error(f_beta_, d_beta_, s_);
    return larger(jk::detail::max_abs(e_alpha_), jk::detail::max_abs(e_beta_));
  }

  void report(std::uint64_t k, double energy, double err_max, const ScfMonitor& monitor) override {
    const double de = std::abs(energy - monitor.last_energy);
    if (core::toggle(core::SCF_TRACE))
      core::write_stderr(
          fmt::format("UHF iter={:4}  E={}  dE={}  dp_rms={}  dp_max={}  err_max={}\n", k,
                      fixed(energy, 12), exp_fixed(de, 3), exp_fixed(monitor.last_drms, 3),
                      exp_fixed(monitor.last_dmax, 3), exp_fixed(err_max, 3)));
    if (cfg_.verbose && run_.ctx.rank == 0)
      print_stdout(fmt::format("UHF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                               fixed(energy, 10), exp_fixed(de, 3),
                               exp_fixed(monitor.last_drms, 3), exp_fixed(err_max, 3)));
  }

  // A diverging or stalled unrestricted run is an error carrying the energy of
  // the previous iteration.
  ScfResult stopped(ScfExit, std::uint64_t k, double, double e_prev, double) override {
    throw QuelixError::scf_convergence(k, e_prev);
  }

  ScfResult converged(std::uint64_t k, double energy) override {
    // The orbitals of this iteration's Fock matrices. The maximum-overlap
    // choice the densities were built from stays in the occupied columns.
    Orbitals fa = diagonalize_rect(f_alpha_, x_);
    Orbitals fb = diagonalize_rect(f_beta_, x_);
    if (mom_on_ && k > cfg_.mom_after_iter) {
      keep_occupied_set(fa, s_, ref_alpha_, n_alpha_);
      keep_occupied_set(fb, s_, ref_beta_, n_beta_);
    }
    // A density that occupies orbitals above empty ones (extrapolation can settle
    // there) keeps its own orbitals occupied, so that the stability check sees that
    // determinant and leaves it; a run without the check does not call it converged.
    const bool aufbau = mom_on_ || cfg_.fractional_occupation ||
                        occupy_as_densities(fa, fb, s_, d_alpha_, d_beta_, n_alpha_, n_beta_) ||
                        os::stability_checked(run_);
    if (warn_contamination_) warn_if_contaminated(fa.c, fb.c, s_, n_alpha_, n_beta_);
    ScfResult r = os::open_shell_result(Spin::Unrestricted, ScfExit::Converged, d_alpha_, d_beta_,
                                        std::move(fa.eps), std::move(fa.c), f_alpha_, energy, k,
                                        fock_->quartets(), std::move(induced_dipoles));
    r.eps_beta = std::move(fb.eps);
    r.mos_beta = std::move(fb.c);
    r.fock_beta = f_beta_;
    r.coulomb_fit = fock_->coulomb_fit();
    if (!aufbau) {
      r.converged = false;
      r.exit_reason = ScfExit::Stalled;
    }
    return r;
  }

  // One DIIS for both spins, the damped shift, diagonalisation, maximum overlap
  // and the densities (integer or fractional occupations).
  void update_orbitals(std::uint64_t k, double, double err_max, ScfMonitor& monitor) override {
    if (second_order_ok_ && cfg_.soscf_threshold > 0.0 && k >= kSecondOrderFirstIteration &&
        err_max < cfg_.soscf_threshold) {
      newton_update(monitor);
      return;
    }
    auto [fa_x, fb_x] = diis_.step_pair(f_alpha_, f_beta_, e_alpha_, e_beta_);
    const double sigma = os::damped_shift(sigma0_, k, err_max);
    os::add_virtual_shift(fa_x, s_, c_alpha_, n_alpha_, sigma);
    os::add_virtual_shift(fb_x, s_, c_beta_, n_beta_, sigma);
    Orbitals oa = diagonalize_rect(fa_x, x_);
    Orbitals ob = diagonalize_rect(fb_x, x_);
    if (mom_on_ && k > cfg_.mom_after_iter) {
      keep_occupied_set(oa, s_, ref_alpha_, n_alpha_);
      keep_occupied_set(ob, s_, ref_beta_, n_beta_);
    }
    c_alpha_ = std::move(oa.c);
    c_beta_ = std::move(ob.c);
    eps_alpha_ = std::move(oa.eps);
    eps_beta_ = std::move(ob.eps);
    if (mom_on_ && k >= cfg_.mom_after_iter) {
      ref_alpha_ = Mat(c_alpha_.leftCols(na_));
      ref_beta_ = Mat(c_beta_.leftCols(nb_));
    }
    const Mat d_old = d_alpha_ + d_beta_;
    if (cfg_.fractional_occupation) {
      d_alpha_ = density_fractional(c_alpha_, eps_alpha_, n_alpha_);
      d_beta_ = density_fractional(c_beta_, eps_beta_, n_beta_);
    } else {
      d_alpha_ = density(c_alpha_, n_alpha_);
      d_beta_ = density(c_beta_, n_beta_);
    }
    monitor.record_density_change(d_alpha_ + d_beta_, d_old);
  }

  // The last orbitals and densities with the core Hamiltonian's Fock matrices
  // and orbital energies.
  ScfResult iteration_limit(double last_energy) override {
    std::vector<double> eps_h;
    try {
      eps_h = diagonalize_rect(h_, x_).eps;
    } catch (const QuelixError&) {
      eps_h.assign(static_cast<std::size_t>(nbf_), 0.0);
    }
    ScfResult r = os::open_shell_result(Spin::Unrestricted, ScfExit::MaxIter, std::move(d_alpha_),
                                        std::move(d_beta_), eps_h, std::move(c_alpha_), h_,
                                        last_energy, cfg_.max_iter, fock_->quartets(),
                                        std::move(induced_dipoles));
    r.eps_beta = std::move(eps_h);
    r.mos_beta = std::move(c_beta_);
    r.fock_beta = h_;
    return r;
  }

 private:
  // One Newton step of both spins from the current orbitals and Fock matrices; the
  // densities follow with integer occupations.
  void newton_update(ScfMonitor& monitor) {
    const Mat fa_mo = to_mo(c_alpha_, f_alpha_);
    const Mat fb_mo = to_mo(c_beta_, f_beta_);
    const StepFxc fxc(kUhfFxcWhat, run_, d_alpha_, d_beta_);
    const UhfNewtonInputs in{run_.basis,  schwarz_,  c_alpha_,   c_beta_,
                             fa_mo,       fb_mo,     n_alpha_,   n_beta_,
                             run_.mix.x,  fxc.get(), cfg_.integral_thresh,
                             run_.setup.budget_bytes};
    auto [ca, cb] = uhf_newton_step(run_.ctx, in, kNewtonMaxInner, newton_shift(cfg_.level_shift),
                                    kNewtonMaxStep, kNewtonTol);
    c_alpha_ = std::move(ca);
    c_beta_ = std::move(cb);
    const Mat d_old = d_alpha_ + d_beta_;
    d_alpha_ = density(c_alpha_, n_alpha_);
    d_beta_ = density(c_beta_, n_beta_);
    monitor.record_density_change(d_alpha_ + d_beta_, d_old);
  }

  void start_orbitals(const std::optional<UhfGuess>& guess) {
    if (guess) {
      const Mat& ga = guess->alpha;
      const Mat& gb = guess->beta;
      if (ga.rows() != nbf_ || ga.cols() != nbf_ || gb.rows() != nbf_ || gb.cols() != nbf_)
        throw QuelixError::general(fmt::format(
            "solve_uhf_with_guess: initial MO shape mismatch (got ({}, {})/({}, {}), want "
            "({},{}))",
            ga.rows(), ga.cols(), gb.rows(), gb.cols(), nbf_, nbf_));
      c_alpha_ = ga;
      c_beta_ = gb;
      return;
    }
    // The core guess checks that the occupied space fits; its density is not used.
    (void)hcore_guess(s_, h_, std::max<std::uint64_t>(n_alpha_, 1));
    // An open shell starts from the superposition of atomic densities: the core
    // Hamiltonian's orbitals often lead to an excited state that the loop then
    // converges to. One Fock build of the atomic spin densities gives the orbitals.
    if (cfg_.sad_guess && n_alpha_ != n_beta_) {
      if (auto sad = atomic_density_orbitals(run_, *fock_, x_, n_alpha_, n_beta_)) {
        c_alpha_ = std::move(sad->alpha);
        c_beta_ = std::move(sad->beta);
        return;
      }
    }
    Orbitals core_orb = diagonalize_rect(h_, x_);
    c_alpha_ = core_orb.c;
    c_beta_ = std::move(core_orb.c);
  }

  const ScfRun& run_;
  const bool warn_contamination_;
  const RhfConfig& cfg_;
  const Mat& s_;
  const Mat& h_;
  const Eigen::Index nbf_;
  const std::pair<std::size_t, std::size_t> counts_;
  const std::size_t n_alpha_, n_beta_;
  const Eigen::Index na_, nb_;
  const double sigma0_;  // level shift of the DIIS path
  const Mat x_;          // canonical orthogonaliser
  const FockModifier fock_modifier_;  // held by value: callers pass temporaries
  const bool mom_on_;
  Mat c_alpha_, c_beta_;
  std::vector<double> eps_alpha_, eps_beta_;
  Mat d_alpha_, d_beta_, d_total_;
  Diis diis_{diis_capacity(run_.cfg)};
  std::optional<FockAssembly> fock_;
  Mat f_alpha_, f_beta_;
  Mat* const fock_list_[2] = {&f_alpha_, &f_beta_};
  Mat e_alpha_, e_beta_;  // commutator errors of this iteration
  std::optional<Mat> ref_alpha_, ref_beta_;
  const jk::SchwarzBounds& schwarz_;
  const bool second_order_ok_;  // no range separation, no meta-GGA
};

// Stability of the converged solution. The loop's aufbau occupations keep the
// symmetry of their start: the atomic-density start of C2- or of a radical cation
// (benzene+), or the core-Hamiltonian start of NH2, converges to a saddle point that
// lies above the ground state. The lowest eigenvalue of the
// orbital Hessian tells such a solution apart; a step along its rotation and a new
// run from there reach the lower solution.

// Orbitals of the orthogonalised basis: those without the marker energy of a
// dropped direction (they come first, the energies being ascending).
Eigen::Index kept_orbitals(const std::vector<double>& eps) {
  Eigen::Index n = 0;
  for (double e : eps)
    if (e < 0.5e6) ++n;
  return n;
}

struct Instability {
  HessianMode mode;
  Eigen::Index n = 0;  // orbitals the mode rotates
};

// The lowest orbital-Hessian mode of `r`. The search stops early once a Ritz value
// falls below `stop_below`: the solution is then unstable, though its mode is only
// a rough direction.
Instability lowest_mode(const ScfRun& run, const jk::SchwarzBounds& schwarz, const ScfResult& r,
                        std::size_t n_alpha, std::size_t n_beta, double stop_below) {
  Instability out;
  out.n = std::min(kept_orbitals(r.eps), kept_orbitals(*r.eps_beta));
  const Mat ca = r.mos.leftCols(out.n);
  const Mat cb = r.mos_beta->leftCols(out.n);
  const Mat fa_mo = to_mo(ca, r.fock);
  const Mat fb_mo = to_mo(cb, *r.fock_beta);
  const StepFxc fxc(kUhfFxcWhat, run, r.density_alpha, *r.density_beta);
  const UhfNewtonInputs in{run.basis,  schwarz,   ca,     cb,
                           fa_mo,      fb_mo,     n_alpha, n_beta,
                           run.mix.x,  fxc.get(), run.cfg.integral_thresh,
                           run.setup.budget_bytes};
  const RunTwoElectron two_electron(run, schwarz);
  out.mode = uhf_lowest_hessian_mode(run.ctx, in, stop_below, kModeTol, kMaxModeProducts,
                                     two_electron.get());
  return out;
}

// The converged orbitals rotated by `length` along the mode.
UhfGuess rotated(const ScfResult& r, const Instability& u, std::size_t n_alpha, std::size_t n_beta,
                 double length) {
  const auto n = static_cast<std::size_t>(u.n);
  UhfGuess g{r.mos, *r.mos_beta};
  g.alpha.leftCols(u.n) = cayley_rotate(r.mos.leftCols(u.n),
                                        ov_generator(length * u.mode.x_alpha, n_alpha, n),
                                        "UHF stability step");
  g.beta.leftCols(u.n) = cayley_rotate(r.mos_beta->leftCols(u.n),
                                       ov_generator(length * u.mode.x_beta, n_beta, n),
                                       "UHF stability step");
  return g;
}

// Iterations and quartets of every run an entry made.
struct Tally {
  std::uint64_t iterations = 0;
  std::uint64_t quartets = 0;
  std::size_t unstable = 0;  // stability checks that found an unstable solution
  std::size_t retried = 0;   // loops that used up their budget and went on to the retries
  void add(const ScfResult& r) {
    iterations += r.iterations;
    quartets += r.computed_quartets;
  }
};

bool second_order_allowed(const ScfRun& run) {
  return run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional);
}

// One loop from `guess` (the default start, with its symmetry breaking, when absent).
ScfResult run_loop(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                   const std::optional<UhfGuess>& guess, Tally& tally) {
  Unrestricted policy(run, schwarz, guess, FockModifier{}, false, !guess);
  try {
    ScfResult r = run_kernel(run, policy);
    tally.add(r);
    return r;
  } catch (const QuelixError& e) {
    if (e.kind() == ErrorKind::ScfConvergence) tally.iterations += e.iterations();
    throw;
  }
}

// The loop and, when it used up the full default iteration budget, the open-shell
// retries from the same start (an oscillating run's last orbitals are no better a
// start). With `below`, only a run that stopped below that energy is retried, and
// from its last orbitals: a follow along an unstable rotation that creeps towards a
// lower solution is continued there. The first converged result, else the first
// run's.
ScfResult run_with_retries(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                           const std::optional<UhfGuess>& guess, Tally& tally, bool speak,
                           std::optional<double> below = std::nullopt) {
  ScfResult first = run_loop(run, schwarz, guess, tally);
  if (first.converged || !os::may_retry(first, run.cfg)) return first;
  if (below && !(first.energy < *below)) return first;
  ++tally.retried;
  const std::optional<UhfGuess> start =
      below ? std::optional<UhfGuess>(UhfGuess{first.mos, *first.mos_beta}) : guess;
  for (const os::Retry& retry : os::retries(run.cfg, second_order_allowed(run))) {
    if (speak) os::announce_retry("UHF", first.iterations, retry);
    const ScfRun again =
        begin_run("solve_uhf", Spin::Unrestricted, run.ctx, run.mol, run.basis, retry.cfg);
    try {
      ScfResult r = run_loop(again, schwarz, start, tally);
      if (r.converged) return r;
    } catch (const QuelixError& e) {
      if (e.kind() != ErrorKind::ScfConvergence) throw;
    }
  }
  return first;
}

// The first converged solution below `from` reached from its orbitals rotated along
// the mode by each of `lengths` (radians) in turn, in the sense `sense` (+1 or -1);
// nothing when none is lower.
std::optional<ScfResult> first_lower(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                                     const ScfResult& from, const Instability& u,
                                     std::size_t n_alpha, std::size_t n_beta,
                                     std::span<const double> lengths, double sense,
                                     Tally& tally) {
  for (double length : lengths) {
    try {
      ScfResult r =
          run_with_retries(run, schwarz, rotated(from, u, n_alpha, n_beta, sense * length),
                           tally, false, from.energy - kLowerBy);
      if (r.converged && r.energy < from.energy - kLowerBy) return r;
    } catch (const QuelixError& e) {
      // A run from the rotated orbitals that stalls or diverges only failed to find a
      // lower solution.
      if (e.kind() != ErrorKind::ScfConvergence) throw;
    }
  }
  return std::nullopt;
}

// The lowest converged solution below `best` from its orbitals rotated along the
// unstable mode: the first of kFollowSteps that reaches one in each sense taken. The
// energy falls along both senses of the rotation, and the two can lead to different
// minima: on a route that needed the retries, where the loop wanders between close
// states (CN near 1.22 Angstrom, whose saddle point lies between the sigma-hole and
// pi-hole minima), both senses are tried; elsewhere the positive sense alone.
std::optional<ScfResult> lower_along(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                                     const ScfResult& best, const Instability& u,
                                     std::size_t n_alpha, std::size_t n_beta, Tally& tally) {
  std::optional<ScfResult> lower =
      first_lower(run, schwarz, best, u, n_alpha, n_beta, kFollowSteps, 1.0, tally);
  if (tally.retried > 0) {
    std::optional<ScfResult> other =
        first_lower(run, schwarz, best, u, n_alpha, n_beta, kFollowSteps, -1.0, tally);
    if (other && (!lower || other->energy < lower->energy)) lower = std::move(other);
  }
  return lower;
}

// While the converged solution is unstable (its settled lowest orbital-Hessian
// eigenvalue below unstable_below), new runs from its orbitals rotated along the
// unstable mode, keeping the lower converged solution. A follow that stops below the
// unstable solution without converging is continued by the retries. A solution that
// stays unstable comes back with converged false (after a warning when `speak` is
// set) unless `keep_unstable`; so does one whose check did not settle.
ScfResult follow_to_stable(const ScfRun& run, const jk::SchwarzBounds& schwarz, ScfResult best,
                           Tally& tally, bool speak, bool keep_unstable) {
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  for (std::size_t follow = 0;; ++follow) {
    Instability u;
    try {
      u = lowest_mode(run, schwarz, best, n_alpha, n_beta, os::unstable_below(run.cfg));
    } catch (const QuelixError& e) {
      if (!is_fxc_refusal(e, kUhfFxcWhat)) throw;
      if (speak) core::write_stderr("UHF warning: stability check skipped: " + e.message() + "\n");
      return best;
    }
    if (core::toggle(core::SCF_TRACE))
      core::write_stderr(fmt::format(
          "UHF stability: E={}  lowest Hessian eigenvalue={}  products={}  settled={}\n",
          fixed(best.energy, 12), exp_fixed(u.mode.eigenvalue, 3), u.mode.products,
          u.mode.settled));
    const bool unstable = u.mode.eigenvalue < os::unstable_below(run.cfg);
    if (!unstable && u.mode.settled) return best;
    if (unstable) ++tally.unstable;
    std::optional<ScfResult> lower;
    if (unstable && follow < kMaxFollows)
      lower = lower_along(run, schwarz, best, u, n_alpha, n_beta, tally);
    if (lower) {
      best = std::move(*lower);
      continue;
    }
    if (speak) {
      const std::string e = fixed(best.energy, 10);
      const std::string v = exp_fixed(u.mode.eigenvalue, 3);
      core::write_stderr(
          unstable ? fmt::format("UHF warning: the converged solution (E = {}) is unstable (lowest "
                                 "orbital-Hessian eigenvalue {}) and no lower solution was found "
                                 "along the unstable rotation; it is not a minimum\n",
                                 e, v)
                   : fmt::format("UHF warning: the stability check of the converged solution (E = "
                                 "{}) did not settle (lowest orbital-Hessian Ritz value {}); it is "
                                 "not known to be a minimum\n",
                                 e, v));
    }
    if (!keep_unstable) {
      best.converged = false;
      best.exit_reason = ScfExit::Stalled;
    }
    return best;
  }
}

// Rotation lengths of the broken-symmetry start along its mode, the longer first: the
// broken-symmetry solution lies far from the restricted one, and a short step falls
// back to the restricted solution.
constexpr double kBrokenSymmetrySteps[] = {1.0, 0.5};

// The broken-symmetry start of a closed-shell singlet. The default start keeps both
// spins nearly alike, and the follows from an unstable solution it reaches need not
// find the lowest state: N2 stretched to 2 Angstrom goes from the core Hamiltonian's
// start to an excited closed-shell determinant and on to a minimum 0.11 Eh above the
// solution with alpha spin on one atom and beta spin on the other. The restricted
// loop from the atomic densities (both spins alike, no mixing) reaches the
// closed-shell ground state; its lowest orbital-Hessian mode, searched until it
// settles (a search stopped at the first negative Ritz value gives a rough
// direction), polarises the spins of every stretched bond at once, and the loop from
// the orbitals rotated along it reaches the broken-symmetry solution. The first
// converged solution below the restricted one, else the restricted one; nothing when
// the atomic densities cannot be formed or the restricted loop does not converge.
std::optional<ScfResult> broken_symmetry_start(const ScfRun& run,
                                               const jk::SchwarzBounds& schwarz, Tally& tally) {
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  std::optional<UhfGuess> start;
  {
    FockAssembly fock = os::fock_assembly(run, schwarz);
    start = atomic_density_orbitals(run, fock, canonical_orthogonalizer(run.setup.overlap),
                                    n_alpha, n_beta);
  }
  if (!start) return std::nullopt;
  ScfResult restricted;
  try {
    restricted = run_with_retries(run, schwarz, start, tally, false);
  } catch (const QuelixError& e) {
    if (e.kind() != ErrorKind::ScfConvergence) throw;
    return std::nullopt;
  }
  if (!restricted.converged) return std::nullopt;
  Instability u;
  try {
    u = lowest_mode(run, schwarz, restricted, n_alpha, n_beta,
                    -std::numeric_limits<double>::infinity());
  } catch (const QuelixError& e) {
    if (!is_fxc_refusal(e, kUhfFxcWhat)) throw;
    return restricted;
  }
  if (core::toggle(core::SCF_TRACE))
    core::write_stderr(fmt::format(
        "UHF broken-symmetry start: E={}  lowest Hessian eigenvalue={}  products={}  "
        "settled={}\n",
        fixed(restricted.energy, 12), exp_fixed(u.mode.eigenvalue, 3), u.mode.products,
        u.mode.settled));
  if (!(u.mode.eigenvalue < os::unstable_below(run.cfg))) return restricted;
  std::optional<ScfResult> broken =
      first_lower(run, schwarz, restricted, u, n_alpha, n_beta, kBrokenSymmetrySteps, 1.0, tally);
  if (broken) return broken;
  return restricted;
}

}  // namespace

void bound_by_restricted_open_shell(ScfResult& best, double rohf_energy, bool speak) {
  if (!best.converged || !(best.energy > rohf_energy + kLowerBy)) return;
  if (speak)
    core::write_stderr(fmt::format(
        "UHF warning: the unrestricted solution (E = {}) lies above the restricted "
        "open-shell one (E = {}); it is an excited state\n",
        fixed(best.energy, 10), fixed(rohf_energy, 10)));
  best.converged = false;
  best.exit_reason = ScfExit::Stalled;
}

namespace {

// The loop from its default start with its retries, then the stability follow. With
// `ground_state` (the unrestricted answer itself, not a start for another method): a
// closed-shell singlet found unstable also runs the broken-symmetry start (also when
// its follow ended on a saddle it could not leave), and an
// open shell runs the restricted open-shell loop from the core Hamiltonian too: an
// unrestricted minimum above a restricted open-shell determinant of the same
// molecule is an excited state (formamide+ reaches one from the atomic densities),
// and the unrestricted loop from the restricted open-shell orbitals reaches the state
// below it. The lower of the stable solutions found. The result counts the
// iterations and quartets of every run. The spin-contamination warning and the
// others only when `speak` is set.
ScfResult solve_uhf_lowest(const ScfRun& run, const jk::SchwarzBounds& schwarz, bool speak,
                           bool ground_state) {
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  Tally tally;
  ScfResult best = run_with_retries(run, schwarz, std::nullopt, tally, speak);
  if (os::stability_checked(run)) {
    if (best.converged)
      best = follow_to_stable(run, schwarz, std::move(best), tally, speak, !speak);
    if (ground_state && n_alpha == n_beta && tally.unstable > 0) {
      if (std::optional<ScfResult> bs = broken_symmetry_start(run, schwarz, tally)) {
        ScfResult r = follow_to_stable(run, schwarz, std::move(*bs), tally, false, false);
        if (r.converged && (!best.converged || r.energy < best.energy - kLowerBy))
          best = std::move(r);
      }
    }
    // The restricted open-shell route runs also when every run from the default start
    // failed: its orbitals are a start of their own, from which a run can settle where
    // the runs from the atomic densities kept jumping between occupations.
    std::optional<ScfResult> ro;
    if (ground_state && run.mol.multiplicity > 1)
      ro = os::rohf_core_start(run.ctx, run.mol, run.basis, schwarz, run.cfg, tally.iterations);
    if (ro && (!best.converged || ro->energy < best.energy - kLowerBy)) {
      ScfResult r = run_with_retries(run, schwarz, UhfGuess{ro->mos, ro->mos}, tally, speak);
      if (r.converged) r = follow_to_stable(run, schwarz, std::move(r), tally, speak, false);
      if (r.converged && (!best.converged || r.energy < best.energy)) best = std::move(r);
    }
    // Whatever route failed, an unrestricted answer above a restricted open-shell
    // determinant of the same molecule is not the ground state it claims to be.
    if (ro) bound_by_restricted_open_shell(best, ro->energy, speak);
  }
  // A run that ran out of iterations (and its retries with it) reports its own
  // count, as the restricted open-shell entry does.
  if (best.exit_reason != ScfExit::MaxIter) {
    best.iterations = tally.iterations;
    best.computed_quartets = tally.quartets;
  }
  if (best.converged && speak) {
    warn_if_contaminated(best.mos, *best.mos_beta, run.setup.overlap, n_alpha, n_beta);
  }
  return best;
}

}  // namespace

ScfResult solve_uhf_fockmod(const core::ParallelContext& ctx, const core::Molecule& mol,
                            const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                            const RhfConfig& cfg, const std::optional<UhfGuess>& guess,
                            const FockModifier& fock_modifier) {
  const ScfRun run = begin_run("solve_uhf", Spin::Unrestricted, ctx, mol, basis, cfg);
  Unrestricted policy(run, schwarz, guess, fock_modifier);
  return run_kernel(run, policy);
}

ScfResult open_shell::solve_uhf_start(const core::ParallelContext& ctx, const core::Molecule& mol,
                                      const integrals::PreparedBasis& basis,
                                      const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  const ScfRun run = begin_run("solve_uhf", Spin::Unrestricted, ctx, mol, basis, cfg);
  // Only its natural orbitals are used, and the restricted open-shell run checks the
  // stability of its own solution: no check here.
  Tally tally;
  ScfResult r = run_with_retries(run, schwarz, std::nullopt, tally, false);
  if (r.exit_reason != ScfExit::MaxIter) r.iterations = tally.iterations;
  return r;
}

ScfResult solve_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                    const RhfConfig& cfg) {
  const ScfRun run = begin_run("solve_uhf", Spin::Unrestricted, ctx, mol, basis, cfg);
  ScfResult r = solve_uhf_lowest(run, schwarz, true, true);
  if (!r.converged) throw QuelixError::scf_convergence(r.iterations, r.energy);
  return r;
}

}  // namespace quelix::scf
