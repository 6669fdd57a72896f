// Converters from input sections to method settings, and the option parsers
// of the method components they call.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/config.hpp"
#include "quelix/cli/convert.hpp"
#include "quelix/core/error.hpp"

namespace {

using namespace quelix::cli;
namespace scf = quelix::scf;
namespace jk = quelix::jk;
namespace rpa = quelix::rpa;
namespace gw = quelix::gw;
namespace mp2 = quelix::mp2;
namespace pcm = quelix::pcm;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns what f writes to stderr. Callers assign their result inside the lambda, so one call
// gives both the value and its warnings. f has to return normally: GoogleTest allows one stderr
// capture at a time, and an exception would leave this one open.
std::string captured(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(DiisFlavor, AcceptsTheSixSpellingsOnly) {
  // With no diis key the choice is Pulay, and that is a success, not an error.
  EXPECT_EQ(*diis_flavor(ScfCfg{}).value, DiisFlavor::Pulay);
  const std::pair<const char*, DiisFlavor> good[] = {
      {"pulay", DiisFlavor::Pulay}, {"Pulay", DiisFlavor::Pulay}, {"adiis", DiisFlavor::Adiis},
      {"ADIIS", DiisFlavor::Adiis}, {"ediis", DiisFlavor::Ediis}, {"EDIIS", DiisFlavor::Ediis}};
  for (const auto& [word, flavor] : good) {
    ScfCfg s;
    s.diis = word;
    const auto r = diis_flavor(s);
    ASSERT_TRUE(r.ok()) << word;
    EXPECT_EQ(*r.value, flavor) << word;
  }
  // Matching is exact: no trimming, no case folding beyond the listed spellings, and an empty
  // string is refused, not treated as unset. The message quotes the word as it was written.
  for (const char* word : {"Adiis", "PULAY", " pulay", ""}) {
    ScfCfg s;
    s.diis = word;
    const auto r = diis_flavor(s);
    ASSERT_FALSE(r.ok()) << word;
    EXPECT_EQ(r.error_line(),
              std::string("error: [scf] diis = \"") + word +
                  "\" is not recognized (use \"pulay\", \"adiis\", or \"ediis\")\n");
  }
}

// Selects the COSX builder first and runs the caller's changes afterwards, so a case can still
// replace or clear k_builder. The gate cases below depend on that order.
ScfCfg cosx_scf(const std::function<void(ScfCfg&)>& set) {
  ScfCfg s;
  s.k_builder = "cosx";
  set(s);
  return s;
}

TEST(CosxConfig, DefaultsWithoutCosxKeys) {
  // With no keys set the conversion still succeeds and yields a complete settings record,
  // screening threshold and sparse half transform included.
  const jk::CosxSettings defaults = *cosx_config(ScfCfg{}).value;
  EXPECT_EQ(defaults.grid, (scf::AtomicGridSpec{50, 110, scf::PruneScheme::None}));
  EXPECT_TRUE(defaults.overlap_fit);
  EXPECT_EQ(defaults.backend, jk::CosxBackend::Md3c1e);
  EXPECT_EQ(defaults.screen_thresh, 1e-7);
  EXPECT_EQ(defaults.half_transform, (jk::CosxHalfTransform{jk::CosxSparse{1e-10, 1e-10}}));
  EXPECT_EQ(defaults.screen_batch, 0u);

  // k_builder is not looked at when no COSX key is set.
  ScfCfg link;
  link.k_builder = "link";
  const jk::CosxSettings l = *cosx_config(link).value;
  EXPECT_EQ(l.grid, defaults.grid);
  EXPECT_EQ(l.screen_thresh, defaults.screen_thresh);
  EXPECT_EQ(l.half_transform, defaults.half_transform);
}

TEST(CosxConfig, AppliesKeysInOrder) {
  const auto r = cosx_config(cosx_scf([](ScfCfg& s) {
    // The plain pair of counts becomes an atomic grid with pruning off, just as in the default
    // grid.
    s.cosx_grid = CosxGridCfg{75, 302};
    s.cosx_overlap_fit = false;
    s.cosx_half_transform = "dense";
  }));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value->grid, (scf::AtomicGridSpec{75, 302, scf::PruneScheme::None}));
  EXPECT_FALSE(r.value->overlap_fit);
  EXPECT_TRUE(std::holds_alternative<jk::CosxDense>(r.value->half_transform));

  // cosx-a runs unscreened unless a threshold (of 0) is given.
  const auto a = cosx_config(cosx_scf([](ScfCfg& s) { s.cosx_backend = "cosx-a"; }));
  EXPECT_EQ(a.value->backend, jk::CosxBackend::CosxA);
  // The threshold is optional: empty here because the backend was chosen without one, while an
  // explicit 0.0 below is stored as a value. The two states compare as different.
  EXPECT_FALSE(a.value->screen_thresh);
  const auto a0 = cosx_config(cosx_scf([](ScfCfg& s) {
    s.cosx_backend = "cosx-a";
    s.cosx_screen_thresh = 0.0;
  }));
  EXPECT_EQ(a0.value->screen_thresh, 0.0);
  // Negative zero passes the ">= 0" test, and the stored value has its sign removed. Since -0.0 ==
  // 0.0, the equality check alone would not notice a kept sign, hence the signbit check.
  const auto m0 = cosx_config(cosx_scf([](ScfCfg& s) { s.cosx_screen_thresh = -0.0; }));
  ASSERT_TRUE(m0.ok());
  EXPECT_EQ(m0.value->screen_thresh, 0.0);
  EXPECT_FALSE(std::signbit(*m0.value->screen_thresh));
  // The largest screening threshold is accepted as given.
  const auto top = cosx_config(cosx_scf([](ScfCfg& s) { s.cosx_screen_thresh = 1e-3; }));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top.value->screen_thresh, 1e-3);
}

