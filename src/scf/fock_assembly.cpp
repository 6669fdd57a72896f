#include "quelix/scf/fock_assembly.hpp"

#include <utility>

#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"

namespace quelix::scf {

bool scf_incremental_enabled() {
  const std::optional<std::string> v = core::env_lookup("QUELIX_SCF_INCREMENTAL");
  if (!v) return true;
  return !(*v == "0" || *v == "off" || *v == "OFF" || *v == "false" || *v == "FALSE");
}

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
  k_ = Mat::Zero(n, n);
}

FockAssembly FockAssembly::prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis,
                                   const integrals::Operator& op, const jk::SchwarzBounds& schwarz,
                                   const RhfConfig& cfg, const ExchangeMix& mix,
                                   bool exact_exchange, std::uint64_t budget_bytes, jk::RshDfkPair* rsh,
                                   const Mat* initial_density) {
  // A bad builder name is refused before anything is built.
  jk::resolve_k_builder(cfg.k_builder, false, false);

  // Fitting bases: explicit, or the default of a functional.
  std::optional<std::string> j_aux = cfg.df_j_aux;
  if (!j_aux && cfg.functional) j_aux = jk::kDefaultJkFit;
  std::optional<std::string> k_aux = cfg.df_k_aux;
  if (!k_aux && cfg.functional && exact_exchange) k_aux = jk::kDefaultJkFit;

  FockAssembly out(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes, mix,
                   exact_exchange ? mix.x : 0.0);
  out.rsh_ = rsh;
  jk::DfBuilders df = jk::build_df_jk(ctx, mol, op, basis, j_aux, k_aux, budget_bytes);
  if (df.j) out.df_j_.emplace(std::move(*df.j));
  if (df.k) out.df_k_.emplace(std::move(*df.k));
  const bool fitting = out.df_j_ || out.df_k_;

  const std::optional<std::string> pluggable =
      jk::resolve_k_builder(cfg.k_builder, fitting, out.df_k_.has_value());
  const jk::SchwarzBounds* bounds = &schwarz;
  if (pluggable && *pluggable == "link") {
    out.link_bounds_ = std::make_unique<jk::SchwarzBounds>(jk::SchwarzBounds::compute(op, basis));
    bounds = out.link_bounds_.get();
  }
  out.pluggable_ = jk::build_pluggable_k(pluggable, ctx, mol, basis, cfg.integral_thresh, *bounds, op,
                                     cfg.cosx, budget_bytes);

  if (!fitting && !out.pluggable_) {
    // The combined builder makes J and K in one pass, whatever the exchange fraction.
    out.direct_jk_.emplace(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes);
    out.incremental_ = scf_incremental_enabled();
  } else if (!fitting) {
    out.direct_j_.emplace(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes);
  } else {
    if (!out.df_j_) out.direct_j_.emplace(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes);
    if (!out.df_k_ && exact_exchange)
      out.direct_k_.emplace(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes);
  }
  // The density the pluggable builder screens its first build with.
  if (out.pluggable_ && initial_density != nullptr)
    out.pluggable_->update_density(*initial_density);
  return out;
}

void FockAssembly::assemble(const Mat& h, const Mat& density, std::uint64_t iteration, Mat& f,
                            const Mat* c_occ) {
  const bool rsh = omega_ > 0.0;
  const bool full = !(incremental_ && have_last_ && iteration % 8 != 1);
  last_full_ = full;
  if (full) {
    j_.setZero();
    k_.setZero();
  }

  if (direct_jk_) {
    if (full) {
      quartets_ += direct_jk_->build(density, j_, k_);
    } else {
      QUELIX_ASSERT(have_last_, "d_last_fock set on full rebuild");
      delta_ = density - last_density_;
      quartets_ += direct_jk_->build(delta_, j_, k_);
    }
    last_density_ = density;
    have_last_ = true;
  } else if (pluggable_) {
    QUELIX_ASSERT(direct_j_.has_value(), "jk::DirectJ built before loop");
    quartets_ += direct_j_->build(density, j_);
    pluggable_->update_density(density);
    quartets_ += pluggable_->build(density, k_);
    if (core::toggle(core::LINK_DEBUG)) {
      jk::DirectK reference(ctx_, basis_, schwarz_, threshold_, budget_bytes_);
      Mat k_ref = Mat::Zero(k_.rows(), k_.cols());
      reference.build(density, k_ref);
      core::write_stderr(fmt::format(
          "[link-debug] iter={} path=density max|D|={} max|K_direct|={} max|K_link-K_direct|={}\n",
          iteration, core::exp_fixed(jk::detail::max_abs(density), 3),
          core::exp_fixed(jk::detail::max_abs(k_ref), 3),
          core::exp_fixed(jk::detail::max_abs(k_ - k_ref), 3)));
    }
  } else {
    if (df_j_) {
      df_j_->build(density, j_);
    } else {
      QUELIX_ASSERT(direct_j_.has_value(), "jk::DirectJ built before loop");
      quartets_ += direct_j_->build(density, j_);
    }
    // With omega > 0 the range-separated pair makes the exchange; K stays zero.
    if (!rsh) {
      if (df_k_) {
        if (c_occ != nullptr) {
          // The orbital form builds the exchange of c_occ c_occ^T = D/2.
          df_k_->build_from_occ(*c_occ, k_);
          k_ *= 2.0;
        } else {
          df_k_->build(density, k_);
        }
      } else if (direct_k_) {
        quartets_ += direct_k_->build(density, k_);
      }
    }
  }

  f = h;
  f += j_;
  if (rsh) {
    QUELIX_ASSERT(rsh_ != nullptr, "dfk_sr built when omega>0");
    jk::subtract_rsh_exchange(rsh_->short_range, rsh_->long_range, density, c_occ, f, 2.0, x_, beta_,
                          0.5);
  } else if (x_ > 0.0) {
    f += (-0.5 * x_) * k_;
  }
}

}  // namespace quelix::scf
