#include "fock_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/scf/jk_fitting.hpp"

namespace quelix::scf {

namespace {

// A difference build skips every quartet whose bound on |ΔD| falls under the
// screening threshold, so its J and K carry errors of about the threshold per
// skipped quartet; in a converging run they sum to about ten times the threshold in
// the density and energy, while a full build's errors do not depend on the path the
// run took. Once the density changes by less than kFinishSlack times the larger of
// the density test and kIncrementNoise times the threshold, the convergence test
// would be judged against that noise: from there on every build is full, so a run
// converges to the energy of full builds in about their iterations.
constexpr double kIncrementNoise = 100.0;
constexpr double kFinishSlack = 10.0;

double rms_of(const Mat& m) {
  if (m.size() == 0) return 0.0;
  return std::sqrt(m.squaredNorm() / static_cast<double>(m.size()));
}

}  // namespace


FockAssembly::FockAssembly(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                           const jk::SchwarzBounds& schwarz, double threshold,
                           std::uint64_t budget_bytes, const ExchangeMix& mix, double x)
    : ctx_(ctx),
      basis_(basis),
      schwarz_(schwarz),
      threshold_(threshold),
      budget_bytes_(budget_bytes),
      x_(x),
      beta_(mix.beta),
      omega_(mix.omega) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  j_ = Mat::Zero(n, n);
  ka_ = Mat::Zero(n, n);
  kb_ = Mat::Zero(n, n);
}

