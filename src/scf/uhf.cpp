// The unrestricted loop: the unrestricted spin policy of the SCF kernel.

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
#include "xc_family.hpp"
#include "fxc_store.hpp"
#include "unrestricted.hpp"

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

class Unrestricted final : public SpinPolicy {
 public:
  // `fock` (when given) is the caller's assembly, shared between runs of one
  // molecule; `record` (when given) receives what the run saw.
  Unrestricted(const ScfRun& run, const jk::SchwarzBounds& schwarz,
               const std::optional<UhfGuess>& guess, SpinDensityStart density_start,
               const FockModifier& fock_modifier,
               bool warn_contamination = true, bool break_symmetry = true,
               FockAssembly* fock = nullptr, os::LoopRecord* record = nullptr)
      : run_(run),
        record_(record),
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
        density_start_(density_start),
        mom_on_(cfg_.mom_after_iter != 0),
        schwarz_(schwarz),
        second_order_ok_(run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional)) {
    if (fock) {
      shared_fock_ = fock;
    } else {
      own_fock_.emplace(os::fock_assembly(run, schwarz));
      shared_fock_ = &*own_fock_;
    }
    fock_ = shared_fock_;
    quartets_before_ = fock_->quartets();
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
    if (record_) {
      record_->offer(energy, c_alpha_, &c_beta_);
      record_->last_de = de;
      record_->last_drms = monitor.last_drms;
    }
    if (core::toggle(core::SCF_TRACE))
      core::write_stderr(
          fmt::format("UHF iter={:4}  E={}  dE={}  dp_rms={}  dp_max={}  err_max={}\n", k,
                      fixed(energy, 12), exp_fixed(de, 3), exp_fixed(monitor.last_drms, 3),
                      exp_fixed(monitor.last_dmax, 3), exp_fixed(err_max, 3)));
    if (cfg_.verbose && run_.ctx.rank == 0)
      print_stdout(fmt::format("UHF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                               fixed(energy, 10), exp_fixed(de, 3),
                               exp_fixed(monitor.last_drms, 3), exp_fixed(err_max, 3)));
    // Last, so that the trace shows the iteration that ends a competing loop.
    if (record_) record_->ask(energy, err_max, d_alpha_, d_beta_);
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
                                        (fock_->quartets() - quartets_before_), std::move(induced_dipoles));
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
                                        last_energy, cfg_.max_iter, (fock_->quartets() - quartets_before_),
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
    // The spin densities the caller starts the run from (the atomic densities of an
    // open shell): one Fock build of them gives the orbitals.
    if (density_start_) {
      if (auto d = density_start_(run_, n_alpha_, n_beta_)) {
        const auto [fa, fb] = os::spin_focks(run_, *fock_, d->first, d->second);
        c_alpha_ = diagonalize_rect(fa, x_).c;
        c_beta_ = diagonalize_rect(fb, x_).c;
        return;
      }
    }
    Orbitals core_orb = diagonalize_rect(h_, x_);
    c_alpha_ = core_orb.c;
    c_beta_ = std::move(core_orb.c);
  }

  const ScfRun& run_;
  os::LoopRecord* const record_;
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
  const SpinDensityStart density_start_;  // the caller's start without orbitals
  const bool mom_on_;
  Mat c_alpha_, c_beta_;
  std::vector<double> eps_alpha_, eps_beta_;
  Mat d_alpha_, d_beta_, d_total_;
  Diis diis_{diis_capacity(run_.cfg)};
  std::optional<FockAssembly> own_fock_;
  FockAssembly* shared_fock_ = nullptr;
  FockAssembly* fock_ = nullptr;        // the assembly in use, own or the caller's
  std::uint64_t quartets_before_ = 0;   // its count when this run began
  Mat f_alpha_, f_beta_;
  Mat* const fock_list_[2] = {&f_alpha_, &f_beta_};
  Mat e_alpha_, e_beta_;  // commutator errors of this iteration
  std::optional<Mat> ref_alpha_, ref_beta_;
  const jk::SchwarzBounds& schwarz_;
  const bool second_order_ok_;  // no range separation, no meta-GGA
};

// Orbitals of the orthogonalised basis: those without the marker energy of a
// dropped direction (they come first, the energies being ascending).
Eigen::Index kept_orbitals(const std::vector<double>& eps) {
  Eigen::Index n = 0;
  for (double e : eps)
    if (e < 0.5e6) ++n;
  return n;
}

}  // namespace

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

ScfResult run_unrestricted_loop(const ScfRun& run, FockAssembly& fock,
                                const jk::SchwarzBounds& schwarz,
                                const std::optional<UhfGuess>& start,
                                SpinDensityStart density_start, bool mix_equal_spins,
                                open_shell::LoopRecord* record) {
  Unrestricted policy(run, schwarz, start, density_start, FockModifier{}, false, mix_equal_spins,
                      &fock, record);
  return run_kernel(run, policy);
}

UhfMode uhf_lowest_mode(const ScfRun& run, const jk::SchwarzBounds& schwarz, FockAssembly& fock,
                        const ScfResult& r,
                        double stop_below, double tol, std::uint64_t max_products) {
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  UhfMode out;
  out.n_alpha = n_alpha;
  out.n_beta = n_beta;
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
  const RunTwoElectron two_electron(run, fock);
  out.mode = uhf_lowest_hessian_mode(run.ctx, in, stop_below, tol, max_products,
                                     two_electron.get());
  return out;
}

UhfGuess uhf_rotated(const ScfResult& r, const UhfMode& u, double length) {
  const auto n = static_cast<std::size_t>(u.n);
  UhfGuess g{r.mos, *r.mos_beta};
  g.alpha.leftCols(u.n) = cayley_rotate(r.mos.leftCols(u.n),
                                        ov_generator(length * u.mode.x_alpha, u.n_alpha, n),
                                        "UHF stability step");
  g.beta.leftCols(u.n) = cayley_rotate(r.mos_beta->leftCols(u.n),
                                       ov_generator(length * u.mode.x_beta, u.n_beta, n),
                                       "UHF stability step");
  return g;
}

ScfResult solve_unrestricted(const core::ParallelContext& ctx, const core::Molecule& mol,
                             const integrals::PreparedBasis& basis,
                             const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                             const std::optional<UhfGuess>& guess,
                             const FockModifier& fock_modifier, SpinDensityStart density_start) {
  const ScfRun run = begin_run("solve_uhf", Spin::Unrestricted, ctx, mol, basis, cfg);
  Unrestricted policy(run, schwarz, guess, density_start, fock_modifier);
  return run_kernel(run, policy);
}

}  // namespace quelix::scf
