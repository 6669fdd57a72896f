// The SCF ladder: the built-in rung tables and the run through the rungs.

#include <gtest/gtest.h>

#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/scf/ladder.hpp"
#include "molecules.hpp"
#include "scf_system.hpp"

namespace {

namespace core = quelix::core;
namespace scf = quelix::scf;
namespace integrals = quelix::integrals;

// psi4 1.3.2, water of molecules.hpp in bohr (1.8897261245650618), basis sto-3g, scf_type
// pk, symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9.
constexpr double kWaterRhfSto3g = -74.9630231384631;

// Runs the same five-rung table for three starting shifts and checks which settings of the
// caller's configuration survive into each rung and which the ladder overrides.
TEST(KsdftLadder, ShiftsIterationLimitsAndFittingBases) {
  // Each pair holds the configured shift and the shift expected on each rung. The rows fit a floor
  // rule: rungs 0 and 1 take the configured value, rungs 2 and 4 at least 0.5, and rung 3 half a
  // unit more than rung 2. So 0.7 gives 0.7 + 0.5 = 1.2 on rung 3, while 9.8 would give 10.3 and
  // is held at 10.0.
  for (const auto& [shift, expected] :
       {std::pair{0.0, std::vector<double>{0.0, 0.0, 0.5, 1.0, 0.5}},
        std::pair{0.7, std::vector<double>{0.7, 0.7, 0.7, 1.2, 0.7}},
        // The strongest rung stays within the largest shift a run may have.
        std::pair{9.8, std::vector<double>{9.8, 9.8, 9.8, 10.0, 9.8}}}) {
    scf::RhfConfig cfg;
    cfg.level_shift = shift;
    cfg.max_iter = 200;
    cfg.functional = "PBE";
    // Only the K set is named, so the checks below can tell a filled-in default (J) from a
    // caller's choice that must be kept (K).
    cfg.df_k_aux = "cc-pvdz-jkfit";
    const std::vector<scf::Rung> rungs = scf::ksdft_ladder(cfg);
    ASSERT_EQ(rungs.size(), 5u);
    // The caller's limit of 200 reaches rung 0 alone; the later rungs have limits of their own.
    const std::uint64_t iters[] = {200, 60, 60, 80, 100};
    for (std::size_t k = 0; k < 5; ++k) {
      const scf::RhfConfig& c = rungs[k].config;
      EXPECT_DOUBLE_EQ(c.level_shift, expected[k]) << k;
      EXPECT_EQ(c.max_iter, iters[k]);
      EXPECT_EQ(c.stall_window, 15u);
      EXPECT_EQ(c.divergence_tol, 0.5);
      EXPECT_EQ(*c.df_j_aux, "def2-universal-jkfit");
      EXPECT_EQ(*c.df_k_aux, "cc-pvdz-jkfit");
      // No rung asks for a restart, so each may continue from the state of the one before it.
      EXPECT_FALSE(rungs[k].restart);
    }
    EXPECT_EQ(rungs[1].config.diis, scf::DiisKind::Adiis);
    EXPECT_EQ(rungs[3].config.soscf_threshold, 1e-3);
    EXPECT_EQ(rungs[4].config.diis, scf::DiisKind::Pulay);
    EXPECT_EQ(rungs[4].config.smearing_sigma, 0.01);
  }
  // Without a functional the fitting bases stay as they are.
  const std::vector<scf::Rung> hf = scf::ksdft_ladder(scf::RhfConfig{});
  EXPECT_FALSE(hf[0].config.df_j_aux.has_value());
  EXPECT_FALSE(hf[0].config.df_k_aux.has_value());
}

// Unlike the Kohn-Sham ladder, this table ignores the configured shift: 0.3 goes in, yet rungs 0
// and 1 expect exactly 0.0.
TEST(DefaultLadder, RungTable) {
  scf::RhfConfig cfg;
  cfg.level_shift = 0.3;
  const std::vector<scf::Rung> rungs = scf::default_ladder_from(cfg);
  const double shifts[] = {0.0, 0.0, 0.5, 1.0, 0.5};
  const std::uint64_t iters[] = {60, 60, 60, 80, 100};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(rungs[k].config.level_shift, shifts[k]);
    EXPECT_EQ(rungs[k].config.max_iter, iters[k]);
    EXPECT_FALSE(rungs[k].config.df_j_aux.has_value());
  }
}