FockAssembly FockAssembly::prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis,
                                   const integrals::Operator& op, const jk::SchwarzBounds& schwarz,
                                   const RhfConfig& cfg, const ExchangeMix& mix,
                                   bool exact_exchange, std::uint64_t budget_bytes,
                                   jk::RshDfkPair* rsh, const Mat* initial_density, Spin spin) {
  const bool open_shell = spin != Spin::Restricted;
  const bool exact_rsh = exact_range_separated_exchange(cfg.exact_range_separated, mix);
  QUELIX_ASSERT(mix.omega == 0.0 || rsh != nullptr || exact_rsh,
                "a range-separated run brings its short- and long-range exchange pair");
  // A bad builder name is refused before anything is built.
  jk::resolve_k_builder(cfg.k_builder, false, false);

  FockAssembly out(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes, mix,
                   exact_exchange ? mix.x : 0.0);
  out.finish_change_ =
      kFinishSlack * std::max(cfg.density_conv, kIncrementNoise * cfg.integral_thresh);
  out.exchange_ = exact_exchange;
  if (exact_rsh) {
    auto term = [&](const integrals::Operator& o, double c) {
      if (c == 0.0) return;
      ExactExchangeTerm& t = out.exact_terms_.emplace_back();
      t.bounds = std::make_unique<jk::SchwarzBounds>(jk::SchwarzBounds::compute(o, basis));
      t.builder.emplace(ctx, basis, *t.bounds, cfg.integral_thresh, budget_bytes);
      t.coeff = c;
    };
    out.exact_terms_.reserve(2);
    // x K_erfc + beta K_erf = x K_coulomb + (beta - x) K_erf: the plain Coulomb kernel
    // is the cheapest of the three and erf integrals cost less than erfc ones.
    term(integrals::Operator::coulomb(), out.x_);
    term(integrals::Operator::erf_coulomb(mix.omega), mix.beta - out.x_);
    out.exact_incremental_ = !open_shell && jk::closed_shell_incremental_enabled();
  } else {
    out.rsh_ = rsh;
  }

  JkFitting aux = jk_fitting(cfg, mix, exact_exchange, open_shell);
  // The exact terms make all the exchange: fitted K factors would go unused.
  if (exact_rsh) aux.exchange.reset();
  jk::DfBuilders df =
      jk::build_df_jk(ctx, mol, op, basis, aux.coulomb, aux.exchange, budget_bytes);
  if (df.j) out.df_j_.emplace(std::move(*df.j));
  if (df.j && op.is_plain_coulomb()) out.coulomb_fit_aux_ = aux.coulomb;
  out.keep_store_ = cfg.keep_fitting_store;
  if (df.k) out.df_k_.emplace(std::move(*df.k));
  const bool fitting = out.df_j_ || out.df_k_;

  std::optional<std::string> pluggable =
      jk::resolve_k_builder(cfg.k_builder, fitting, out.df_k_.has_value());
  if (open_shell)
    pluggable = jk::narrow_k_builder_to_supported(pluggable, exact_exchange, mix.omega);
  const jk::SchwarzBounds* bounds = &schwarz;
  if (!open_shell && pluggable && *pluggable == "link") {
    out.link_bounds_ = std::make_unique<jk::SchwarzBounds>(jk::SchwarzBounds::compute(op, basis));
    bounds = out.link_bounds_.get();
  }
  out.pluggable_ = jk::build_pluggable_k(pluggable, ctx, mol, basis, cfg.integral_thresh, *bounds,
                                         op, cfg.cosx, budget_bytes);

  // The one choice of the run; the builders follow from it.
  const bool combined_pass =
      !open_shell || (exact_exchange && mix.omega == 0.0 && jk::combined_open_shell_jk_enabled());
  if (fitting) {
    out.method_ = JkMethod::Fitted;
  } else if (out.pluggable_) {
    out.method_ = JkMethod::PluggableK;
  } else if (combined_pass) {
    out.method_ = JkMethod::DirectJK;
  } else {
    out.method_ = JkMethod::DirectJThenK;
  }

  const double thresh = cfg.integral_thresh;
  const bool direct_k_needed = out.x_ != 0.0 && mix.omega == 0.0;
  switch (out.method_) {
    case JkMethod::DirectJK:
      out.direct_jk_.emplace(ctx, basis, schwarz, thresh, budget_bytes);
      out.incremental_ = open_shell ? jk::open_shell_incremental_enabled()
                                    : jk::closed_shell_incremental_enabled();
      break;
    case JkMethod::DirectJThenK:
    case JkMethod::Fitted:
      if (!out.df_j_) out.direct_j_.emplace(ctx, basis, schwarz, thresh, budget_bytes);
      if (!out.df_k_ && direct_k_needed)
        out.direct_k_.emplace(ctx, basis, schwarz, thresh, budget_bytes);
      break;
    case JkMethod::PluggableK:
      out.pair_j_ = jk::build_pluggable_coulomb(ctx, basis, thresh, schwarz, op, budget_bytes);
      // J follows the combined builder's schedule of difference builds; the exchange
      // builder keeps its own state.
      out.incremental_ = !open_shell && jk::closed_shell_incremental_enabled();
      // The density the pluggable builder screens its first build with.
      if (initial_density != nullptr) out.pluggable_->update_density(*initial_density);
      break;
  }

  return out;
}

std::optional<CoulombFit> FockAssembly::coulomb_fit() const {
  if (!df_j_ || !coulomb_fit_aux_) return std::nullopt;
  const std::vector<double>* gamma = df_j_->last_gamma();
  if (gamma == nullptr) return std::nullopt;
  return CoulombFit{*coulomb_fit_aux_, *gamma, df_j_->last_density_fingerprint(),
                    keep_store_ ? df_j_->raw_store() : nullptr};
}

bool FockAssembly::full_rebuild(std::uint64_t iteration, double change) {
  if (incremental_ && have_last_ && change < finish_change_) finishing_ = true;
  last_full_ = !(incremental_ && have_last_ && !finishing_ && iteration % 8 != 1);

  return last_full_;
}

