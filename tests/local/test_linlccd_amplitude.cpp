// Amplitude-threshold LinLCCD: the empty threshold reproduces the canonical LinLCCD of
// each ladder variant, the threshold shrinks the pair space at a small cost in energy,
// the plan names its factors, and the result does not depend on the thread count.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <Eigen/Dense>

#include "../mp2/mp2_systems.hpp"
#include "../cc/linlccd_settings.hpp"
#include "error_text.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/local/linlccd_amplitude.hpp"
#include "molecules.hpp"

namespace {

namespace local = quelix::local;
using quelix::cc::CcOptions;
using quelix::cc::LadderVariant;
using quelix::integrals::Operator;
using quelix_test::Mp2System;
using quelix_test::water_sto3g_rhf;

using quelix_test::kPsi4DfMp2ExactScf;
using quelix_test::tight_cc;

}  // namespace

namespace {

TEST(AmplitudeLinlccd, EmptyThresholdReproducesCanonicalLinlccd) {
  const auto& w = quelix_test::water_sto3g_rhf();
  local::LinlccdAmplitudeOptions o;
  o.eps = 0.0;
  struct Case {
    LadderVariant variant;
    std::uint64_t fc;
  };
  for (const Case c : {Case{LadderVariant::DriversOnly, 0}, Case{LadderVariant::Hh, 0},
                       Case{LadderVariant::Hh, 1}, Case{LadderVariant::Full, 0}}) {
    o.frozen_core = c.fc;
    const auto r =
        local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o, c.variant);
    CcOptions co = tight_cc();
    co.frozen_core = c.fc;
    const double canonical =
        quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, co, c.variant)
            .correlation_energy;
    EXPECT_NEAR(r.e_corr, canonical, 1e-9) << quelix::cc::ladder_variant_name(c.variant);
    EXPECT_EQ(r.keep_fraction, 1.0);
    EXPECT_DOUBLE_EQ(r.total_energy, w.scf.energy + r.e_corr);
    EXPECT_GT(r.cg_iterations, 0u);
    EXPECT_LT(r.cg_relres, 1e-11);
  }
}

TEST(AmplitudeLinlccd, NanOrbitalCheckAndNanThresholdAreRefused) {
  const auto& w = quelix_test::water_sto3g_rhf();
  quelix::scf::ScfResult broken = w.scf;
  broken.mos(0, 0) = std::nan("");  // an occupied column: no local virtual space exists
  // Refused (by the local virtual construction or its check), never a silent energy.
  EXPECT_THROW(local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), broken,
                                        local::LinlccdAmplitudeOptions{}, LadderVariant::Hh),
               quelix::QuelixError);
  local::LinlccdAmplitudeOptions o;
  o.eps = std::nan("");
  EXPECT_EQ(quelix_test::error_text([&] {
              local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       LadderVariant::Hh);
            }),
            "General error: linlccd_amplitude: the amplitude threshold eps is not a number");
}

TEST(AmplitudeLinlccd, ThresholdDropsAmplitudesAndCgLimitIsAnError) {
  const auto& w = quelix_test::water_rhf();
  local::LinlccdAmplitudeOptions o;
  o.eps = 1e-4;
  const auto loose = local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                              LadderVariant::Hh);
  o.eps = 0.0;
  const auto all = local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                            LadderVariant::Hh);
  EXPECT_LT(loose.keep_fraction, 0.9) << loose.e_corr << " " << all.e_corr;
  EXPECT_GT(loose.keep_fraction, 0.0);
  // The dropped amplitudes are small: almost all of the pair energy stays.
  EXPECT_NEAR(loose.e_corr, all.e_corr, 2e-3 * std::abs(all.e_corr)) << loose.keep_fraction;
  o.cg_max_iter = 0;
  EXPECT_EQ(quelix_test::error_text([&] {
              local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       LadderVariant::Hh);
            }),
            "General error: linlccd_amplitude(ragged): CG failed to converge (relres 1.00e0 after "
            "0 iters)");
}

// Water/cc-pVDZ with cc-pVDZ-RI, all electrons, eps = 0: the canonical spin-orbital
// LinLCCD of each variant on the same reference (-0.2039883828 drivers, -0.1740511447
// hh, -0.1510775752 full; the drivers-only energy is psi4's DF-MP2, kPsi4DfMp2ExactScf,
// to 1e-11; a dense NumPy solve of the closed-shell equations on psi4 1.3.2 integrals
// agreed with the canonical values to 3e-9 on a looser SCF).
TEST(AmplitudeLinlccd, EmptyThresholdOnWaterGivesTheCanonicalEnergies) {
  const auto& w = quelix_test::water_rhf();
  local::LinlccdAmplitudeOptions o;
  o.eps = 0.0;
  for (const LadderVariant v :
       {LadderVariant::DriversOnly, LadderVariant::Hh, LadderVariant::Full}) {
    const auto r =
        local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o, v);
    const double canonical =
        quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, tight_cc(), v)
            .correlation_energy;
    EXPECT_NEAR(r.e_corr, canonical, 1e-9) << quelix::cc::ladder_variant_name(v);
    if (v == LadderVariant::DriversOnly) {
      EXPECT_NEAR(r.e_corr, kPsi4DfMp2ExactScf, 1e-9);
    }
    EXPECT_EQ(r.pair_blocks, 25u);
    EXPECT_EQ(r.block_elements, 25u * 19u * 19u);
  }
}

