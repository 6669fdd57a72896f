#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "plan_refusal.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/front.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/setup_plan.hpp"

namespace core = quelix::core;
using quelix_test::refusal_of;

namespace {

const char* kWater =
    "3\nwater\nO 0.0 0.0 0.1173\nH 0.0 0.7572 -0.4692\nH 0.0 -0.7572 -0.4692\n";

}  // namespace

// The counts follow the basis sets' published compositions: sto-3g O 1s 2s 2p, H 1s, three
// primitives each; cc-pVDZ O [3s2p1d] from (9s4p1d), H [2s1p] from (4s1p), spherical d,
// its general contraction written out as one shell per contracted function over all the
// primitives of its angular momentum (O 3 x 9 + 2 x 4 + 1, H 2 x 4 + 1 primitives).
TEST(SetupPlan, ExtentCountsShellsFunctionsAndPrimitives) {
  const core::Molecule water = core::Molecule::parse_xyz(kWater, 0, 1);
  struct Case {
    const char* basis;
    std::uint64_t shells, functions, primitives;
  };
  for (const Case& c : {Case{"sto-3g", 5, 7, 15}, Case{"cc-pvdz", 12, 24, 54}}) {
    SCOPED_TRACE(c.basis);
    const core::SetupExtent e = core::setup_extent(water, core::bundled(c.basis));
    EXPECT_EQ(e.atoms, 3u);
    EXPECT_EQ(e.shells, c.shells);
    EXPECT_EQ(e.functions, c.functions);
    EXPECT_EQ(e.primitives, c.primitives);
  }
}

// The plan's peak grows with the square of the function count (the nbf x nbf matrices
// dominate), its refusal names the stage with the counts, and a budget at the peak passes.
TEST(SetupPlan, PeakGrowsWithTheMatricesAndRefusesBelowIt) {
  core::SetupExtent small{1000, 1000, 1000, 3000};
  core::SetupExtent large{2000, 2000, 2000, 6000};
  const std::uint64_t p1 = core::setup_plan(small, 1).peak_bytes();
  const std::uint64_t p2 = core::setup_plan(large, 1).peak_bytes();
  // Six resident and one transient nbf x nbf f64 matrices and the shell-pair bounds.
  EXPECT_GE(p1, 8u * 1000 * 1000 * 8);
  EXPECT_GT(p2, 3 * p1);
  EXPECT_LT(p2, 4 * p1 + 1);
  EXPECT_EQ(refusal_of(core::setup_plan(small, p1)), "");
  const std::string err = refusal_of(core::setup_plan(small, p1 - 1));
  EXPECT_EQ(err.rfind("molecular set-up (1000 atoms, 1000 shells, 1000 basis functions) requires ",
                      0),
            0u)
      << err;
  // Two million atoms saturate nothing and still give a finite, refusable peak.
  core::SetupExtent huge{2'000'000, 2'000'000, 2'000'000, 6'000'000};
  EXPECT_GT(core::setup_plan(huge, 1).peak_bytes(), 200'000'000'000'000ULL);
  EXPECT_NE(refusal_of(core::setup_plan(huge, 8ULL << 30)), "");
}

// The text of a failed allocation names the budget setting the way the front's caller
// writes it; the front is restored for the tests that follow.
TEST(SetupPlan, AllocationFailureTextNamesTheFrontsSetting) {
  struct Case {
    core::Front front;
    const char* setting;
    const char* other;
  };
  for (const Case& c :
       {Case{core::Front::Command, "lower [memory] budget_gb / QUELIX_MEM_BUDGET_GB ",
             "memory_budget_gb="},
        Case{core::Front::Python, "lower memory_budget_gb= / QUELIX_MEM_BUDGET_GB ", "[memory]"}}) {
    core::set_front(c.front);
    const std::string text = core::allocation_failure_text();
    core::set_front(core::Front::Command);
    EXPECT_EQ(text.rfind("out of memory: an allocation failed (std::bad_alloc)", 0), 0u) << text;
    EXPECT_NE(text.find(c.setting), std::string::npos) << text;
    EXPECT_EQ(text.find(c.other), std::string::npos) << text;
  }
}
