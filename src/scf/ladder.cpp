#include "quelix/scf/ladder.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/validate.hpp"

namespace quelix::scf {

namespace {

// One rung of a built-in ladder over copies of the caller's settings.
struct Step {
  std::uint64_t max_iter;
  double level_shift;
  bool keep_aids;  // keep the caller's DIIS, second-order and smearing settings
  DiisKind diis;
  double soscf_threshold;
  std::optional<double> smearing_sigma;
};

std::vector<Rung> ladder_of(const RhfConfig& cfg, const Step (&steps)[5], bool fit_kohn_sham) {
  std::vector<Rung> rungs;
  for (const Step& step : steps) {
    RhfConfig c = cfg.clone();
    c.max_iter = step.max_iter;
    c.level_shift = step.level_shift;
    c.stall_window = 15;
    c.divergence_tol = 0.5;
    if (fit_kohn_sham && c.functional) {
      if (!c.df_j_aux) c.df_j_aux = std::string(kKohnShamJkAux);
      if (!c.df_k_aux) c.df_k_aux = std::string(kKohnShamJkAux);
    }
    if (!step.keep_aids) {
      c.diis = step.diis;
      c.soscf_threshold = step.soscf_threshold;
      c.smearing_sigma = step.smearing_sigma;
    }
    rungs.push_back(Rung{std::move(c), false});
  }
  return rungs;
}

// The line that tells a result of a later rung from a plain one: its number, the
// aids it converged with and, for smearing, that its occupations are fractional.
std::string rung_line(std::size_t k, std::size_t n, const RhfConfig& c) {
  const char* diis = c.diis == DiisKind::Pulay   ? "Pulay DIIS"
                     : c.diis == DiisKind::Adiis ? "ADIIS"
                                                 : "EDIIS";
  std::string line = fmt::format("[quelix] SCF converged on ladder rung {} of 0..{} (level shift {}, {}",
                                 k, n - 1, core::shortest(c.level_shift), diis);
  if (c.soscf_threshold > 0.0) line += ", second-order steps";
  if (c.smearing_sigma)
    line += fmt::format(", Fermi smearing sigma {}): the occupations are fractional\n",
                        core::shortest(*c.smearing_sigma));
  else
    line += ")\n";
  return line;
}

}  // namespace

std::vector<Rung> default_ladder_from(const RhfConfig& cfg) {
  const Step steps[] = {
      {60, 0.0, true, DiisKind::Pulay, 0.0, std::nullopt},
      {60, 0.0, false, DiisKind::Adiis, 0.0, std::nullopt},
      {60, 0.5, false, DiisKind::Adiis, 0.0, std::nullopt},
      {80, 1.0, false, DiisKind::Adiis, 1e-3, std::nullopt},
      {100, 0.5, false, DiisKind::Pulay, 1e-3, 0.01},
  };
  return ladder_of(cfg, steps, false);
}

std::vector<Rung> ksdft_ladder(const RhfConfig& cfg) {
  const double s = cfg.level_shift;
  const double strong = std::max(s, 0.5);
  const Step steps[] = {
      {cfg.max_iter, s, true, DiisKind::Pulay, 0.0, std::nullopt},
      {60, s, false, DiisKind::Adiis, 0.0, std::nullopt},
      {60, strong, false, DiisKind::Adiis, 0.0, std::nullopt},
      // No rung asks for more shift than any run may have.
      {80, std::min(strong + 0.5, kMaxLevelShift), false, DiisKind::Adiis, 1e-3, std::nullopt},
      {100, strong, false, DiisKind::Pulay, 1e-3, 0.01},
  };
  return ladder_of(cfg, steps, true);
}

LadderResult solve_rhf_ladder(const core::ParallelContext& ctx, const core::Molecule& mol,
                              const integrals::PreparedBasis& basis, const integrals::Operator& op,
                              const jk::SchwarzBounds& bounds, const std::vector<Rung>& rungs) {
  if (rungs.empty()) throw QuelixError::general("empty SCF ladder");
  std::vector<RungOutcome> outcomes;
  std::optional<ScfResult> best;
  std::size_t best_rung = 0;
  std::optional<Mat> warm_start;
  for (std::size_t k = 0; k < rungs.size(); ++k) {
    RhfConfig c = rungs[k].config.clone();
    if (warm_start && !rungs[k].restart) c.initial_density = *warm_start;
    ScfResult r = solve_rhf(ctx, mol, basis, op, bounds, c);
    outcomes.push_back({r.iterations, r.energy, r.exit_reason});
    if (r.converged) {
      if (k > 0) core::write_stderr(rung_line(k, rungs.size(), c));
      return {std::move(r), std::move(outcomes), k, true};
    }
    warm_start = r.density;
    // A tie keeps the earlier attempt. A finite energy is preferred to a NaN one: a
    // NaN attempt kept as the best would hide every finite result after it.
    const bool replace = !best || (std::isnan(best->energy) && !std::isnan(r.energy)) ||
                         best->energy > r.energy;
    if (replace) {
      best = std::move(r);
      best_rung = k;
    }
  }
  QUELIX_ASSERT(best.has_value(), "non-empty ladder always sets best");
  return {std::move(*best), std::move(outcomes), best_rung, false};
}

}  // namespace quelix::scf
