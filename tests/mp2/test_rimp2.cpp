// Closed- and open-shell RI-MP2 on water and the hydroxyl radical against psi4,
// budget and thread independence, the refusals, and the scaled variants.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/mp2/variants.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace mp2 = quelix::mp2;
namespace ri = quelix::ri;
namespace scf = quelix::scf;
using quelix::QuelixError;
using quelix_test::hydroxyl_uhf;
using quelix_test::water_rhf;

// psi4 1.3.2 (Debian): energy('mp2'), mp2_type df, scf_type pk, basis cc-pVDZ,
// df_basis_mp2 cc-pVDZ-RI, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
// d_convergence 1e-9, geometry of mp2_systems.hpp in bohr (factor 1.8897261245650618).
constexpr double kWaterScf = -76.02677205339415;
constexpr double kWaterOs = -0.1524069963580919;
constexpr double kWaterSs = -0.051581386473185914;
// Equals the sum of the two spin parts above: -0.152407 - 0.051581 = -0.203988.
constexpr double kWaterCorr = -0.20398838283127782;
// The same with freeze_core true (one frozen orbital).
constexpr double kWaterFcOs = -0.15088020113217654;
// With the opposite-spin value above, the frozen-core total is -0.201651, about 0.0023 hartree
// smaller in magnitude than the full one.
constexpr double kWaterFcSs = -0.050770642098801486;
// psi4's SCS-MP2 correlation energy (c_os 6/5, c_ss 1/3) of the first run.
constexpr double kWaterScs = -0.20008219112077227;
// reference uhf, OH doublet of mp2_systems.hpp, otherwise as above.
constexpr double kOhUhf = -75.3938517645443;
constexpr double kOhCorr = -0.1509852620633331;
constexpr double kOhOs = -0.11414869806076453;
constexpr double kOhSs = -0.03683656400256857;

// Fields not set here keep the defaults of RiMp2Config; tests that need kappa or an operator
// override set them on the returned copy.
ri::RiMp2Config config(std::uint64_t frozen_core = 0,
                        std::optional<std::uint64_t> budget = std::nullopt) {
  ri::RiMp2Config c;
  c.frozen_core = frozen_core;
  c.memory_budget_bytes = budget;
  return c;
}

// The operator argument is fixed to Coulomb, so a test that wants another one has to go through
// cfg.op. SCF, basis and auxiliary basis come from the shared water fixture, so two calls differ
// by their configuration and worker count alone.
mp2::RiMp2SpinComponents water_mp2(const ri::RiMp2Config& cfg) {
  const auto& w = water_rhf();
  return mp2::ri_mp2_spin_components(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf,
                                     cfg);
}

using quelix_test::error_text;

TEST(RiMp2, WaterMatchesPsi4) {
  // The correlation energy depends on the orbitals, so a wrong reference stops the test here
  // instead of showing up as misleading MP2 failures below.
  ASSERT_NEAR(water_rhf().scf.energy, kWaterScf, 1e-9);
  const auto s = water_mp2(config());
  EXPECT_NEAR(s.e_os, kWaterOs, 1e-8);
  EXPECT_NEAR(s.e_ss, kWaterSs, 1e-8);
  EXPECT_NEAR(s.e_corr, kWaterCorr, 1e-8);
  // Exact on purpose: the total has to be the one rounded sum of the two returned parts. Addition
  // of two doubles commutes, so the order of the operands does not matter.
  EXPECT_EQ(s.e_corr, s.e_ss + s.e_os);
  const auto& w = water_rhf();
  const auto r = mp2::ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, config());
  EXPECT_EQ(r.e_total, w.scf.energy + r.e_corr);
}

TEST(RiMp2, FrozenCoreMatchesPsi4) {
  const auto s = water_mp2(config(1));
  EXPECT_NEAR(s.e_os, kWaterFcOs, 1e-8);
  EXPECT_NEAR(s.e_ss, kWaterFcSs, 1e-8);
  // One column per active occupied-virtual pair: 5 - 1 = 4 occupied times 24 - 5 = 19 virtual
  // orbitals, 76 columns. The frozen orbital must be absent from the factor, not merely skipped in
  // the energy sum.
  EXPECT_EQ(s.b_ov.cols(), 4 * 19);
}

