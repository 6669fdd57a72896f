#include "quelix/scf/fock_assembly.hpp"

#include <utility>

#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"

namespace quelix::scf {

namespace {

// The default fitting basis of Kohn-Sham Coulomb and exchange fitting.
constexpr const char* kDefaultJkFit = "def2-universal-jkfit";

[[noreturn]] void refuse_fitting(const char* setting, const std::string& aux, bool defaulted) {
  throw QuelixError::general(fmt::format(
      "solve_rhf: density fitting ({} = {}{}) is not available in this build; leave df_j_aux "
      "and df_k_aux unset for the direct four-index builders",
      setting, core::quoted(aux), defaulted ? ", the default of a functional" : ""));
}

}  // namespace

std::optional<std::string> resolve_k_builder(const std::optional<std::string>& k_builder,
                                             bool density_fitting, bool df_exchange) {
  if (!k_builder || *k_builder == "direct") return std::nullopt;
  const std::string& name = *k_builder;
  if (name != "link" && name != "cosx")
    throw QuelixError::general(
        fmt::format("unknown k_builder '{}': valid options are 'direct', 'link', 'cosx'", name));
  if (density_fitting) {
    core::write_stderr(fmt::format(
        "[quelix] warning: k_builder = \"{}\" is IGNORED because density-fitted J/K is active "
        "(df_j_aux/df_k_aux set, or auto-defaulted for a functional); exchange comes from {}\n",
        name, df_exchange ? "DF-K" : "the direct 4-centre builder"));
    return std::nullopt;
  }
  return name;
}

bool scf_incremental_enabled() {
  const std::optional<std::string> v = core::env_lookup("QUELIX_SCF_INCREMENTAL");
  if (!v) return true;
  return !(*v == "0" || *v == "off" || *v == "OFF" || *v == "false" || *v == "FALSE");
}

FockAssembly::FockAssembly(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                           const SchwarzBounds& schwarz, double threshold,
                           std::uint64_t budget_bytes, double x)
    : x_(x) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  direct_jk_.emplace(ctx, basis, schwarz, threshold, budget_bytes);
  j_ = Mat::Zero(n, n);
  k_ = Mat::Zero(n, n);
}

FockAssembly FockAssembly::prepare(const core::ParallelContext& ctx,
                                   const integrals::PreparedBasis& basis,
                                   const SchwarzBounds& schwarz, const RhfConfig& cfg,
                                   const ExchangeMix& mix, bool exact_exchange,
                                   std::uint64_t budget_bytes) {
  // A bad builder name is refused before anything is built.
  resolve_k_builder(cfg.k_builder, false, false);

  // Fitting bases: explicit, or the default of a functional.
  std::optional<std::string> j_aux = cfg.df_j_aux;
  bool j_default = false;
  if (!j_aux && cfg.functional) {
    j_aux = kDefaultJkFit;
    j_default = true;
  }
  std::optional<std::string> k_aux = cfg.df_k_aux;
  bool k_default = false;
  if (!k_aux && cfg.functional && exact_exchange) {
    k_aux = kDefaultJkFit;
    k_default = true;
  }
  if (j_aux) refuse_fitting("df_j_aux", *j_aux, j_default);
  if (k_aux) refuse_fitting("df_k_aux", *k_aux, k_default);

  const std::optional<std::string> pluggable = resolve_k_builder(cfg.k_builder, false, false);
  if (pluggable)
    throw QuelixError::general(fmt::format(
        "solve_rhf: k_builder = {} ({} exchange) is not available in this build; use "
        "\"direct\" or leave k_builder unset",
        core::quoted(*pluggable), *pluggable == "link" ? "LinK" : "COSX seminumerical"));

  // Without fitting and without a pluggable builder the combined builder makes
  // J and K in one pass, whatever the exchange fraction.
  FockAssembly out(ctx, basis, schwarz, cfg.integral_thresh, budget_bytes,
                   exact_exchange ? mix.x : 0.0);
  out.incremental_ = scf_incremental_enabled();
  return out;
}

void FockAssembly::assemble(const Mat& h, const Mat& density, std::uint64_t iteration, Mat& f) {
  QUELIX_ASSERT(direct_jk_.has_value(), "DirectJK built before loop");
  const bool full = !(incremental_ && have_last_ && iteration % 8 != 1);
  last_full_ = full;
  if (full) {
    j_.setZero();
    k_.setZero();
    quartets_ += direct_jk_->build(density, j_, k_);
  } else {
    QUELIX_ASSERT(have_last_, "d_last_fock set on full rebuild");
    delta_ = density - last_density_;
    quartets_ += direct_jk_->build(delta_, j_, k_);
  }
  last_density_ = density;
  have_last_ = true;

  if (x_ > 0.0) {
    f.noalias() = h + j_ - (0.5 * x_) * k_;
  } else {
    f.noalias() = h + j_;
  }
}

}  // namespace quelix::scf