TEST(CosxConfig, RefusalTexts) {
  struct Case {
    const char* name;
    // Applied on top of a record that already has k_builder = "cosx", so a case lists just what
    // makes it fail.
    std::function<void(ScfCfg&)> set;
    std::string error;
  };
  const std::string gate =
      "[scf] cosx_grid / cosx_overlap_fit / cosx_backend / cosx_screen_thresh / "
      "cosx_half_transform are set but ";
  const std::string gate_tail = "; they are only read with k_builder = \"cosx\"";
  const std::vector<Case> cases = {
      {"gate_unset",
       [](ScfCfg& s) {
         // Undoes the builder chosen by cosx_scf; a single COSX key is then enough to trigger the
         // refusal.
         s.k_builder.reset();
         s.cosx_half_transform = "dense";
       },
       gate + "k_builder is unset" + gate_tail},
      {"gate_case",
       [](ScfCfg& s) {
         // The builder name is case sensitive, so "COSX" counts as another builder and is quoted
         // back unchanged.
         s.k_builder = "COSX";
         s.cosx_grid = CosxGridCfg{50, 110};
       },
       gate + "k_builder = \"COSX\"" + gate_tail},
      {"gate_escapes",
       [](ScfCfg& s) {
         // Quotes and backslashes are escaped in the message: the value a"b\c is shown as a\"b\\c.
         s.k_builder = "a\"b\\c";
         s.cosx_overlap_fit = true;
       },
       gate + "k_builder = \"a\\\"b\\\\c\"" + gate_tail},
      {"radial_zero",
       [](ScfCfg& s) {
         s.cosx_grid = CosxGridCfg{0, 110};
       },
       "[scf] cosx_grid: General error: cosx grid: radial point count must be > 0"},
      {"angular_untabulated",
       [](ScfCfg& s) {
         s.cosx_grid = CosxGridCfg{75, 194};
       },
       "[scf] cosx_grid: General error: cosx grid: angular order 194 is not tabulated "
       "(supported: [6, 14, 26, 50, 110, 302])"},
      {"grid_before_backend",
       [](ScfCfg& s) {
         // Three things are wrong here: radial count, angular order and backend. The radial
         // message wins, which fixes the order of the first checks.
         s.cosx_grid = CosxGridCfg{0, 194};
         s.cosx_backend = "x";
       },
       "[scf] cosx_grid: General error: cosx grid: radial point count must be > 0"},
      {"half_transform_before_backend",
       [](ScfCfg& s) {
         // The half transform is checked before the backend, so its message is reported although
         // both words are unknown. "Sparse" fails because the match is case sensitive.
         s.cosx_half_transform = "Sparse";
         s.cosx_backend = "x";
       },
       "[scf] cosx_half_transform: General error: unknown cosx_half_transform 'Sparse': valid "
       "options are 'sparse' (default) and 'dense'"},
      {"backend", [](ScfCfg& s) { s.cosx_backend = "COSX-A"; },
       "[scf] cosx_backend: General error: unknown cosx_backend 'COSX-A': valid options are "
       "'md3c1e' (default) and 'cosx-a'"},
      {"screen_negative", [](ScfCfg& s) { s.cosx_screen_thresh = -1.0; },
       "[scf] cosx_screen_thresh = -1: must be a finite value >= 0 (0 disables the screen)"},
      {"screen_small_negative", [](ScfCfg& s) { s.cosx_screen_thresh = -1e-5; },
       "[scf] cosx_screen_thresh = -0.00001: must be a finite value >= 0 (0 disables the screen)"},
      {"screen_nan", [](ScfCfg& s) { s.cosx_screen_thresh = kNaN; },
       "[scf] cosx_screen_thresh = NaN: must be a finite value >= 0 (0 disables the screen)"},
      {"screen_inf", [](ScfCfg& s) { s.cosx_screen_thresh = kInf; },
       "[scf] cosx_screen_thresh = inf: must be a finite value >= 0 (0 disables the screen)"},
      // Above 1e-3 the screen is no screen: water/STO-3G gave -69.69553 Eh at 0.5 and no
      // exchange at all from 0.99 up, each run "converged".
      {"screen_past_bound", [](ScfCfg& s) { s.cosx_screen_thresh = 1.1e-3; },
       "[scf] cosx_screen_thresh = 0.0011: must be at most 0.001 (a larger screening threshold "
       "drops exchange the energy needs)"},
      {"screen_half", [](ScfCfg& s) { s.cosx_screen_thresh = 0.5; },
       "[scf] cosx_screen_thresh = 0.5: must be at most 0.001 (a larger screening threshold "
       "drops exchange the energy needs)"},
      {"screen_with_cosx_a",
       [](ScfCfg& s) {
         // The threshold of 1e-8 lies inside the allowed range, so what is refused is its
         // combination with this backend. An explicit 0 with the same backend is accepted, as
         // tested above.
         s.cosx_backend = "cosx-a";
         s.cosx_screen_thresh = 1e-8;
       },
       "[scf] cosx_screen_thresh > 0 is implemented for cosx_backend = \"md3c1e\" only; the "
       "cosx-a backend runs unscreened"},
  };
  // The message and its prefix are stored apart. Comparing both, and printing the case name, shows
  // which refusal changed.
  for (const Case& tc : cases) {
    const auto r = cosx_config(cosx_scf(tc.set));
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error, tc.error) << tc.name;
    EXPECT_EQ(r.prefix, "error: ") << tc.name;
  }
}

