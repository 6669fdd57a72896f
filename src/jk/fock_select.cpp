/*
 * Chooses and constructs the Coulomb and exchange builders for a Fock build, then drives some of
 * them on densities. A requested exchange name is narrowed to nullopt where another source
 * supplies exchange or none is needed, and build_pluggable_k turns what remains into a builder or
 * a null pointer. The density-fitted route makes its J and K builders together, so that with one
 * process and one auxiliary set they can share a single three-index store. The closing functions
 * run a builder over two spin densities and fold range-separated exchange into a Fock matrix.
 */
#include "quelix/jk/fock_select.hpp"

#include <utility>

#include <fmt/format.h>

#include "quelix/core/phase_times.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/cosx_k.hpp"
#include "quelix/jk/j_engine.hpp"
#include "quelix/jk/link_k.hpp"
#include "quelix/jk/pair_screened_j.hpp"

namespace quelix::jk {

namespace {

integrals::PreparedBasis prepare_fitting_basis(const core::Molecule& mol, const std::string& name) {
  return integrals::PreparedBasis::create(mol, core::bundled(name));
}

void warn_ignored(const std::string& name, const char* reason) {
  core::write_stderr(
      fmt::format("[quelix] warning: k_builder = \"{}\" is IGNORED because {}\n", name, reason));
}


}  // namespace

std::optional<std::string> resolve_k_builder(const std::optional<std::string>& k_builder,
                                             bool density_fitting, bool df_exchange) {
  // Unset and "direct" collapse into nullopt, which build_pluggable_k later maps to a null
  // pointer.
  if (!k_builder || *k_builder == "direct") return std::nullopt;
  const std::string& name = *k_builder;
  // The name is checked before the density-fitting test, so a misspelt one throws even in a run
  // that would have ignored it.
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

std::optional<std::string> narrow_k_builder_to_supported(
    const std::optional<std::string>& k_builder, bool has_exact_exchange, double omega) {
  if (!k_builder) return std::nullopt;
  // Tested before omega, so a request that fails both conditions gives one warning, not two.
  if (!has_exact_exchange) {
    warn_ignored(*k_builder, "the functional uses no exact exchange");
    return std::nullopt;
  }
  // Only a positive omega counts as range-separated; zero leaves the request in place.
  if (omega > 0.0) {
    warn_ignored(*k_builder,
                 "exchange for a range-separated functional comes from the SR/LR density-fitted "
                 "fitters");
    return std::nullopt;
  }
  return k_builder;
}

DfBuilders build_df_jk(const core::ParallelContext& ctx, const core::Molecule& mol,
                       const integrals::Operator& op, const integrals::PreparedBasis& basis,
                       const std::optional<std::string>& df_j_aux,
                       const std::optional<std::string>& df_k_aux, std::uint64_t budget_bytes) {
  DfBuilders out;
  // With neither name set, both members stay empty and no timer or spill stage is opened.
  if (!df_j_aux && !df_k_aux) return out;
  const core::ScopedPhase phase("three-index store and fitting");
  const integrals::SpillStage spill_stage("the SCF's density-fitted Fock build", "SCF iteration");

  // Sharing is decided by comparing names. Two different names fall through to the separate J and
  // K branches below.
  if (df_j_aux && df_k_aux && *df_j_aux == *df_k_aux) {
    const integrals::PreparedBasis aux = prepare_fitting_basis(mol, *df_j_aux);
    if (ctx.size > 1) {
      // J gets only this process's band of auxiliary functions, while DfK takes ctx and is built
      // independently of that store.
      const auto band = ctx.aux_band(aux.nbasis);
      integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build_band(
          op, basis, aux, budget_bytes, static_cast<std::size_t>(band.first),
          static_cast<std::size_t>(band.second));
      out.j.emplace(DfJ::from_source(std::move(source), op, aux, budget_bytes));
      out.k.emplace(DfK::new_banded(op, basis, aux, budget_bytes, &ctx));
    } else {
      // One raw store serves both: K is dressed from it, then J keeps it. Both stay for
      // the whole SCF, so the fitted factors get what the raw band leaves of the budget.
      std::optional<integrals::ThreeIndexSource> source;
      {
        // The inner scope ends this timer before fitting starts; source is an optional declared
        // outside so that the store outlives it.
        const core::ScopedPhase raw("three-index integrals");
        source.emplace(
            integrals::ThreeIndexSource::build_band(op, basis, aux, budget_bytes, 0, aux.nbasis));
      }
      // A spilled store counts as zero resident bytes. The subtraction is guarded because the
      // values are unsigned: a store larger than the budget gives 0 instead of wrapping round.
      const std::uint64_t resident = source->spilled() ? 0 : source->packed_bytes();
      const std::uint64_t k_budget = budget_bytes > resident ? budget_bytes - resident : 0;
      // True when an in-memory store takes more than half the budget. With a budget of 10 GiB, a 4
      // GiB store leaves 6 and stays raw beside the factors; a 6 GiB store leaves 4, so it is
      // overwritten.
      if (!source->spilled() && resident > k_budget) {
        // The raw store fits once but not twice: the fitted factors replace it in place
        // and both builders read them (J = B^T (B d)), rather than spilling the factors
        // and reading them back from disk in every iteration.
        const core::ScopedPhase fitted("three-index fitting (K factors)");
        const Mat w = fitting_factor(integrals::coulomb_metric_2c(op, aux));
        auto shared = std::make_shared<integrals::ThreeIndexSource>(
            integrals::ThreeIndexSource::dress_in_place(std::move(*source), w));
        // The exchange's partial sums get what the store leaves of the budget.
        out.k.emplace(DfK::from_fitted(shared, k_budget));
        // J takes over the local pointer by move, so K must have been given its share first.
        out.j.emplace(DfJ::from_fitted(std::move(shared), budget_bytes));
        return out;
      }
      {
        const core::ScopedPhase fitted("three-index fitting (K factors)");
        // Reads the store through source, so it has to run before the J step moves the store away.
        out.k.emplace(DfK::from_full_raw(*source, aux, op, k_budget, &ctx));
      }
      const core::ScopedPhase metric("three-index fitting (J metric)");
      out.j.emplace(DfJ::from_source(std::move(*source), op, aux, budget_bytes));
    }
    return out;
  }

  // Reached with one name set, or with two that differ. Each branch then prepares its own
  // auxiliary basis and passes on the whole budget.
  if (df_j_aux) {
    const integrals::PreparedBasis aux = prepare_fitting_basis(mol, *df_j_aux);
    const auto band = ctx.aux_band(aux.nbasis);
    integrals::ThreeIndexSource source = integrals::ThreeIndexSource::build_band(
        op, basis, aux, budget_bytes, static_cast<std::size_t>(band.first),
        static_cast<std::size_t>(band.second));
    out.j.emplace(DfJ::from_source(std::move(source), op, aux, budget_bytes));
  }
  if (df_k_aux) {
    const integrals::PreparedBasis aux = prepare_fitting_basis(mol, *df_k_aux);
    out.k.emplace(DfK::new_banded(op, basis, aux, budget_bytes, &ctx));
  }
  return out;
}

std::unique_ptr<KBuilder> build_pluggable_k(const std::optional<std::string>& k_builder,
                                            const core::ParallelContext& ctx,
                                            const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            double integral_thresh, const SchwarzBounds& bounds,
                                            const integrals::Operator& op, const CosxSettings& cosx,
                                            std::uint64_t budget_bytes) {
  // A null result means no pluggable builder was selected. An unrecognised name also ends as null
  // here, since resolve_k_builder is where it is rejected.
  if (!k_builder) return nullptr;
  if (*k_builder == "link")
    return std::make_unique<LinkK>(ctx, basis, bounds, op, integral_thresh, budget_bytes);
  if (*k_builder == "cosx") {
    // Seminumerical exchange integrates 1/r only.
    if (!op.is_plain_coulomb())
      throw QuelixError::general("k_builder = \"cosx\" supports the Coulomb operator only");
    // CosxK stores references to ctx, mol and basis, so all three must outlive the returned
    // builder. The integral threshold and Schwarz bounds are not used on this path.
    return CosxK::create(ctx, mol, basis, cosx, budget_bytes);
  }
  return nullptr;
}

std::unique_ptr<JBuilder> build_pluggable_coulomb(const core::ParallelContext& ctx,
                                                  const integrals::PreparedBasis& basis,
                                                  double integral_thresh, const SchwarzBounds& bounds,
                                                  const integrals::Operator& op,
                                                  std::uint64_t budget_bytes) {
  // JEngine needs both the toggle and support for this basis and operator; otherwise PairScreenedJ
  // is used.
  if (core::exact_toggle(J_ENGINE) && JEngine::supports(basis, op))
    return std::make_unique<JEngine>(ctx, basis, bounds, integral_thresh, budget_bytes);
  return std::make_unique<PairScreenedJ>(ctx, basis, bounds, integral_thresh, budget_bytes);
}

std::uint64_t build_open_shell_pluggable_k(KBuilder& k, const Mat& d_alpha, const Mat& d_beta,
                                           Mat& k_alpha, Mat& k_beta) {
  // One builder serves both spins, so it is told of each density just before building from it.
  // Afterwards it has last seen the beta density.
  k.update_density(d_alpha);
  const std::uint64_t n_alpha = k.build(d_alpha, k_alpha);
  k.update_density(d_beta);
  const std::uint64_t n_beta = k.build(d_beta, k_beta);
  return n_alpha + n_beta;
}

RshDfkPair build_rsh_dfk_pair(const core::ParallelContext& ctx, const core::Molecule& mol,
                              const integrals::PreparedBasis& basis,
                              const std::optional<std::string>& df_k_aux, double omega,
                              std::uint64_t budget_bytes) {
  const integrals::PreparedBasis aux =
      prepare_fitting_basis(mol, df_k_aux ? *df_k_aux : std::string(kDefaultJkFit));
  // Both builders use the same omega and auxiliary basis. Since erfc + erf = 1, the short-range
  // and long-range operators add up to the full 1/r.
  DfK sr =
      DfK::new_banded(integrals::Operator::erfc_coulomb(omega), basis, aux, budget_bytes, &ctx);
  DfK lr = DfK::new_banded(integrals::Operator::erf_coulomb(omega), basis, aux, budget_bytes, &ctx);
  return RshDfkPair{std::move(sr), std::move(lr)};
}

void subtract_rsh_exchange(DfK& sr, DfK& lr, const Mat& density, const Mat* c_occ, Mat& f,
                           double occ_factor, double c_sr, double c_lr, double scale) {
  const Eigen::Index n = f.rows();
  Mat k_sr = Mat::Zero(n, n);
  Mat k_lr = Mat::Zero(n, n);
  double s = scale;
  if (c_occ != nullptr) {
    sr.build_from_occ(*c_occ, k_sr);
    lr.build_from_occ(*c_occ, k_lr);
    // Orbitals give the exchange of C C^T without occupations, so occ_factor is multiplied back
    // in. With scale 0.5 and occ_factor 2, s is 1. The density argument is not read in this
    // branch.
    s = scale * occ_factor;
  } else {
    sr.build(density, k_sr);
    lr.build(density, k_lr);
  }
  k_sr *= c_sr;
  // k_sr is reused as the accumulator and now holds c_sr K_sr + c_lr K_lr.
  k_sr += c_lr * k_lr;
  // Adds to what f already contains, so calling this twice subtracts the exchange twice.
  f += (-s) * k_sr;
}

}  // namespace quelix::jk
