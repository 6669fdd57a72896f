// The two-range SCS-MP2 defaults live on the settings record; both fronts read them
// from there.

#include <gtest/gtest.h>

#include "quelix/core/units.hpp"
#include "quelix/mp2/options.hpp"
#include "quelix/mp2/variants.hpp"

namespace mp2 = quelix::mp2;

TEST(ScsTwoTerfcConfig, DefaultsAreTheMethods) {
  const mp2::ScsTwoTerfcConfig c;
  // 0.75 and 1.05 Angstrom in bohr with the method-option factor.
  EXPECT_EQ(c.r0_1, 1.4172944914499999);
  EXPECT_EQ(c.r0_2, 1.98421228803);
  EXPECT_EQ(c.r0_1, 0.75 * quelix::core::kSettingBohrPerAngstrom);
  EXPECT_EQ(c.c_os, 1.27);
  EXPECT_EQ(c.c_ss, 4.05);
  EXPECT_EQ(c.frozen_core, 0u);
  EXPECT_FALSE(c.memory_budget_bytes.has_value());
}
