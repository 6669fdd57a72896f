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
#include "diis.hpp"
#include "fock_assembly.hpp"
#include "quelix/scf/guess.hpp"
#include "mom.hpp"
#include "monitor.hpp"
#include "quelix/scf/uhf.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "second_order.hpp"
#include "stability.hpp"
#include "xc_family.hpp"
#include "fxc_store.hpp"
#include "geometry_point.hpp"

namespace quelix::scf {

namespace {

namespace os = open_shell;

// The unrestricted run whose natural orbitals start the loop.
constexpr std::uint64_t kStartMaxIter = 100;
constexpr double kStartEnergyConv = 1e-7;
constexpr double kStartDensityConv = 1e-5;
// It only supplies natural orbitals, which the restricted open-shell loop refines:
// looser bounds serve the first loop as well. A loop that fails from them is retried
// from the natural orbitals of the run converged to the start bounds above (CN at
// 1.20 Angstrom converges from those, not from the looser ones).
constexpr double kNaturalOrbitalEnergyConv = 1e-4;
constexpr double kNaturalOrbitalDensityConv = 1e-2;
// Two converged runs whose energies differ by less than this reached the same state.
constexpr double kDistinctStateGap = 1e-7;
using core::exp_fixed;
using core::fixed;

// The settings of a run made on the caller's behalf (a start, a bound): aufbau
// occupations, silent, and without the caller's stall and divergence tests, which
// are meant for the caller's own run.
RhfConfig plain_run(const RhfConfig& cfg) {
  RhfConfig out = cfg.clone();
  out.mom_after_iter = 0;
  out.verbose = false;
  out.stall_window.reset();
  out.divergence_tol.reset();
  return out;
}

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

// A density of the effective Fock matrix's orbitals this far from the converged one
// belongs to another determinant (a converged one differs by the convergence error).
constexpr double kOtherDeterminant = 1e-3;

// The orbitals c with each of the closed, open and virtual spaces rotated to the
// eigenvectors of f within it (ascending within each space).
Orbitals semicanonical(const Mat& c, const Mat& f, std::size_t n_closed, std::size_t n_open) {
  Orbitals out;
  out.c = c;
  out.eps.reserve(static_cast<std::size_t>(c.cols()));
  const auto nc = static_cast<Eigen::Index>(n_closed);
  const auto no = static_cast<Eigen::Index>(n_open);
  const std::pair<Eigen::Index, Eigen::Index> spaces[] = {
      {0, nc}, {nc, no}, {nc + no, c.cols() - nc - no}};
  for (const auto& [first, count] : spaces) {
    if (count == 0) continue;
    const Mat block = c.middleCols(first, count);
    const core::Eigh eig = core::eigh_dc(triple(block, f, block), true);
    Mat rotated;
    detail::gemm(block, false, eig.vectors, false, rotated);
    out.c.middleCols(first, count) = rotated;
    out.eps.insert(out.eps.end(), eig.values.begin(), eig.values.end());
  }
  return out;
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

namespace {

class RestrictedOpen final : public SpinPolicy {
 public:
  // `start` (nbf x nbf common orbitals) replaces the default start when given.
  // `refined_start`: the default start's unrestricted run converged to the start
  // bounds, not the looser natural-orbital ones.
  RestrictedOpen(const ScfRun& run, const jk::SchwarzBounds& schwarz, const Mat* start = nullptr,
                 bool refined_start = false)
      : run_(run),
        cfg_(run.cfg),
        s_(run.setup.overlap),
        h_(run.setup.hcore),
        n_(static_cast<Eigen::Index>(run.basis.nbasis)),
        counts_(os::spin_counts("ROHF", run.mol.nelec(),
                                static_cast<std::int64_t>(run.mol.multiplicity))),
        n_alpha_(counts_.first),
        n_closed_(counts_.second),
        n_open_(n_alpha_ - n_closed_),
        sigma_max_(effective_level_shift(cfg_)),
        x_(symmetric_orthogonalizer(s_)),
        mom_on_(cfg_.mom_after_iter != 0),
        schwarz_(schwarz),
        refined_start_(refined_start),
        second_order_ok_(run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional)) {
    if (static_cast<std::int64_t>(n_alpha_ + n_closed_) != run.mol.nelec())
      throw QuelixError::general("ROHF: nocc_a + nocc_b != nelec");
    // The core guess checks that the occupied space fits; its density is not used.
    (void)hcore_guess(s_, h_, std::max<std::uint64_t>(n_alpha_, 1));
    // The core Hamiltonian's orbitals start every restricted open-shell run. The
    // superposition of atomic densities is no better a start here: its common
    // orbitals put the unpaired electron of the CN radical into a pi orbital,
    // and the loop converges to that excited state, shifted or not.
    fock_.emplace(os::fock_assembly(run, schwarz));
    if (start) {
      if (start->rows() != n_ || start->cols() != n_)
        throw QuelixError::general(
            fmt::format("ROHF: start orbitals of shape ({}, {}), want ({}, {})", start->rows(),
                        start->cols(), n_, n_));
      c_ = *start;
    } else {
      c_ = start_orbitals(schwarz);
    }
    std::tie(da_, db_) = build_rohf_densities(c_, n_closed_, n_open_);
    warn_if_diis_history_large("ROHF", static_cast<std::uint64_t>(n_), cfg_.diis_size, false,
                               false, run.setup.budget_bytes);
    fa_ = Mat::Zero(n_, n_);
    fb_ = Mat::Zero(n_, n_);
    f_eff_ = Mat::Zero(n_, n_);
  }

  double build_fock(std::uint64_t k) override {
    fock_->assemble_open_shell(h_, da_, db_, k, fa_, fb_);
    return os::open_shell_energy(h_, fa_, fb_, da_, db_);
  }

  double add_xc() override {
    return run_.uks_xc ? run_.uks_xc->add_xc_uks(da_, db_, fa_, fb_) : 0.0;
  }

  const Mat& total_density() override {
    d_total_ = da_ + db_;
    return d_total_;
  }
  std::span<Mat* const> focks() override { return fock_list_; }

  // The effective Fock matrix and the orbital error in the current orbitals.
  double error_vector() override {
    f_eff_ = roothaan_fock(fa_, fb_, da_, db_, s_);
    grad_ = rohf_gradient(fa_, fb_, c_, n_closed_, n_alpha_);
    err_ = rohf_error(grad_.r, c_, s_);
    return jk::detail::max_abs(err_);
  }

  bool reports_after_exit_tests() const override { return true; }

  void report(std::uint64_t k, double energy, double err_max, const ScfMonitor& monitor) override {
    const double de = energy - monitor.last_energy;
    if (core::toggle(core::ROHF_TRACE)) {
      const Orbitals now = diagonalize(f_eff_, x_);
      core::write_stderr(
          fmt::format("ROHFTRACE it={:>3} E={} dE={} err={} |g|vc={} |g|vo={} |g|oc={}  eps:{}\n",
                      k, fixed(energy, 10), exp_fixed(std::abs(de), 3), exp_fixed(err_max, 3),
                      exp_fixed(grad_.g_vc, 3), exp_fixed(grad_.g_vo, 3), exp_fixed(grad_.g_oc, 3),
                      eigenvalue_window(now.eps, n_closed_, n_alpha_)));
    }
    if (cfg_.verbose && run_.ctx.rank == 0)
      print_stdout(fmt::format("ROHF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                               fixed(energy, 10), exp_fixed(std::abs(de), 3),
                               exp_fixed(monitor.last_drms, 3), exp_fixed(err_max, 3)));
  }

  // A diverging or stalled restricted open-shell run is an error carrying the
  // energy of the previous iteration.
  ScfResult stopped(ScfExit, std::uint64_t k, double, double e_prev, double) override {
    throw QuelixError::scf_convergence(k, e_prev);
  }

  ScfResult converged(std::uint64_t k, double energy) override {
    // Orbitals of the effective Fock matrix; with the maximum-overlap method
    // the selected closed and open sets stay occupied.
    Orbitals fin = diagonalize(f_eff_, x_);
    if (mom_on_ && k > cfg_.mom_after_iter && mom_ref_)
      keep_occupied_set(fin, s_, *mom_ref_, n_closed_, n_open_);
    auto [da_fin, db_fin] = build_rohf_densities(fin.c, n_closed_, n_open_);
    // A converged determinant need not be the aufbau one of its effective Fock matrix
    // (second-order steps keep the occupations they start from): the lowest
    // eigenvectors then describe another determinant than the energy, and the
    // orbitals of this one are kept, canonical within each of its three spaces.
    if (jk::detail::max_abs(da_fin - da_) > kOtherDeterminant ||
        jk::detail::max_abs(db_fin - db_) > kOtherDeterminant) {
      fin = semicanonical(c_, f_eff_, n_closed_, n_open_);
      std::tie(da_fin, db_fin) = build_rohf_densities(fin.c, n_closed_, n_open_);
      core::write_stderr(fmt::format(
          "ROHF warning: the converged determinant (E = {}) is not the aufbau one of its "
          "effective Fock matrix (an occupied orbital lies above an emptier one)\n",
          fixed(energy, 10)));
    }
    return os::open_shell_result(Spin::RestrictedOpen, ScfExit::Converged, std::move(da_fin),
                                 std::move(db_fin), std::move(fin.eps), std::move(fin.c),
                                 std::move(f_eff_), energy, k, fock_->quartets(),
                                 std::move(induced_dipoles));
  }

  // Pulay DIIS of the effective Fock matrix, the damped shift of the virtual
  // space, diagonalisation, maximum overlap and the spin densities.
  void update_orbitals(std::uint64_t k, double, double err_max, ScfMonitor& monitor) override {
    const bool late = second_order_ok_ && k >= kSecondOrderFirstIteration;
    const bool ah = late && cfg_.ah_threshold > 0.0 && err_max < cfg_.ah_threshold;
    if (ah || (late && cfg_.soscf_threshold > 0.0 && err_max < cfg_.soscf_threshold)) {
      second_order_update(ah, monitor);
      return;
    }
    Mat f_x = diis_.step(f_eff_, err_);
    os::add_virtual_shift(f_x, s_, c_, n_alpha_, os::damped_shift(sigma_max_, k, err_max));
    Orbitals next = diagonalize(f_x, x_);
    if (mom_on_ && k > cfg_.mom_after_iter && mom_ref_)
      keep_occupied_set(next, s_, *mom_ref_, n_closed_, n_open_);
    if (mom_on_ && k >= cfg_.mom_after_iter) {
      const auto nc = static_cast<Eigen::Index>(n_closed_);
      const auto no = static_cast<Eigen::Index>(n_open_);
      mom_ref_ = MomReference{Mat(next.c.leftCols(nc)), Mat(next.c.middleCols(nc, no))};
    }
    c_ = std::move(next.c);
    std::tie(da_, db_) = build_rohf_densities(c_, n_closed_, n_open_);
    monitor.record_density_change(da_ + db_, d_total_);
  }

  // Orbitals of the last effective Fock matrix (the current ones if that fails)
  // with the current densities.
  ScfResult iteration_limit(double last_energy) override {
    Orbitals last;
    try {
      last = diagonalize(f_eff_, x_);
      // The current densities carry the maximum-overlap choice; so do the orbitals.
      if (mom_on_ && mom_ref_) keep_occupied_set(last, s_, *mom_ref_, n_closed_, n_open_);
    } catch (const QuelixError&) {
      last.eps.assign(static_cast<std::size_t>(n_), 0.0);
      last.c = c_;
    }
    return os::open_shell_result(Spin::RestrictedOpen, ScfExit::MaxIter, std::move(da_),
                                 std::move(db_), std::move(last.eps), std::move(last.c),
                                 std::move(f_eff_), last_energy, cfg_.max_iter, fock_->quartets(),
                                 std::move(induced_dipoles));
  }

  // The spin Fock matrices of the last iteration (those of a converged solution).
  const Mat& fock_alpha() const { return fa_; }
  const Mat& fock_beta() const { return fb_; }

  // The iterations of that run (also when it did not converge); 0 without one.
  std::uint64_t start_uhf_iterations() const { return start_uhf_iterations_; }

 private:
  // The starting orbitals. By default the natural orbitals of a loosely converged
  // unrestricted run of the same settings: neither the core Hamiltonian nor the
  // atomic densities alone lead every radical to its ground state (the core start
  // takes OH to an excited state, the atomic start CN), while the unrestricted loop
  // from the atomic densities finds both. The core start when asked for, or when the
  // unrestricted run fails.
  Mat start_orbitals(const jk::SchwarzBounds& schwarz) {
    if (cfg_.sad_guess && n_open_ > 0) {
      if (std::optional<Mat> c = unrestricted_natural_orbitals(schwarz)) return std::move(*c);
    }
    return diagonalize_rect(h_, x_, "H' diag").c;
  }

  std::optional<Mat> unrestricted_natural_orbitals(const jk::SchwarzBounds& schwarz) {
    RhfConfig loose = plain_run(cfg_);
    loose.max_iter = kStartMaxIter;
    loose.energy_conv = std::max(
        cfg_.energy_conv, refined_start_ ? kStartEnergyConv : kNaturalOrbitalEnergyConv);
    loose.density_conv = std::max(
        cfg_.density_conv, refined_start_ ? kStartDensityConv : kNaturalOrbitalDensityConv);
    loose.soscf_threshold = 0.0;
    loose.ah_threshold = 0.0;
    ScfResult u;
    try {
      u = os::solve_uhf_start(run_.ctx, run_.mol, run_.basis, schwarz, loose);
    } catch (const QuelixError& e) {
      if (e.kind() == ErrorKind::Interrupted) throw;
      if (e.kind() == ErrorKind::ScfConvergence) start_uhf_iterations_ = e.iterations();
      return std::nullopt;
    }
    start_uhf_iterations_ = u.iterations;
    if (!u.converged) return std::nullopt;
    // Natural orbitals in the orthonormal basis: eigenvectors of X S D S X, by
    // descending occupation.
    Mat sx, m;
    core::with_blas_threads(core::opt_in_blas_threads(), [&] {
      detail::gemm(s_, false, x_, false, sx);
      m = triple(sx, u.density, sx);
    });
    core::Eigh eig = core::eigh_dc(m, true);
    Mat u_desc = eig.vectors.rowwise().reverse();
    Mat c;
    detail::gemm(x_, false, u_desc, false, c);
    return c;
  }

  // A Newton or augmented-Hessian step from the orbitals the current densities were
  // built from (the gradient and the Fock matrices belong to them; the eigenvectors
  // of the effective Fock matrix would describe other densities until convergence).
  // The DIIS history and the maximum-overlap reference stay as they are.
  void second_order_update(bool augmented_hessian, ScfMonitor& monitor) {
    const Mat& c_can = c_;
    Mat fa_mo, fb_mo;
    core::with_blas_threads(core::opt_in_blas_threads(), [&] {
      fa_mo = triple(c_can, fa_, c_can);
      fb_mo = triple(c_can, fb_, c_can);
    });
    const StepFxc fxc(kRohfFxcWhat, run_, da_, db_);
    const RohfNewtonInputs in{run_.basis, schwarz_,   c_can,     fa_mo,
                              fb_mo,      n_closed_,  n_open_,   run_.mix.x,
                              fxc.get(),  cfg_.integral_thresh,
                              run_.setup.budget_bytes};
    Mat next = augmented_hessian
             ? rohf_ah_step(run_.ctx, in, kAhMaxSubspace, kAhMaxStep, kNewtonTol).first
             : rohf_newton_step(run_.ctx, in, kNewtonMaxInner, newton_shift(cfg_.level_shift),
                                kRohfNewtonMaxStep, kNewtonTol)
                   .first;
    c_ = std::move(next);
    std::tie(da_, db_) = build_rohf_densities(c_, n_closed_, n_open_);
    monitor.record_density_change(da_ + db_, d_total_);
  }

  const ScfRun& run_;
  const RhfConfig& cfg_;
  const Mat& s_;
  const Mat& h_;
  const Eigen::Index n_;
  const std::pair<std::size_t, std::size_t> counts_;
  const std::size_t n_alpha_, n_closed_, n_open_;
  const double sigma_max_;  // level shift of the DIIS path
  const Mat x_;             // symmetric orthogonaliser
  const bool mom_on_;
  Mat c_;  // common orbitals
  Mat da_, db_, d_total_;
  Diis diis_{diis_capacity(run_.cfg)};
  std::optional<FockAssembly> fock_;
  Mat fa_, fb_, f_eff_;
  Mat* const fock_list_[2] = {&fa_, &fb_};
  RohfGradient grad_;
  Mat err_;  // orbital error of this iteration
  std::optional<MomReference> mom_ref_;
  const jk::SchwarzBounds& schwarz_;
  const bool refined_start_;
  const bool second_order_ok_;  // no range separation, no meta-GGA
  std::uint64_t start_uhf_iterations_ = 0;
};

}  // namespace

namespace {

// The lowest orbital-Hessian mode of the converged solution `r` of `run`, whose last
// iteration built the spin Fock matrices fa and fb. Nothing when the response kernel
// does not fit the budget (with a warning).
std::optional<RohfHessianMode> lowest_mode(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                                           const ScfResult& r, const Mat& fa, const Mat& fb) {
  const auto [n_alpha, n_closed] =
      os::spin_counts("ROHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  Mat fa_mo, fb_mo;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    fa_mo = triple(r.mos, fa, r.mos);
    fb_mo = triple(r.mos, fb, r.mos);
  });
  try {
    const StepFxc fxc(kRohfFxcWhat, run, r.density_alpha, *r.density_beta);
    const RohfNewtonInputs in{run.basis,
                              schwarz,
                              r.mos,
                              fa_mo,
                              fb_mo,
                              n_closed,
                              n_alpha - n_closed,
                              run.mix.x,
                              fxc.get(),
                              run.cfg.integral_thresh,
                              run.setup.budget_bytes};
    const RunTwoElectron two_electron(run, schwarz);
    return rohf_lowest_hessian_mode(run.ctx, in, os::unstable_below(run.cfg), kModeTol,
                                    kMaxModeProducts, two_electron.get());
  } catch (const QuelixError& e) {
    if (!is_fxc_refusal(e, kRohfFxcWhat)) throw;
    core::write_stderr("ROHF warning: stability check skipped: " + e.message() + "\n");
    return std::nullopt;
  }
}

// The loop from `start` (the default start when null); `ran` (when given) grows by the
// iterations of the unrestricted start and of the loop. With `mode`, a converged solution whose
// run the stability check applies to gets the lowest mode of its orbital Hessian;
// `refined_start` as for the policy.
ScfResult run_rohf_loop(const core::ParallelContext& ctx, const core::Molecule& mol,
                        const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                        const RhfConfig& cfg, std::uint64_t* ran = nullptr, const Mat* start = nullptr,
                        std::optional<RohfHessianMode>* mode = nullptr,
                        bool refined_start = false) {
  const ScfRun run = begin_run("solve_rohf", Spin::RestrictedOpen, ctx, mol, basis, cfg);
  RestrictedOpen policy(run, schwarz, start, refined_start);
  if (ran) *ran += policy.start_uhf_iterations();
  ScfResult r = run_kernel(run, policy);
  if (ran) *ran += r.iterations;
  if (mode) {
    mode->reset();
    if (r.converged && os::stability_checked(run))
      *mode = lowest_mode(run, schwarz, r, policy.fock_alpha(), policy.fock_beta());
  }
  return r;
}

}  // namespace

ScfResult solve_rohf_best_effort(const core::ParallelContext& ctx, const core::Molecule& mol,
                                 const integrals::PreparedBasis& basis, integrals::Operator op,
                                 const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  (void)op;  // the builders use the operator of the bounds
  return run_rohf_loop(ctx, mol, basis, schwarz, cfg);
}

namespace {

// One attempt of solve_rohf: the loop and, for a run that used up the full default
// iteration budget, the open-shell retries (the core start sends radicals such as CN
// between occupations; restricted open-shell Kohn-Sham runs such as OH with PBE
// cycle below an error of a few 1e-2). Nothing when none converges; the first run's
// exit is kept for the error. `start` and `mode` as for run_rohf_loop; the retries of
// the default start use its refined form.
std::optional<ScfResult> rohf_attempt(const core::ParallelContext& ctx, const core::Molecule& mol,
                                      const integrals::PreparedBasis& basis,
                                      const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                                      ScfResult& first, std::uint64_t& ran,
                                      const Mat* start = nullptr,
                                      std::optional<RohfHessianMode>* mode = nullptr) {
  first = run_rohf_loop(ctx, mol, basis, schwarz, cfg, &ran, start, mode);
  if (first.converged) return std::move(first);
  if (!os::may_retry(first, cfg)) return std::nullopt;
  const bool second_order_allowed = !xc_is_metagga(cfg.functional);
  for (const os::Retry& retry : os::retries(cfg, second_order_allowed)) {
    os::announce_retry("ROHF", first.iterations, retry);
    ScfResult again =
        run_rohf_loop(ctx, mol, basis, schwarz, retry.cfg, &ran, start, mode, true);
    if (again.converged) return again;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScfResult> open_shell::rohf_core_start(const core::ParallelContext& ctx,
                                                     const core::Molecule& mol,
                                                     const integrals::PreparedBasis& basis,
                                                     const jk::SchwarzBounds& schwarz,
                                                     const RhfConfig& cfg,
                                                     std::uint64_t& iterations) {
  RhfConfig core_start = plain_run(cfg);
  core_start.sad_guess = false;
  // Its energy only bounds the unrestricted answer, to within kLowerBy, and its orbitals
  // only start another unrestricted run: the start bounds do for both, whatever the
  // caller's own convergence.
  core_start.energy_conv = kStartEnergyConv;
  core_start.density_conv = kStartDensityConv;
  ScfResult first;
  try {
    return rohf_attempt(ctx, mol, basis, schwarz, core_start, first, iterations);
  } catch (const QuelixError& e) {
    if (e.kind() == ErrorKind::Interrupted) throw;
    return std::nullopt;
  }
}

namespace {

// A solution of solve_rohf after its stability follow.
struct Followed {
  ScfResult r;
  bool stable = false;  // a settled lowest orbital-Hessian eigenvalue above the threshold
};

// The converged orbitals rotated by `length` along the mode.
Mat rotated(const ScfResult& r, const RohfHessianMode& mode, std::size_t n_closed,
            std::size_t n_open, double length) {
  const RohfBlocks step{length * mode.x.vc, length * mode.x.vo, length * mode.x.oc};
  const Mat k = rohf_generator(step, static_cast<std::size_t>(r.mos.cols()), n_closed, n_open);
  return cayley_rotate(r.mos, k, "ROHF stability step");
}

// While the converged solution is unstable (its settled lowest orbital-Hessian
// eigenvalue below the threshold of the settings), new attempts from its orbitals
// rotated along the unstable mode, keeping the lower converged solution. A solution
// that stays unstable, or whose check did not settle, comes back with converged false
// after a warning; one the check does not apply to comes back as it is.
Followed follow_to_stable(const core::ParallelContext& ctx, const core::Molecule& mol,
                          const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                          const RhfConfig& cfg, ScfResult best, std::optional<RohfHessianMode> mode,
                          std::uint64_t& ran) {
  const auto [n_alpha, n_closed] =
      os::spin_counts("ROHF", mol.nelec(), static_cast<std::int64_t>(mol.multiplicity));
  const double threshold = os::unstable_below(cfg);
  for (std::size_t follow = 0;; ++follow) {
    if (!mode) return {std::move(best), false};
    if (core::toggle(core::ROHF_TRACE))
      core::write_stderr(fmt::format(
          "ROHF stability: E={}  lowest Hessian eigenvalue={}  products={}  settled={}\n",
          fixed(best.energy, 12), exp_fixed(mode->eigenvalue, 3), mode->products, mode->settled));
    const bool unstable = mode->eigenvalue < threshold;
    if (!unstable && mode->settled) return {std::move(best), true};
    bool lower = false;
    if (unstable && follow < kMaxFollows) {
      for (double length : kFollowSteps) {
        const Mat start = rotated(best, *mode, n_closed, n_alpha - n_closed, length);
        std::optional<RohfHessianMode> next_mode;
        ScfResult first;
        std::optional<ScfResult> r;
        try {
          r = rohf_attempt(ctx, mol, basis, schwarz, cfg, first, ran, &start, &next_mode);
        } catch (const QuelixError& e) {
          // A run from the rotated orbitals that stalls or diverges only failed to
          // find a lower solution.
          if (e.kind() != ErrorKind::ScfConvergence) throw;
          continue;
        }
        if (r && r->energy < best.energy - kLowerBy) {
          best = std::move(*r);
          mode = std::move(next_mode);
          lower = true;
          break;
        }
      }
    }
    if (lower) continue;
    const std::string e = fixed(best.energy, 10);
    const std::string v = exp_fixed(mode->eigenvalue, 3);
    core::write_stderr(
        unstable ? fmt::format("ROHF warning: the converged solution (E = {}) is unstable (lowest "
                               "orbital-Hessian eigenvalue {}) and no lower solution was found "
                               "along the unstable rotation; it is not a minimum\n",
                               e, v)
                 : fmt::format("ROHF warning: the stability check of the converged solution (E = "
                               "{}) did not settle (lowest orbital-Hessian Ritz value {}); it is "
                               "not known to be a minimum\n",
                               e, v));
    best.converged = false;
    best.exit_reason = ScfExit::Stalled;
    return {std::move(best), false};
  }
}

// One start of solve_rohf: the attempt and the stability follow of its solution.
std::optional<Followed> checked_attempt(const core::ParallelContext& ctx, const core::Molecule& mol,
                                        const integrals::PreparedBasis& basis,
                                        const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                                        ScfResult& first, std::uint64_t& ran) {
  std::optional<RohfHessianMode> mode;
  std::optional<ScfResult> r =
      rohf_attempt(ctx, mol, basis, schwarz, cfg, first, ran, nullptr, &mode);
  if (!r) return std::nullopt;
  return follow_to_stable(ctx, mol, basis, schwarz, cfg, std::move(*r), std::move(mode), ran);
}

}  // namespace

ScfResult solve_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                     const integrals::PreparedBasis& basis, integrals::Operator op,
                     const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  (void)op;  // the builders use the operator of the bounds
  ScfResult first;
  // Every run counts: the unrestricted start, the loops and their retries.
  std::uint64_t ran = 0;
  std::optional<Followed> best =
      checked_attempt(ctx, mol, basis, schwarz, cfg, first, ran);
  // The default start (natural orbitals of an unrestricted run) and the core start
  // each send some radicals to an excited state that the loop then converges to; the
  // excited states met so far (OH from the core start, CH3O) are saddle points that the
  // check steps off. A solution the check proves a minimum is kept; otherwise the
  // core start runs too and the lower of the two converged runs is kept.
  if (cfg.sad_guess && mol.multiplicity > 1 && !(best && best->stable)) {
    RhfConfig core_start = cfg.clone();
    core_start.sad_guess = false;
    ScfResult core_first;
    std::optional<Followed> other;
    try {
      other = checked_attempt(ctx, mol, basis, schwarz, core_start, core_first, ran);
    } catch (const QuelixError& e) {
      // The second start only looks for a lower state: its failure (a stall, a
      // second-order step that cannot proceed) leaves the first run's outcome.
      if (e.kind() == ErrorKind::Interrupted || !best) throw;
    }
    // A minimum the check confirmed beats a solution it did not; of two alike the
    // lower is kept.
    if (other && (!best || (other->r.converged && !best->r.converged) ||
                  (other->r.converged == best->r.converged &&
                   other->r.energy < best->r.energy - kDistinctStateGap)))
      best = std::move(other);
  }
  if (best && best->r.converged) {
    // No word when the loosely converged unrestricted start lay above this energy (CN
    // near 1.17 Angstrom): only its natural orbitals were used, and the unrestricted
    // entry bounds its own answer by the restricted open-shell energy.
    best->r.iterations = ran;
    return std::move(best->r);
  }
  if (best) throw QuelixError::scf_convergence(ran, best->r.energy);
  throw QuelixError::scf_convergence(first.iterations, first.energy);
}

StartedSolution rohf_from_orbitals(const core::ParallelContext& ctx, const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis,
                                   const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                                   const Mat& start) {
  ScfResult first;
  std::uint64_t ran = 0;
  std::optional<RohfHessianMode> mode;
  std::optional<ScfResult> r = rohf_attempt(ctx, mol, basis, schwarz, cfg, first, ran, &start, &mode);
  if (!r) throw QuelixError::scf_convergence(first.iterations, first.energy);
  r->iterations = ran;
  StartedSolution out{std::move(*r), std::nullopt};
  if (mode) out.check = StateCheck{mode->eigenvalue, mode->settled};
  return out;
}

}  // namespace quelix::scf
