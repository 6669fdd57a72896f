// Phase totals: nested phases count exclusively, muted and foreign-thread phases are not
// counted, and the report resets the totals.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quelix/core/phase_times.hpp"

namespace quelix::core {
namespace {

void spin(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
  }
}

const PhaseTotal* find(const std::vector<PhaseTotal>& totals, const std::string& name) {
  for (const PhaseTotal& t : totals)
    if (t.name == name) return &t;
  return nullptr;
}

TEST(PhaseTimes, NestedPhasesPartitionTheTime) {
  reset_phase_totals();
  {
    const ScopedPhase outer("outer");
    spin(0.02);
    // The inner phases last five times the outer's own time, so that a busy machine
    // descheduling this thread between phases cannot make the outer look longer.
    for (int k = 0; k < 2; ++k) {
      const ScopedPhase inner("inner");
      spin(0.1);
    }
  }
  const std::vector<PhaseTotal> totals = phase_totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].name, "outer");  // first-opened order
  const PhaseTotal* outer = find(totals, "outer");
  const PhaseTotal* inner = find(totals, "inner");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(outer->calls, 1u);
  EXPECT_EQ(inner->calls, 2u);
  // Exclusive: the outer phase keeps only its own 20 ms, not the inner 200 ms.
  EXPECT_GE(inner->wall_seconds, 0.2);
  EXPECT_GE(outer->wall_seconds, 0.02);
  EXPECT_LT(outer->wall_seconds, inner->wall_seconds);
  EXPECT_GT(inner->cpu_seconds, 0.0);
  EXPECT_TRUE(phases_idle());
  reset_phase_totals();
  EXPECT_TRUE(phase_totals().empty());
}

TEST(PhaseTimes, MutedAndForeignPhasesAreNotCounted) {
  reset_phase_totals();
  {
    const ScopedPhase outer("outer");
    EXPECT_FALSE(phases_idle());
    {
      const PhaseMute mute;
      const ScopedPhase hidden("hidden");
    }
    // Another thread opening a phase while this one owns the timing is ignored.
    std::thread other([] { const ScopedPhase foreign("foreign"); });
    other.join();
  }
  const std::vector<PhaseTotal> totals = phase_totals();
  EXPECT_NE(find(totals, "outer"), nullptr);
  EXPECT_EQ(find(totals, "hidden"), nullptr);
  EXPECT_EQ(find(totals, "foreign"), nullptr);
  // Once idle, any thread may own the timing.
  std::thread later([] { const ScopedPhase p("later"); });
  later.join();
  EXPECT_NE(find(phase_totals(), "later"), nullptr);
  reset_phase_totals();
}

TEST(PhaseTimes, ReportWithoutTheSettingKeepsTheTotals) {
  reset_phase_totals();
  { const ScopedPhase p("kept"); }
  unsetenv("QUELIX_SCF_TIMING");
  report_phase_totals("test");
  EXPECT_NE(find(phase_totals(), "kept"), nullptr);
  setenv("QUELIX_SCF_TIMING", "1", 1);
  testing::internal::CaptureStderr();
  report_phase_totals("test");
  const std::string text = testing::internal::GetCapturedStderr();
  unsetenv("QUELIX_SCF_TIMING");
  EXPECT_NE(text.find("[timing] test phase=kept wall="), std::string::npos);
  EXPECT_NE(text.find("[timing] test total wall="), std::string::npos);
  EXPECT_TRUE(phase_totals().empty());
}

}  // namespace
}  // namespace quelix::core