// The SCF settings record the rungs are built on, with values a rung may change and
// embedding charges it may not.
scf::RhfConfig ladder_base() {
  scf::RhfConfig c;
  c.df_j_aux = "base-j";
  c.stall_window = 6;
  c.divergence_tol = 1.0;
  // The false here differs from what an unset rung guess gives, so a rung that wrongly inherited
  // the base guess would be noticed.
  c.sad_guess = false;
  c.external_potential =
      scf::ExternalPotential{std::nullopt, {{1.0, {0, 0, 0}}, {2.0, {0, 0, 1}}}, {}};
  return c;
}

TEST(Ladder, RungsCopyTheBaseAndApplyTheirKeys) {
  ScfCfg s;
  // The first rung sets only restart and so shows what is inherited, the second sets most keys,
  // and the third sets one tolerance to show that rungs do not leak into each other.
  s.ladder.resize(3);
  s.ladder[0].restart = true;
  s.ladder[1].guess = "hcore";
  s.ladder[1].level_shift = 0.5;
  s.ladder[1].max_iter = 40;
  s.ladder[1].df_j_aux = "def2-universal-jkfit";
  s.ladder[1].stall_window = 0;
  s.ladder[2].divergence_tol = 0.01;
  const scf::RhfConfig base = ladder_base();
  std::vector<RungPlan> plans;
  // Known guess words and unset keys must produce no warning.
  EXPECT_EQ(captured([&] { plans = plan_ladder(s); }), "");
  ASSERT_EQ(plans.size(), 3u);

  // The rung takes the fitting set and the external charges from the base. Guess, iteration limit,
  // stall window and divergence tolerance come from the rung alone: the base's window of 6 and
  // tolerance of 1.0 are cleared when the rung leaves them unset.
  const scf::RhfConfig r0 = apply_rung(plans[0], base);
  EXPECT_TRUE(plans[0].restart);
  EXPECT_TRUE(r0.sad_guess);  // unset guess: SAD, whatever the base holds
  EXPECT_FALSE(r0.stall_window);
  EXPECT_FALSE(r0.divergence_tol);
  EXPECT_EQ(r0.max_iter, 100u);
  EXPECT_EQ(r0.df_j_aux, "base-j");
  ASSERT_TRUE(r0.external_potential);
  EXPECT_EQ(r0.external_potential->point_charges.size(), 2u);
  EXPECT_EQ(r0.external_potential->point_charges[1].charge, 2.0);

  const scf::RhfConfig r1 = apply_rung(plans[1], base);
  EXPECT_FALSE(plans[1].restart);
  EXPECT_FALSE(r1.sad_guess);
  EXPECT_EQ(r1.level_shift, 0.5);
  EXPECT_EQ(r1.max_iter, 40u);
  EXPECT_EQ(r1.df_j_aux, "def2-universal-jkfit");
  // A window of 0 that was set stays a present value. It must not be confused with an unset
  // window, which comes out empty as in r0 and r2.
  EXPECT_EQ(r1.stall_window, 0u);

  const scf::RhfConfig r2 = apply_rung(plans[2], base);
  // Built from the same base after r1, so the missing stall window shows that the 0 of the second
  // rung was not carried over.
  EXPECT_EQ(r2.divergence_tol, 0.01);
  EXPECT_FALSE(r2.stall_window);

  // The base is untouched.
  EXPECT_EQ(base.stall_window, 6u);
  EXPECT_EQ(base.df_j_aux, "base-j");
  EXPECT_TRUE(plan_ladder(ScfCfg{}).empty());
}

// build_ladder takes the rung type as a template argument. This local type holds just the solver
// settings and the restart flag, which is all the tests read back.
struct Rung {
  scf::RhfConfig settings;
  bool restart = false;
};

TEST(Ladder, BuildsOneRungPerEntry) {
  ScfCfg s;
  s.ladder.resize(2);
  s.ladder[0].guess = "hcore";
  s.ladder[1].restart = true;
  s.ladder[1].max_iter = 3;
  const scf::RhfConfig base = ladder_base();
  // Entries keep their order, and each gets its own copy of the base with its own guess and
  // limits. A configuration without ladder entries gives an empty result, checked at the end.
  const auto rungs = build_ladder<Rung>(s, base);
  ASSERT_EQ(rungs.size(), 2u);
  EXPECT_FALSE(rungs[0].settings.sad_guess);
  EXPECT_FALSE(rungs[0].restart);
  EXPECT_TRUE(rungs[1].settings.sad_guess);
  EXPECT_EQ(rungs[1].settings.max_iter, 3u);
  EXPECT_TRUE(rungs[1].restart);
  EXPECT_TRUE((build_ladder<Rung>(ScfCfg{}, base).empty()));
}

TEST(Ladder, GuessWordsAndTheirWarnings) {
  ScfCfg s;
  // Only "sad" and "hcore" in exactly this form pass silently. "SAD" occurs twice to show that a
  // warning is printed per rung and repeats are not merged.
  for (const char* g : {"sad", "SAD", " hcore", "HCORE", "sad-smallbasis", "hcore", "SAD"}) {
    LadderRungCfg rung;
    rung.guess = g;
    s.ladder.push_back(rung);
  }
  std::vector<RungPlan> plans;
  const std::string err = captured([&] { plans = plan_ladder(s); });
  EXPECT_EQ(err,
            "warning: unknown scf.ladder guess \"SAD\", using sad\n"
            "warning: unknown scf.ladder guess \" hcore\", using sad\n"
            "warning: unknown scf.ladder guess \"HCORE\", using sad\n"
            "warning: scf.ladder guess \"sad-smallbasis\" is not yet wired to the CLI rung guess; "
            "using plain SAD\n"
            "warning: unknown scf.ladder guess \"SAD\", using sad\n");
  // Five of the seven words warn and fall back to SAD. Index 5, the exact "hcore", is the only one
  // that turns the SAD guess off; " hcore" and "HCORE" do not.
  const std::vector<bool> sad{true, true, true, true, true, false, true};
  for (std::size_t i = 0; i < plans.size(); ++i) EXPECT_EQ(plans[i].sad_guess, sad[i]) << i;
}

