/*
 * Turns the optional keys of parsed config sections into the option types of the SCF, RPA, GW and
 * MP2 code, filling unset keys with defaults. Functions that can reject a value return a
 * Converted, which holds either the result or a refusal text with its prefix; a QuelixError thrown
 * by a value parser is caught and becomes such a refusal. The plan functions have no refusal path,
 * so scf_settings_plan takes the DIIS flavor and COSX settings already converted by diis_flavor
 * and cosx_config. Nothing is shared between calls: rpa_screening_options calls parse_quadrature
 * itself, and the other conversions stand alone.
 */
#include "quelix/cli/convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory_budget.hpp"
#include "quelix/core/units.hpp"
#include "quelix/jk/cosx_k.hpp"

namespace quelix::cli {

namespace {

// The prefix travels beside the refusal text instead of being joined to it, so a caller can tell
// the two kinds apart or forward both parts unchanged.
constexpr const char* kError = "error: ";
constexpr const char* kConfigError = "config error: ";

}  // namespace

// An unset key means Pulay. Matching is by exact text in two spellings per flavor, so "ADIIS"
// passes while "Adiis" is refused.
Converted<DiisFlavor> diis_flavor(const ScfCfg& scf) {
  using R = Converted<DiisFlavor>;
  if (!scf.diis) return R::success(DiisFlavor::Pulay);
  const std::string& d = *scf.diis;
  if (d == "pulay" || d == "Pulay") return R::success(DiisFlavor::Pulay);
  if (d == "adiis" || d == "ADIIS") return R::success(DiisFlavor::Adiis);
  if (d == "ediis" || d == "EDIIS") return R::success(DiisFlavor::Ediis);
  return R::refusal(
      "[scf] diis = \"" + d + "\" is not recognized (use \"pulay\", \"adiis\", or \"ediis\")",
      kError);
}

Converted<jk::CosxSettings> cosx_config(const ScfCfg& cfg) {
  using R = Converted<jk::CosxSettings>;
  // Presence is what counts here, not the value: an explicit cosx_screen_thresh = 0 already makes
  // this true and so requires k_builder = "cosx".
  const bool any_cosx_key = cfg.cosx_grid || cfg.cosx_overlap_fit || cfg.cosx_backend ||
                            cfg.cosx_screen_thresh || cfg.cosx_half_transform;
  jk::CosxSettings settings;
  // With no COSX key the defaults are returned whatever k_builder says, so other builders also get
  // a filled CosxSettings.
  if (!any_cosx_key) return R::success(settings);
  if (!(cfg.k_builder && *cfg.k_builder == "cosx")) {
    // The builder as the file writes it: a TOML string, or no key at all.
    const std::string shown =
        cfg.k_builder ? "k_builder = " + core::quoted(*cfg.k_builder) : "k_builder is unset";
    return R::refusal(
        "[scf] cosx_grid / cosx_overlap_fit / cosx_backend / cosx_screen_thresh / "
        "cosx_half_transform are set but " +
            shown + "; they are only read with k_builder = \"cosx\"",
        kError);
  }
  try {
    if (cfg.cosx_grid) {
      // The grid is checked before anything is stored, so a refused grid never reaches settings.
      // The range test that follows throws the same error type to share the one catch and its
      // message prefix.
      jk::validate_grid(cfg.cosx_grid->radial, cfg.cosx_grid->angular);
      // The grid stores 32-bit counts; a radial count beyond them would wrap.
      if (cfg.cosx_grid->radial > std::numeric_limits<std::uint32_t>::max()) {
        throw QuelixError::general("cosx grid: radial point count " +
                                   std::to_string(cfg.cosx_grid->radial) + " exceeds " +
                                   std::to_string(std::numeric_limits<std::uint32_t>::max()));
      }
      settings.grid.n_radial = cfg.cosx_grid->radial;
      settings.grid.n_angular = cfg.cosx_grid->angular;
    }
  } catch (const QuelixError& e) {
    return R::refusal("[scf] cosx_grid: " + e.display(), kError);
  }
  if (cfg.cosx_overlap_fit) settings.overlap_fit = *cfg.cosx_overlap_fit;
  if (cfg.cosx_half_transform) {
    try {
      settings.half_transform = jk::cosx_half_transform_from_str(*cfg.cosx_half_transform);
    } catch (const QuelixError& e) {
      return R::refusal("[scf] cosx_half_transform: " + e.display(), kError);
    }
  }
  // The backend has to be settled before the threshold is examined, because the last threshold
  // check depends on settings.backend, which is the default one when this key is unset.
  if (cfg.cosx_backend) {
    try {
      settings.backend = jk::cosx_backend_from_str(*cfg.cosx_backend);
    } catch (const QuelixError& e) {
      return R::refusal("[scf] cosx_backend: " + e.display(), kError);
    }
    // The cosx-a backend runs unscreened unless a threshold is given.
    if (settings.backend == jk::CosxBackend::CosxA && !cfg.cosx_screen_thresh) {
      // Clears the default threshold, leaving the optional empty. An explicit 0 with this backend
      // skips this branch and is stored below as 0.0 instead.
      settings.screen_thresh.reset();
    }
  }
  if (cfg.cosx_screen_thresh) {
    const double x = *cfg.cosx_screen_thresh;
    // isfinite rejects NaN and both infinities. Negative zero passes because -0.0 >= 0.0 is true,
    // which is why the store below normalizes it.
    if (!(std::isfinite(x) && x >= 0.0)) {
      return R::refusal("[scf] cosx_screen_thresh = " + core::shortest(x) +
                            ": must be a finite value >= 0 (0 disables the screen)",
                        kError);
    }
    if (x > jk::kMaxCosxScreenThresh) {
      return R::refusal("[scf] cosx_screen_thresh = " + core::shortest(x) + ": must be at most " +
                            core::shortest(jk::kMaxCosxScreenThresh) +
                            " (a larger screening threshold drops exchange the energy needs)",
                        kError);
    }
    // Zero is let through for the cosx-a backend since it asks for no screening, which is how that
    // backend runs; a value such as 1e-8 is refused rather than silently ignored.
    if (x > 0.0 && settings.backend == jk::CosxBackend::CosxA) {
      return R::refusal(
          "[scf] cosx_screen_thresh > 0 is implemented for cosx_backend = \"md3c1e\" only; the "
          "cosx-a backend runs unscreened",
          kError);
    }
    settings.screen_thresh = x == 0.0 ? 0.0 : x;  // -0 is stored as 0
  }
  return R::success(settings);
}

Converted<rpa::QuadratureScheme> parse_quadrature(const RpaCfg& cfg) {
  using R = Converted<rpa::QuadratureScheme>;
  rpa::QuadratureScheme scheme;
  try {
    // An unset key is handed on as nullopt, so the default scheme is chosen by the parser and not
    // here.
    scheme = rpa::parse_quadrature_scheme(
        cfg.quadrature ? std::optional<std::string_view>(*cfg.quadrature) : std::nullopt);
  } catch (const QuelixError& e) {
    return R::refusal("[rpa] quadrature: " + e.message(), kConfigError);
  }
  // A u0 given with minimax is a warning, not a refusal: the scheme is still returned, and
  // rpa_screening_options still copies u0 into its options.
  if (scheme == rpa::QuadratureScheme::Minimax && cfg.u0) {
    core::warn("[rpa] u0 is ignored by quadrature = \"" + *cfg.quadrature +
               "\" (it derives u0 from n_quad); remove u0 or pick "
               "\"gauss-legendre\"/\"chebyshev-tan\"");
  }
  return R::success(scheme);
}

Converted<rpa::PdepRpaOptions> rpa_screening_options(const RpaCfg& cfg, bool verbose,
                                                     std::optional<std::uint64_t> budget_bytes,
                                                     std::uint64_t n_quad_default,
                                                     double conv_default) {
  using R = Converted<rpa::PdepRpaOptions>;
  const auto scheme = parse_quadrature(cfg);
  // The refusal is rebuilt because the two Converted types differ; text and prefix pass through
  // unchanged, so the user sees the message parse_quadrature wrote.
  if (!scheme.ok()) return R::refusal(scheme.error, scheme.prefix);
  rpa::PdepRpaOptions o;
  try {
    o.chi0_sparsity = rpa::parse_chi0_sparsity(
        cfg.chi0_sparsity ? std::optional<std::string_view>(*cfg.chi0_sparsity) : std::nullopt);
  } catch (const QuelixError& e) {
    return R::refusal(e.message(), kConfigError);
  }
  o.memory_budget = budget_bytes;
  o.quadrature = *scheme.value;
  // Fallbacks come from two places: n_quad and the eigensolver threshold use the defaults supplied
  // by the caller, while u0 and trunc_thresh keep what PdepRpaOptions was constructed with.
  o.n_quad = cfg.n_quad.value_or(n_quad_default);
  o.u0 = cfg.u0.value_or(o.u0);
  o.frozen_core = cfg.frozen_core;
  o.trunc_thresh = cfg.trunc_thresh.value_or(o.trunc_thresh);
  o.eigensolver_conv_thresh = cfg.eigensolver_conv_thresh.value_or(conv_default);
  o.verbose = verbose;
  return R::success(std::move(o));
}

Converted<C6Choice> c6_choice(const RpaCfg& cfg) {
  using R = Converted<C6Choice>;
  C6Choice choice;
  try {
    // The source is resolved first because the default partition follows from it. With c6_source
    // unset, the default held by C6Choice decides.
    if (cfg.c6_source) choice.source = rpa::parse_c6_source(*cfg.c6_source);
    if (cfg.c6_partition) {
      choice.partition = rpa::parse_c6_partition(*cfg.c6_partition);
    } else {
      // Pdep pairs with Hirshfeld and every other source with Becke. This applies only when
      // c6_partition is unset; an explicit partition is taken without comparing it to the source.
      choice.partition = choice.source == rpa::C6Source::Pdep ? rpa::C6Partition::Hirshfeld
                                                              : rpa::C6Partition::Becke;
    }
  } catch (const QuelixError& e) {
    return R::refusal("[rpa] " + e.message(), kConfigError);
  }
  return R::success(choice);
}

Converted<CubeGridChoice> cube_grid_choice(const RpaCfg& cfg) {
  using R = Converted<CubeGridChoice>;
  CubeGridChoice choice;
  // The key's value into `into`, or the refusal text when it is outside its domain.
  auto take = [](const std::optional<double>& key, const char* name, const char* what,
                 bool zero_ok, double& into) -> std::optional<std::string> {
    if (!key) return std::nullopt;
    const double v = *key;
    if (!(std::isfinite(v) && (v > 0.0 || (zero_ok && v == 0.0)))) {
      return fmt::format("[rpa] {} = {} is not a grid {}: it must be finite and {} (bohr)", name,
                         core::shortest(v), what, zero_ok ? ">= 0" : "> 0");
    }
    into = v;
    return std::nullopt;
  };
  if (auto e = take(cfg.cube_spacing, "cube_spacing", "spacing", false, choice.spacing))
    return R::refusal(*e, kConfigError);
  // Cubes are sampled at 0.05-0.5 bohr; below 1e-3 bohr even a 1-bohr box holds 1e9
  // points, and a tiny spacing would overflow the point count.
  constexpr double kFinestSpacing = 1e-3;
  // The bound is inclusive: 1e-3 is accepted and 5e-4 is refused. It runs after take, so NaN, zero
  // and negative spacings have already been reported with their own message.
  if (choice.spacing < kFinestSpacing)
    return R::refusal(fmt::format("[rpa] cube_spacing = {} is finer than any cube can hold: it "
                                  "must be at least {} (bohr)",
                                  core::exp_form(choice.spacing), core::shortest(kFinestSpacing)),
                      kConfigError);
  if (auto e = take(cfg.cube_margin, "cube_margin", "margin", true, choice.margin))
    return R::refusal(*e, kConfigError);
  return R::success(choice);
}

Converted<gw::GwMethod> parse_method(const GwCfg& cfg) {
  using R = Converted<gw::GwMethod>;
  if (!cfg.method) return R::success(gw::GwMethod::G0W0);
  if (auto method = gw::gw_method_from_text(*cfg.method)) return R::success(*method);
  // The message quotes the normalized word, which may differ from the spelling in the config file.
  return R::refusal("[gw] method: unknown value \"" + gw::normalized_gw_word(*cfg.method) +
                        "\"; expected \"g0w0\", \"cohsex\", \"evgw0\", or \"evgw\"",
                    kConfigError);
}

// Each key is checked into a local that starts from the defaults, and the first bad key returns a
// refusal. The result is assembled only at the end, so no partly filled config can escape. Lengths
// are read in angstrom and stored in bohr.
Converted<mp2::AttVv10Config> build_att_vv10_config(
    const Mp2Cfg& cfg, std::optional<std::uint64_t> memory_budget_bytes) {
  using R = Converted<mp2::AttVv10Config>;
  auto refuse = [](std::string text) { return R::refusal(std::move(text), kError); };
  const mp2::AttVv10Config defaults;

  mp2::Mp2vAttenuator attenuator = defaults.attenuator;
  if (cfg.mp2v_attenuator) {
    const std::string word = mp2::normalized_mp2v_word(*cfg.mp2v_attenuator);
    const auto a = mp2::mp2v_attenuator_from_word(word);
    if (!a) {
      return refuse("[mp2] mp2v_attenuator: unknown value \"" + word +
                    "\"; expected \"terfc\" (published) or \"erfc\" (control)");
    }
    attenuator = *a;
  }
  bool bare_vv10 = false;
  if (cfg.mp2v_vv10_damping) {
    const std::string word = mp2::normalized_mp2v_word(*cfg.mp2v_vv10_damping);
    // Only which alternative came back matters here. The damping that is stored gets built at the
    // end from the final r0, which is not known yet, so the 0.0 passed here does not reach the
    // result.
    const auto d = mp2::vv10_damping_from_word(word, 0.0);
    if (!d) {
      return refuse("[mp2] mp2v_vv10_damping: unknown value \"" + word +
                    "\"; expected \"terfc\" (published, Eq. 11) or \"none\" (bare VV10, "
                    "double-counts short range)");
    }
    bare_vv10 = std::holds_alternative<mp2::Vv10DampingNone>(*d);
  }
  double r0 = defaults.r0;
  if (cfg.mp2v_r0) {
    const double v = *cfg.mp2v_r0;
    if (!(std::isfinite(v) && v > 0.0)) {
      return refuse("[mp2] mp2v_r0 must be finite and > 0 (got " + core::shortest(v) + " A)");
    }
    // Only a user value is converted; defaults.r0 is used as it is and must therefore already be
    // in bohr. For example, 1 angstrom becomes about 1.89 bohr.
    r0 = v * core::kSettingBohrPerAngstrom;
  }
  double b = defaults.b;
  if (cfg.mp2v_b) {
    if (!std::isfinite(*cfg.mp2v_b)) {
      return refuse("[mp2] mp2v_b must be finite (got " + core::shortest(*cfg.mp2v_b) + ")");
    }
    b = *cfg.mp2v_b;
  }
  double c = defaults.c;
  if (cfg.mp2v_c) {
    if (!std::isfinite(*cfg.mp2v_c)) {
      return refuse("[mp2] mp2v_c must be finite (got " + core::shortest(*cfg.mp2v_c) + ")");
    }
    c = *cfg.mp2v_c;
  }
  // Stays empty when the key is unset, which selects the width linked to r0: for r0 = 2 bohr,
  // 1/(2*sqrt(2)) is about 0.354 per bohr.
  std::optional<double> omega;
  if (cfg.mp2v_omega) {
    const double v = *cfg.mp2v_omega;
    if (!(std::isfinite(v) && v > 0.0)) {
      return refuse("[mp2] mp2v_omega must be finite and > 0 (got " + core::shortest(v) +
                    " A^-1); omit it for the curvature-linked width 1/(r0*sqrt(2))");
    }
    // Tests the resolved attenuator, so it must come after mp2v_attenuator is parsed.
    if (attenuator == mp2::Mp2vAttenuator::Erfc) {
      return refuse(
          "[mp2] mp2v_omega applies to the terfc attenuator only; the erfc control's width is "
          "1/(r0*sqrt(2)) by definition. Drop mp2v_omega or set mp2v_attenuator = \"terfc\".");
    }
    // An inverse length scales the other way from r0: 1 per angstrom becomes about 0.529 per bohr.
    omega = v * core::kSettingPerAngstromToPerBohr;
  }
  const std::uint64_t n_radial =
      cfg.mp2v_nlc_n_radial ? *cfg.mp2v_nlc_n_radial : defaults.nlc_n_radial;
  const std::uint64_t n_angular =
      cfg.mp2v_nlc_n_angular ? *cfg.mp2v_nlc_n_angular : defaults.nlc_n_angular;
  // Checked after the defaults are merged, so the message shows the grid that would be used even
  // when only one of the two counts was set.
  if (n_radial == 0 || n_angular == 0) {
    return refuse("[mp2] mp2v_nlc_n_radial/mp2v_nlc_n_angular must be > 0 (got " +
                  std::to_string(n_radial) + "x" + std::to_string(n_angular) + ")");
  }

  mp2::AttVv10Config out;
  out.r0 = r0;
  out.omega = omega;
  out.attenuator = attenuator;
  if (bare_vv10) {
    out.vv10_damping = mp2::Vv10DampingNone{};
  } else {
    // Uses the same converted r0 as the attenuator, so changing mp2v_r0 moves both together.
    out.vv10_damping = mp2::Vv10DampingTerfc{r0, std::nullopt};
  }
  out.b = b;
  out.c = c;
  out.nlc_n_radial = n_radial;
  out.nlc_n_angular = n_angular;
  out.frozen_core = cfg.frozen_core;
  out.memory_budget_bytes = memory_budget_bytes;
  return R::success(out);
}

// Yields one plan per rung in the order of the config, and an empty ladder gives an empty vector.
// An unknown guess word only warns, so a rung is never dropped.
std::vector<RungPlan> plan_ladder(const ScfCfg& scf) {
  std::vector<RungPlan> plans;
  plans.reserve(scf.ladder.size());
  for (const LadderRungCfg& rung : scf.ladder) {
    RungPlan p;
    p.level_shift = rung.level_shift;
    p.max_iter = rung.max_iter;
    p.df_j_aux = rung.df_j_aux;
    p.df_k_aux = rung.df_k_aux;
    p.stall_window = rung.stall_window;
    p.divergence_tol = rung.divergence_tol;
    if (rung.guess) {
      const std::string& g = *rung.guess;
      if (g == "hcore") {
        // The only place that writes sad_guess; a rung with another word or no guess keeps the
        // RungPlan default.
        p.sad_guess = false;
      } else if (g == "sad-smallbasis") {
        core::warn(
            "scf.ladder guess \"sad-smallbasis\" is not yet wired to the CLI rung guess; using "
            "plain SAD");
      } else if (g != "sad") {
        core::warn("unknown scf.ladder guess \"" + g + "\", using sad");
      }
    }
    p.restart = rung.restart;
    plans.push_back(std::move(p));
  }
  return plans;
}

ScfSettingsPlan scf_settings_plan(const ScfCfg& scf, DiisFlavor diis,
                                  const jk::CosxSettings& cosx) {
  ScfSettingsPlan p;
  p.max_iter = scf.max_iter;
  p.energy_conv = scf.energy_conv;
  p.density_conv = scf.density_conv;
  p.diis_size = scf.diis_size;
  p.diis = diis;
  p.diis_switch_thresh = scf.diis_switch_thresh.value_or(scf::ScfDefaults::diis_switch_thresh);
  p.integral_thresh = scf.integral_thresh;
  p.smearing_sigma = scf.smearing_sigma;
  p.level_shift = scf.level_shift.value_or(0.0);
  p.soscf_threshold = scf::soscf_threshold_from_flag(scf.soscf);
  p.mom_after_iter = scf.mom_after_iter;
  // SAD is the fallback: an unset guess, or any word other than these two spellings, gives true
  // without a warning.
  p.sad_guess = !(scf.guess && (*scf.guess == "hcore" || *scf.guess == "Hcore"));
  p.verbose = scf.verbose;
  p.k_builder = scf.k_builder;
  p.cosx = cosx;
  p.df_j_aux = scf.df_j_aux;
  p.df_k_aux = scf.df_k_aux;
  return p;
}

OptimizePlan optimize_plan(const OptimizeCfg& cfg) {
  OptimizePlan p;
  // Each unset key falls back to the value p was constructed with, so the defaults live in
  // OptimizePlan alone.
  p.max_steps = cfg.max_steps.value_or(p.max_steps);
  p.g_max_thresh = cfg.g_max_thresh.value_or(p.g_max_thresh);
  p.g_rms_thresh = cfg.g_rms_thresh.value_or(p.g_rms_thresh);
  p.e_conv = cfg.e_conv.value_or(p.e_conv);
  p.trust_radius = cfg.trust_radius.value_or(p.trust_radius);
  return p;
}

Converted<double> frequency_displacement(const FrequenciesCfg& cfg) {
  using R = Converted<double>;
  // The default step is read from a temporary FrequencyOptions, so it follows any change made
  // there.
  if (!cfg.delta) return R::success(scf::FrequencyOptions{}.delta);
  const double d = *cfg.delta;
  if (!(std::isfinite(d) && d > 0.0)) {
    return R::refusal("[frequencies] delta must be finite and > 0 (got " + core::shortest(d) + ")",
                      kError);
  }
  return R::success(d);
}

std::optional<scf::ExternalPotential> external_potential_for_scf(const ExternalPotentialCfg& cfg) {
  // Returns no potential at all when there is nothing to apply. A field without charges still
  // gives a potential with an empty charge list, and charges without a field leave the field
  // empty.
  if (cfg.point_charges.empty() && !cfg.field) return std::nullopt;
  scf::ExternalPotential out;
  out.field = cfg.field;
  out.point_charges.reserve(cfg.point_charges.size());
  for (const PointChargeCfg& p : cfg.point_charges) {
    out.point_charges.push_back(scf::PointCharge{p.q, {p.x, p.y, p.z}});
  }
  return out;
}

std::optional<std::uint64_t> memory_budget_bytes(const MemoryCfg& memory) {
  // budget_gb wins when both keys are set; three_index_budget_gb is read only as a fallback.
  const std::optional<double> gb =
      memory.budget_gb ? memory.budget_gb : memory.three_index_budget_gb;
  if (!gb) return std::nullopt;
  return core::MemoryBudget::from_gib(gb).bytes;  // a non-positive value was refused on load
}

}  // namespace quelix::cli
