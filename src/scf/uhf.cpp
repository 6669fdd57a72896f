#include "quelix/scf/uhf.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/scf/diis.hpp"
#include "quelix/scf/fock_assembly.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/scf/mom.hpp"
#include "quelix/scf/monitor.hpp"
#include "quelix/scf/orthogonalizer.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "quelix/scf/xc_family.hpp"

namespace quelix::scf {

namespace open_shell {

std::unique_ptr<UksXcTerm> make_uks_xc_term(const char* loop, const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const RhfConfig& cfg) {
  (void)loop;
  return make_uks_term(mol, basis, cfg);
}

OpenShellFock OpenShellFock::prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                                     const integrals::PreparedBasis& basis,
                                     const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                                     const ExchangeMix& mix, std::uint64_t budget_bytes,
                                     jk::RshDfkPair* rsh) {
  const double x = mix.x;
  const double omega = mix.omega;
  const bool exchange = omega > 0.0 || x != 0.0;
  const integrals::Operator& op = schwarz.op;

  // A bad builder name is refused before any store is built.
  jk::resolve_k_builder(cfg.k_builder, false, false);

  // A range-separated functional fits neither Coulomb nor full-range exchange
  // here: its exchange comes from the set-up's short- and long-range pair.
  const std::optional<std::string> j_aux = omega == 0.0 ? cfg.df_j_aux : std::nullopt;
  const std::optional<std::string> k_aux = (omega == 0.0 && x != 0.0) ? cfg.df_k_aux : std::nullopt;

  OpenShellFock out;
  out.x_ = x;
  out.beta_ = mix.beta;
  out.omega_ = omega;
  out.exchange_ = exchange;
  out.rsh_ = rsh;
  QUELIX_ASSERT(omega == 0.0 || rsh != nullptr, "the range-separated pair exists when omega > 0");

  jk::DfBuilders df = jk::build_df_jk(ctx, mol, op, basis, j_aux, k_aux, budget_bytes);
  if (df.j) out.df_j_.emplace(std::move(*df.j));
  if (df.k) out.df_k_.emplace(std::move(*df.k));
  const bool fitting = out.df_j_ || out.df_k_;

  const std::optional<std::string> resolved =
      jk::resolve_k_builder(cfg.k_builder, fitting, out.df_k_.has_value());
  const std::optional<std::string> narrowed =
      jk::narrow_k_builder_to_supported(resolved, exchange, omega);
  const double thresh = cfg.integral_thresh;
  out.pluggable_ = jk::build_pluggable_k(narrowed, ctx, mol, basis, thresh, schwarz, op, cfg.cosx,
                                     budget_bytes);

  if (!out.df_j_ && omega == 0.0 && !out.df_k_ && !out.pluggable_ && exchange &&
      jk::combined_open_shell_jk_enabled()) {
    out.combined_.emplace(ctx, basis, schwarz, thresh, budget_bytes);
    out.incremental_ = jk::open_shell_incremental_enabled();
  } else {
    if (!out.df_j_) out.direct_j_.emplace(ctx, basis, schwarz, thresh, budget_bytes);
    if (x != 0.0 && omega == 0.0 && !out.df_k_ && !out.pluggable_)
      out.direct_k_.emplace(ctx, basis, schwarz, thresh, budget_bytes);
  }
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  out.j_ = Mat::Zero(n, n);
  out.ka_ = Mat::Zero(n, n);
  out.kb_ = Mat::Zero(n, n);
  return out;
}

void OpenShellFock::assemble(const Mat& h, const Mat& d_alpha, const Mat& d_beta, std::uint64_t k,
                             Mat& f_alpha, Mat& f_beta, const Mat* o_alpha, const Mat* o_beta) {
  const Mat d = d_alpha + d_beta;
  if (combined_) {
    if (incremental_ && have_last_ && k % 8 != 1) {
      const Mat dda = d_alpha - last_da_;
      const Mat ddb = d_beta - last_db_;
      quartets_ += combined_->build_uhf(dda + ddb, dda, ddb, j_, ka_, kb_);
    } else {
      j_.setZero();
      ka_.setZero();
      kb_.setZero();
      quartets_ += combined_->build_uhf(d, d_alpha, d_beta, j_, ka_, kb_);
    }
    last_da_ = d_alpha;
    last_db_ = d_beta;
    have_last_ = true;
  } else {
    j_.setZero();
    ka_.setZero();
    kb_.setZero();
    if (df_j_) {
      df_j_->build(d, j_);
    } else {
      QUELIX_ASSERT(direct_j_.has_value(), "a Coulomb builder exists without the combined one");
      quartets_ += direct_j_->build(d, j_);
    }
  }
  f_alpha.noalias() = h + j_;
  f_beta.noalias() = h + j_;

  if (omega_ > 0.0) {
    // Exchange of a range-separated functional only from its two fitters.
    QUELIX_ASSERT(rsh_ != nullptr, "the range-separated pair exists when omega > 0");
    jk::subtract_rsh_exchange(rsh_->short_range, rsh_->long_range, d_alpha, o_alpha, f_alpha, 1.0, x_,
                          beta_, 1.0);
    jk::subtract_rsh_exchange(rsh_->short_range, rsh_->long_range, d_beta, o_beta, f_beta, 1.0, x_,
                          beta_, 1.0);
    return;
  }
  if (!exchange_) return;
  if (combined_) {
    // K_alpha and K_beta came with J.
  } else if (pluggable_) {
    quartets_ += jk::build_open_shell_pluggable_k(*pluggable_, d_alpha, d_beta, ka_, kb_);
  } else if (df_k_) {
    if (o_alpha != nullptr) {
      df_k_->build_from_occ(*o_alpha, ka_);
    } else {
      df_k_->build(d_alpha, ka_);
    }
    if (o_beta != nullptr) {
      df_k_->build_from_occ(*o_beta, kb_);
    } else {
      df_k_->build(d_beta, kb_);
    }
  } else if (direct_k_) {
    quartets_ += direct_k_->build(d_alpha, ka_);
    quartets_ += direct_k_->build(d_beta, kb_);
  }
  f_alpha.noalias() -= x_ * ka_;
  f_beta.noalias() -= x_ * kb_;
}

void refuse_second_order(const char* loop, const RhfConfig& cfg) {
  if (cfg.soscf_threshold > 0.0)
    throw QuelixError::general(fmt::format(
        "{}: second-order steps (soscf_threshold = {}) are not available in this build; "
        "set soscf_threshold to 0",
        loop, core::shortest(cfg.soscf_threshold)));
}

Start start(const char* loop, void (*refuse_unavailable_settings)(const RhfConfig&),
            const core::ParallelContext& ctx, const core::Molecule& mol,
            const integrals::PreparedBasis& basis, const RhfConfig& cfg) {
  Start out;
  if (cfg.functional) {
    out.xc = make_uks_xc_term(loop, mol, basis, cfg);
    out.mix = out.xc->exchange_mix();
  }
  refuse_unavailable_settings(cfg);
  out.metagga = xc_is_metagga(cfg.functional);
  out.level_shift = effective_level_shift(cfg);
  out.setup = prepare(ctx, mol, basis, cfg, out.mix);
  return out;
}

std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity) {
  if (multiplicity < 1)
    throw QuelixError::general(fmt::format("{}: multiplicity must be >= 1", label));
  const std::int64_t unpaired = multiplicity - 1;
  if (nelec < unpaired || (nelec - unpaired) % 2 != 0)
    throw QuelixError::general(
        fmt::format("{}: incompatible nelec={} and multiplicity={}", label, nelec, multiplicity));
  const auto n_beta = static_cast<std::size_t>((nelec - unpaired) / 2);
  return {n_beta + static_cast<std::size_t>(unpaired), n_beta};
}