TEST(ScfSettingsPlan, DriverValuesForUnsetKeys) {
  // Unset keys are filled with concrete numbers here, while smearing stays empty because it has no
  // default width.
  const ScfSettingsPlan d = scf_settings_plan(ScfCfg{}, DiisFlavor::Pulay, jk::CosxSettings{});
  EXPECT_EQ(d.diis_switch_thresh, 0.1);
  EXPECT_EQ(d.level_shift, 0.0);
  EXPECT_EQ(d.soscf_threshold, 0.0);
  EXPECT_TRUE(d.sad_guess);
  EXPECT_FALSE(d.smearing_sigma);

  ScfCfg s;
  // The switch is a plain yes or no, but the solver takes a threshold: on becomes 1e-3, off stays
  // 0.0.
  s.soscf = true;
  // The main guess key accepts this capitalised form, unlike the ladder guess, which knows only
  // the lower-case word.
  s.guess = "Hcore";
  s.level_shift = 0.3;
  s.diis_switch_thresh = 0.2;
  const ScfSettingsPlan p = scf_settings_plan(s, DiisFlavor::Ediis, jk::CosxSettings{});
  EXPECT_EQ(p.soscf_threshold, 1e-3);
  EXPECT_FALSE(p.sad_guess);
  EXPECT_EQ(p.level_shift, 0.3);
  EXPECT_EQ(p.diis_switch_thresh, 0.2);
  EXPECT_EQ(p.diis, DiisFlavor::Ediis);
  // Words other than the accepted core-guess spellings select SAD here without an error, including
  // the all-capitals form and the one with a leading space.
  for (const char* g : {"HCORE", "sad", "minao", " hcore"}) {
    s.guess = g;
    EXPECT_TRUE(scf_settings_plan(s, DiisFlavor::Pulay, {}).sad_guess) << g;
  }
}

// The solver's settings record as the driver hands it over: every field the plan
// writes holds another value first, and the fitting sets are the driver's defaults.
scf::RhfConfig solver_record() {
  scf::RhfConfig c;
  c.max_iter = c.diis_size = 0;
  c.energy_conv = c.density_conv = c.diis_switch_thresh = c.integral_thresh = 0.0;
  // These two start at 1.0, not 0.0, because the plan writes zero for them. A zero start would
  // hide a field that was never copied. For the same reason mom_after_iter starts at 9 and is
  // expected to become 0.
  c.level_shift = c.soscf_threshold = 1.0;
  c.mom_after_iter = 9;
  c.sad_guess = false;
  c.df_j_aux = c.df_k_aux = "def2-universal-jkfit";
  return c;
}

TEST(ScfSettingsPlan, CopiesIntoTheSolverRecord) {
  ScfCfg s;
  s.max_iter = 33;
  s.df_k_aux = "cc-pvdz-jkfit";
  s.k_builder = "link";
  // The "link" builder is fine here because no COSX key is set. The fit flag is then flipped by
  // hand, since its default of true could not show whether the COSX settings were copied.
  auto cosx = *cosx_config(s).value;
  cosx.overlap_fit = false;
  scf::RhfConfig out = solver_record();
  apply_scf_settings(scf_settings_plan(s, DiisFlavor::Adiis, cosx), out);
  EXPECT_EQ(out.max_iter, 33u);
  // This key is not set above, so the value is the default of the configuration record, and it
  // replaces the 0.0 of the solver record.
  EXPECT_EQ(out.energy_conv, 1e-3);
  // The configuration has its own DIIS enumeration, which has to be translated into the solver's.
  EXPECT_EQ(out.diis, scf::DiisKind::Adiis);
  EXPECT_EQ(out.diis_switch_thresh, 0.1);
  EXPECT_EQ(out.level_shift, 0.0);
  EXPECT_EQ(out.soscf_threshold, 0.0);
  EXPECT_EQ(out.mom_after_iter, 0u);
  EXPECT_TRUE(out.sad_guess);
  EXPECT_EQ(out.k_builder, "link");
  EXPECT_FALSE(out.cosx.overlap_fit);
  EXPECT_EQ(out.df_j_aux, "def2-universal-jkfit");  // the driver's default stays
  EXPECT_EQ(out.df_k_aux, "cc-pvdz-jkfit");         // a set key replaces it
}

TEST(ScfSettingsPlan, FillsTheSolverSettingsAndLadderRungs) {
  ScfCfg s;
  s.max_iter = 12;
  s.diis = "EDIIS";
  s.soscf = true;
  s.guess = "hcore";
  s.ladder.resize(1);
  s.ladder[0].max_iter = 50;
  s.ladder[0].restart = true;
  scf::RhfConfig base;
  base.stall_window = 4;
  // The main settings must be applied before the ladder is built, because rungs copy the base as
  // it is at that moment. The rung checked below gets its EDIIS choice only this way.
  apply_scf_settings(scf_settings_plan(s, *diis_flavor(s).value, *cosx_config(s).value), base);
  EXPECT_EQ(base.max_iter, 12u);
  EXPECT_EQ(base.diis, scf::DiisKind::Ediis);
  EXPECT_EQ(base.soscf_threshold, 1e-3);
  EXPECT_FALSE(base.sad_guess);

  const auto rungs = build_ladder<Rung>(s, base);
  ASSERT_EQ(rungs.size(), 1u);
  EXPECT_EQ(rungs[0].settings.max_iter, 50u);
  // The main guess is "hcore", but the rung leaves its own guess unset and therefore starts from
  // SAD.
  EXPECT_TRUE(rungs[0].settings.sad_guess);
  EXPECT_FALSE(rungs[0].settings.stall_window);
  EXPECT_EQ(rungs[0].settings.diis, scf::DiisKind::Ediis);
  EXPECT_TRUE(rungs[0].restart);
  // Applying the main settings leaves the stall window of the base alone, and building a rung
  // clears it only in the rung's copy.
  EXPECT_EQ(base.stall_window, 4u);
}

