/*
 * Pins the exact texts of QuelixError and of the number and string helpers in quelix::core. Each
 * error variant is checked through its display text, what() and index, and the interrupt gets
 * extra checks because it shares its text with an engine error. The number helpers are compared
 * with tables of edge cases first, and then the three shortest forms are read back over random
 * doubles. The two parts meet in the SCF error, whose last energy appears with the same ten
 * decimals that the fixed-point helper gives.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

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
  // The index column pins the number of each variant, so reordering the variants breaks this
  // table. Rows 3 and 8 have the same text and differ only in index, which means callers cannot
  // recognise an interrupt by its message.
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
      // The interrupt has its own kind but keeps the engine error's text.
      {QuelixError::interrupted(), "libint error: Interrupted by user", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.index(), c.index);
  }
}

TEST(QuelixError, InterruptReadsAsTheEngineErrorInEmbeddedForms) {
  // Messages that embed the diagnostic form (the SAD free-atom failure) keep their text.
  EXPECT_EQ(QuelixError::interrupted().debug(), "Libint(\"Interrupted by user\")");
  // message() leaves out the "libint error: " prefix that display() adds.
  EXPECT_EQ(QuelixError::interrupted().message(), "Interrupted by user");
  // The kind comes from the factory used and not from the text: an engine error with the
  // interrupt's wording stays Libint.
  EXPECT_EQ(QuelixError::libint("Interrupted by user").kind(), quelix::ErrorKind::Libint);
}

TEST(QuelixError, ScfConvergenceWithNaN) {
  // A run that stops before its first iteration may have no energy, so zero iterations and a NaN
  // must still give a readable message.
  auto e = QuelixError::scf_convergence(0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(e.display(), "SCF did not converge after 0 iterations (last energy: NaN)");
  EXPECT_EQ(e.iterations(), 0u);
}

// Three layouts share the same shortest digits: shortest() writes plain decimals even for 1e21,
// exp_form() always writes an exponent, and debug_float() keeps a ".0" on whole numbers and
// switches to an exponent for very small or large values.
TEST(Format, NumberForms) {
  EXPECT_EQ(core::shortest(1.0), "1");
  EXPECT_EQ(core::shortest(6.0), "6");
  EXPECT_EQ(core::shortest(1e-6), "0.000001");
  EXPECT_EQ(core::shortest(0.1), "0.1");
  EXPECT_EQ(core::shortest(-1234.5), "-1234.5");
  EXPECT_EQ(core::shortest(1e21), "1000000000000000000000");
  EXPECT_EQ(core::shortest(0.0), "0");
  EXPECT_EQ(core::exp_form(1234.5), "1.2345e3");
  EXPECT_EQ(core::exp_form(1e-7), "1e-7");
  EXPECT_EQ(core::exp_form(0.0), "0e0");
  EXPECT_EQ(core::debug_float(1.0), "1.0");
  EXPECT_EQ(core::debug_float(1e-5), "1e-5");
  EXPECT_EQ(core::debug_float(0.25), "0.25");
  EXPECT_EQ(core::fixed(-76.02677205341234, 10), "-76.0267720534");
  // 1234.5 is exact in binary, so its mantissa 1.2345 is a true tie at three decimals and rounds
  // to the even digit, 1.234.
  EXPECT_EQ(core::exp_fixed(1234.5, 3), "1.234e3");
  EXPECT_EQ(core::shortest(std::numeric_limits<double>::infinity()), "inf");
}

// A table cell that rounds to zero carries no sign: the sign of -1e-12 or -0.0 is below
// the shown precision. A value that rounds to a non-zero digit keeps its sign.
TEST(Format, FixedPrintsAZeroWithoutASign) {
  const struct {
    double x;
    int decimals;
    const char* shown;
  } cases[] = {
      {-0.0, 1, "0.0"},           {-1e-12, 8, "0.00000000"}, {-0.0004, 3, "0.000"},
      {-0.0004, 0, "0"},          {-0.0006, 3, "-0.001"},    {-1e-300, 6, "0.000000"},
      {0.0, 4, "0.0000"},         {-12.5, 2, "-12.50"},      {-0.04, 1, "0.0"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  // The sign is decided after rounding: at three decimals -0.0004 becomes "0.000" but -0.0006
  // becomes "-0.001". This differs from shortest(), which keeps the sign of -0.0.
  for (const auto& c : cases) EXPECT_EQ(core::fixed(c.x, c.decimals), c.shown) << c.x;
}

// Values whose shortest round-trip form needs 16 or 17 digits, subnormals, negative
// zero and both ends of the exponent range. Expected texts: the shortest digits that
// read back to the same double (checked with Python's repr), laid out as each helper
// specifies.
TEST(Format, ShortestRoundTripTable) {
  struct Case {
    double x;
    const char* plain;
    const char* exp;
    const char* debug;
  };
  // 5e-324 has its only digit in the 324th decimal place, hence 323 zeros before it. The string is
  // declared before the table because a row keeps a pointer into it.
  const std::string tiny_plain = "0." + std::string(323, '0') + "5";
  // Neighbouring rows bracket the switch points of debug_float: 9999999999999998 stays plain and
  // 1e16 takes an exponent, while 1e-4 stays plain and 9.999999999999999e-5 does not.
  const Case cases[] = {
      {1.0 / 3.0, "0.3333333333333333", "3.333333333333333e-1", "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004", "3.0000000000000004e-1", "0.30000000000000004"},
      {3.14159265, "3.14159265", "3.14159265e0", "3.14159265"},
      {-0.123456789, "-0.123456789", "-1.23456789e-1", "-0.123456789"},
      {-0.0, "-0", "-0e0", "-0.0"},
      {0.0, "0", "0e0", "0.0"},
      {123456789012345680.0, "123456789012345680", "1.2345678901234568e17",
       "1.2345678901234568e17"},
      {9999999999999998.0, "9999999999999998", "9.999999999999998e15", "9999999999999998.0"},
      {1e16, "10000000000000000", "1e16", "1e16"},
      {1e-4, "0.0001", "1e-4", "0.0001"},
      {9.999999999999999e-5, "0.00009999999999999999", "9.999999999999999e-5",
       "9.999999999999999e-5"},
      {2.2250738585072014e-308, nullptr, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308", "1.7976931348623157e308"},
      {5e-324, tiny_plain.c_str(), "5e-324", "5e-324"},
      {-4.9406564584124654e-323, nullptr, "-5e-323", "-5e-323"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exp);
    // A null plain text skips that check, for values whose written-out form would run to hundreds
    // of digits.
    if (c.plain) {
      EXPECT_EQ(core::shortest(c.x), c.plain);
    }
    EXPECT_EQ(core::exp_form(c.x), c.exp);
    EXPECT_EQ(core::debug_float(c.x), c.debug);
  }
  EXPECT_EQ(core::debug_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(core::exp_form(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

// Every form reads back to the very same double, over random bit patterns.
TEST(Format, RandomDoublesReadBack) {
  // The fixed seed makes each run test the same values, so a failure can be reproduced.
  std::mt19937_64 rng(20261219);
  int checked = 0;
  while (checked < 20000) {
    const std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Infinities and NaNs are drawn again without being counted, so the loop ends only after 20000
    // finite values.
    if (!std::isfinite(x)) continue;
    ++checked;
    for (const std::string& text : {core::shortest(x), core::exp_form(x), core::debug_float(x)}) {
      const double back = std::strtod(text.c_str(), nullptr);
      // Bytes are compared because == would accept 0.0 for -0.0 and miss a lost sign.
      ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
    }
  }
}

TEST(Format, QuotedAndTrim) {
  EXPECT_EQ(core::quoted("@@C"), "\"@@C\"");
  EXPECT_EQ(core::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(core::trim(" \t x y \r\n"), "x y");
  // Whitespace encoded as several UTF-8 bytes is removed as a whole, two bytes before the z and
  // three after it.
  EXPECT_EQ(core::trim("\xc2\xa0z\xe3\x80\x80"), "z");
  EXPECT_EQ(core::trim("   "), "");
}
