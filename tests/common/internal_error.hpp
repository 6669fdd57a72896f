#pragma once
// Runs a statement that must break an internal invariant and returns the
// assertion text it threw ("" when nothing was thrown).

#include <string>

#include "quelix/core/error.hpp"

namespace quelix::testing {

template <class F>
std::string invariant_text(F&& statement) {
  try {
    statement();
  } catch (const InternalError& e) {
    return e.text();
  }
  return {};
}

}  // namespace quelix::testing

// Expects `statement` to break an invariant whose text contains `part`.
#define EXPECT_INVARIANT_BROKEN(statement, part)                                           \
  EXPECT_NE(::quelix::testing::invariant_text([&] { (void)(statement); }).find(part),      \
            std::string::npos)                                                             \
      << #statement
