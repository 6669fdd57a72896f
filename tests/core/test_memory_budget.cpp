/*
 * Checks how a memory budget given in GiB turns into a byte count, first through
 * MemoryBudget::from_gib and then through env_gib_bytes, which reads the text of an environment
 * variable. Zero bytes stands for automatic, so unset, non-positive, NaN and too small inputs meet
 * in that one value, while huge inputs saturate. The environment tests place a guard and a stderr
 * capture before the call, because the value returned and the line printed are both part of the
 * contract.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/memory.hpp"
#include "quelix/core/memory_budget.hpp"
#include "env_guard.hpp"

namespace core = quelix::core;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// GiB -> bytes and the one rule for "automatic" (0 bytes), shared by every front.
TEST(MemoryBudgetRule, GibTable) {
  struct Case {
    std::optional<double> gib;
    std::uint64_t bytes;  // 0: automatic
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {0.0, 0},
      {-1.0, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {1e-12, 0},                    // 1.07e-3 bytes truncate to 0
      {1e-9, 1},                     // 1.07 bytes
      {0.5, 536870912},              // 2^29
      {1.5, 1610612736},             // 3 * 2^29
      {2.0, 2147483648},             // 2^31
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const Case& c : cases) {
    const core::MemoryBudget b = core::MemoryBudget::from_gib(c.gib);
    // std::to_string prints six decimals, so a failure for 1e-12 or 1e-9 is labelled 0.000000 in
    // both cases; the byte counts in the message tell them apart.
    const std::string what = c.gib ? std::to_string(*c.gib) : "unset";
    EXPECT_EQ(b.bytes, c.bytes) << what;
    EXPECT_EQ(b.automatic(), c.bytes == 0) << what;
    EXPECT_EQ(b.explicit_bytes().has_value(), c.bytes != 0) << what;
  }
  // 2^64 bytes = 2^34 GiB: just below it truncates, from it on saturates.
  EXPECT_EQ(core::MemoryBudget::from_gib(17179869183.0).bytes, 17179869183ull << 30);
  // 17179869183 * 2^30 is 2^64 - 2^30 and still fits, but one GiB more is exactly 2^64, one past
  // the largest uint64_t. Converting such a double to that type is undefined in C++, hence the
  // clamp.
  EXPECT_EQ(core::MemoryBudget::from_gib(17179869184.0).bytes, kMax);
}

// A budget variable that is no usable budget is reported on the configuration layer's
// line and gives way to the next source, as a budget that was never set.
TEST(MemoryBudgetRule, BadEnvironmentValueIsReported) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"nan", "[config] QUELIX_MEM_BUDGET_GB: must be > 0; using default automatic\n"},
      {"-1", "[config] QUELIX_MEM_BUDGET_GB: must be > 0; using default automatic\n"},
      {"0", "[config] QUELIX_MEM_BUDGET_GB: must be > 0; using default automatic\n"},
      {"inf", "[config] QUELIX_MEM_BUDGET_GB: must be finite; using default automatic\n"},
      {"1e-12", "[config] QUELIX_MEM_BUDGET_GB: rounds to 0 bytes; using default automatic\n"},
  };
  for (const Case& c : cases) {
    quelix_test::EnvGuard env("QUELIX_MEM_BUDGET_GB", c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(core::env_gib_bytes("QUELIX_MEM_BUDGET_GB"), std::nullopt) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
  }
  {
    quelix_test::EnvGuard env("QUELIX_MEM_BUDGET_GB", "abc");
    testing::internal::CaptureStderr();
    EXPECT_EQ(core::env_gib_bytes("QUELIX_MEM_BUDGET_GB"), std::nullopt);
    const std::string text = testing::internal::GetCapturedStderr();
    // Just the start and the end are pinned, which leaves the parser's own reason free; rfind with
    // position 0 is a starts-with test.
    EXPECT_EQ(text.rfind("[config] QUELIX_MEM_BUDGET_GB: ", 0), 0u) << text;
    EXPECT_NE(text.find("; using default automatic\n"), std::string::npos) << text;
  }
  {
    quelix_test::EnvGuard env("QUELIX_MEM_BUDGET_GB", "1.5");
    testing::internal::CaptureStderr();
    EXPECT_EQ(core::env_gib_bytes("QUELIX_MEM_BUDGET_GB"), 1610612736u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  {
    // With a null text the result is the same nullopt as for a bad value, but without a line on
    // stderr.
    quelix_test::EnvGuard env("QUELIX_MEM_BUDGET_GB", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(core::env_gib_bytes("QUELIX_MEM_BUDGET_GB"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}