double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta) {
  double ea = 0.0;
  double eb = 0.0;
  const double* ph = h.data();
  const double* pfa = f_alpha.data();
  const double* pfb = f_beta.data();
  const double* pda = d_alpha.data();
  const double* pdb = d_beta.data();
  for (Eigen::Index i = 0; i < h.size(); ++i) {
    ea += (ph[i] + pfa[i]) * pda[i];
    eb += (ph[i] + pfb[i]) * pdb[i];
  }
  return 0.5 * (ea + eb);
}

double damped_shift(double sigma0, std::uint64_t k, double err_max) {
  if (k < 2 || !(sigma0 > 0.0)) return 0.0;
  return sigma0 * err_max / (err_max + 0.001);
}

void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual,
                       double sigma) {
  if (!(sigma > 1e-10)) return;
  add_virtual_projector(f, s, c, first_virtual, sigma);
}

}  // namespace open_shell

namespace {

using core::exp_fixed;
using core::fixed;

// The unrestricted Newton step that replaces DIIS once the orbital gradient is
// small. Unreachable while refuse_unavailable_settings turns soscf_threshold > 0
// away; it returns the rotated (C_alpha, C_beta).
std::pair<Mat, Mat> uhf_second_order_step(const Mat& c_alpha, const Mat& c_beta) {
  (void)c_alpha;
  (void)c_beta;
  throw QuelixError::general("solve_uhf: second-order steps are not available in this build");
}

void refuse_unavailable_settings(const RhfConfig& cfg) {
  open_shell::refuse_second_order("solve_uhf", cfg);
}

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

}  // namespace

