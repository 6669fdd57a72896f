// Range-separated MP2 with long-range RPA on water (cc-pVDZ, cc-pVDZ-RI, density-
// fitted reference in def2-universal-jkfit): the full-range MP2 piece against psi4,
// the two formulations' bookkeeping, the ω → 0 limit and the refusals.

#include <cmath>

#include "../mp2/mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/rpa/rs_mp2.hpp"

namespace {

namespace rpa = quelix::rpa;
using quelix::integrals::OperatorKind;
using quelix_test::water_df_rhf;

// psi4 1.3.2 (Debian): energy('mp2'), scf_type df with df_basis_scf def2-qzvpp-jkfit
// (the same fitting set), mp2_type df, df_basis_mp2 cc-pVDZ-RI, basis cc-pVDZ,
// symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9, the
// water geometry of the fixture in bohr (factor 1.8897261245650618).
constexpr double kPsi4Mp2 = -0.203963478682;
constexpr double kPsi4Os = -0.152389136782;

rpa::RsMp2RpaOptions options(rpa::RsMp2RpaFormulation f, double omega) {
  rpa::RsMp2RpaOptions o;
  o.formulation = f;
  o.omega = omega;
  o.rpa.n_quad = 20;
  o.rpa.quadrature = rpa::QuadratureScheme::Minimax;
  o.rpa.trunc_thresh = 0.0;
  o.rpa.keep_freq_eigenvalues = true;
  return o;
}

TEST(RsMp2Rpa, FormulationsShareTheirMp2PiecesAndCloseTheirSums) {
  const auto& w = water_df_rhf();
  const auto a = rpa::rs_mp2_lr_rpa(w.mol, w.basis, w.aux, w.scf,
                                    options(rpa::RsMp2RpaFormulation::DeltaLr, 0.2222544445775211));
  EXPECT_NEAR(a.e_mp2_full, kPsi4Mp2, 1e-8);
  // The full-range MP2 is plain RI-MP2 of the same reference.
  quelix::ri::RiMp2Config cfg;
  const auto ri = quelix::ri::compute_rpa_intermediates(w.mol, w.basis, w.aux,
                                                         quelix::integrals::Operator::coulomb(), w.scf, cfg);
  const auto sc = quelix::mp2::spin_components_from_b_ov(ri.b_ov, w.scf.eps, 5, 19, 0, 5);
  EXPECT_NEAR(sc.e_os, kPsi4Os, 1e-8);
  EXPECT_EQ(a.e_mp2_full, sc.e_corr);
  ASSERT_TRUE(a.e_drpa_lr && a.e_corr_naive);
  EXPECT_FALSE(a.e_delta_drpa_full || a.e_delta_drpa_sr);
  EXPECT_EQ(a.e_corr, (a.e_mp2_full + *a.e_drpa_lr) - a.e_dmp2_lr);
  EXPECT_EQ(*a.e_corr_naive, *a.e_drpa_lr + a.e_sr_mp2);
  EXPECT_EQ(a.total_energy, w.scf.energy + a.e_corr);
  // The two ranges split MP2 only approximately (the cross terms are missing), and the
  // long-range direct term is more negative than the full long-range MP2.
  EXPECT_LT(a.e_lr_mp2, 0.0);
  EXPECT_LT(a.e_sr_mp2, 0.0);
  EXPECT_LT(a.e_dmp2_lr, a.e_lr_mp2);
  // RPA screens the long-range rings: less negative than their second-order term.
  EXPECT_GT(*a.e_drpa_lr, a.e_dmp2_lr);

  const auto b = rpa::rs_mp2_lr_rpa(w.mol, w.basis, w.aux, w.scf,
                                    options(rpa::RsMp2RpaFormulation::CoupledRings, 0.2222544445775211));
  EXPECT_NEAR(b.e_mp2_full, a.e_mp2_full, 1e-12);
  EXPECT_NEAR(b.e_sr_mp2, a.e_sr_mp2, 1e-12);
  EXPECT_NEAR(b.e_lr_mp2, a.e_lr_mp2, 1e-12);
  EXPECT_NEAR(b.e_dmp2_lr, a.e_dmp2_lr, 1e-12);
  ASSERT_TRUE(b.e_delta_drpa_full && b.e_delta_drpa_sr);
  EXPECT_FALSE(b.e_drpa_lr || b.e_corr_naive);
  EXPECT_EQ(b.e_corr, (*b.e_delta_drpa_full + b.e_mp2_full) - *b.e_delta_drpa_sr);
  // Ring corrections beyond second order are positive.
  EXPECT_GT(*b.e_delta_drpa_full, 0.0);
}

TEST(RsMp2Rpa, VanishingRangeParameterLeavesFullRangeMp2) {
  const auto& w = water_df_rhf();
  const auto r = rpa::rs_mp2_lr_rpa(w.mol, w.basis, w.aux, w.scf,
                                    options(rpa::RsMp2RpaFormulation::DeltaLr, 1e-3));
  EXPECT_NEAR(r.e_corr, r.e_mp2_full, 1e-8);
  EXPECT_NEAR(r.e_sr_mp2, r.e_mp2_full, 1e-8);
  EXPECT_NEAR(r.e_lr_mp2, 0.0, 1e-8);
}

TEST(RsMp2Rpa, SplitOperatorsAndRefusals) {
  rpa::RsMp2RpaOptions o;
  o.attenuator = rpa::RsMp2Attenuator::TerfSplit;
  o.r0 = 1.0;
  o.omega = 99.0;  // not read by the terf split
  auto [lr, sr] = rpa::rs_split_operators(o);
  EXPECT_EQ(lr.kind, OperatorKind::Terf);
  EXPECT_EQ(sr.kind, OperatorKind::Terfc);
  EXPECT_EQ(lr.omega, 1.0 / 1.4142135623730951);
  EXPECT_EQ(sr.distance, 1.0);
  o.terf_omega = 0.3;
  std::tie(lr, sr) = rpa::rs_split_operators(o);
  EXPECT_EQ(sr.omega, 0.3);
  EXPECT_EQ(lr.distance, 1.0);

  const auto& w = water_df_rhf();
  auto bad = options(rpa::RsMp2RpaFormulation::CoupledRings, 0.3);
  bad.rpa.memory_budget = 1000;
  const std::string text =
      quelix_test::error_text([&] { rpa::rs_mp2_lr_rpa(w.mol, w.basis, w.aux, w.scf, bad); });
  EXPECT_EQ(text.rfind("General error: RS-MP2-RPA preflight (naux=84, nocc=4, nvir=19, n_workers=", 0),
            std::string::npos);
  EXPECT_NE(text.find("formulation=CoupledRings)"), std::string::npos) << text;
  bad.frozen_core = 1;
  const std::string fc =
      quelix_test::error_text([&] { rpa::rs_mp2_lr_rpa(w.mol, w.basis, w.aux, w.scf, bad); });
  EXPECT_EQ(fc.rfind("General error: RS-MP2-RPA preflight (naux=84, nocc=4, nvir=19, n_workers=", 0),
            0u)
      << fc;
  bad.frozen_core = 5;
  EXPECT_EQ(quelix_test::error_text([&] { rpa::rs_mp2_lr_rpa(w.mol, w.basis, w.aux, w.scf, bad); }),
            "General error: frozen_core = 5 freezes all 5 occupied orbitals — nothing left to "
            "correlate");
}

}  // namespace
