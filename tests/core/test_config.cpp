/*
 * Tests how settings are read from environment variables: the parsers for integers, floating point
 * numbers and toggles first, then the resolvers built on them. A resolver takes an explicit value,
 * the variable or the default, in that order, and checks it. Each environment test sets the
 * variable through a guard, runs the call with stderr captured, and compares both the result and
 * the exact warning, since falling back silently and falling back with a line are different
 * outcomes.
 */
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/config.hpp"
#include "env_guard.hpp"

namespace core = quelix::core;
using core::ConfigSource;

namespace {

using quelix_test::EnvGuard;

// The capture ends only after f returns, so f must not throw. GoogleTest allows one stderr capture
// at a time, so these calls must not be nested.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ConfigParsers, UnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* message;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more is refused. A lone
  // plus sign is reported as a bad digit, not as an empty string.
  const Case cases[] = {
      {"1024", 1024, ""},
      {"+1024", 1024, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-3", std::nullopt, "invalid digit found in string"},
      {"1 024", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      // The first fault met in reading order is the one reported.
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"12x99999999999999999999", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = core::parse_u64(c.text);
    // Both sides must agree on success before value() or error() is read, so a mismatch ends the
    // test here.
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(ConfigParsers, FloatingPoint) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Magnitudes out of range are not errors: 1e400 becomes infinity and 1e-400 becomes 0. Words
  // must be complete, so "infin" fails although "inf" passes. Hexadecimal and "nan(1)", which
  // strtod would take, are refused.
  const Case cases[] = {
      {"1e-7", 1e-7},
      {"-1e-7", -1e-7},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"0", 0.0},
      {"1e400", HUGE_VAL},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"1e-400", 0.0},
      {"0.1", 0.1},
      {"ab", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"+", std::nullopt},
      {"1.0 ", std::nullopt},
      {"0x10", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = core::parse_f64(c.text);
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      EXPECT_EQ(r.error(), "invalid float literal") << c.text;
    }
  }
  // NaN is not equal to itself, so the comparison in the table could not check it.
  EXPECT_TRUE(std::isnan(core::parse_f64("NaN").value()));
  EXPECT_TRUE(std::isnan(core::parse_f64("-nan").value()));
  EXPECT_EQ(core::parse_f64("").error(), "cannot parse float from empty string");
}

TEST(ConfigParsers, Toggle) {
  for (const char* on : {"1", "true", "On", "YES", " yes\t"}) {
    // This asserts only that parsing succeeded; the toggle's own value is read on the next line.
    ASSERT_TRUE(core::parse_toggle(on)) << on;
    EXPECT_TRUE(core::parse_toggle(on).value()) << on;
  }
  for (const char* off : {"", "   ", "0", "False", "off", "NO"}) {
    ASSERT_TRUE(core::parse_toggle(off)) << off;
    EXPECT_FALSE(core::parse_toggle(off).value()) << off;
  }
  // The text is quoted after trimming and lower-casing.
  EXPECT_EQ(core::parse_toggle("  Maybe ").error(),
            "invalid boolean toggle \"maybe\" (expected one of 1/true/on/yes or 0/false/off/no)");
}

TEST(ConfigToggle, EdgeTable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool expected;
    const char* line;  // expected stderr
  };
  // Unset, blank and non-UTF-8 values are off without a word. Other text that is not a known
  // toggle word is also off, but prints a line.
  const Case cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"  YES  ", true, ""},
      {"on", true, ""},
      {"y", false,
       "[config] QUELIX_SCF_TRACE: invalid boolean toggle \"y\" (expected one of 1/true/on/yes "
       "or 0/false/off/no); treating as off\n"},
      // Bytes that are not UTF-8 count as absent.
      {"\xff\xfe", false, ""},
  };
  for (const Case& c : cases) {
    EnvGuard env("QUELIX_SCF_TRACE", c.value);
    bool got = true;
    const std::string err = captured([&] { got = core::toggle(core::SCF_TRACE); });
    EXPECT_EQ(got, c.expected) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(err, c.line) << (c.value ? c.value : "<unset>");
  }
}

