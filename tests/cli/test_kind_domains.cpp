// A value outside the domain of the method that reads it is refused when the file is
// read, at the value's line, naming the TOML key and the domain the input reference
// shows; the same value loads under a kind that does not read the key (which then
// warns), and a value just inside loads under the reading kind.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/cli/config.hpp"

namespace {

using quelix::cli::input_keys;
using quelix::cli::InputKey;
using quelix::cli::load_config_text;
using quelix::cli::LoadResult;

struct Case {
  const char* kind;     // a kind that reads the key
  const char* other;    // a kind that does not
  const char* section;  // "mp2"
  const char* before;   // lines of the section written before the key
  const char* key;
  const char* outside;  // TOML value outside the reading method's domain
  const char* shown;    // how the refusal writes it
  const char* inside;   // TOML value just inside
};

const Case kCases[] = {
    {"scs-mp2", "rimp2", "mp2", "", "c_os", "10.5", "10.5", "10"},
    {"scs-mp2-2terfc", "rimp2", "mp2", "", "c_ss", "-0.1", "-0.1", "0.0"},
    {"laplace-sos-mp2", "rimp2", "mp2", "", "c_os", "nan", "NaN", "1.3"},
    {"lmp2", "rimp2", "mp2", "", "lmp2_eps", "1.0", "1", "0.5"},
    {"lmp2-direct", "lmp2", "mp2", "", "direct_aux_radius", "0.0", "0", "1e-3"},
    {"lmp2-direct", "lmp2", "mp2", "", "direct_virt_radius", "-1.0", "-1", "5.0"},
    {"mp2-v", "rimp2", "mp2", "", "mp2v_nlc_n_angular", "111", "111", "110"},
    {"mp2-v", "rimp2", "mp2", "", "mp2v_r0", "-1.0", "-1", "1.0"},
    {"laplace-mp2", "rimp2", "mp2", "", "n_quad", "4", "4", "5"},
    {"att-rimp2", "rimp2", "mp2", "", "omega", "0.0", "0", "1e-3"},
    // rs-mp2-rpa: omega 0 is the plain-MP2 limit of the erf split.
    {"rs-mp2-rpa", "rimp2", "mp2", "", "omega", "-0.1", "-0.1", "0.0"},
    {"rs-mp2-rpa", "rimp2", "mp2", "attenuator = \"terf\"\n", "r0", "-1.0", "-1", "0.5"},
    {"scs-mp2-2terfc", "rimp2", "mp2", "", "r0_nonbonded", "-1.0", "-1", "1.5"},
    {"wb97x-l-v", "ksdft", "dft", "", "lambda", "1.5", "1.5", "1.0"},
    {"wb97x-l-v", "ksdft", "dft", "", "omega", "0.0", "0", "0.1"},
    // The eigenvalue cap is read only where the eigenvalues are iterated.
    {"gw", "rhf", "gw", "method = \"evgw0\"\n", "max_ev_iter", "0", "0", "1"},
    {"gw", "rhf", "gw", "method = \"evgw\"\n", "max_ev_iter", "0", "0", "1"},
};

std::string domain_of(const std::string& section, const std::string& key) {
  for (const InputKey& k : input_keys())
    if (k.section == section && k.key == key) return k.domain;
  return {};
}

// Line 7 is the section's header; its earlier lines come next, then the key.
std::string input_of(const char* kind, const Case& c, const char* value) {
  return std::string(
             "[molecule]\nxyz = \"w.xyz\"\n[basis]\nname = \"sto-3g\"\n[method]\nkind = \"") +
         kind + "\"\n[" + c.section + "]\n" + c.before + c.key + " = " + value + "\n";
}

std::string last_line(const std::string& error) {
  const std::string e = error.substr(0, error.size() - 1);
  return e.substr(e.rfind('\n') + 1);
}

TEST(KindDomain, RefusedOnLoadOnlyWhereTheKindReadsTheKey) {
  for (const Case& c : kCases) {
    const std::string where = std::string(c.kind) + " [" + c.section + "] " + c.key;
    const LoadResult out = load_config_text(input_of(c.kind, c, c.outside), "in.toml");
    ASSERT_FALSE(out.ok()) << where;
    const std::size_t before_lines =
        std::count(c.before, c.before + std::string(c.before).size(), '\n');
    const std::string line = std::to_string(8 + before_lines);
    const std::string column = std::to_string(std::string(c.key).size() + 4);
    EXPECT_EQ(out.error.substr(0, out.error.find('\n')),
              "in.toml: TOML parse error at line " + line + ", column " + column)
        << where << "\n"
        << out.error;
    const std::string domain = domain_of(c.section, c.key);
    ASSERT_FALSE(domain.empty()) << where;
    EXPECT_EQ(last_line(out.error), "[" + std::string(c.section) + "] " + c.key + " = " + c.shown +
                                        ": outside the key's domain for method.kind = \"" + c.kind +
                                        "\": " + domain)
        << where;

    const LoadResult inside = load_config_text(input_of(c.kind, c, c.inside), "in.toml");
    EXPECT_TRUE(inside.ok()) << where << ": " << inside.error;
    const LoadResult other = load_config_text(input_of(c.other, c, c.outside), "in.toml");
    EXPECT_TRUE(other.ok()) << where << " under " << c.other << ": " << other.error;
  }
}

// The erf split has no cutoff: r0 is not read there, nor refused.
TEST(KindDomain, CutoffUnderTheErfSplitLoads) {
  const Case c{"rs-mp2-rpa", "rimp2", "mp2", "attenuator = \"erf\"\n", "r0", "-1.0", "-1", "1"};
  EXPECT_TRUE(load_config_text(input_of("rs-mp2-rpa", c, "-1.0"), "in.toml").ok());
}

// G0W0 does not iterate the eigenvalues: a cap of 0 is not read there, nor refused.
TEST(KindDomain, EigenvalueCapUnderG0w0Loads) {
  for (const char* method : {"", "method = \"g0w0\"\n", "method = \"cohsex\"\n"}) {
    const Case c{"gw", "rhf", "gw", method, "max_ev_iter", "0", "0", "1"};
    const LoadResult out = load_config_text(input_of("gw", c, "0"), "in.toml");
    EXPECT_TRUE(out.ok()) << method << out.error;
  }
}

}  // namespace
