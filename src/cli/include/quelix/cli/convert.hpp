#pragma once
// Converters from input sections to the settings of the methods, called by
// the command-line driver at fixed points of a run. Each returns its value or
// the refusal text; the driver prints the text after the prefix the converter
// names ("error: " or "config error: ") and ends the run.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelix/cli/config.hpp"
#include "quelix/gw/options.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/rpa/options.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/frequencies.hpp"
#include "quelix/scf/optimize.hpp"
#include "quelix/jk/cosx_options.hpp"
#include "quelix/scf/environment.hpp"

namespace quelix::cli {

// A converter's answer: the value, or the text of its refusal and the prefix
// of the driver's standard-error line for it.
template <class T>
struct Converted {
  std::optional<T> value;
  std::string error;   // refusal text, empty on success
  std::string prefix;  // "error: " or "config error: "

  bool ok() const noexcept { return value.has_value(); }
  // The line the driver writes on standard error for a refusal.
  std::string error_line() const { return prefix + error + "\n"; }

  static Converted success(T v) { return {std::move(v), {}, {}}; }
  static Converted refusal(std::string text, std::string prefix) {
    return {std::nullopt, std::move(text), std::move(prefix)};
  }
};

// DIIS flavour of the closed-shell SCF.
enum class DiisFlavor { Pulay, Adiis, Ediis };

// [scf] diis: unset, "pulay"/"Pulay", "adiis"/"ADIIS", "ediis"/"EDIIS" exactly.
Converted<DiisFlavor> diis_flavor(const ScfCfg& scf);

// [scf] cosx_* keys into the COSX settings (defaults when none is set).
Converted<jk::CosxSettings> cosx_config(const ScfCfg& scf);

// [rpa] quadrature into the frequency quadrature; warns on standard error
// when the minimax scheme meets a set u0.
Converted<rpa::QuadratureScheme> parse_quadrature(const RpaCfg& rpa);

// The eigenpotential-RPA settings the RPA-screened kinds read from [rpa]: the
// quadrature (as parse_quadrature) and sparsity parsed, the budget, and the kind's
// defaults for the node count and the eigensolver tolerance; the frozen core is
// [rpa] frozen_core.
Converted<rpa::PdepRpaOptions> rpa_screening_options(const RpaCfg& rpa, bool verbose,
                                                     std::optional<std::uint64_t> budget_bytes,
                                                     std::uint64_t n_quad_default,
                                                     double conv_default);

// The C6 step's polarisability source and partition from [rpa] c6_source and
// c6_partition: unset source is "ts"; unset partition is "hirshfeld" for the
// "pdep" source and "becke" otherwise. Read only when the C6 step runs.
struct C6Choice {
  rpa::C6Source source = rpa::C6Source::Ts;
  rpa::C6Partition partition = rpa::C6Partition::Becke;
};
Converted<C6Choice> c6_choice(const RpaCfg& rpa);

// The grid of the eigenpotential cubes from [rpa] cube_spacing (unset: 0.2 bohr)
// and cube_margin (unset: 4.0 bohr). A spacing must be finite and > 0 and a margin
// finite and >= 0: anything else gives an empty or endless grid.
struct CubeGridChoice {
  double spacing = 0.2;
  double margin = 4.0;
};
Converted<CubeGridChoice> cube_grid_choice(const RpaCfg& rpa);

// [gw] method into the GW flavour.
Converted<gw::GwMethod> parse_method(const GwCfg& gw);

// [mp2] mp2v_* keys and frozen_core into the MP2-V settings, lengths converted
// to bohr; `memory_budget_bytes` passes through unchanged.
Converted<mp2::AttVv10Config> build_att_vv10_config(
    const Mp2Cfg& mp2, std::optional<std::uint64_t> memory_budget_bytes);

// ----- the user's SCF ladder -----

// What one [[scf.ladder]] rung changes in a copy of the base SCF settings.
struct RungPlan {
  std::optional<double> level_shift;          // replaces the base level shift when set
  std::optional<std::uint64_t> max_iter;      // replaces the base iteration cap when set
  std::optional<std::string> df_j_aux;        // replaces the base J auxiliary basis when set
  std::optional<std::string> df_k_aux;        // replaces the base K auxiliary basis when set
  std::optional<std::uint64_t> stall_window;  // always replaces the base value, set or unset
  std::optional<double> divergence_tol;       // always replaces the base value, set or unset
  bool sad_guess = true;                      // false: core-Hamiltonian guess
  bool restart = false;                       // start from the rung's own guess
};

// One plan per rung, in list order; writes the guess warnings of unrecognised
// guess words on standard error, once per rung.
std::vector<RungPlan> plan_ladder(const ScfCfg& scf);

// The rung's settings: a copy of `base` with the plan applied. Works on any
// settings record with the fields level_shift, max_iter, df_j_aux, df_k_aux,
// stall_window, divergence_tol and sad_guess (the SCF solver's RhfConfig).
template <class Settings>
Settings apply_rung(const RungPlan& plan, const Settings& base) {
  Settings s = base;
  if (plan.level_shift) s.level_shift = *plan.level_shift;
  if (plan.max_iter) s.max_iter = *plan.max_iter;
  if (plan.df_j_aux) s.df_j_aux = *plan.df_j_aux;
  if (plan.df_k_aux) s.df_k_aux = *plan.df_k_aux;
  s.stall_window = plan.stall_window;
  s.divergence_tol = plan.divergence_tol;
  s.sad_guess = plan.sad_guess;
  return s;
}

// The ladder of a run: one rung per [[scf.ladder]] entry, in list order, each
// holding its own copy of the base settings. `Rung` is the ladder solver's
// rung record, built as Rung{settings, restart}. Writes the guess warnings.
template <class Rung, class Settings>
std::vector<Rung> build_ladder(const ScfCfg& scf, const Settings& base) {
  const std::vector<RungPlan> plans = plan_ladder(scf);
  std::vector<Rung> rungs;
  rungs.reserve(plans.size());
  for (const RungPlan& plan : plans) rungs.push_back(Rung{apply_rung(plan, base), plan.restart});
  return rungs;
}

// ----- the base SCF settings -----

// The [scf] part of the SCF settings of a run, with the driver's values in
// place of unset keys. The driver copies these fields into the solver's
// settings record; the auxiliary-basis defaults per method kind, the
// functional, grids, environment and budget are the driver's own.
struct ScfSettingsPlan {
  std::uint64_t max_iter = scf::ScfDefaults::max_iter;          // iteration cap
  double energy_conv = scf::ScfDefaults::energy_conv;          // energy threshold, hartree
  double density_conv = scf::ScfDefaults::density_conv;        // density threshold
  std::uint64_t diis_size = scf::ScfDefaults::diis_size;       // DIIS history length
  DiisFlavor diis = DiisFlavor::Pulay;   // DIIS flavour
  double diis_switch_thresh = scf::ScfDefaults::diis_switch_thresh;  // ADIIS/EDIIS hand-over
  double integral_thresh = scf::ScfDefaults::integral_thresh;  // two-electron screening
  std::optional<double> smearing_sigma;  // unset: no smearing
  double level_shift = 0.0;              // hartree; 0 = off
  double soscf_threshold = 0.0;          // 1e-3 with soscf, else 0 (off)
  std::uint64_t mom_after_iter = 0;      // 0 = off
  bool sad_guess = true;                 // false exactly for guess "hcore"/"Hcore"
  bool verbose = false;                  // per-iteration progress
  std::optional<std::string> k_builder;  // passed through
  jk::CosxSettings cosx;                // from cosx_config
  std::optional<std::string> df_j_aux;   // [scf] value; unset: the driver's default
  std::optional<std::string> df_k_aux;   // [scf] value; unset: the driver's default
};

ScfSettingsPlan scf_settings_plan(const ScfCfg& scf, DiisFlavor diis,
                                  const jk::CosxSettings& cosx);

// Copies the plan into an SCF settings record with fields of the same names
// (the solver's RhfConfig). The DIIS kind is converted by value: both
// enumerations list Pulay, ADIIS, EDIIS in this order. The auxiliary bases
// are copied only when [scf] sets them, so the driver's per-kind defaults,
// stored beforehand, stay otherwise.
template <class Settings>
void apply_scf_settings(const ScfSettingsPlan& plan, Settings& s) {
  s.max_iter = plan.max_iter;
  s.energy_conv = plan.energy_conv;
  s.density_conv = plan.density_conv;
  s.diis_size = plan.diis_size;
  s.diis = static_cast<decltype(s.diis)>(static_cast<int>(plan.diis));
  s.diis_switch_thresh = plan.diis_switch_thresh;
  s.integral_thresh = plan.integral_thresh;
  s.smearing_sigma = plan.smearing_sigma;
  s.level_shift = plan.level_shift;
  s.soscf_threshold = plan.soscf_threshold;
  s.mom_after_iter = plan.mom_after_iter;
  s.sad_guess = plan.sad_guess;
  s.verbose = plan.verbose;
  s.k_builder = plan.k_builder;
  s.cosx = plan.cosx;
  if (plan.df_j_aux) s.df_j_aux = *plan.df_j_aux;
  if (plan.df_k_aux) s.df_k_aux = *plan.df_k_aux;
}

// The optimiser settings of task "optimize": each unset key takes the
// optimiser's own default. No value is tested here: the optimiser checks them.
using OptimizePlan = scf::OptimizeConfig;
OptimizePlan optimize_plan(const OptimizeCfg& optimize);

// The finite-difference displacement of task "frequencies": 0.005 bohr
// unless [frequencies] delta is set, which must then be finite and > 0.
Converted<double> frequency_displacement(const FrequenciesCfg& frequencies);

// The SCF's external potential from [external_potential]: none when the
// section has neither charges nor a field; otherwise the charges in file order
// (bohr, unconverted) and the field, with no smeared charges.
std::optional<scf::ExternalPotential> external_potential_for_scf(const ExternalPotentialCfg& cfg);

// The run's memory budget in bytes from [memory]: budget_gb, else
// three_index_budget_gb, times 2^30, truncated and saturated at 2^64 - 1;
// unset when neither key is set.
std::optional<std::uint64_t> memory_budget_bytes(const MemoryCfg& memory);

}  // namespace quelix::cli