// The worker count is pinned because the estimate has a term per worker. By the same formula ten
// workers would need 63 840 + 10 * 14 440 = 208 240 bytes, over the 200 000 budget, and the run
// would be refused instead of spilling.
TEST(RiMp2, TinyBudgetSpillsAndAgreesWithLargeBudget) {
  // Eight workers: the MO-side estimate is 8*84*5*19 + 8*8*5*19^2 bytes = 179 360;
  // 200 000 bytes pass it while the store (84*24^2*8 bytes) must spill.
  const double big = core::pool::with_threads(8, [] { return water_mp2(config(0, 8ull << 30)).e_corr; });
  const double tiny = core::pool::with_threads(8, [] { return water_mp2(config(0, 200000)).e_corr; });
  // A tolerance and not equality: the budget sets the chunk size, which can change the order of
  // summation and so the last bits.
  EXPECT_NEAR(tiny, big, 1e-11);
}

TEST(RiMp2, ThreadCountDoesNotChangeBits) {
  const auto one = core::pool::with_threads(1, [] { return water_mp2(config()); });
  const auto eight = core::pool::with_threads(8, [] { return water_mp2(config()); });
  // Compared without tolerance, so the energy reduction must add its terms in an order that does
  // not depend on how work is shared among threads.
  EXPECT_EQ(one.e_os, eight.e_os);
  EXPECT_EQ(one.e_ss, eight.e_ss);
}

// Where the whole message is compared, its wording and number format are part of what the test
// fixes; a change to the text has to be made here as well.
TEST(RiMp2, Refusals) {
  // Water has 10 electrons in 5 doubly occupied orbitals, so 5 is the smallest count that leaves
  // no active orbital; 4 would still leave one.
  EXPECT_EQ(error_text([] { water_mp2(config(5)); }),
            "General error: frozen_core = 5 freezes all 5 occupied orbitals — nothing left to "
            "correlate");
  // One worker, because the message prints both the worker count and the estimate: 8*84*5*19 +
  // 1*8*5*19^2 = 63 840 + 14 440 = 78 280 bytes, shown as 0.07 MiB, against a budget of 1000
  // bytes.
  const std::string mem = core::pool::with_threads(1, [] {
    return error_text([] { water_mp2(config(0, 1000)); });
  });
  EXPECT_EQ(mem,
            "General error: RI-MP2 MO-side blocks (naux=84, nocc=5, nvir=19, 1 workers) requires "
            "0.00 GB (0.07 MiB); budget is 0.00 GB (1000 bytes) — raise [memory] budget_gb / "
            "QUELIX_MEM_BUDGET_GB or "
            "shrink the system");
  for (double kappa : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    ri::RiMp2Config c = config();
    c.kappa = kappa;
    // Only the fixed part of the text is searched for, since the rest depends on the value of
    // kappa.
    EXPECT_NE(error_text([&] { water_mp2(c); }).find("RiMp2Config.kappa must be finite and > 0"),
              std::string::npos);
  }
  // NaN gets its own case because it compares false with every number: a plain test for kappa <= 0
  // would let it pass, so the check has to ask for finiteness too.
  ri::RiMp2Config c = config();
  c.kappa = std::nan("");
  EXPECT_EQ(error_text([&] { water_mp2(c); }),
            "General error: RiMp2Config.kappa must be finite and > 0 (got NaN); use None for plain "
            "MP2");
}

TEST(RiMp2, LargeKappaApproachesPlainMp2AndSmallKappaDamps) {
  const double plain = water_mp2(config()).e_corr;
  ri::RiMp2Config c = config();
  c.kappa = 1e6;
  // The regulariser fades as kappa grows, so at 1e6 it must be gone to within 1e-12 of the plain
  // energy.
  EXPECT_NEAR(water_mp2(c).e_corr, plain, 1e-12);
  c.kappa = 1.0;
  const double damped = water_mp2(c).e_corr;
  // Both energies are negative, so the larger one is the weaker correlation. Together with the
  // next check this pins damped strictly between plain MP2 and zero.
  EXPECT_LT(plain, damped);
  EXPECT_LT(damped, 0.0);
}

TEST(RiMp2, OperatorOverrideIsUsed) {
  ri::RiMp2Config c = config();
  // water_mp2 still passes Coulomb as its operator argument, so the energies below can agree only
  // if the override in the configuration wins.
  c.op = integrals::Operator::erfc_coulomb(0.4);
  const auto& w = water_rhf();
  // The third setting is the attenuation parameter, equal to the 0.4 above, and the fourth the
  // overall scale. The energy compared is the one before scaling.
  const auto att = mp2::attenuated_ri_mp2(w.mol, w.basis, w.aux, w.scf, {std::nullopt, std::nullopt, 0.4, 1.0, 0});
  EXPECT_EQ(water_mp2(c).e_corr, att.e_unscaled);
  EXPECT_GT(att.e_unscaled, kWaterCorr);  // short range only: less correlation
}