TEST(ConfigResolve, LindepEdgeTable) {
  struct Case {
    const char* value;
    double expected;
    const char* message;  // empty: silent
  };
  // "inf" and "nan" parse as numbers and fail only the range check, so they share the message of
  // 0. The text is trimmed before parsing: " 1e-7 " passes here although parse_f64 itself refuses
  // a trailing space, and a blank value is reported as an empty string.
  const Case cases[] = {
      {"-1e-7", 1e-6, "must be finite > 0"},
      {"0", 1e-6, "must be finite > 0"},
      {"inf", 1e-6, "must be finite > 0"},
      {"nan", 1e-6, "must be finite > 0"},
      {"abc", 1e-6, "invalid float literal"},
      {"  ", 1e-6, "cannot parse float from empty string"},
      {"1e-7", 1e-7, ""},
      {" 1e-7 ", 1e-7, ""},
  };
  for (const Case& c : cases) {
    EnvGuard env("QUELIX_LINDEP_THRESH", c.value);
    double got = 0.0;
    const std::string err = captured([&] { got = core::resolve_or_default(core::LINDEP); });
    EXPECT_EQ(got, c.expected) << c.value;
    const std::string line = *c.message ? std::string("[config] QUELIX_LINDEP_THRESH: ") +
                                              c.message + "; using default 0.000001\n"
                                        : "";
    EXPECT_EQ(err, line) << c.value;
  }
}

TEST(ConfigResolve, SourcesAndExplicitValues) {
  EnvGuard env("QUELIX_LINDEP_THRESH", "1e-8");
  auto from_env = core::resolve(core::LINDEP);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env.value().source, ConfigSource::Env);
  EXPECT_EQ(from_env.value().value, 1e-8);
  EXPECT_EQ(from_env.value().name, "QUELIX_LINDEP_THRESH");

  // The variable still holds 1e-8, so this shows that an explicit value goes before the
  // environment.
  auto explicit_value = core::resolve(core::LINDEP, 1e-5);
  ASSERT_TRUE(explicit_value);
  EXPECT_EQ(explicit_value.value().source, ConfigSource::Explicit);
  EXPECT_EQ(explicit_value.value().value, 1e-5);

  // An explicit value is validated, not parsed.
  auto bad = core::resolve(core::LINDEP, -1.0);
  // A bad explicit value is returned as an error, with no fallback to the variable, which is still
  // valid here.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "must be finite > 0");

  // This second guard clears the variable that the first one set; the two are destroyed in reverse
  // order at the end of the test.
  EnvGuard unset("QUELIX_LINDEP_THRESH", nullptr);
  auto dflt = core::resolve(core::LINDEP);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt.value().source, ConfigSource::Default);
  EXPECT_EQ(dflt.value().value, 1e-6);
}

