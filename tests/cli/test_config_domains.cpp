// The keys whose domain the reading of the file tests: one value just outside the
// declared domain is refused at its position with the domain's own text (the text the
// input reference shows), and one just inside is read as written. Every key the schema
// marks as tested on load has a row here.

#include <array>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "minimal_input.hpp"
#include "quelix/cli/config.hpp"

namespace {

using quelix::cli::input_keys;
using quelix::cli::InputKey;
using quelix::cli::load_config_text;
using quelix::cli::LoadResult;

constexpr const char* kBase = quelix::test::kMinimalInput;

struct Case {
  const char* section;
  const char* key;
  const char* outside;  // TOML value just outside the domain
  const char* shown;    // how the refusal writes it (a prefix of it)
  const char* inside;   // TOML value just inside
};

void PrintTo(const Case& c, std::ostream* os) { *os << "[" << c.section << "] " << c.key; }

const Case kCases[] = {
    {"scf", "diis_switch_thresh", "-1e-300", "-0.", "0.0"},
    {"scf", "diis_switch_thresh", "nan", "NaN", "inf"},
    {"scf", "diis_switch_thresh", "-inf", "-inf", "1e-300"},
    {"mp2", "kappa", "0.0", "0", "1e-300"},
    {"mp2", "kappa", "inf", "inf", "1.7976931348623157e308"},
    {"mp2", "kappa", "nan", "NaN", "1.45"},
    {"gw", "ev_conv_thresh", "inf", "inf", "1.7976931348623157e308"},
    {"gw", "ev_conv_thresh", "-1e-300", "-0.", "0.0"},
    {"gw", "ev_conv_thresh", "nan", "NaN", "1e-4"},
    {"gw", "pade_npts", "1", "1", "2"},
    {"gw", "scissor", "nan", "NaN", "0.0"},
    {"gw", "scissor", "-inf", "-inf", "-1.7976931348623157e308"},
};

const InputKey* declared(const std::string& section, const std::string& key) {
  static const std::vector<InputKey> keys = input_keys();
  for (const InputKey& k : keys)
    if (k.section == section && k.key == key) return &k;
  return nullptr;
}

// The last line of an error text.
std::string message_of(const std::string& error) {
  const std::string e = error.substr(0, error.size() - 1);
  return e.substr(e.rfind('\n') + 1);
}

class LoadedDomain : public ::testing::TestWithParam<Case> {};

TEST_P(LoadedDomain, RefusesJustOutsideAndReadsJustInside) {
  const Case& c = GetParam();
  const InputKey* k = declared(c.section, c.key);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->checked_on_load);
  const std::string head = std::string(kBase) + "[" + c.section + "]\n" + c.key + " = ";

  const LoadResult out = load_config_text(head + c.outside + "\n", "in.toml");
  ASSERT_FALSE(out.ok());
  // The refusal sits at the value (line 8, after "key = ") and quotes the page's domain.
  const std::string column = std::to_string(std::string(c.key).size() + 4);
  EXPECT_EQ(out.error.substr(0, out.error.find('\n')),
            "in.toml: TOML parse error at line 8, column " + column);
  const std::string message = message_of(out.error);
  const std::string prefix = "[" + std::string(c.section) + "] " + c.key + " = " + c.shown;
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << out.error;
  const std::string tail = ": outside the key's domain: " + k->domain;
  ASSERT_GE(message.size(), tail.size()) << out.error;
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << out.error;

  const LoadResult in = load_config_text(head + c.inside + "\n", "in.toml");
  EXPECT_TRUE(in.ok()) << in.error;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::to_string(info.index) + "_" + info.param.section + "_" + info.param.key;
}

INSTANTIATE_TEST_SUITE_P(Config, LoadedDomain, ::testing::ValuesIn(kCases), case_name);

TEST(LoadedDomain, EveryKeyTestedOnLoadHasARow) {
  std::set<std::pair<std::string, std::string>> rows;
  for (const Case& c : kCases) rows.insert({c.section, c.key});
  for (const InputKey& k : input_keys()) {
    if (!k.checked_on_load) continue;
    if (k.section == "gw" && k.key == "qp_mos") continue;  // a length rule: its own test
    EXPECT_EQ(rows.count({k.section, k.key}), 1u) << "[" << k.section << "] " << k.key;
  }
}

// [gw] qp_mos is a pair: a list of three is refused, not read as its first two.
TEST(LoadedDomain, QuasiparticleWindowIsExactlyTwoIndices) {
  const std::string head = std::string(kBase) + "[gw]\nqp_mos = ";
  const LoadResult three = load_config_text(head + "[0, 1, 2]\n", "in.toml");
  ASSERT_FALSE(three.ok());
  EXPECT_NE(three.error.find("TOML parse error at line 8, column 10"), std::string::npos)
      << three.error;
  EXPECT_EQ(message_of(three.error),
            "invalid length 3, expected an array of length 2 (the first MO and one past the "
            "last)");
  const LoadResult one = load_config_text(head + "[4]\n", "in.toml");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(message_of(one.error), "invalid length 1, expected an array of length 2");
  const LoadResult two = load_config_text(head + "[2, 7]\n", "in.toml");
  ASSERT_TRUE(two.ok()) << two.error;
  EXPECT_EQ(*two.config->gw.qp_mos, (std::array<std::uint64_t, 2>{2, 7}));
}

// A section in its positional form is tested as its table form is.
TEST(LoadedDomain, ArrayFormOfASectionIsTestedToo) {
  // A root key written after [method] would belong to [method]: it goes first.
  const std::string text = "gw = [\"evgw0\", [0, 5], 1, inf]\n" + std::string(kBase);
  const LoadResult out = load_config_text(text, "in.toml");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(message_of(out.error).rfind("[gw] ev_conv_thresh = inf: outside the key's domain: ", 0),
            0u)
      << out.error;
}

}  // namespace
