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
#include "orthogonalizer.hpp"
#include "quelix/scf/uhf.hpp"
#include "rohf_loop.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "open_shell_start.hpp"
#include "second_order.hpp"
#include "stability.hpp"
#include "xc_family.hpp"
#include "fxc_store.hpp"

namespace quelix::scf {

namespace {

namespace os = open_shell;

using core::exp_fixed;
using core::fixed;

// a^T b c by BLAS.
Mat triple(const Mat& a, const Mat& b, const Mat& c) {
  Mat bc, out;
  detail::gemm(b, false, c, false, bc);
  detail::gemm(a, true, bc, false, out);
  return out;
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
Orbitals semicanonical(const Mat& c, const Mat& f, std::size_t n_closed, std::size_t n_open,
                       Eigen::Index kept) {
  Orbitals out;
  out.c = c;
  out.eps.reserve(static_cast<std::size_t>(c.cols()));
  const auto nc = static_cast<Eigen::Index>(n_closed);
  const auto no = static_cast<Eigen::Index>(n_open);
  // The zero columns of dropped directions (after the first `kept`) stay as they are.
  const std::pair<Eigen::Index, Eigen::Index> spaces[] = {
      {0, nc}, {nc, no}, {nc + no, kept - nc - no}};
  for (const auto& [first, count] : spaces) {
    if (count == 0) continue;
    const Mat block = c.middleCols(first, count);
    const core::Eigh eig = core::eigh_dc(triple(block, f, block), true);
    Mat rotated;
    detail::gemm(block, false, eig.vectors, false, rotated);
    out.c.middleCols(first, count) = rotated;
    out.eps.insert(out.eps.end(), eig.values.begin(), eig.values.end());
  }
  out.eps.resize(static_cast<std::size_t>(c.cols()), 1.0e6);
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
  return diagonalize_rect(f, x);
}

namespace {

class RestrictedOpen final : public SpinPolicy {
 public:
  // `start` (nbf x nbf common orbitals) replaces the core Hamiltonian's when given;
  // `fock` (when given) is the caller's assembly, shared between runs of one molecule;
  // `record` (when given) receives what the run saw.
  RestrictedOpen(const ScfRun& run, const jk::SchwarzBounds& schwarz, const Mat* start = nullptr,
                 FockAssembly* fock = nullptr, os::LoopRecord* record = nullptr)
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
        x_(canonical_orthogonalizer(s_)),
        mom_on_(cfg_.mom_after_iter != 0),
        schwarz_(schwarz),
        record_(record),
        second_order_ok_(run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional)) {
    if (static_cast<std::int64_t>(n_alpha_ + n_closed_) != run.mol.nelec())
      throw QuelixError::general("ROHF: nocc_a + nocc_b != nelec");
    // The core guess checks that the occupied space fits; its density is not used.
    (void)hcore_guess(s_, h_, std::max<std::uint64_t>(n_alpha_, 1));
    if (fock) {
      fock_ = fock;
    } else {
      own_fock_.emplace(os::fock_assembly(run, schwarz));
      fock_ = &*own_fock_;
    }
    quartets_before_ = fock_->quartets();
    if (start) {
      if (start->rows() != n_ || start->cols() != n_)
        throw QuelixError::general(
            fmt::format("ROHF: start orbitals of shape ({}, {}), want ({}, {})", start->rows(),
                        start->cols(), n_, n_));
      c_ = *start;
    } else {
      c_ = diagonalize_rect(h_, x_, "H' diag").c;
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
    if (record_) {
      record_->offer(energy, c_, nullptr);
      record_->last_de = std::abs(de);
      record_->last_drms = monitor.last_drms;
    }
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
    // Last, so that the trace shows the iteration that ends a competing loop.
    if (record_) record_->ask(energy, err_max, da_, db_);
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
      fin = semicanonical(c_, f_eff_, n_closed_, n_open_, x_.cols());
      std::tie(da_fin, db_fin) = build_rohf_densities(fin.c, n_closed_, n_open_);
      if (record_)
        record_->non_aufbau = true;
      else
        warn_non_aufbau(energy);
    }
    return os::open_shell_result(Spin::RestrictedOpen, ScfExit::Converged, std::move(da_fin),
                                 std::move(db_fin), std::move(fin.eps), std::move(fin.c),
                                 std::move(f_eff_), energy, k, (fock_->quartets() - quartets_before_),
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
                                 std::move(f_eff_), last_energy, cfg_.max_iter, (fock_->quartets() - quartets_before_),
                                 std::move(induced_dipoles));
  }

  // The spin Fock matrices of the last iteration (those of a converged solution).
  const Mat& fock_alpha() const { return fa_; }
  const Mat& fock_beta() const { return fb_; }

 private:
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
  const Mat x_;             // canonical orthogonaliser (near-dependent combinations dropped)
  const bool mom_on_;
  Mat c_;  // common orbitals
  Mat da_, db_, d_total_;
  Diis diis_{diis_capacity(run_.cfg)};
  std::optional<FockAssembly> own_fock_;
  FockAssembly* fock_ = nullptr;       // the assembly in use, own or the caller's
  std::uint64_t quartets_before_ = 0;  // its count when this run began
  Mat fa_, fb_, f_eff_;
  Mat* const fock_list_[2] = {&fa_, &fb_};
  RohfGradient grad_;
  Mat err_;  // orbital error of this iteration
  std::optional<MomReference> mom_ref_;
  const jk::SchwarzBounds& schwarz_;
  os::LoopRecord* const record_;
  const bool second_order_ok_;  // no range separation, no meta-GGA
};

}  // namespace

void warn_non_aufbau(double energy) {
  core::write_stderr(fmt::format(
      "ROHF warning: the converged determinant (E = {}) is not the aufbau one of its "
      "effective Fock matrix (an occupied orbital lies above an emptier one)\n",
      fixed(energy, 10)));
}

ScfResult run_rohf_loop(const ScfRun& run, FockAssembly& fock, const jk::SchwarzBounds& schwarz,
                        const Mat* start, open_shell::LoopRecord* record) {
  RestrictedOpen policy(run, schwarz, start, &fock, record);
  ScfResult r = run_kernel(run, policy);
  if (record) {
    record->fock_alpha = policy.fock_alpha();
    record->fock_beta = policy.fock_beta();
  }
  return r;
}

ScfResult solve_rohf_best_effort(const core::ParallelContext& ctx, const core::Molecule& mol,
                                 const integrals::PreparedBasis& basis, integrals::Operator op,
                                 const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  (void)op;  // the builders use the operator of the bounds
  const ScfRun run = begin_run("solve_rohf", Spin::RestrictedOpen, ctx, mol, basis, cfg);
  RestrictedOpen policy(run, schwarz);
  return run_kernel(run, policy);
}

std::optional<Mat> rohf_start(const ScfRun& run, FockAssembly& fock, open_shell::Start start) {
  const auto [n_alpha, n_closed] =
      os::spin_counts("ROHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  const auto f = os::start_focks(run, fock, start, n_alpha, n_closed);
  if (!f) return std::nullopt;
  // The common orbitals of the mean of the two spin Fock matrices.
  return diagonalize_rect(0.5 * (f->first + f->second), canonical_orthogonalizer(run.setup.overlap),
                          "H' diag")
      .c;
}

Mat natural_orbitals(const ScfRun& run, const Mat& density) {
  const Mat& s = run.setup.overlap;
  const Mat x = canonical_orthogonalizer(s);
  // Eigenvectors of X^T S D S X, by descending occupation; zero columns for the
  // directions the orthogonaliser drops.
  Mat sx, m;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    detail::gemm(s, false, x, false, sx);
    m = triple(sx, density, sx);
  });
  const core::Eigh eig = core::eigh_dc(m, true);
  const Mat u_desc = eig.vectors.rowwise().reverse();
  Mat c_kept;
  detail::gemm(x, false, u_desc, false, c_kept);
  Mat c = Mat::Zero(s.rows(), s.rows());
  c.leftCols(c_kept.cols()) = c_kept;
  return c;
}

RohfHessianMode rohf_lowest_mode(const ScfRun& run, const jk::SchwarzBounds& schwarz,
                                 FockAssembly& fock, const ScfResult& r, const Mat& fa,
                                 const Mat& fb, double stop_below, double tol,
                                 std::uint64_t max_products) {
  const auto [n_alpha, n_closed] =
      os::spin_counts("ROHF", run.mol.nelec(), static_cast<std::int64_t>(run.mol.multiplicity));
  // The orbitals of the orthogonalised basis only (those without the marker energy
  // of a dropped direction, which come last).
  Eigen::Index kept = 0;
  for (double e : r.eps)
    if (e < 0.5e6) ++kept;
  const Mat c = r.mos.leftCols(kept);
  Mat fa_mo, fb_mo;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    fa_mo = triple(c, fa, c);
    fb_mo = triple(c, fb, c);
  });
  const StepFxc fxc(kRohfFxcWhat, run, r.density_alpha, *r.density_beta);
  const RohfNewtonInputs in{run.basis, schwarz,   c,          fa_mo,
                            fb_mo,     n_closed,  n_alpha - n_closed, run.mix.x,
                            fxc.get(), run.cfg.integral_thresh, run.setup.budget_bytes};
  const RunTwoElectron two_electron(run, fock);
  return rohf_lowest_hessian_mode(run.ctx, in, stop_below, tol, max_products,
                                  two_electron.get());
}

Mat rohf_rotated(const ScfResult& r, const RohfHessianMode& mode, std::size_t n_closed,
                 std::size_t n_open, double length) {
  const Eigen::Index kept = std::max(mode.x.vc.rows(), mode.x.vo.rows()) +
                            static_cast<Eigen::Index>(n_closed + n_open);
  const RohfBlocks step{length * mode.x.vc, length * mode.x.vo, length * mode.x.oc};
  const Mat k = rohf_generator(step, static_cast<std::size_t>(kept), n_closed, n_open);
  Mat out = r.mos;
  out.leftCols(kept) = cayley_rotate(r.mos.leftCols(kept), k, "ROHF stability step");
  return out;
}

}  // namespace quelix::scf