// Two waters 8 Angstrom apart, minimal basis: the pair space shrinks with the
// threshold, first in elements, then in whole pair blocks (the pairs across the gap),
// and so do the stored block elements (amplitudes, couplings, every solver vector).
TEST(AmplitudeLinlccd, StoredPairSpaceFallsWithTheThreshold) {
  Mp2System s(quelix_test::waters({{}, {8, 0, 0}}), "sto-3g", "cc-pvdz-ri");
  s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                 Operator::coulomb(), s.bounds, quelix_test::tight_scf());
  local::LinlccdAmplitudeOptions o;
  std::vector<local::AmplitudeLinlccdResult> runs;
  for (const double eps : {0.0, 1e-5, 1e-4, 1e-3}) {
    o.eps = eps;
    runs.push_back(local::amplitude_linlccd(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf, o,
                                            LadderVariant::Full));
  }
  EXPECT_EQ(runs[0].pair_blocks, 100u);
  EXPECT_EQ(runs[0].keep_fraction, 1.0);
  for (std::size_t n = 1; n < runs.size(); ++n) {
    EXPECT_LE(runs[n].pair_blocks, runs[n - 1].pair_blocks) << n;
    EXPECT_LE(runs[n].block_elements, runs[n - 1].block_elements) << n;
    EXPECT_LT(runs[n].keep_fraction, runs[n - 1].keep_fraction) << n;
  }
  EXPECT_LT(runs.back().pair_blocks, runs[0].pair_blocks);
  EXPECT_LT(runs.back().block_elements, runs[0].block_elements);
  // What is dropped is small: the energy moves by far less than it is.
  EXPECT_NEAR(runs[2].e_corr, runs[0].e_corr, 1e-2 * std::abs(runs[0].e_corr));
}

// The plan names the whitened factors; (ac|bd) itself is never planned.
TEST(AmplitudeLinlccd, PlanNamesTheWhitenedFactors) {
  const auto& w = quelix_test::water_rhf();
  local::LinlccdAmplitudeOptions o;
  o.memory_budget = 10000;
  const std::string msg = quelix_test::error_text([&] {
    local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                             LadderVariant::Full);
  });
  EXPECT_NE(msg.find("amplitude LinLCCD Full (no=5, nv=19, naux=84)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("oo_g (ik|jl) whitened Gram"), std::string::npos) << msg;
  EXPECT_NE(msg.find("bvv_t whitened (naux, nv^2)"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("(ac|bd)"), std::string::npos) << msg;
}

// One and eight threads: the same energy bit for bit.
TEST(AmplitudeLinlccd, OneAndEightThreadsAgree) {
  const auto& w = quelix_test::water_rhf();
  local::LinlccdAmplitudeOptions o;
  o.eps = 1e-4;
  double e1 = 0.0, e8 = 0.0;
  tbb::task_arena(1).execute([&] {
    e1 = local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                  LadderVariant::Full)
             .e_corr;
  });
  tbb::task_arena(8).execute([&] {
    e8 = local::amplitude_linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                  LadderVariant::Full)
             .e_corr;
  });
  EXPECT_EQ(e1, e8);
}

TEST(AmplitudeLinlccd, ParticleLadderProductOfOneBlock) {
  // out[r,c] += sum_{r2,c2} m[r*X + r2, c*Y + c2] x[r2,c2], X = 2, Y = 3.
  Eigen::MatrixXd m0(4, 9);
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 9; ++q) m0(p, q) = 0.25 * p - 0.5 * q + 0.125 * p * q;
  const quelix::Mat m = m0;
  quelix::Mat x(2, 3);
  x << 1.0, -2.0, 0.5, 3.0, 0.25, -1.0;
  quelix::Mat out = quelix::Mat::Constant(2, 3, 1.0);
  local::apply_pp_block(out, m, 2, 3, x);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      double want = 1.0;
      for (int r2 = 0; r2 < 2; ++r2)
        for (int c2 = 0; c2 < 3; ++c2) want += m(r * 2 + r2, c * 3 + c2) * x(r2, c2);
      EXPECT_DOUBLE_EQ(out(r, c), want);
    }
  quelix::Mat empty(0, 3);
  local::apply_pp_block(empty, quelix::Mat(0, 9), 0, 3, quelix::Mat(0, 3));
  EXPECT_EQ(empty.size(), 0);
}

}  // namespace