TEST(Environment, ExternalPotentialAndCosmoForTheScf) {
  ExternalPotentialCfg e;
  // With neither field nor charges the result is empty, so the SCF sees no external potential at
  // all instead of an empty one.
  EXPECT_FALSE(external_potential_for_scf(e));
  e.field = std::array<double, 3>{0.0, 0.0, 0.001};
  auto field_only = external_potential_for_scf(e);
  ASSERT_TRUE(field_only);
  EXPECT_TRUE(field_only->point_charges.empty());
  // The field has to be cleared here, or the check below that a charges-only potential carries no
  // field would fail.
  e.field.reset();
  // Each row is charge first, then the position: {0.4, 1.5, 0.0, 3.0} becomes charge 0.4 at (1.5,
  // 0.0, 3.0).
  e.point_charges = {{-0.8, 0.0, 0.0, 3.0}, {0.4, 1.5, 0.0, 3.0}};
  const auto charges = external_potential_for_scf(e);
  ASSERT_TRUE(charges);
  EXPECT_FALSE(charges->field);
  ASSERT_EQ(charges->point_charges.size(), 2u);
  EXPECT_EQ(charges->point_charges[1].charge, 0.4);
  EXPECT_EQ(charges->point_charges[1].position, (std::array<double, 3>{1.5, 0.0, 3.0}));
  EXPECT_TRUE(charges->smeared_charges.empty());

}

TEST(MemoryBudget, BytesFromGiB) {
  MemoryCfg m;
  EXPECT_FALSE(memory_budget_bytes(m));
  // Half a GiB is 0.5 * 2^30 = 536870912 bytes.
  m.three_index_budget_gb = 0.5;
  EXPECT_EQ(memory_budget_bytes(m), 536870912u);
  // The general key wins over the three-index key, which is still set to 0.5 and would otherwise
  // give half this value.
  m.budget_gb = 1.0;
  EXPECT_EQ(memory_budget_bytes(m), 1073741824u);
  // 1e-9 GiB is about 1.07 bytes and is cut down to 1.
  m.budget_gb = 1e-9;
  EXPECT_EQ(memory_budget_bytes(m), 1u);
  // Far beyond 64 bits, so the result is held at the largest value. In C++, converting a double
  // that does not fit the integer type is undefined, so the limit has to apply before the
  // conversion.
  m.budget_gb = 1e300;
  EXPECT_EQ(memory_budget_bytes(m), std::numeric_limits<std::uint64_t>::max());
}

TEST(Quadrature, SchemesAndTheMinimaxWarning) {
  struct Case {
    std::optional<std::string> quadrature;
    std::optional<double> u0;
    rpa::QuadratureScheme scheme;
    // Expected warning text; empty means that nothing may be printed. Only the minimax scheme
    // given together with u0 warns, and it still succeeds.
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0.3, rpa::QuadratureScheme::GaussLegendre, ""},
      {"GL", std::nullopt, rpa::QuadratureScheme::GaussLegendre, ""},
      {"gauss_legendre", std::nullopt, rpa::QuadratureScheme::GaussLegendre, ""},
      {"minimax", std::nullopt, rpa::QuadratureScheme::Minimax, ""},
      {"chebyshev", 0.3, rpa::QuadratureScheme::ChebyshevTan, ""},
      {"\tCT ", std::nullopt, rpa::QuadratureScheme::ChebyshevTan, ""},
      {" MM ", 0.3, rpa::QuadratureScheme::Minimax,
       "warning: [rpa] u0 is ignored by quadrature = \" MM \" (it derives u0 from n_quad); remove "
       "u0 or pick \"gauss-legendre\"/\"chebyshev-tan\"\n"},
  };
  for (const Case& tc : cases) {
    RpaCfg r;
    r.quadrature = tc.quadrature;
    r.u0 = tc.u0;
    Converted<rpa::QuadratureScheme> got;
    // Words are trimmed and lower-cased before matching, so "\tCT " is accepted. The warning
    // nevertheless quotes the text as the user typed it, spaces and capitals included.
    EXPECT_EQ(captured([&] { got = parse_quadrature(r); }), tc.stderr_text);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(*got.value, tc.scheme);
  }
  // Errors show the cleaned word instead: " Simpson " appears as "simpson", and both the empty
  // string and blanks appear as "". A blank value is refused and does not count as unset.
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", "\"\""}, {"  ", "\"\""}, {" Simpson ", "\"simpson\""}}) {
    RpaCfg r;
    r.quadrature = text;
    const auto got = parse_quadrature(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_line(),
              "config error: [rpa] quadrature: unknown quadrature scheme " + shown +
                  "; expected one of \"gauss-legendre\" (\"gl\"), \"minimax\" (\"mm\"), or "
                  "\"chebyshev-tan\" (\"ct\")\n");
  }
}

