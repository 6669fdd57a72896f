#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

using quelix::QuelixError;
namespace core = quelix::core;

TEST(QuelixError, DisplayTextsPerVariant) {
  struct Case {
    QuelixError error;
    const char* text;
    int index;
  };
  const Case cases[] = {
      {QuelixError::io("No such file or directory (os error 2)"),
       "IO error: No such file or directory (os error 2)", 0},
      {QuelixError::xyz_parse("empty file"), "XYZ parse error: empty file", 1},
      {QuelixError::basis("x"), "basis error: x", 2},
      {QuelixError::libint("Interrupted by user"), "libint error: Interrupted by user", 3},
      {QuelixError::scf_convergence(50, -76.02677205341234),
       "SCF did not converge after 50 iterations (last energy: -76.0267720534)", 4},
      {QuelixError::lapack("dsyevd failed"), "LAPACK error: dsyevd failed", 5},
      {QuelixError::convergence("x"), "Convergence error: x", 6},
      {QuelixError::general(""), "General error: ", 7},
      {QuelixError::general("a\nb"), "General error: a\nb", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.index(), c.index);
  }
}

TEST(QuelixError, ScfConvergenceWithNaN) {
  auto e = QuelixError::scf_convergence(0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(e.display(), "SCF did not converge after 0 iterations (last energy: NaN)");
  EXPECT_EQ(e.iterations(), 0u);
}

TEST(Format, NumberForms) {
  EXPECT_EQ(core::shortest(1.0), "1");
  EXPECT_EQ(core::shortest(6.0), "6");
  EXPECT_EQ(core::shortest(1e-6), "0.000001");
  EXPECT_EQ(core::shortest(0.1), "0.1");
  EXPECT_EQ(core::shortest(-1234.5), "-1234.5");
  EXPECT_EQ(core::shortest(1e21), "1000000000000000000000");
  EXPECT_EQ(core::shortest(0.0), "0");
  // Every digit that reading the value back needs, not six.
  EXPECT_EQ(core::shortest(2.147483648), "2.147483648");
  EXPECT_EQ(core::shortest(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(core::exp_form(1.2345678901e-12), "1.2345678901e-12");
  EXPECT_EQ(core::exp_form(1234.5), "1.2345e3");
  EXPECT_EQ(core::exp_form(1e-7), "1e-7");
  EXPECT_EQ(core::exp_form(0.0), "0e0");
  EXPECT_EQ(core::debug_float(1.0), "1.0");
  EXPECT_EQ(core::debug_float(1e-5), "1e-5");
  EXPECT_EQ(core::debug_float(0.25), "0.25");
  EXPECT_EQ(core::fixed(-76.02677205341234, 10), "-76.0267720534");
  EXPECT_EQ(core::exp_fixed(1234.5, 3), "1.234e3");
  EXPECT_EQ(core::shortest(std::numeric_limits<double>::infinity()), "inf");
}

TEST(Format, QuotedAndTrim) {
  EXPECT_EQ(core::quoted("@@C"), "\"@@C\"");
  EXPECT_EQ(core::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(core::trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(core::trim("\xc2\xa0z\xe3\x80\x80"), "z");
  EXPECT_EQ(core::trim("   "), "");
}