TEST(ConfigResolve, BandBytesEdgeTable) {
  struct Case {
    const char* value;
    std::uint64_t expected;
    const char* message;
  };
  // The default 536870912 is 2^29 bytes, or 512 MiB. Zero parses but fails the range check.
  const Case cases[] = {
      {"0", 536870912, "must be > 0"},
      {"+1024", 1024, ""},
      {"1 024", 536870912, "invalid digit found in string"},
      {"-5", 536870912, "invalid digit found in string"},
      {"99999999999999999999999", 536870912, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    EnvGuard env("QUELIX_REDUCE_BAND_BYTES", c.value);
    std::uint64_t got = 0;
    const std::string err = captured([&] { got = core::resolve_or_default(core::BAND_BYTES); });
    EXPECT_EQ(got, c.expected) << c.value;
    const std::string line = *c.message ? std::string("[config] QUELIX_REDUCE_BAND_BYTES: ") +
                                              c.message + "; using default 536870912\n"
                                        : "";
    EXPECT_EQ(err, line) << c.value;
    // The band reader agrees whenever the variable is set.
    std::uint64_t band = 0;
    // With the variable unset, a budget of 1000 would give 250. Getting 1024 or the full default
    // shows that a set variable, even a bad one, puts the budget out of play. The captured text is
    // dropped because the warning was compared above.
    captured([&] { band = core::reduce_band_bytes(1000); });
    EXPECT_EQ(band, c.expected) << c.value;
  }
  EnvGuard unset("QUELIX_REDUCE_BAND_BYTES", nullptr);
  // Absent: the smaller of the default and a quarter of the budget.
  EXPECT_EQ(core::reduce_band_bytes(1000), 250u);
  // A quarter of 2^40 is 2^38, which is above the default of 2^29, so the default is the smaller.
  EXPECT_EQ(core::reduce_band_bytes(std::uint64_t{1} << 40), 536870912u);
}

TEST(ConfigResolve, BlasThreadsNeverFails) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  // Text that does not parse gives 1 without a warning. Zero passes through at this level;
  // opt_in_blas_threads is what turns it into 1.
  const Case cases[] = {{nullptr, 1}, {"-3", 1}, {"abc", 1}, {"123456789012345678901", 1},
                        {" 16 ", 16}, {"+4", 4}, {"0", 0},   {"", 1}};
  for (const Case& c : cases) {
    EnvGuard env("QUELIX_BLAS_THREADS", c.value);
    std::optional<std::uint64_t> got;
    const std::string err = captured([&] {
      auto r = core::resolve(core::BLAS_THREADS);
      // A failed ASSERT_TRUE returns only from the lambda. `got` then stays empty, so the
      // comparison below fails as well.
      ASSERT_TRUE(r);
      got = r.value().value;
    });
    EXPECT_EQ(got, c.expected) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(err, "");
  }
}

TEST(ConfigResolve, PositiveF64AndDebugToggle) {
  {
    EnvGuard env("QUELIX_HIRSHFELD_MARGIN", "-1");
    double got = 0.0;
    const std::string err =
        captured([&] { got = core::positive_f64("QUELIX_HIRSHFELD_MARGIN", 6.0); });
    EXPECT_EQ(got, 6.0);
    EXPECT_EQ(err, "[config] QUELIX_HIRSHFELD_MARGIN: must be finite > 0; using default 6\n");
  }
  {
    EnvGuard env("QUELIX_CHELPG_SPACING", "0.25");
    EXPECT_EQ(core::positive_f64("QUELIX_CHELPG_SPACING", 0.3), 0.25);
  }
  {
    EnvGuard env("QUELIX_DEBUG_ALPHA", "maybe");
    bool got = true;
    const std::string err = captured([&] { got = core::debug_toggle("QUELIX_DEBUG_ALPHA"); });
    EXPECT_FALSE(got);
    EXPECT_EQ(err,
              "[config] QUELIX_DEBUG_ALPHA: invalid boolean toggle \"maybe\" (expected one of "
              "1/true/on/yes or 0/false/off/no); treating as off\n");
  }
}

TEST(ConfigEnv, NonUtf8IsAbsent) {
  // The last byte opens a two-byte UTF-8 sequence that is never completed, so the whole value is
  // ignored, although "1e-7" alone would be valid.
  EnvGuard env("QUELIX_LINDEP_THRESH", "1e-7\xc3");
  std::string err = captured([] {
    auto r = core::resolve(core::LINDEP);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().source, ConfigSource::Default);
  });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(core::env_lookup("QUELIX_LINDEP_THRESH").has_value());
  EXPECT_TRUE(core::is_valid_utf8("caf\xc3\xa9 \xe2\x80\x94"));
  // In turn: an overlong form, a surrogate, a code point above U+10FFFF and a sequence cut short.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80"}) {
    EXPECT_FALSE(core::is_valid_utf8(bad));
  }
}