TEST(C6Choice, SourceAndPartition) {
  RpaCfg r;
  // Without keys the source is Ts with the Becke partition. The default partition depends on the
  // source: the next step shows that Pdep switches it to Hirshfeld.
  auto c = c6_choice(r);
  EXPECT_EQ(c.value->source, rpa::C6Source::Ts);
  EXPECT_EQ(c.value->partition, rpa::C6Partition::Becke);
  r.c6_source = " PDEP ";
  c = c6_choice(r);
  EXPECT_EQ(c.value->source, rpa::C6Source::Pdep);
  EXPECT_EQ(c.value->partition, rpa::C6Partition::Hirshfeld);
  // An explicit partition overrides the one that goes with the source, here Becke in place of
  // Hirshfeld.
  r.c6_partition = "Becke";
  EXPECT_EQ(c6_choice(r).value->partition, rpa::C6Partition::Becke);
  r.c6_source = "mbd";
  // Cleared so that the next check sees the default for "mbd" and not the Becke value set just
  // before.
  r.c6_partition.reset();
  EXPECT_EQ(c6_choice(r).value->partition, rpa::C6Partition::Becke);

  r.c6_source = " XDM";
  EXPECT_EQ(
      c6_choice(r).error_line(),
      "config error: [rpa] unknown c6_source \"xdm\"; expected \"ts\", \"pdep\", or \"mbd\"\n");
  // The source is made valid again, so the only thing left to refuse is the partition. Both
  // messages show the word trimmed and in lower case.
  r.c6_source = "ts";
  r.c6_partition = "Voronoi";
  EXPECT_EQ(c6_choice(r).error_line(),
            "config error: [rpa] unknown c6_partition \"voronoi\"; expected \"becke\" or "
            "\"hirshfeld\"\n");
}

TEST(TaskSettings, OptimiserAndFrequencyDisplacement) {
  const OptimizePlan d = optimize_plan(OptimizeCfg{});
  EXPECT_EQ(d.max_steps, 100u);
  EXPECT_EQ(d.g_max_thresh, 4.5e-4);
  EXPECT_EQ(d.g_rms_thresh, 3e-4);
  EXPECT_EQ(d.e_conv, 1e-6);
  EXPECT_EQ(d.trust_radius, 0.1);
  OptimizeCfg o;
  // Zero is a real value here and must not be replaced by the default of 100.
  o.max_steps = 0;
  o.trust_radius = -1.0;  // passed on unchanged
  EXPECT_EQ(optimize_plan(o).max_steps, 0u);
  EXPECT_EQ(optimize_plan(o).trust_radius, -1.0);

  EXPECT_EQ(*frequency_displacement(FrequenciesCfg{}).value, 0.005);
  FrequenciesCfg f;
  // The smallest positive double is accepted, so the test is strictly "greater than zero" with no
  // hidden lower limit.
  f.delta = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(frequency_displacement(f).ok());
  // Negative zero is refused like zero, and its sign is kept in the message. NaN and infinity have
  // their own cases because "> 0" alone would let infinity pass.
  const std::pair<double, const char*> bad[] = {
      {0.0, "0"}, {-0.0, "-0"}, {-0.001, "-0.001"}, {kInf, "inf"}, {kNaN, "NaN"}};
  for (const auto& [value, shown] : bad) {
    f.delta = value;
    EXPECT_EQ(
        frequency_displacement(f).error_line(),
        std::string("error: [frequencies] delta must be finite and > 0 (got ") + shown + ")\n");
  }
}

TEST(GwMethod, FlavourWords) {
  EXPECT_EQ(*parse_method(GwCfg{}).value, gw::GwMethod::G0W0);
  // Surrounding spaces and tabs are removed and case is ignored, so " \tEvGW0 \t" is read as
  // evgw0.
  const std::pair<const char*, gw::GwMethod> good[] = {{"g0w0", gw::GwMethod::G0W0},
                                                       {"COHSEX", gw::GwMethod::Cohsex},
                                                       {" \tEvGW0 \t", gw::GwMethod::EvGw0},
                                                       {"evgw", gw::GwMethod::EvGw}};
  for (const auto& [word, method] : good) {
    GwCfg g;
    g.method = word;
    EXPECT_EQ(*parse_method(g).value, method) << word;
  }
  // The message shows the cleaned word. Lower-casing touches ASCII letters only: in the fourth
  // word G and W change while the letter between them keeps its form. "EVGW02" shows that a known
  // word as a prefix is not enough.
  const std::pair<const char*, const char*> bad[] = {{"EVGW02", "evgw02"},
                                                     {"", ""},
                                                     {"   ", ""},
                                                     {"G\u00d8W0", "g\u00d8w0"},
                                                     {"sccohsex", "sccohsex"}};
  for (const auto& [word, shown] : bad) {
    GwCfg g;
    g.method = word;
    const auto r = parse_method(g);
    ASSERT_FALSE(r.ok()) << word;
    EXPECT_EQ(r.error_line(), std::string("config error: [gw] method: unknown value \"") + shown +
                                  "\"; expected \"g0w0\", \"cohsex\", \"evgw0\", or \"evgw\"\n");
  }
}