TEST(UnrestrictedRiMp2, HydroxylMatchesPsi4) {
  const auto& oh = hydroxyl_uhf();
  ASSERT_NEAR(oh.scf.energy, kOhUhf, 1e-9);
  const auto r = mp2::u_ri_mp2(oh.mol, oh.basis, oh.aux, integrals::Operator::coulomb(), oh.scf,
                               config());
  EXPECT_NEAR(r.e_corr, kOhCorr, 1e-8);
  EXPECT_NEAR(r.e_os, kOhOs, 1e-8);
  // The reference value holds both same-spin parts in one number, so alpha-alpha and beta-beta are
  // added before the comparison.
  EXPECT_NEAR(r.e_ss_aa + r.e_ss_bb, kOhSs, 1e-8);
  EXPECT_EQ(r.e_total, oh.scf.energy + r.e_corr);
  // The run above used the default number of workers; repeating it with one must give the same
  // bits for the open-shell driver too.
  const auto one = core::pool::with_threads(1, [&] {
    return mp2::u_ri_mp2(oh.mol, oh.basis, oh.aux, integrals::Operator::coulomb(), oh.scf, config());
  });
  EXPECT_EQ(one.e_corr, r.e_corr);
}

TEST(UnrestrictedRiMp2, RefusesRestrictedReferencesAndFrozenSpins) {
  const auto& w = water_rhf();
  // Restricted orbitals are refused outright and not treated as two equal spin sets.
  EXPECT_EQ(error_text([&] {
              mp2::u_ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, config());
            }),
            "General error: u_ri_mp2: requires UHF or ROHF reference");
  // OH has 5 alpha and 4 beta electrons: freezing 4 fails on the beta count.
  const auto& oh = hydroxyl_uhf();
  EXPECT_EQ(error_text([&] {
              mp2::u_ri_mp2(oh.mol, oh.basis, oh.aux, integrals::Operator::coulomb(), oh.scf,
                            config(4));
            }),
            "General error: frozen_core = 4 freezes all 4 occupied orbitals — nothing left to "
            "correlate");
}

// psi4 1.3.2 (Debian): energy('mp2'), reference rohf, mp2_type df, scf_type pk, basis
// cc-pVDZ, df_basis_mp2 cc-pVDZ-RI, freeze_core false, e_convergence 1e-11,
// d_convergence 1e-9, OH of mp2_systems.hpp (semicanonical ROHF-MBPT(2)).
constexpr double kOhRohf = -75.39001648358246;
// Includes the singles term: -0.115228 - 0.036991 - 0.002725 = -0.154944. The two doubles parts
// alone give -0.152219.
constexpr double kOhRohfCorr = -0.15494398284107974;
constexpr double kOhRohfOs = -0.11522846778454099;
constexpr double kOhRohfSs = -0.03699066763522947;
constexpr double kOhRohfSingles = -0.002724847421309301;

TEST(UnrestrictedRiMp2, RestrictedOpenShellIsSemicanonicalisedWithSingles) {
  const auto& oh = quelix_test::hydroxyl_rohf();
  ASSERT_NEAR(oh.scf.energy, kOhRohf, 1e-9);
  const auto r = mp2::u_ri_mp2(oh.mol, oh.basis, oh.aux, integrals::Operator::coulomb(), oh.scf,
                               config());
  // ROHF orbitals do not make the occupied-virtual block of the separate alpha and beta Fock
  // matrices vanish, so single excitations contribute at second order. Checked apart from the
  // doubles so that a failure shows which part is off.
  EXPECT_NEAR(r.e_singles, kOhRohfSingles, 1e-8);
  EXPECT_NEAR(r.e_os, kOhRohfOs, 1e-8);
  EXPECT_NEAR(r.e_ss_aa + r.e_ss_bb, kOhRohfSs, 1e-8);
  EXPECT_NEAR(r.e_corr, kOhRohfCorr, 1e-8);
  EXPECT_EQ(r.e_total, oh.scf.energy + r.e_corr);
  // An unrestricted reference has no singles term.
  const auto& u = hydroxyl_uhf();
  // Exactly zero, not just small: a converged UHF still leaves tiny occupied-virtual Fock
  // elements, so the term must be left out instead of computed from them.
  EXPECT_EQ(mp2::u_ri_mp2(u.mol, u.basis, u.aux, integrals::Operator::coulomb(), u.scf, config())
                .e_singles,
            0.0);
}