ScfResult solve_uhf_fockmod(const core::ParallelContext& ctx, const core::Molecule& mol,
                            const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                            const RhfConfig& cfg, const std::optional<UhfGuess>& guess,
                            const FockModifier& fock_modifier) {
  namespace os = open_shell;

  // 1.-3. Kohn-Sham term and exchange parameters, shifts, one-electron matrices,
  // nuclear energy, budget.
  const os::Start start = os::start("solve_uhf", refuse_unavailable_settings, ctx, mol, basis, cfg);
  UksXcTerm* const xc = start.xc.get();
  const ExchangeMix& mix = start.mix;
  const double omega = mix.omega;
  const bool metagga = start.metagga;
  const double sigma0 = start.level_shift;
  const ScfSetup& setup = start.setup;
  const Mat& s = setup.overlap;
  const Mat& h = setup.hcore;
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);

  // 4. Electron counts.
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", mol.nelec(), static_cast<std::int64_t>(mol.multiplicity));
  const auto na = static_cast<Eigen::Index>(n_alpha);
  const auto nb = static_cast<Eigen::Index>(n_beta);

  // 5.-6. Orthogonaliser and starting orbitals.
  const Mat x = canonical_orthogonalizer(s);
  Mat c_alpha, c_beta;
  std::vector<double> eps_alpha, eps_beta;
  if (guess) {
    const Mat& ga = guess->alpha;
    const Mat& gb = guess->beta;
    if (ga.rows() != nbf || ga.cols() != nbf || gb.rows() != nbf || gb.cols() != nbf)
      throw QuelixError::general(fmt::format(
          "solve_uhf_with_guess: initial MO shape mismatch (got ({}, {})/({}, {}), want ({},{}))",
          ga.rows(), ga.cols(), gb.rows(), gb.cols(), nbf, nbf));
    c_alpha = ga;
    c_beta = gb;
  } else {
    (void)hcore_guess(s, h, std::max<std::uint64_t>(n_alpha, 1));
    Orbitals core_orb = diagonalize_rect(h, x);
    c_alpha = core_orb.c;
    c_beta = std::move(core_orb.c);
  }

  // 7. Symmetry breaking for equal spin counts.
  if (n_alpha == n_beta && na >= 1 && na < nbf) mix_homo_lumo(c_beta, na - 1, na);

  // 8. Starting densities (integer occupations).
  Mat d_alpha = density(c_alpha, n_alpha);
  Mat d_beta = density(c_beta, n_beta);

  // 9.-10. DIIS, monitor, builders.
  Diis diis(cfg.diis_size);
  warn_if_diis_history_large("UHF", static_cast<std::uint64_t>(nbf), cfg.diis_size, true, false,
                             setup.budget_bytes);
  ScfMonitor monitor;
  os::OpenShellFock fock = os::OpenShellFock::prepare(ctx, mol, basis, schwarz, cfg, mix,
                                                      setup.budget_bytes, setup.rsh_dfk.get());

  Mat f_alpha = Mat::Zero(nbf, nbf);
  Mat f_beta = Mat::Zero(nbf, nbf);
  Mat* const focks[2] = {&f_alpha, &f_beta};
  std::optional<Mat> ref_alpha, ref_beta;
  std::optional<Mat> induced;
  const bool mom_on = cfg.mom_after_iter != 0;

  for (std::uint64_t k = 1; k <= cfg.max_iter; ++k) {
    ctx.check_interrupted();

    // Fock matrices and energy. The occupied blocks the densities were made
    // from let fitted exchange work from orbitals; fractional occupations make
    // densities that no block reproduces, so those take the density path.
    std::optional<Mat> o_alpha, o_beta;
    if (!cfg.fractional_occupation) {
      if (na > 0) o_alpha = Mat(c_alpha.leftCols(na));
      if (nb > 0) o_beta = Mat(c_beta.leftCols(nb));
    }
    fock.assemble(h, d_alpha, d_beta, k, f_alpha, f_beta, o_alpha ? &*o_alpha : nullptr,
                  o_beta ? &*o_beta : nullptr);
    // A build cut short by an interrupt holds only part of J and K: stop before an
    // energy is formed from it and reported.
    ctx.check_interrupted();
    const double e1 = os::open_shell_energy(h, f_alpha, f_beta, d_alpha, d_beta);
    const double e_xc = xc ? xc->add_xc_uks(d_alpha, d_beta, f_alpha, f_beta) : 0.0;
    if (fock_modifier) fock_modifier(f_alpha, f_beta);
    const Mat d_total = d_alpha + d_beta;
    SolventTerms env = solvent_terms(mol, basis, cfg, setup, d_total, focks);
    induced = std::move(env.induced_dipoles);
    const double energy =
        e1 + e_xc + env.e_cosmo + env.e_pcm + env.e_polarization + setup.nuclear_energy;

    // Errors and measures.
    const Mat e_alpha = commutator_error(f_alpha, d_alpha, s);
    const Mat e_beta = commutator_error(f_beta, d_beta, s);
    const double err_max = larger(jk::detail::max_abs(e_alpha), jk::detail::max_abs(e_beta));
    const double e_prev = monitor.last_energy;
    const double de = std::abs(energy - e_prev);

    if (core::toggle(core::SCF_TRACE))
      core::write_stderr(
          fmt::format("UHF iter={:4}  E={}  dE={}  dp_rms={}  dp_max={}  err_max={}\n", k,
                      fixed(energy, 12), exp_fixed(de, 3), exp_fixed(monitor.last_drms, 3),
                      exp_fixed(monitor.last_dmax, 3), exp_fixed(err_max, 3)));
    if (cfg.verbose && ctx.rank == 0)
      print_stdout(fmt::format("UHF iter={:4}  E={}  dE={}  dp_rms={}  err_max={}\n", k,
                                   fixed(energy, 10), exp_fixed(de, 3),
                                   exp_fixed(monitor.last_drms, 3), exp_fixed(err_max, 3)));

    // Divergence, stall, convergence.
    if (monitor.diverged(cfg.divergence_tol, energy)) throw QuelixError::scf_convergence(k, e_prev);
    if (monitor.stalled(cfg.stall_window, err_max)) throw QuelixError::scf_convergence(k, e_prev);
    if (monitor.converged(k, energy, cfg.energy_conv, cfg.density_conv)) {
      // The orbitals of this iteration's Fock matrices. The maximum-overlap
      // choice the densities were built from stays in the occupied columns.
      Orbitals fa = diagonalize_rect(f_alpha, x);
      Orbitals fb = diagonalize_rect(f_beta, x);
      if (mom_on && k > cfg.mom_after_iter) {
        keep_occupied_set(fa, s, ref_alpha, n_alpha);
        keep_occupied_set(fb, s, ref_beta, n_beta);
      }
      const double s2 = expectation_s_squared(fa.c, fb.c, s, n_alpha, n_beta);
      const double sz = 0.5 * static_cast<double>(na - nb);
      const double ideal = sz * (sz + 1.0);
      if (s2 > ideal + 0.1)
        core::write_stderr(
            fmt::format("UHF warning: spin contamination \u27e8S\u00b2\u27e9 = {} "
                        "(ideal {})\n",
                        fixed(s2, 4), fixed(ideal, 4)));
      ScfResult r;
      r.eps = std::move(fa.eps);
      r.eps_beta = std::move(fb.eps);
      r.density = d_total;
      r.density_alpha = d_alpha;
      r.mos = std::move(fa.c);
      r.fock = f_alpha;
      r.energy = energy;
      r.density_beta = d_beta;
      r.mos_beta = std::move(fb.c);
      r.fock_beta = f_beta;
      r.iterations = k;
      r.computed_quartets = fock.quartets();
      r.induced_dipoles = std::move(induced);
      r.converged = true;
      r.spin = Spin::Unrestricted;
      r.exit_reason = ScfExit::Converged;
      return r;
    }
    monitor.last_energy = energy;

    // Second-order step once the orbital gradient is small enough.
    if (cfg.soscf_threshold > 0.0 && k >= 4 && omega == 0.0 && err_max < cfg.soscf_threshold &&
        !metagga) {
      auto [ca, cb] = uhf_second_order_step(c_alpha, c_beta);
      c_alpha = std::move(ca);
      c_beta = std::move(cb);
      const Mat d_old = d_alpha + d_beta;
      d_alpha = density(c_alpha, n_alpha);
      d_beta = density(c_beta, n_beta);
      monitor.record_density_change(d_alpha + d_beta, d_old);
      continue;
    }

    // DIIS, level shift, diagonalisation, maximum overlap, densities.
    auto [fa_x, fb_x] = diis.step_pair(f_alpha, f_beta, e_alpha, e_beta);
    const double sigma = os::damped_shift(sigma0, k, err_max);
    os::add_virtual_shift(fa_x, s, c_alpha, n_alpha, sigma);
    os::add_virtual_shift(fb_x, s, c_beta, n_beta, sigma);
    Orbitals oa = diagonalize_rect(fa_x, x);
    Orbitals ob = diagonalize_rect(fb_x, x);
    if (mom_on && k > cfg.mom_after_iter) {
      keep_occupied_set(oa, s, ref_alpha, n_alpha);
      keep_occupied_set(ob, s, ref_beta, n_beta);
    }
    c_alpha = std::move(oa.c);
    c_beta = std::move(ob.c);
    eps_alpha = std::move(oa.eps);
    eps_beta = std::move(ob.eps);
    if (mom_on && k >= cfg.mom_after_iter) {
      ref_alpha = Mat(c_alpha.leftCols(na));
      ref_beta = Mat(c_beta.leftCols(nb));
    }
    const Mat d_old = d_alpha + d_beta;
    if (cfg.fractional_occupation) {
      d_alpha = density_fractional(c_alpha, eps_alpha, n_alpha);
      d_beta = density_fractional(c_beta, eps_beta, n_beta);
    } else {
      d_alpha = density(c_alpha, n_alpha);
      d_beta = density(c_beta, n_beta);
    }
    monitor.record_density_change(d_alpha + d_beta, d_old);
  }

  // The iteration limit: the last orbitals and densities with the core
  // Hamiltonian's Fock matrices and orbital energies.
  std::vector<double> eps_h;
  try {
    eps_h = diagonalize_rect(h, x).eps;
  } catch (const QuelixError&) {
    eps_h.assign(static_cast<std::size_t>(nbf), 0.0);
  }
  ScfResult r;
  r.eps = eps_h;
  r.eps_beta = std::move(eps_h);
  r.density = d_alpha + d_beta;
  r.density_alpha = std::move(d_alpha);
  r.mos = std::move(c_alpha);
  r.fock = h;
  r.energy = monitor.last_energy;
  r.density_beta = std::move(d_beta);
  r.mos_beta = std::move(c_beta);
  r.fock_beta = h;
  r.iterations = cfg.max_iter;
  r.computed_quartets = fock.quartets();
  r.induced_dipoles = std::move(induced);
  r.converged = false;
  r.spin = Spin::Unrestricted;
  r.exit_reason = ScfExit::MaxIter;
  return r;
}

ScfResult solve_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                    const RhfConfig& cfg) {
  ScfResult r = solve_uhf_fockmod(ctx, mol, basis, schwarz, cfg, std::nullopt, FockModifier{});
  if (!r.converged) throw QuelixError::scf_convergence(r.iterations, r.energy);
  return r;
}

}  // namespace quelix::scf