TEST(Mp2v, DefaultsAndConversions) {
  // The default radius of 1 angstrom is already converted to bohr, and the damping of the nonlocal
  // part uses the same radius as the attenuator. No budget is passed, so none is stored.
  const auto d = build_att_vv10_config(Mp2Cfg{}, std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.value->r0, 1.8897259886);
  EXPECT_FALSE(d.value->omega);
  EXPECT_EQ(d.value->attenuator, mp2::Mp2vAttenuator::Terfc);
  EXPECT_EQ(d.value->vv10_damping,
            (mp2::Vv10Damping{mp2::Vv10DampingTerfc{1.8897259886, std::nullopt}}));
  EXPECT_EQ(d.value->b, 11.0);
  EXPECT_EQ(d.value->c, 0.0089);
  EXPECT_EQ(d.value->nlc_n_radial, 50u);
  EXPECT_EQ(d.value->nlc_n_angular, 50u);
  EXPECT_EQ(d.value->frozen_core, 0u);
  EXPECT_FALSE(d.value->memory_budget_bytes);

  Mp2Cfg m;
  m.mp2v_attenuator = " TERFC ";
  m.mp2v_vv10_damping = "NONE";
  m.mp2v_r0 = 1.0;
  m.mp2v_omega = 0.5;
  // A negative value is passed through, since this parameter is tested only for being finite.
  m.mp2v_b = -2.5;
  m.frozen_core = 2;
  m.mp2v_nlc_n_angular = 110;
  const auto r = build_att_vv10_config(m, 1u << 30);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value->r0, 1.8897259886);  // 1 angstrom, not the geometry factor
  // An inverse length converts the other way round from r0: 0.5 per angstrom times 0.52918
  // angstrom per bohr gives about 0.2646 per bohr.
  EXPECT_EQ(r.value->omega, 0.5 * 0.5291772489940979);
  EXPECT_TRUE(std::holds_alternative<mp2::Vv10DampingNone>(r.value->vv10_damping));
  EXPECT_EQ(r.value->b, -2.5);
  EXPECT_EQ(r.value->frozen_core, 2u);
  EXPECT_EQ(r.value->nlc_n_angular, 110u);
  EXPECT_EQ(r.value->memory_budget_bytes, 1u << 30);

  Mp2Cfg e;
  e.mp2v_attenuator = "ERFC";
  e.mp2v_r0 = 2.0;
  const auto erfc = build_att_vv10_config(e, std::nullopt);
  ASSERT_TRUE(erfc.ok());
  EXPECT_EQ(erfc.value->attenuator, mp2::Mp2vAttenuator::Erfc);
  // The damping stays the terfc form even when the attenuator is erfc, and it follows the given
  // radius: 2 angstrom become 3.7794519772 bohr.
  EXPECT_EQ(std::get<mp2::Vv10DampingTerfc>(erfc.value->vv10_damping).r0_bohr, 2.0 * 1.8897259886);

  Mp2Cfg tiny;
  // The smallest positive radius is still positive after conversion, so it passes the "> 0" test.
  tiny.mp2v_r0 = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(build_att_vv10_config(tiny, std::nullopt).ok());
}

TEST(Mp2v, RefusalsInStepOrder) {
  struct Case {
    const char* name;
    std::function<void(Mp2Cfg&)> set;
    std::string error;
  };
  // Where a case breaks two rules, the expected text names the check that runs first. Reordering
  // the checks would therefore change these messages.
  const std::vector<Case> cases = {
      {"attenuator_blank", [](Mp2Cfg& m) { m.mp2v_attenuator = "  "; },
       "[mp2] mp2v_attenuator: unknown value \"\"; expected \"terfc\" (published) or \"erfc\" "
       "(control)"},
      {"attenuator_before_r0",
       [](Mp2Cfg& m) {
         // The unknown attenuator is reported although the radius is negative as well, so words
         // are read before the radius is tested.
         m.mp2v_attenuator = "Terf";
         m.mp2v_r0 = -1;
       },
       "[mp2] mp2v_attenuator: unknown value \"terf\"; expected \"terfc\" (published) or "
       "\"erfc\" (control)"},
      {"damping_before_c",
       [](Mp2Cfg& m) {
         m.mp2v_vv10_damping = "Off";
         m.mp2v_c = kNaN;
       },
       "[mp2] mp2v_vv10_damping: unknown value \"off\"; expected \"terfc\" (published, Eq. 11) "
       "or \"none\" (bare VV10, double-counts short range)"},
      {"r0_zero", [](Mp2Cfg& m) { m.mp2v_r0 = 0.0; },
       "[mp2] mp2v_r0 must be finite and > 0 (got 0 A)"},
      {"r0_inf", [](Mp2Cfg& m) { m.mp2v_r0 = kInf; },
       "[mp2] mp2v_r0 must be finite and > 0 (got inf A)"},
      {"b_inf", [](Mp2Cfg& m) { m.mp2v_b = -kInf; }, "[mp2] mp2v_b must be finite (got -inf)"},
      {"c_nan", [](Mp2Cfg& m) { m.mp2v_c = kNaN; }, "[mp2] mp2v_c must be finite (got NaN)"},
      {"omega_small_negative", [](Mp2Cfg& m) { m.mp2v_omega = -1e-7; },
       "[mp2] mp2v_omega must be finite and > 0 (got -0.0000001 A^-1); omit it for the "
       "curvature-linked width 1/(r0*sqrt(2))"},
      {"omega_zero_with_erfc_is_a_range_error",
       [](Mp2Cfg& m) {
         // Two rules are broken: the width is zero, and this attenuator takes no width. The range
         // message shows that the value is tested before the combination.
         m.mp2v_attenuator = "erfc";
         m.mp2v_omega = 0.0;
       },
       "[mp2] mp2v_omega must be finite and > 0 (got 0 A^-1); omit it for the curvature-linked "
       "width 1/(r0*sqrt(2))"},
      {"omega_with_erfc",
       [](Mp2Cfg& m) {
         // 0.4 is a valid width by itself, so this case reaches the combination rule.
         m.mp2v_attenuator = "erfc";
         m.mp2v_omega = 0.4;
       },
       "[mp2] mp2v_omega applies to the terfc attenuator only; the erfc control's width is "
       "1/(r0*sqrt(2)) by definition. Drop mp2v_omega or set mp2v_attenuator = \"terfc\"."},
      {"radial_zero", [](Mp2Cfg& m) { m.mp2v_nlc_n_radial = 0; },
       "[mp2] mp2v_nlc_n_radial/mp2v_nlc_n_angular must be > 0 (got 0x50)"},
      {"both_zero",
       [](Mp2Cfg& m) {
         // The message prints both counts in one pair, giving 0x0 here. With only the radial count
         // at zero it shows 0x50, where 50 is the default angular count.
         m.mp2v_nlc_n_radial = 0;
         m.mp2v_nlc_n_angular = 0;
       },
       "[mp2] mp2v_nlc_n_radial/mp2v_nlc_n_angular must be > 0 (got 0x0)"},
  };
  for (const Case& tc : cases) {
    Mp2Cfg m;
    tc.set(m);
    const auto r = build_att_vv10_config(m, std::nullopt);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error, tc.error) << tc.name;
    EXPECT_EQ(r.prefix, "error: ") << tc.name;
  }
}

