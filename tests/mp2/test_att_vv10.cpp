// MP2-V: the attenuated MP2 part against the erfc-attenuated RI-MP2 it must equal,
// the bare VV10 term against psi4, the sum, and the refusals made before any work.
#include <cmath>

#include <gtest/gtest.h>

#include "mp2_systems.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/mp2/att_vv10.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace quelix::mp2 {
namespace {

using quelix_test::water_rhf;

AttVv10Config erfc_config() {
  AttVv10Config cfg;
  cfg.attenuator = Mp2vAttenuator::Erfc;
  cfg.r0 = 2.0;
  cfg.vv10_damping = Vv10DampingTerfc{2.0, std::nullopt};
  return cfg;
}

std::string error_of(const AttVv10Config& cfg, bool open_shell = false) {
  const auto& w = water_rhf();
  try {
    if (open_shell)
      u_att_mp2_vv10(w.mol, w.basis, core::bundled("cc-pvdz"), w.aux, w.scf, cfg);
    else
      att_mp2_vv10(w.mol, w.basis, core::bundled("cc-pvdz"), w.aux, w.scf, cfg);
  } catch (const QuelixError& e) {
    return e.what();
  }
  return "";
}

TEST(AttMp2Vv10, ErfcPartEqualsAttenuatedRiMp2AndTheTotalIsTheSum) {
  const auto& w = water_rhf();
  const AttVv10Config cfg = erfc_config();
  const AttMp2Vv10Energies e = att_mp2_vv10(w.mol, w.basis, core::bundled("cc-pvdz"), w.aux, w.scf, cfg);
  // r0 = 2 bohr links omega = 1/(2 sqrt 2).
  const RiMp2SpinComponents ref = ri_mp2_spin_components(
      w.mol, w.basis, w.aux, integrals::Operator::erfc_coulomb(1.0 / (2.0 * std::sqrt(2.0))), w.scf, {});
  const auto& parts = std::get<ClosedShellMp2Parts>(e.components);
  EXPECT_NEAR(parts.e_os, ref.e_os, 1e-12);
  EXPECT_NEAR(parts.e_ss, ref.e_ss, 1e-12);
  EXPECT_EQ(e.e_mp2, parts.e_corr);
  EXPECT_EQ(e.e_ref, w.scf.energy);
  EXPECT_EQ(e.e_total, (e.e_mp2 + e.e_ref) + e.e_vv10);
  EXPECT_EQ(e.n_points, 3u * 50u * 50u);
  EXPECT_EQ(e.reference_spin, scf::Spin::Restricted);
}

// psi4 1.3.2 (Debian): the VV10 energy of wB97X-V (b = 6.0, C = 0.01) on the RHF/
// cc-pVDZ density of water, 50 x 110 VV10 grid (dft_vv10_radial_points,
// dft_vv10_spherical_points), Treutler radial scheme and partition:
// 0.042668431215094865. Bare VV10 with the same parameters is that number.
TEST(AttMp2Vv10, BareVv10OfTheReferenceDensityMatchesPsi4) {
  const auto& w = water_rhf();
  const auto [e, n] = vv10_energy_on_density(w.mol, core::bundled("cc-pvdz"), w.scf.density, 0.01,
                                             6.0, Vv10DampingNone{}, std::nullopt, 50, 110);
  EXPECT_NEAR(e, 0.042668431215094865, 1e-6);
  EXPECT_EQ(n, 3u * 50u * 110u);
}

// The terfc damping changes the kernel at short range, and more the larger r0.
TEST(AttMp2Vv10, DampingActsAtShortRange) {
  const auto& w = water_rhf();
  auto at = [&](const Vv10Damping& d) {
    return vv10_energy_on_density(w.mol, core::bundled("cc-pvdz"), w.scf.density, 0.01, 6.0, d,
                                  std::nullopt, 30, 50).first;
  };
  const double bare = at(Vv10DampingNone{});
  const double near = at(Vv10DampingTerfc{1.0, std::nullopt});
  const double far = at(Vv10DampingTerfc{2.0, std::nullopt});
  EXPECT_GT(std::abs(near - bare), 1e-6);
  EXPECT_GT(std::abs(far - bare), std::abs(near - bare));
}

TEST(AttMp2Vv10, RefusalsComeBeforeAnyWork) {
  AttVv10Config cfg = erfc_config();
  EXPECT_EQ(error_of(cfg, true),
            "General error: u_att_mp2_vv10 requires an open-shell (UHF or ROHF) reference, got "
            "Restricted. Use att_mp2_vv10 for closed-shell references — routing a restricted "
            "result through the unrestricted path would silently take the alpha orbitals as if "
            "they were an independent spin channel.");
  for (double r0 : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    cfg.r0 = r0;
    EXPECT_NE(error_of(cfg).find("att_mp2_vv10: r0 must be finite and > 0 (got "), std::string::npos);
  }
  cfg = erfc_config();
  cfg.omega = 0.0;
  EXPECT_NE(error_of(cfg).find("att_mp2_vv10: omega must be finite and > 0 (got 0 Bohr^-1)"),
            std::string::npos);
  cfg.omega = 1.0 / (2.0 * std::sqrt(2.0));
  EXPECT_NE(error_of(cfg).find("a decoupled omega applies to the terfc attenuator only"),
            std::string::npos);
  // A damping r0 that is not the attenuator's would damp where the MP2 part is
  // not attenuated.
  cfg = erfc_config();
  cfg.vv10_damping = Vv10DampingTerfc{3.0, std::nullopt};
  EXPECT_NE(error_of(cfg).find("vv10_damping carries r0_bohr = 3.0 but config.r0 = 2.0"),
            std::string::npos);
  // A damping width of its own without the attenuator's.
  cfg = erfc_config();
  cfg.vv10_damping = Vv10DampingTerfc{2.0, 0.3};
  EXPECT_NE(error_of(cfg).find("omega_bohr_inv = Some(0.3) but config.omega = None"),
            std::string::npos);
}

// A radial count that fits the grid's 32-bit type but no memory (water: 3 x (2^32 - 1)
// x 50 points) is refused by the grid's plan before the grid, or the MP2 part, is
// built; with a count that fits, the same budget runs.
TEST(AttMp2Vv10, AGridBeyondTheBudgetIsRefusedBeforeItIsBuilt) {
  AttVv10Config cfg = erfc_config();
  cfg.nlc_n_angular = 50;
  cfg.nlc_n_radial = 4294967295u;
  cfg.memory_budget_bytes = std::uint64_t{256} << 20;
  const std::string text = error_of(cfg);
  EXPECT_EQ(text.rfind("General error: att_mp2_vv10 VV10 grid requires ", 0), 0u) << text;
  EXPECT_NE(text.find("basis values and gradients on the grid"), std::string::npos) << text;
  const auto& w = water_rhf();
  EXPECT_THROW(vv10_energy_on_density(w.mol, core::bundled("cc-pvdz"), w.scf.density, 0.01, 6.0,
                                      Vv10DampingNone{}, std::nullopt, 4294967295u, 50,
                                      cfg.memory_budget_bytes),
               QuelixError);
  cfg.nlc_n_radial = 30;
  EXPECT_EQ(error_of(cfg), "");
}

}  // namespace
}  // namespace quelix::mp2
