// The unit factors: the derived ones are exactly the doubles that the inputs' documented
// conversions use, so deriving them changes no converted value.
#include <gtest/gtest.h>

#include "quelix/core/units.hpp"

namespace quelix::core {
namespace {

TEST(Units, DerivedFactorsAreTheDocumentedDoubles) {
  EXPECT_EQ(kBohrPerAngstrom, 1.8897261245650618);
  EXPECT_EQ(kBohrPerAngstrom2, 3.5710648258636875);
  EXPECT_EQ(kBohrPerAngstrom3, 6.748334493949994);
  EXPECT_EQ(kSettingBohrPerAngstrom, 1.8897259886);
  EXPECT_EQ(kSettingPerAngstromToPerBohr, 0.5291772489940979);
  // The settings' default r0 of 1 Angstrom is this factor itself, not the geometry one.
  EXPECT_NE(kSettingBohrPerAngstrom, kBohrPerAngstrom);
}

}  // namespace
}  // namespace quelix::core