TEST(ScaledMp2, ScsMatchesPsi4AndUnitScalesGivePlainMp2) {
  const auto& w = water_rhf();
  // The opposite-spin factor comes before the same-spin one: 1.2 * -0.152407 + (1/3) * -0.051581 =
  // -0.200082. Swapping them would give a different energy.
  const auto scs = mp2::scs_mp2(w.mol, w.basis, w.aux, w.scf, {std::nullopt, 1.2, 1.0 / 3.0, 0});
  EXPECT_NEAR(scs.e_scs, kWaterScs, 1e-8);
  EXPECT_EQ(scs.e_total, w.scf.energy + scs.e_scs);
  const auto unit = mp2::scs_mp2(w.mol, w.basis, w.aux, w.scf, {std::nullopt, 1.0, 1.0, 0});
  // Multiplying by 1.0 is exact in floating point, so equality to the last bit is a fair demand.
  EXPECT_EQ(unit.e_scs, water_mp2(config()).e_corr);
  const auto os = mp2::scs_mp2(w.mol, w.basis, w.aux, w.scf, {std::nullopt, 1.0, 0.0, 0});
  // A zero same-spin factor removes that part without touching the opposite-spin one, which also
  // confirms the order of the two factors.
  EXPECT_EQ(os.e_scs, os.e_os);
}

TEST(ScaledMp2, AttenuatedAtVanishingOmegaIsRiMp2AndScaleHalves) {
  const auto& w = water_rhf();
  const auto att = mp2::attenuated_ri_mp2(w.mol, w.basis, w.aux, w.scf,
                                          {std::nullopt, std::nullopt, 1e-9, 0.5, 0});
  // erfc(omega r) tends to 1 as omega goes to 0, so at 1e-9 the attenuated operator is the Coulomb
  // one to within the tolerance.
  EXPECT_NEAR(att.e_unscaled, kWaterCorr, 1e-8);
  EXPECT_EQ(att.e_corr, 0.5 * att.e_unscaled);
  EXPECT_EQ(att.e_total, w.scf.energy + att.e_corr);
}

TEST(ScaledMp2, ScreenedAttenuatedAgreesWithUnscreenedAtTightThreshold) {
  const auto& w = water_rhf();
  const auto plain = mp2::attenuated_ri_mp2(w.mol, w.basis, w.aux, w.scf,
                                            {std::nullopt, std::nullopt, 0.3, 1.0, 0});
  // Starts after the unscreened run, so the captured text comes from the screened call alone. Each
  // capture must be closed by GetCapturedStderr before another one begins.
  testing::internal::CaptureStderr();
  const auto screened =
      mp2::attenuated_ri_mp2(w.mol, w.basis, w.aux, w.scf, {1e-14, std::nullopt, 0.3, 1.0, 0});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NEAR(screened.e_unscaled, plain.e_unscaled, 1e-10);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the output begins with this prefix.
  EXPECT_EQ(err.rfind("attenuated_ri_mp2 screening: ", 0), 0u) << err;
  EXPECT_NE(err.find("at thresh=1e-14\n"), std::string::npos) << err;
}

TEST(ScaledMp2, TwoRangeChecksItsRadiiAndCombinesTwoRuns) {
  const auto& w = water_rhf();
  const auto run = [&](double r1, double r2) {
    return mp2::scs_mp2_2terfc(w.mol, w.basis, w.aux, w.scf, {std::nullopt, r1, r2, 1.2, 0.5, 0});
  };
  // The pair 0 and 2 satisfies the ordering rule, so it can be refused only for the radius that is
  // not positive.
  EXPECT_EQ(error_text([&] { run(0.0, 2.0); }),
            "General error: scs_mp2_2terfc: r0 values must be finite and > 0 (got r0(1)=0 Bohr, "
            "r0(2)=2 Bohr)");
  EXPECT_NE(error_text([&] { run(3.0, 2.0); })
                .find("the midrange r0(2)=2 Bohr must exceed the short-range r0(1)=3 Bohr"),
            std::string::npos);
  // Equal radii are refused as well: the second has to be strictly larger.
  EXPECT_NE(error_text([&] { run(2.0, 2.0); }).find("must exceed"), std::string::npos);
}

