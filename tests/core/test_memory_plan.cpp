/*
 * Checks the bookkeeping of MemoryPlan: reservations are added by name, combined into a peak, and
 * compared with a byte budget by check(), which throws when the peak is larger. Residents add up,
 * while of the transients just the largest counts. The same reservations also feed fit_width,
 * which turns the bytes left over into a width, so a change to the size arithmetic shows up in the
 * peak, report and width tests together.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "plan_refusal.hpp"
#include "quelix/core/memory_plan.hpp"

namespace core = quelix::core;
using core::MemoryPlan;
using core::ReservationKind;
using quelix_test::refusal_of;


TEST(MemoryPlan, PeakCountsLargestTransientOnly) {
  MemoryPlan plan = MemoryPlan::with_budget_bytes(10'000'000'000ULL, "stage");
  plan.reserve_sized("t4", 4'000'000'000ULL, 1, ReservationKind::Transient, 1)
      .reserve_sized("t6", 6'000'000'000ULL, 1, ReservationKind::Transient, 1)
      .reserve_sized("r1", 1'000'000'000ULL, 1, ReservationKind::Resident, 1);
  // 1 GB resident plus the larger transient of 6 GB gives 7 GB; adding both transients would give
  // 11 GB and break the 10 GB budget.
  EXPECT_EQ(plan.peak_bytes(), 7'000'000'000ULL);
  EXPECT_NO_THROW(plan.check());
  // A peak equal to the budget passes.
  EXPECT_NO_THROW(MemoryPlan::with_budget_bytes(7'000'000'000ULL, "s")
                      .reserve_sized("t6", 6'000'000'000ULL, 1, ReservationKind::Transient, 1)
                      .reserve_sized("r1", 1'000'000'000ULL, 1, ReservationKind::Resident, 1)
                      .check());
  // An empty plan passes any budget.
  EXPECT_NO_THROW(MemoryPlan::with_budget_bytes(0, "s").check());
}

TEST(MemoryPlan, RefusalTextAndReport) {
  MemoryPlan plan = MemoryPlan::with_budget_bytes(1'000'000'000ULL, "rpa chi0");
  // 250,000,000 elements of 8 bytes are 2 * 10^9 bytes, so the texts count in decimal GB, not GiB:
  // the headline with two decimals, the report with three.
  plan.reserve_sized("B(P|ia)", 250'000'000ULL, 8, ReservationKind::Resident, 1);
  EXPECT_EQ(refusal_of(plan),
            "rpa chi0 requires 2.00 GB; budget is 1.00 GB \u2014 raise [memory] budget_gb / "
            "QUELIX_MEM_BUDGET_GB or shrink the system\n"
            "  memory plan [rpa chi0]: peak 2.000 GB of 1.000 GB budget\n"
            "         2.000 GB  resident      B(P|ia)\n");
}

TEST(MemoryPlan, ReportOrderReplacementAndLabels) {
  MemoryPlan plan = MemoryPlan::with_budget_bytes(100'000'000'000ULL, "cc");
  plan.reserve("a", 1000, ReservationKind::Resident)
      .reserve("b", 1000, ReservationKind::Transient)
      .reserve("c", 5000, ReservationKind::Resident)
      .reserve_per_worker("scratch", 1000, 0)
      .reserve_per_worker("panel", 125'000'000ULL, 16);
  // Re-reserving "a" with a new size keeps its place among equal sizes.
  plan.reserve("a", 1000, ReservationKind::Transient);
  // Names act as keys: the second reserve of "a" changed its kind in place instead of adding a
  // sixth entry.
  ASSERT_EQ(plan.reservations().size(), 5u);
  EXPECT_EQ(plan.reservations()[0].kind, ReservationKind::Transient);
  // Zero workers count as one, so scratch still weighs 8,000 bytes.
  EXPECT_EQ(plan.reservations()[3].multiplicity, 1u);
  // Rows are sorted by total size, largest first, with ties in insertion order: panel is
  // 125,000,000 * 8 * 16 = 16 * 10^9 bytes, c is 40,000, and a, b and scratch tie at 8,000.
  // reservations() itself stays in insertion order.
  EXPECT_EQ(plan.report(),
            "  memory plan [cc]: peak 16.000 GB of 100.000 GB budget\n"
            "        16.000 GB  per-worker x16  panel\n"
            "         0.000 GB  resident      c\n"
            "         0.000 GB  transient     a\n"
            "         0.000 GB  transient     b\n"
            "         0.000 GB  per-worker x1  scratch\n");
  EXPECT_EQ(MemoryPlan::with_budget_bytes(5, "empty").report(),
            "  memory plan [empty]: peak 0.000 GB of 0.000 GB budget\n");
}

TEST(MemoryPlan, AbsurdSizesSaturateAndRefuse) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The budget is one below the maximum because a peak equal to the budget passes; with kMax
  // itself the saturated plan would be accepted.
  MemoryPlan plan = MemoryPlan::with_budget_bytes(kMax - 1, "huge");
  // 2^40 elements of 2^30 bytes, 2^10 copies: would wrap to 0 without saturation.
  plan.reserve_sized("wrap", std::uint64_t{1} << 40, std::uint64_t{1} << 30,
                     ReservationKind::Resident, std::uint64_t{1} << 10);
  EXPECT_EQ(plan.reservations()[0].bytes(), kMax);
  plan.reserve_sized("more", kMax, 8, ReservationKind::Transient, 1);
  // Both entries already sit at the maximum, so their sum has to saturate as well.
  EXPECT_EQ(plan.peak_bytes(), kMax);
  EXPECT_THROW(plan.check(), quelix::QuelixError);
  EXPECT_EQ(plan.fit_width(kMax, kMax), 1u);
}

TEST(MemoryPlan, FitWidth) {
  EXPECT_EQ(MemoryPlan::with_budget_bytes(10, "s").fit_width(1, 1), 1u);
  // An element takes 8 bytes, so 100 / 8 truncates to 12. A zero second argument counts as one,
  // while a zero first argument gives width 1.
  EXPECT_EQ(MemoryPlan::with_budget_bytes(100, "s").fit_width(1, 1), 12u);
  EXPECT_EQ(MemoryPlan::with_budget_bytes(100, "s").fit_width(1, 0), 12u);
  EXPECT_EQ(MemoryPlan::with_budget_bytes(100, "s").fit_width(0, 4), 1u);
  MemoryPlan plan = MemoryPlan::with_budget_bytes(1000, "s");
  plan.reserve("held", 50, ReservationKind::Resident);   // 400 bytes
  EXPECT_EQ(plan.fit_width(5, 3), 5u);                   // 600 / 120
  plan.reserve("held", 500, ReservationKind::Resident);  // over budget: no room
  // The held 4,000 bytes exceed the budget of 1,000. A plain unsigned difference would wrap to a
  // huge width, so the result has to drop to the minimum of 1.
  EXPECT_EQ(plan.fit_width(5, 3), 1u);
}

TEST(MemoryPlan, ResolveUsesBudget) {
  MemoryPlan plan = MemoryPlan::resolve(std::uint64_t{4096}, std::string("x"));
  EXPECT_EQ(plan.budget_bytes(), 4096u);
  EXPECT_EQ(plan.stage(), "x");
  const std::string name = "y";
  EXPECT_EQ(MemoryPlan::resolve(std::uint64_t{8}, name).stage(), "y");
}
