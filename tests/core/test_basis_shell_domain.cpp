// A shell no basis function can come from (an exponent far outside any basis set, a
// contraction with no norm) is refused where the file is read, naming the element and
// shell, rather than much later as "S diag: eigh_dc: dsyevd_ failed".
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/bse_json.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"

namespace core = quelix::core;

namespace {

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Basis);
    return e.message();
  }
  return "<accepted>";
}

// Oxygen: one good s shell, then a p shell with the exponent and coefficient given.
std::string g94(const std::string& exponent, const std::string& coefficient) {
  return "O 0\nS 1 1.00\n  0.3023 1.0\nP 1 1.00\n  " + exponent + " " + coefficient + "\n****\n";
}

std::string json(const std::string& exponent, const std::string& coefficient) {
  return R"({"elements": {"8": {"electron_shells": [
      {"angular_momentum": [0], "exponents": ["0.3023"], "coefficients": [["1.0"]]},
      {"angular_momentum": [1], "exponents": [")" +
         exponent + R"("], "coefficients": [[")" + coefficient + R"("]]}]}}})";
}

}  // namespace

TEST(BasisShellDomain, BothReadersRefuseShellsNoFunctionComesFrom) {
  const std::string no_norm =
      "its contraction has no norm (the coefficients are all zero or too large)";
  struct Case {
    std::string exponent, coefficient, why;
  };
  const std::vector<Case> cases = {
      {"0.7", "0.0", no_norm},
      {"0.7", "1e300", no_norm},
      {"1e300", "1.0", "exponent 1e300 is outside 1e-12 ... 1e12"},
      {"1e-300", "1.0", "exponent 1e-300 is outside 1e-12 ... 1e12"},
      {"1e13", "1.0", "exponent 1e13 is outside 1e-12 ... 1e12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { core::parse_g94(g94(c.exponent, c.coefficient), "t"); }),
              "O shell 2 (P): " + c.why)
        << c.exponent << " " << c.coefficient;
    EXPECT_EQ(refusal([&] { core::parse_bse_json(json(c.exponent, c.coefficient), "t"); }),
              "O shell 2 (l=1): " + c.why)
        << c.exponent << " " << c.coefficient;
  }
  // The edges of the domain and an ordinary shell read as before.
  for (const std::string e : {"1e-12", "1e12", "0.7"}) {
    EXPECT_EQ(core::parse_g94(g94(e, "1.0"), "t").for_element(8)->size(), 2u) << e;
    EXPECT_EQ(core::parse_bse_json(json(e, "1.0"), "t").for_element(8)->size(), 2u) << e;
  }
}
