#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/scf/config.hpp"
#include "xc_family.hpp"

using quelix::Mat;
using quelix::QuelixError;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

TEST(RhfConfig, DefaultsAreWhatRunRhfStores) {
  const scf::RhfConfig c;
  EXPECT_EQ(c.max_iter, 100u);
  EXPECT_EQ(c.energy_conv, 1e-3);
  EXPECT_EQ(c.density_conv, 1e-6);
  EXPECT_EQ(c.diis_size, 8u);
  EXPECT_EQ(c.diis, scf::DiisKind::Pulay);
  EXPECT_FALSE(c.smearing_sigma);
  EXPECT_EQ(c.diis_switch_thresh, 0.1);
  EXPECT_EQ(c.integral_thresh, 1e-12);
  EXPECT_FALSE(c.k_builder);
  EXPECT_FALSE(c.df_j_aux);
  EXPECT_FALSE(c.df_k_aux);
  EXPECT_FALSE(c.functional);
  EXPECT_FALSE(c.omega);
  EXPECT_FALSE(c.xc_grid);
  EXPECT_FALSE(c.vv10_grid);
  EXPECT_EQ(c.level_shift, 0.0);
  EXPECT_EQ(c.soscf_threshold, 0.0);
  EXPECT_EQ(c.ah_threshold, 0.0);
  EXPECT_EQ(c.mom_after_iter, 0u);
  EXPECT_FALSE(c.fractional_occupation);
  EXPECT_EQ(c.budget_bytes, 0u);
  EXPECT_FALSE(c.initial_density);
  EXPECT_TRUE(c.sad_guess);
  EXPECT_FALSE(c.stall_window);
  EXPECT_FALSE(c.divergence_tol);
  EXPECT_FALSE(c.external_potential);
  EXPECT_FALSE(c.cosmo);
  EXPECT_FALSE(c.pcm);
  EXPECT_FALSE(c.polarizable);
  EXPECT_FALSE(c.verbose);
  // COSX defaults
  EXPECT_EQ(c.cosx.grid, (scf::AtomicGridSpec{50, 110, scf::PruneScheme::None}));
  EXPECT_TRUE(c.cosx.overlap_fit);
  EXPECT_EQ(c.cosx.backend, jk::CosxBackend::Md3c1e);
  ASSERT_TRUE(c.cosx.screen_thresh);
  EXPECT_EQ(*c.cosx.screen_thresh, 1e-7);
  ASSERT_TRUE(std::holds_alternative<jk::CosxSparse>(c.cosx.half_transform));
  EXPECT_EQ(std::get<jk::CosxSparse>(c.cosx.half_transform), (jk::CosxSparse{1e-10, 1e-10}));
  EXPECT_EQ(c.cosx.screen_batch, 0u);
  // Grids used when the settings leave them absent.
  EXPECT_EQ(scf::kDefaultXcGrid, (scf::AtomicGridSpec{75, 110, scf::PruneScheme::None}));
  EXPECT_EQ(scf::kDefaultVv10Grid, (scf::AtomicGridSpec{50, 50, scf::PruneScheme::None}));
  // One-byte enumerations with their values.
  EXPECT_EQ(static_cast<int>(scf::DiisKind::Adiis), 1);
  EXPECT_EQ(static_cast<int>(scf::DiisKind::Ediis), 2);
  EXPECT_EQ(sizeof(scf::DiisKind), 1u);
  EXPECT_EQ(static_cast<int>(scf::PruneScheme::Regions), 1);
}

TEST(RhfConfig, CloneIsDeep) {
  scf::RhfConfig a;
  a.initial_density = Mat::Identity(2, 2);
  a.external_potential = scf::ExternalPotential{std::nullopt, {{1.0, {0.0, 0.0, 1.0}}}, {}};
  a.functional = "pbe";
  scf::RhfConfig b = a.clone();
  (*b.initial_density)(0, 0) = 5.0;
  b.external_potential->point_charges[0].charge = -2.0;
  b.external_potential->point_charges.push_back({3.0, {1.0, 1.0, 1.0}});
  *b.functional = "b3lyp";
  EXPECT_EQ((*a.initial_density)(0, 0), 1.0);
  EXPECT_EQ(a.external_potential->point_charges.size(), 1u);
  EXPECT_EQ(a.external_potential->point_charges[0].charge, 1.0);
  EXPECT_EQ(*a.functional, "pbe");
}

TEST(RhfConfig, DiisKindTexts) {
  EXPECT_EQ(scf::diis_kind_from_str("pulay"), scf::DiisKind::Pulay);
  EXPECT_EQ(scf::diis_kind_from_str("adiis"), scf::DiisKind::Adiis);
  EXPECT_EQ(scf::diis_kind_from_str("ediis"), scf::DiisKind::Ediis);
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
  ASSERT_EQ(ext->smeared_charges.size(), 2u);
  EXPECT_EQ(ext->smeared_charges[0].width, 0.3);
  EXPECT_EQ(ext->smeared_charges[1].width, -1.0);
}

TEST(RhfConfig, CosxWords) {
  EXPECT_EQ(jk::cosx_backend_from_str("md3c1e"), jk::CosxBackend::Md3c1e);
  EXPECT_EQ(jk::cosx_backend_from_str("cosx-a"), jk::CosxBackend::CosxA);
  try {
    jk::cosx_backend_from_str("MD3C1E");
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(),
                 "General error: unknown cosx_backend 'MD3C1E': valid options are 'md3c1e' "
                 "(default) and 'cosx-a'");
  }
  EXPECT_TRUE(std::holds_alternative<jk::CosxDense>(jk::cosx_half_transform_from_str("dense")));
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