// Builds the molecule, basis and bounds once in the base class; run() only reads them, so one
// instance can serve several ladders within a test.
struct Water : quelix_test::ScfSystem {
  Water() : ScfSystem(quelix_test::water(), "sto-3g") {}
  scf::LadderResult run(const std::vector<scf::Rung>& rungs) const {
    return scf::solve_rhf_ladder(core::ParallelContext{}, mol, basis,
                                 integrals::Operator::coulomb(), bounds, rungs);
  }
};

// Two iterations are too few for the first rung, so the second must finish the job. The third rung
// must not run at all, which the outcome count shows.
TEST(SolveRhfLadder, StopsAtTheFirstConvergedRung) {
  const Water w;
  scf::RhfConfig short_run = quelix_test::tight();
  short_run.max_iter = 2;
  // The second rung, warm-started from the first, takes second-order steps.
  scf::RhfConfig newton = quelix_test::tight();
  newton.soscf_threshold = 1e-3;
  ::testing::internal::CaptureStderr();
  const scf::LadderResult r =
      w.run({scf::Rung{short_run, false}, scf::Rung{newton, false}, scf::Rung{short_run, false}});
  // A result of a later rung says so.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quelix] SCF converged on ladder rung 1 of 0..2 (level shift 0, Pulay DIIS, "
            "second-order steps)\n");
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.rung, 1u);
  // Two outcomes for three rungs: one entry per rung tried, and the index of the converged rung
  // counts from zero.
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].exit, scf::ScfExit::MaxIter);
  EXPECT_EQ(r.outcomes[1].exit, scf::ScfExit::Converged);
  EXPECT_NEAR(r.result.energy, kWaterRhfSto3g, 1e-8);

  ::testing::internal::CaptureStderr();
  const scf::LadderResult one = w.run({scf::Rung{quelix_test::tight(), false}});
  // The first rung is the plain run: no line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(one.converged);
  EXPECT_EQ(one.rung, 0u);
  EXPECT_EQ(one.outcomes.size(), 1u);
}

// A smeared rung's result has fractional occupations, and its line says so.
TEST(SolveRhfLadder, NamesASmearedRungAndItsFractionalOccupations) {
  const Water w;
  scf::RhfConfig short_run = quelix_test::tight();
  short_run.max_iter = 2;
  scf::RhfConfig smeared = quelix_test::tight();
  smeared.level_shift = 0.5;
  smeared.smearing_sigma = 0.01;
  ::testing::internal::CaptureStderr();
  const scf::LadderResult r = w.run({scf::Rung{short_run, false}, scf::Rung{smeared, false}});
  // The capture ends before the assertion below, because a failing ASSERT returns from the test
  // and would otherwise leave stderr redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(err,
            "[quelix] SCF converged on ladder rung 1 of 0..1 (level shift 0.5, Pulay DIIS, Fermi "
            "smearing sigma 0.01): the occupations are fractional\n");
}

// Neither one nor three iterations reach convergence here, so the ladder runs out of rungs and has
// to choose which unconverged result to return.
TEST(SolveRhfLadder, KeepsTheLowestUnconvergedRungAndRefusesAnEmptyList) {
  const Water w;
  scf::RhfConfig one_iter = quelix_test::tight();
  one_iter.max_iter = 1;
  scf::RhfConfig three = quelix_test::tight();
  three.max_iter = 3;
  const scf::LadderResult r = w.run({scf::Rung{one_iter, true}, scf::Rung{three, true}});
  EXPECT_FALSE(r.converged);
  ASSERT_EQ(r.outcomes.size(), 2u);
  // The expected rung is worked out from the reported energies, since an unconverged energy need
  // not fall as iterations are added. On a tie the strict comparison picks rung 0.
  const std::size_t lower = r.outcomes[1].energy < r.outcomes[0].energy ? 1 : 0;
  EXPECT_EQ(r.rung, lower);
  // Exact equality holds because the returned result must be that rung's own, not a recomputed
  // one.
  EXPECT_EQ(r.result.energy, r.outcomes[lower].energy);
  try {
    w.run({});
    // Reached only when the empty list is accepted without an exception.
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(std::string(e.what()), "General error: empty SCF ladder");
  }
}

}  // namespace
