#pragma once
// The text with which a memory plan refuses its work, or "" when it fits its budget.

#include <string>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/memory_plan.hpp"

namespace quelix_test {

inline std::string refusal_of(const quelix::core::MemoryPlan& plan) {
  try {
    plan.check();
  } catch (const quelix::QuelixError& e) {
    // A budget refusal is a general error, not a failure of the numerics.
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    return e.message();
  }
  return "";
}

}  // namespace quelix_test