void FockAssembly::compare_with_direct_k(const Mat& density, std::uint64_t iteration) {
  jk::DirectK reference(ctx_, basis_, schwarz_, threshold_, budget_bytes_);
  Mat k_ref = Mat::Zero(ka_.rows(), ka_.cols());
  reference.build(density, k_ref);
  core::write_stderr(fmt::format(
      "[link-debug] iter={} path=density max|D|={} max|K_direct|={} max|K_link-K_direct|={}\n",
      iteration, core::exp_fixed(jk::detail::max_abs(density), 3),
      core::exp_fixed(jk::detail::max_abs(k_ref), 3),
      core::exp_fixed(jk::detail::max_abs(ka_ - k_ref), 3)));
}

void FockAssembly::subtract_exact_rsh_exchange(const Mat& density, Mat& f) {
  const core::ScopedPhase phase("fock: exact range-separated K");
  const Eigen::Index n = f.rows();
  Mat k = Mat::Zero(n, n);
  for (ExactExchangeTerm& t : exact_terms_) {
    k.setZero();
    quartets_ += t.builder->build(density, k);
    f -= t.coeff * k;
  }
}

void FockAssembly::subtract_exact_rsh_exchange_closed(const Mat& density, std::uint64_t iteration,
                                                      Mat& f) {
  const core::ScopedPhase phase("fock: exact range-separated K");
  // The schedule of the combined direct builder (assemble()): difference builds except
  // every eighth iteration and from the first small density change on.
  const bool differences = exact_incremental_ && exact_have_last_ && !exact_finishing_;
  if (differences) {
    delta_ = density - exact_last_;
    if (rms_of(delta_) < finish_change_) exact_finishing_ = true;
  }
  const bool full = !(differences && !exact_finishing_ && iteration % 8 != 1);
  const Eigen::Index n = f.rows();
  for (ExactExchangeTerm& t : exact_terms_) {
    if (full || t.k.rows() != n) t.k = Mat::Zero(n, n);
    quartets_ += t.builder->build(full ? density : delta_, t.k);
    f += (-0.5 * t.coeff) * t.k;
  }
  exact_last_ = density;
  exact_have_last_ = true;
  if (method_ != JkMethod::DirectJK && !incremental_) last_full_ = full;
}

void FockAssembly::assemble(const Mat& h, const Mat& density, std::uint64_t iteration, Mat& f,
                            const Mat* c_occ) {
  const bool rsh = omega_ > 0.0;
  const bool differences = incremental_ && have_last_ && !finishing_;
  if (differences) delta_ = density - last_da_;
  const bool full = full_rebuild(iteration, differences ? rms_of(delta_) : 0.0);
  if (full) {
    j_.setZero();
    ka_.setZero();
  }

  switch (method_) {
    case JkMethod::DirectJK:
      if (full) {
        quartets_ += direct_jk_->build(density, j_, ka_);
      } else {
        quartets_ += direct_jk_->build(delta_, j_, ka_);
      }
      last_da_ = density;
      have_last_ = true;
      break;
    case JkMethod::PluggableK:
      if (full) {
        quartets_ += pair_j_->build(density, j_);
      } else {
        quartets_ += pair_j_->build(delta_, j_);
      }
      last_da_ = density;
      have_last_ = true;
      // The pluggable builder returns the whole exchange of D every iteration. A builder
      // that keeps its own difference state (LinK) starts from scratch whenever J does,
      // so its exchange follows the same schedule and is full from the finish on.
      ka_.setZero();
      if (full) pluggable_->reset();
      pluggable_->update_density(density);
      quartets_ += pluggable_->build(density, ka_);
      if (core::toggle(core::LINK_DEBUG)) compare_with_direct_k(density, iteration);
      break;
    case JkMethod::DirectJThenK:
    case JkMethod::Fitted:
      if (df_j_) {
        df_j_->build(density, j_);
      } else {
        quartets_ += direct_j_->build(density, j_);
      }
      // With omega > 0 the range-separated pair makes the exchange; K stays zero.
      if (!rsh) {
        if (df_k_) {
          if (c_occ != nullptr) {
            // The orbital form builds the exchange of c_occ c_occ^T = D/2.
            df_k_->build_from_occ(*c_occ, ka_);
            ka_ *= 2.0;
          } else {
            df_k_->build_from_density_factors(density, ka_);
          }
        } else if (direct_k_) {
          quartets_ += direct_k_->build(density, ka_);
        }
      }
      break;
  }

  f = h;
  f += j_;
  if (rsh && rsh_ == nullptr) {
    subtract_exact_rsh_exchange_closed(density, iteration, f);
  } else if (rsh) {
    jk::subtract_rsh_exchange(rsh_->short_range, rsh_->long_range, density, c_occ, f, 2.0, x_,
                              beta_, 0.5);
  } else if (x_ > 0.0) {
    f += (-0.5 * x_) * ka_;
  }
}

