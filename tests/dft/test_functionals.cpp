// Functional name resolution: aliases, special definitions, raw libxc names,
// the omega override and the refusals.
#include <cmath>

#include <gtest/gtest.h>

#include "quelix/dft/functionals.hpp"

namespace quelix::dft {
namespace {

// Returns the message of the LibxcError that f throws, or an empty string when f returns normally,
// so comparing the result with "" tells refusal from acceptance. An exception of another type is
// not caught here and fails the calling test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const LibxcError& e) {
    return e.what();
  }
  return "";
}

// One expected resolution. The family must hold for each component, not just the first, and exx,
// cam and vv10 describe the definition as a whole.
struct Case {
  const char* name;
  std::size_t components;
  FunctionalFamily family;
  double exx;  // 0: absent
  bool cam;
  bool vv10;
};

TEST(Functionals, ResolutionTable) {
  // Spellings that differ only in case, '-' or '_' must give the same definition, as the three
  // B3LYP rows show. Range-separated rows have exx 0.0 with cam true: their exact exchange is
  // described by cam alone, and exx_fraction stays empty.
  const Case cases[] = {
      {"b3lyp", 1, FunctionalFamily::HybridGga, 0.2, false, false},
      {"B3-LYP", 1, FunctionalFamily::HybridGga, 0.2, false, false},
      {"b3_lyp", 1, FunctionalFamily::HybridGga, 0.2, false, false},
      {"pbe0", 1, FunctionalFamily::HybridGga, 0.25, false, false},
      {"PBEh", 1, FunctionalFamily::HybridGga, 0.25, false, false},
      {"svwn", 2, FunctionalFamily::Lda, 0.0, false, false},
      {"lda", 2, FunctionalFamily::Lda, 0.0, false, false},
      {"PBE", 2, FunctionalFamily::Gga, 0.0, false, false},
      {"SCAN", 2, FunctionalFamily::MetaGga, 0.0, false, false},
      {"mgga_x_scan", 1, FunctionalFamily::MetaGga, 0.0, false, false},
      {"MGGA_C_TPSS", 1, FunctionalFamily::MetaGga, 0.0, false, false},
      {"wB97X-V", 1, FunctionalFamily::RangeSepGga, 0.0, true, true},
      {"wB97X-L-V", 1, FunctionalFamily::RangeSepGga, 0.0, true, true},
      {"B2PLYP", 2, FunctionalFamily::HybridGga, 0.53, false, false},
      {"DSD-PBEP86", 2, FunctionalFamily::HybridGga, 0.69, false, false},
      {"lda_x", 1, FunctionalFamily::Lda, 0.0, false, false},
      {"gga_x_b88", 1, FunctionalFamily::Gga, 0.0, false, false},
      {"hyb_gga_xc_b3lyp", 1, FunctionalFamily::HybridGga, 0.2, false, false},
      {"hyb_gga_xc_cam_b3lyp", 1, FunctionalFamily::RangeSepGga, 0.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XcDef d = xc_def_from_name(c.name);
    // Fatal, so a wrong count ends the whole test and the rows after it are not tried.
    ASSERT_EQ(d.components.size(), c.components);
    for (const XcFunctional& f : d.components) EXPECT_EQ(f.family(), c.family);
    // Absent means an empty optional, not a stored 0.0. For the other rows value_or turns a
    // missing fraction into 0.0, so it fails as a plain mismatch, such as 0.0 against 0.2, instead
    // of reading an empty optional.
    if (c.exx == 0.0)
      EXPECT_FALSE(d.exx_fraction.has_value());
    else
      EXPECT_NEAR(d.exx_fraction.value_or(0.0), c.exx, 1e-12);
    EXPECT_EQ(d.cam.has_value(), c.cam);
    EXPECT_EQ(d.vv10.has_value(), c.vv10);
  }
}

TEST(Functionals, RangeSeparatedCoefficients) {
  const XcDef v = xc_def_from_name("wB97X-V");
  EXPECT_NEAR(v.cam->omega, 0.3, 1e-12);
  EXPECT_NEAR(v.cam->sr_fraction, 0.167, 1e-12);
  EXPECT_NEAR(v.cam->lr_fraction, 1.0, 1e-12);
  EXPECT_NEAR(v.vv10->b, 6.0, 1e-12);
  EXPECT_NEAR(v.vv10->c, 0.01, 1e-12);
  const XcDef lv = xc_def_from_name("wb97x_l_v");
  EXPECT_EQ(lv.cam->omega, 0.1);
  EXPECT_EQ(lv.cam->sr_fraction, 0.6);
  EXPECT_EQ(lv.vv10->b, 10.0);
  ASSERT_TRUE(lv.components[0].ext_params().has_value());
  // The list's last entry, index 17, is omega, which the override test below relies on.
  EXPECT_EQ(lv.components[0].ext_params()->size(), 18u);
  const XcDef b2 = xc_def_from_name("b2plyp");
  // The weights follow component order, exchange then correlation. The 0.47 complements the 0.53
  // exact exchange of the table above (1 - 0.53).
  EXPECT_EQ(*b2.weights, (std::vector<double>{0.47, 0.73}));
}

TEST(Functionals, OmegaOverrideReplacesOnlyOmega) {
  // The arguments after the name are the spin count and the new omega.
  const XcDef v = xc_def_from_name_nspin_omega("wB97X-V", 1, 0.4);
  EXPECT_EQ(v.cam->omega, 0.4);
  EXPECT_NEAR(v.cam->sr_fraction, 0.167, 1e-12);
  EXPECT_NEAR(v.cam->lr_fraction, 1.0, 1e-12);
  // The special definition keeps its own 17 other parameters.
  const XcDef lv = xc_def_from_name_nspin_omega("wB97X-L-V", 1, 0.25);
  const std::vector<double>& p = *lv.components[0].ext_params();
  // This 0.4 belongs to the definition's own parameters and has nothing to do with the 0.4
  // override used above. The new omega, 0.25, must appear only at index 17.
  EXPECT_EQ(p[0], 0.4);
  EXPECT_EQ(p[13], -11.869);
  EXPECT_EQ(p[17], 0.25);
  // Omega is held twice, in the parameters given to libxc and in cam. Both must change together,
  // or the semilocal part and the exact exchange would split the Coulomb operator at different
  // ranges.
  EXPECT_EQ(lv.cam->omega, 0.25);
  // PBE has no omega to replace, so the override is refused rather than ignored.
  EXPECT_EQ(error_of([] { xc_def_from_name_nspin_omega("PBE", 1, 0.3); }),
            "General error: external parameter 0 is named \"PBE\", expected \"a range-separated "
            "functional with an _omega parameter\"");
  EXPECT_EQ(error_of([] { xc_def_from_name_nspin_omega("wB97X-V", 1, 0.0); }),
            "General error: external parameter 0 is named \"omega = 0\", expected \"a finite, "
            "positive range-separation parameter\"");
  // NaN compares false with everything, so a check written only as omega <= 0 would let it
  // through. Only the refusal is tested here, not its wording.
  EXPECT_NE(error_of([] { xc_def_from_name_nspin_omega("wB97X-V", 1, std::nan("")); }), "");
}

TEST(Functionals, UnknownAndUnsupportedNames) {
  // An unknown name is refused with the names that work: the libxc name of the same
  // functional when libxc has one (its spelling with '_' for '-'), what libxc has under
  // the name otherwise, and the short names.
  const std::string short_names =
      " (short names: LDA, SVWN, PBE, PBEsol, BLYP, BP86, SCAN, r2SCAN, PBE0, PBEh, B3LYP, "
      "wB97X-V, wB97X-L-V, B2PLYP, DSD-PBEP86; any other name is handed to libxc as written, "
      "in libxc's spelling such as HYB_GGA_XC_CAM_B3LYP)";
  // The hint is the text expected between the refused name and the list of short names. It is
  // empty where libxc has nothing similar to offer, which includes the empty name.
  const struct {
    const char* name;
    std::string hint;
  } unknown[] = {
      {"nonsense_functional", ""},
      {"", ""},
      {"TPSS",
       "; libxc has it only as the separate exchange and correlation parts MGGA_X_TPSS and "
       "MGGA_C_TPSS, which no name accepted here combines into one functional"},
      {"M06-L",
       "; libxc has it only as the separate exchange and correlation parts MGGA_X_M06_L and "
       "MGGA_C_M06_L, meta-GGAs that are not supported (only SCAN / r2SCAN / TPSS)"},
      {"wB97X", "; libxc names it HYB_GGA_XC_WB97X"},
      {"CAM-B3LYP", "; libxc names it HYB_GGA_XC_CAM_B3LYP"},
  };
  for (const auto& u : unknown) {
    // For wB97X the expected text runs "...functional name: wB97X; libxc names it HYB_GGA_XC_WB97X
    // (short names: LDA, ...".
    EXPECT_EQ(error_of([&] { xc_def_from_name(u.name); }),
              "General error: unknown libxc functional name: " + std::string(u.name) + u.hint +
                  short_names)
        << u.name;
  }
  // The libxc names the hints give resolve.
  EXPECT_EQ(xc_def_from_name("HYB_GGA_XC_WB97X").components.size(), 1u);
  EXPECT_TRUE(xc_def_from_name("HYB_GGA_XC_CAM_B3LYP").cam.has_value());
  // libxc knows this name, so the refusal says "unsupported" instead of "unknown" and gives the
  // reason.
  EXPECT_EQ(error_of([] { xc_def_from_name("hyb_mgga_x_m05"); }),
            "General error: unsupported functional: hyb_mgga_x_m05: only SCAN / r2SCAN / TPSS "
            "meta-GGAs are supported (τ-only kernels; no Laplacian, hybrid-mGGA, or deorbitalized "
            "variants)");
  // Yukawa-attenuated exchange has no erf kernel to stand in for it.
  EXPECT_EQ(error_of([] { xc_def_from_name("hyb_gga_xc_lcy_pbe"); }),
            "General error: unsupported functional: hyb_gga_xc_lcy_pbe: Yukawa-attenuated exact "
            "exchange (CAMY/LCY) is not supported");
  try {
    // The explicit length 4 keeps the embedded NUL and the 'e' after it. Built from the bare
    // literal, the string would end at "pb" and test an ordinary unknown name.
    xc_def_from_name(std::string("pb\0e", 4));
    FAIL();
  } catch (const LibxcError& e) {
    // A name with a NUL inside has its own error kind, apart from names that are merely unknown.
    EXPECT_EQ(e.libxc_kind(), LibxcError::Kind::BadName);
  }
}

}  // namespace
}  // namespace quelix::dft