TEST(ScaledMp2, DoubleHybridIdentityAndUnconvergedReference) {
  const auto& w = water_rhf();
  const auto dh = mp2::mp2_double_hybrid(w.mol, w.basis, w.aux, w.scf, {std::nullopt, 0.27, 0.27, 0});
  // The brackets matter: floating-point addition is not associative, so the scaled parts have to
  // be added to each other before the reference energy.
  EXPECT_EQ(dh.e_total, dh.e_ks + (0.27 * dh.e_os + 0.27 * dh.e_ss));
  EXPECT_EQ(dh.e_ks, w.scf.energy);
  EXPECT_NEAR(dh.e_mp2, kWaterCorr, 1e-8);
  // Works on a copy, because the fixture's result is shared by the other tests.
  scf::ScfResult bad = w.scf;
  bad.converged = false;
  bad.iterations = 7;
  bad.energy = -76.5;
  EXPECT_EQ(error_text([&] {
              mp2::mp2_double_hybrid(w.mol, w.basis, w.aux, bad, {std::nullopt, 0.27, 0.27, 0});
            }),
            "SCF did not converge after 7 iterations (last energy: -76.5000000000)");
}

}  // namespace

namespace {

TEST(RiMp2, IntermediatesOfWater) {
  const auto& w = water_rhf();
  ri::RiMp2Config cfg;
  const auto plain = mp2::compute_mp2_intermediates_impl(w.mol, w.basis, w.aux,
                                                         integrals::Operator::coulomb(), w.scf,
                                                         cfg, false);
  EXPECT_FALSE(plain.b_oo.has_value());
  EXPECT_FALSE(plain.b_vv.has_value());
  // The closed-shell driver streams with a budgeted chunk, this one with 256 rows.
  const auto ri = quelix::mp2::ri_mp2(w.mol, w.basis, w.aux, integrals::Operator::coulomb(), w.scf, cfg);
  EXPECT_NEAR(plain.e_mp2, ri.e_corr, 1e-12);
  // The amplitudes form a flat square matrix over occupied-virtual pairs, 5 * 19 = 95 on a side.
  ASSERT_EQ(plain.t2.size(), 95u * 95u);
  // E_MP2 = sum t2 (2 (ia|jb) - (ib|ja)) with (ia|jb) = t2 * Delta.
  const auto& eps = w.scf.eps_r();
  double e = 0.0;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t a = 0; a < 19; ++a)
      for (std::size_t j = 0; j < 5; ++j)
        for (std::size_t b = 0; b < 19; ++b) {
          // Row is the pair (p, x) and column the pair (q, y): t(1, 2, 3, 4) sits at (1*19 + 2)*95
          // + 3*19 + 4 = 2056.
          const auto t = [&](std::size_t p, std::size_t x, std::size_t q, std::size_t y) {
            return plain.t2[(p * 19 + x) * 95 + q * 19 + y];
          };
          // Virtual orbitals start at index 5. The value stays the same when a and b are swapped,
          // so one delta turns both amplitudes in the next line back into integrals.
          const double delta = eps[i] + eps[j] - eps[5 + a] - eps[5 + b];
          e += t(i, a, j, b) * delta * (2.0 * t(i, a, j, b) - t(i, b, j, a));
        }
  EXPECT_NEAR(e, plain.e_mp2, 1e-12);
  // The unrelaxed MP2 density conserves the electron count and is symmetric.
  EXPECT_NEAR(plain.p_oo.trace() + plain.p_vv.trace(), 0.0, 1e-12);
  // Correlation moves electrons out of occupied orbitals, so this trace is negative and the
  // virtual one makes up for it.
  EXPECT_LT(plain.p_oo.trace(), 0.0);
  EXPECT_LT((plain.p_oo - plain.p_oo.transpose()).norm(), 1e-12);
  EXPECT_LT((plain.p_vv - plain.p_vv.transpose()).norm(), 1e-12);
  const auto full = mp2::compute_mp2_intermediates_impl(w.mol, w.basis, w.aux,
                                                        integrals::Operator::coulomb(), w.scf,
                                                        cfg, true);
  // Stops the test if either block is missing, since both optionals are dereferenced below.
  ASSERT_TRUE(full.b_oo && full.b_vv);
  EXPECT_EQ(full.b_oo->cols(), 25);
  EXPECT_EQ(full.b_vv->cols(), 19 * 19);
  // Asking for the two extra blocks must not alter the occupied-virtual factor by a single bit.
  EXPECT_EQ(full.b_ov, plain.b_ov);
}

}  // namespace