void FockAssembly::assemble_open_shell(const Mat& h, const Mat& d_alpha, const Mat& d_beta,
                                       std::uint64_t k, Mat& f_alpha, Mat& f_beta,
                                       const Mat* o_alpha, const Mat* o_beta) {
  const Mat d = d_alpha + d_beta;
  Mat dda, ddb;
  const bool differences = incremental_ && have_last_ && !finishing_;
  if (differences) {
    dda = d_alpha - last_da_;
    ddb = d_beta - last_db_;
    delta_ = dda + ddb;
  }
  // The loops test the change of the total density.
  const bool full = full_rebuild(k, differences ? rms_of(delta_) : 0.0);
  if (full) {
    j_.setZero();
    ka_.setZero();
    kb_.setZero();
  }
  if (method_ == JkMethod::DirectJK) {
    if (full) {
      quartets_ += direct_jk_->build_uhf(d, d_alpha, d_beta, j_, ka_, kb_);
    } else {
      quartets_ += direct_jk_->build_uhf(delta_, dda, ddb, j_, ka_, kb_);
    }
    last_da_ = d_alpha;
    last_db_ = d_beta;
    have_last_ = true;
  } else if (df_j_) {
    df_j_->build(d, j_);
  } else if (pair_j_) {
    quartets_ += pair_j_->build(d, j_);
  } else {
    quartets_ += direct_j_->build(d, j_);
  }
  f_alpha.noalias() = h + j_;
  f_beta.noalias() = h + j_;

  if (omega_ > 0.0 && rsh_ == nullptr) {
    subtract_exact_rsh_exchange(d_alpha, f_alpha);
    subtract_exact_rsh_exchange(d_beta, f_beta);
    return;
  }
  if (omega_ > 0.0) {
    // Exchange of a range-separated functional only from its two fitters.
    jk::subtract_rsh_exchange(rsh_->short_range, rsh_->long_range, d_alpha, o_alpha, f_alpha, 1.0,
                              x_, beta_, 1.0);
    jk::subtract_rsh_exchange(rsh_->short_range, rsh_->long_range, d_beta, o_beta, f_beta, 1.0, x_,
                              beta_, 1.0);
    return;
  }
  if (!exchange_) return;
  switch (method_) {
    case JkMethod::DirectJK:
      break;  // K_alpha and K_beta came with J
    case JkMethod::PluggableK:
      quartets_ += jk::build_open_shell_pluggable_k(*pluggable_, d_alpha, d_beta, ka_, kb_);
      break;
    case JkMethod::DirectJThenK:
    case JkMethod::Fitted:
      if (df_k_) {
        if (o_alpha != nullptr) {
          df_k_->build_from_occ(*o_alpha, ka_);
        } else {
          df_k_->build_from_density_factors(d_alpha, ka_);
        }
        if (o_beta != nullptr) {
          df_k_->build_from_occ(*o_beta, kb_);
        } else {
          df_k_->build_from_density_factors(d_beta, kb_);
        }
      } else if (direct_k_) {
        quartets_ += direct_k_->build(d_alpha, ka_);
        quartets_ += direct_k_->build(d_beta, kb_);
      }
      break;
  }
  f_alpha.noalias() -= x_ * ka_;
  f_beta.noalias() -= x_ * kb_;
}

}  // namespace quelix::scf