TEST(Chi0Sparsity, Forms) {
  using rpa::Chi0Auto;
  using rpa::Chi0BoysScreened;
  using rpa::Chi0Dense;
  // An absent setting means the dense form, the same result as the word "dense".
  EXPECT_EQ(rpa::parse_chi0_sparsity(std::nullopt), rpa::Chi0Sparsity{Chi0Dense{}});
  // The parts left out are filled in: threshold 1e-4, auto cutoff 30 and an infinite radius. In
  // "auto:12:1e-3@10" the cutoff is 12, the threshold 1e-3 and the radius 10. "dense@inf" is
  // accepted because an infinite radius cuts nothing off.
  const std::pair<const char*, rpa::Chi0Sparsity> good[] = {
      {" Dense ", Chi0Dense{}},
      {"boys", Chi0BoysScreened{1e-4, kInf}},
      {"BOYS:1e-6@ 8.5", Chi0BoysScreened{1e-6, 8.5}},
      {"auto", Chi0Auto{1e-4, 30, kInf}},
      {"auto:12", Chi0Auto{1e-4, 12, kInf}},
      {"auto:12:1e-3@10", Chi0Auto{1e-3, 12, 10.0}},
      {"dense@inf", Chi0Dense{}},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(rpa::parse_chi0_sparsity(text), want) << text;

  // For "auto:x:y" both parts are bad and the threshold 'y' is reported, so it is parsed before
  // the cutoff. "dense@5" is refused because a finite radius would have no effect on the dense
  // form.
  const std::pair<const char*, const char*> bad[] = {
      {"boys@x", "chi0_sparsity: invalid distance cutoff 'x' (expected radius in Bohr)"},
      {"boys@-1", "chi0_sparsity: distance cutoff must be a positive radius in Bohr, got '-1'"},
      {"dense@5",
       "chi0_sparsity: distance cutoff '@' is only valid on the boys/auto forms, not 'dense'"},
      {"boys:x", "chi0_sparsity: invalid boys threshold 'x'"},
      {"auto:1.5", "chi0_sparsity: invalid auto cutoff '1.5'"},
      {"auto:x:y", "chi0_sparsity: invalid auto threshold 'y'"},
      {"auto:x:1e-3", "chi0_sparsity: invalid auto cutoff 'x'"},
      {"Sparse",
       "chi0_sparsity: unrecognized value 'sparse' (expected dense | "
       "boys[:thresh][@radius] | auto[:cutoff[:thresh]][@radius])"},
  };
  // This parser reports bad input by throwing, unlike the converters above that return an error.
  // message() gives the text without the "General error: " in front, which display() adds in the
  // next test.
  for (const auto& [text, message] : bad) {
    try {
      rpa::parse_chi0_sparsity(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const quelix::QuelixError& e) {
      EXPECT_EQ(e.message(), message) << text;
    }
  }
}

TEST(CosmoConfig, ValidateTestsInOrder) {
  // One valid record comes first, so the refusals below cannot be explained by a validator that
  // rejects everything.
  pcm::CosmoConfig ok{78.39, 1.17, 110, pcm::SMatrixKind::GaussianSmeared};
  EXPECT_NO_THROW(pcm::validate(ok));
  // The first entry breaks all three rules and the third breaks two, which fixes the order:
  // epsilon, then radius scale, then angular order. An epsilon of exactly 1.0 is refused because
  // the bound is strict, and NaN is refused by the same rule.
  const std::pair<pcm::CosmoConfig, const char*> bad[] = {
      {{1.0, 0.0, 194, pcm::SMatrixKind::PointCharge},
       "General error: cosmo: epsilon must be finite and > 1.0, got 1"},
      {{kNaN, 1.0, 110, pcm::SMatrixKind::PointCharge},
       "General error: cosmo: epsilon must be finite and > 1.0, got NaN"},
      {{2.0, 0.0, 194, pcm::SMatrixKind::PointCharge},
       "General error: cosmo: radius_scale must be finite and > 0, got 0"},
      {{2.0, 1.0, 194, pcm::SMatrixKind::PointCharge},
       "General error: cosmo: lebedev_order must be one of 6, 14, 26, 50, 110, 302, got 194"},
  };
  for (const auto& [cfg, text] : bad) {
    try {
      pcm::validate(cfg);
      ADD_FAILURE() << text;
    } catch (const quelix::QuelixError& e) {
      EXPECT_EQ(e.display(), text);
    }
  }
}

}  // namespace
