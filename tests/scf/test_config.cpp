/*
 * Checks the self-consistent field settings from two sides. The parameterized half runs real
 * closed-shell calculations on one shared water system: each case derives three records from the
 * same prepared one, and the results are compared bit for bit, so a default that drifts or a
 * setting the loop ignores shows up as a failed equality or inequality. The other half calls the
 * small converters that turn user keywords (text, flags, gigabytes, charges, functional names)
 * into settings, with tables that concentrate on odd spellings, absent values and numeric
 * extremes. Those tests run no calculation and are independent of each other.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "molecules.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "scf_system.hpp"
#include "xc_family.hpp"

using quelix::Mat;
using quelix::QuelixError;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

namespace {

// A record left at its defaults runs exactly as one with the documented value of
// a setting written out, and another value of that setting changes the run: the
// default is the documented value, and it is what the loop reads. Water in STO-3G
// (Kohn-Sham and COSX cases included), closed-shell loop.
struct DefaultCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and hold only
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  // Plain function pointers: the lambdas in the case list convert to them only because they
  // capture nothing.
  void (*prepare)(scf::RhfConfig&);     // what every run of the case sets
  void (*documented)(scf::RhfConfig&);  // the documented default, written out
  // Applied to the prepared record, not on top of the documented one. The value must be far enough
  // from the default to alter the energy, the iteration count or the density.
  void (*other)(scf::RhfConfig&);       // a different value
};

// Serves as an empty step: as the preparation it leaves the record at its defaults, and as the
// documented step it makes the equality check compare two identical records.
void nothing(scf::RhfConfig&) {}

// Built on the first call and reused by every case, so geometry, basis and bounds are common to
// all runs and a difference between two results can come only from the settings.
const quelix_test::ScfSystem& water_sto() {
  static const quelix_test::ScfSystem w(quelix_test::water(), "sto-3g");
  return w;
}

scf::ScfResult run(const scf::RhfConfig& cfg) {
  const quelix_test::ScfSystem& w = water_sto();
  return scf::solve_rhf(quelix::core::ParallelContext{}, w.mol, w.basis,
                        quelix::integrals::Operator::coulomb(), w.bounds, cfg);
}

// Exact comparison, with no tolerance, so it relies on identical settings giving identical bits.
// The iteration count catches a setting that changes the path to the solution even where the final
// energy agrees.
bool same_run(const scf::ScfResult& a, const scf::ScfResult& b) {
  return a.energy == b.energy && a.iterations == b.iterations && a.density == b.density;
}

class RhfConfigDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(RhfConfigDefault, IsTheDocumentedValueAndReachesTheRun) {
  const DefaultCase& c = GetParam();
  scf::RhfConfig left;
  // Preparation has to come before the two copies below, so that all three records share the mode
  // under test and differ only in the setting itself.
  c.prepare(left);
  scf::RhfConfig written = left;
  c.documented(written);
  scf::RhfConfig changed = left;
  c.other(changed);
  // The default run is computed once and used in both comparisons, which makes three calculations
  // per case.
  const scf::ScfResult base = run(left);
  EXPECT_TRUE(same_run(base, run(written)));
  EXPECT_FALSE(same_run(base, run(changed)));
}

// Hartree-Fock has no exchange-correlation quadrature, so the grid case needs a functional for its
// grid to matter.
void pbe(scf::RhfConfig& c) {
  c.functional = "pbe";
}

// A setting that acts only in some mode gets that mode from its preparation step: the DIIS switch
// threshold is tried under Adiis, the Cosx fields under the cosx exchange builder. Without it the
// changed run would equal the default one and the inequality would fail.
INSTANTIATE_TEST_SUITE_P(
    Scf, RhfConfigDefault,
    ::testing::Values(
        DefaultCase{"MaxIter", nothing, [](scf::RhfConfig& c) { c.max_iter = 100; },
                    [](scf::RhfConfig& c) { c.max_iter = 2; }},
        // A loose density test, so that the energy test ends the run.
        DefaultCase{"EnergyConv", [](scf::RhfConfig& c) { c.density_conv = 1.0; },
                    [](scf::RhfConfig& c) { c.energy_conv = 1e-3; },
                    [](scf::RhfConfig& c) { c.energy_conv = 1e-10; }},
        DefaultCase{"DensityConv", nothing, [](scf::RhfConfig& c) { c.density_conv = 1e-6; },
                    [](scf::RhfConfig& c) { c.density_conv = 1e-10; }},
        DefaultCase{"DiisSize", nothing, [](scf::RhfConfig& c) { c.diis_size = 8; },
                    [](scf::RhfConfig& c) { c.diis_size = 1; }},
        DefaultCase{"Diis", nothing, [](scf::RhfConfig& c) { c.diis = scf::DiisKind::Pulay; },
                    [](scf::RhfConfig& c) { c.diis = scf::DiisKind::Ediis; }},
        DefaultCase{"DiisSwitchThresh", [](scf::RhfConfig& c) { c.diis = scf::DiisKind::Adiis; },
                    [](scf::RhfConfig& c) { c.diis_switch_thresh = 0.1; },
                    [](scf::RhfConfig& c) { c.diis_switch_thresh = 1e-6; }},
        DefaultCase{"IntegralThresh", nothing, [](scf::RhfConfig& c) { c.integral_thresh = 1e-12; },
                    [](scf::RhfConfig& c) { c.integral_thresh = 1e-5; }},
        DefaultCase{"Guess", nothing, [](scf::RhfConfig& c) { c.sad_guess = true; },
                    [](scf::RhfConfig& c) { c.sad_guess = false; }},
        DefaultCase{"LevelShift", nothing, [](scf::RhfConfig& c) { c.level_shift = 0.0; },
                    [](scf::RhfConfig& c) { c.level_shift = 0.3; }},
        DefaultCase{"KBuilder", nothing, [](scf::RhfConfig& c) { c.k_builder = "direct"; },
                    [](scf::RhfConfig& c) { c.k_builder = "cosx"; }},
        DefaultCase{"XcGrid", pbe,
                    [](scf::RhfConfig& c) {
                      c.xc_grid = scf::AtomicGridSpec{75, 110, scf::PruneScheme::None};
                    },
                    [](scf::RhfConfig& c) {
                      c.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
                    }},
        DefaultCase{"Vv10Grid", [](scf::RhfConfig& c) { c.functional = "wB97X-V"; },
                    [](scf::RhfConfig& c) {
                      c.vv10_grid = scf::AtomicGridSpec{50, 50, scf::PruneScheme::None};
                    },
                    [](scf::RhfConfig& c) {
                      c.vv10_grid = scf::AtomicGridSpec{30, 50, scf::PruneScheme::None};
                    }},
        DefaultCase{"Cosx", [](scf::RhfConfig& c) { c.k_builder = "cosx"; },
                    [](scf::RhfConfig& c) {
                      // All Cosx fields are written together, so a mismatch in one fails this case
                      // without telling which. The grid is among them, which is why the CosxGrid
                      // case below has no documented step of its own.
                      c.cosx.grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
                      c.cosx.overlap_fit = true;
                      c.cosx.backend = jk::CosxBackend::Md3c1e;
                      c.cosx.screen_thresh = 1e-7;
                      c.cosx.half_transform = jk::CosxSparse{1e-10, 1e-10};
                      c.cosx.screen_batch = 0;
                    },
                    [](scf::RhfConfig& c) { c.cosx.overlap_fit = false; }},
        DefaultCase{"CosxGrid", [](scf::RhfConfig& c) { c.k_builder = "cosx"; }, nothing,
                    [](scf::RhfConfig& c) {
                      c.cosx.grid = scf::AtomicGridSpec{30, 110, scf::PruneScheme::None};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(RhfConfig, DiisKindTexts) {
  EXPECT_EQ(scf::diis_kind_from_str("pulay"), scf::DiisKind::Pulay);
  EXPECT_EQ(scf::diis_kind_from_str("adiis"), scf::DiisKind::Adiis);
  EXPECT_EQ(scf::diis_kind_from_str("ediis"), scf::DiisKind::Ediis);
  // Matching is exact: capitals, surrounding blanks and the empty string give an empty result, not
  // a fallback kind.
  for (const char* bad : {"Pulay", "ADIIS", " pulay", "pulay ", "", "diis"}) {
    EXPECT_FALSE(scf::diis_kind_from_str(bad)) << bad;
  }
  EXPECT_EQ(scf::diis_kind_str(scf::DiisKind::Ediis), "ediis");
}

TEST(RhfConfig, BudgetFromGigabytes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> gb;
    std::uint64_t bytes;
  };
  // One gigabyte counts as 2^30 bytes, so 0.5 gives 536870912, and 1.0000000001 gives about
  // 1073741824.1, cut to 1073741824. Absent, zero, negative and NaN inputs all give 0. Values
  // beyond the 64-bit range saturate at the maximum, since converting such a double directly is
  // undefined in C++.
  const Case cases[] = {
      {0.5, 536870912ull},
      {1.0, 1073741824ull},
      {1.0000000001, 1073741824ull},  // truncated
      {std::nullopt, 0},
      {0.0, 0},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {inf, std::numeric_limits<std::uint64_t>::max()},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(scf::budget_bytes_from_gb(c.gb), c.bytes);
}

TEST(RhfConfig, GuessAndSecondOrderFlags) {
  EXPECT_FALSE(scf::sad_guess_from_text(std::string("hcore")));
  // Only the exact lower-case word turns the guess off; any other text, even a different
  // capitalization, keeps it on without an error.
  for (const char* t : {"HCORE", "Hcore", "sad", "", " hcore"}) {
    EXPECT_TRUE(scf::sad_guess_from_text(std::string(t))) << t;
  }
  EXPECT_TRUE(scf::sad_guess_from_text(std::nullopt));
  EXPECT_EQ(scf::soscf_threshold_from_flag(true), 1e-3);
  EXPECT_EQ(scf::soscf_threshold_from_flag(false), 0.0);
  EXPECT_EQ(scf::soscf_threshold_from_flag(std::nullopt), 0.0);
}

TEST(RhfConfig, ExternalPotentialFromKeywords) {
  EXPECT_FALSE(scf::external_potential_from_keywords(std::nullopt, {}, {}));
  // Presence of the field decides, not its size: a zero vector still yields a potential, while no
  // field and no charges yield none.
  const auto zero_field =
      scf::external_potential_from_keywords(std::array<double, 3>{0.0, 0.0, 0.0}, {}, {});
  ASSERT_TRUE(zero_field);
  ASSERT_TRUE(zero_field->field);
  EXPECT_EQ(*zero_field->field, (std::array<double, 3>{0.0, 0.0, 0.0}));
  const auto charges = scf::external_potential_from_keywords(
      std::nullopt, {{0.5, {1.0, 2.0, 3.0}}, {-0.5, {0.0, 0.0, 4.0}}}, {});
  ASSERT_TRUE(charges);
  EXPECT_FALSE(charges->field);
  ASSERT_EQ(charges->point_charges.size(), 2u);
  EXPECT_EQ(charges->point_charges[1].position[2], 4.0);
  const auto smeared =
      scf::external_potential_from_keywords(std::nullopt, {}, {{1.0, {0.0, 0.0, 0.0}, 0.3}});
  ASSERT_TRUE(smeared);
  EXPECT_EQ(smeared->smeared_charges[0].width, 0.3);
}

TEST(RhfConfig, ASmearedChargeOfWidthZeroIsAPointCharge) {
  // It joins the point charges after the given ones; other widths stay smeared (a
  // negative or NaN width is left for the site basis to refuse).
  const auto ext = scf::external_potential_from_keywords(
      std::nullopt, {{0.5, {1.0, 2.0, 3.0}}},
      {{1.0, {0.0, 0.0, 5.0}, 0.0}, {2.0, {0.0, 1.0, 0.0}, 0.3}, {3.0, {1.0, 0.0, 0.0}, -1.0}});
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->point_charges.size(), 2u);
  EXPECT_EQ(ext->point_charges[1].charge, 1.0);
  EXPECT_EQ(ext->point_charges[1].position, (std::array<double, 3>{0.0, 0.0, 5.0}));
  // Only a width of exactly zero moves a charge. The other two keep their relative order, so 0.3
  // comes before -1.0.
  ASSERT_EQ(ext->smeared_charges.size(), 2u);
  EXPECT_EQ(ext->smeared_charges[0].width, 0.3);
  EXPECT_EQ(ext->smeared_charges[1].width, -1.0);
}

TEST(RhfConfig, CosxWords) {
  EXPECT_EQ(jk::cosx_backend_from_str("md3c1e"), jk::CosxBackend::Md3c1e);
  EXPECT_EQ(jk::cosx_backend_from_str("cosx-a"), jk::CosxBackend::CosxA);
  try {
    jk::cosx_backend_from_str("MD3C1E");
    // Reached only if nothing was thrown; it records the failure and leaves the test.
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(),
                 "General error: unknown cosx_backend 'MD3C1E': valid options are 'md3c1e' "
                 "(default) and 'cosx-a'");
  }
  EXPECT_TRUE(std::holds_alternative<jk::CosxDense>(jk::cosx_half_transform_from_str("dense")));
  // The sparse word carries both thresholds, equal to those written out in the Cosx default case
  // above.
  EXPECT_EQ(std::get<jk::CosxSparse>(jk::cosx_half_transform_from_str("sparse")),
            (jk::CosxSparse{1e-10, 1e-10}));
  try {
    jk::cosx_half_transform_from_str("half");
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(),
                 "General error: unknown cosx_half_transform 'half': valid options are 'sparse' "
                 "(default) and 'dense'");
  }
}

TEST(XcIsMetaGga, Table) {
  struct Case {
    std::optional<std::string> name;
    bool metagga;
  };
  // Case is ignored throughout, but separators are dropped only in short aliases: r2-SCAN and
  // r2_scan both resolve, whereas MGGA-X-SCAN does not. An unresolved name yields false, not an
  // error.
  const Case cases[] = {
      {std::nullopt, false},
      {"scan", true},
      {"SCAN", true},
      {"r2scan", true},
      {"r2-SCAN", true},
      {"r2_scan", true},
      {"MGGA_X_SCAN", true},
      {"mgga_c_tpss", true},
      {"MGGA_X_R2SCAN", true},
      {"lda", false},
      {"svwn", false},
      {"pbe", false},
      {"PBE0", false},
      {"b3lyp", false},
      {"wB97X-V", false},
      {"wB97X-L-V", false},
      {"b2plyp", false},
      {"DSD-PBEP86", false},
      {"TPSS", false},              // not an alias: a raw libxc name, never meta-GGA
      {"MGGA_X_M06_L", false},      // meta-GGA outside the supported set: does not resolve
      {"MGGA-X-SCAN", false},       // hyphens are not removed from libxc names
      {"HYB_GGA_XC_B3LYP", false},  // raw hybrid
      {"not-a-functional", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scf::xc_is_metagga(c.name), c.metagga) << (c.name ? *c.name : "<none>");
  }
}
