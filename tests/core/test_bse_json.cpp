/*
 * Tests the reader that turns a JSON basis set document into shells and effective core potentials,
 * from its error messages to the numbers it stores. Small documents are built as text, mostly by
 * wrapping a fragment as element 6, and handed to parse_bse_json. Refusals go through one helper
 * that checks the error kind and returns the message; accepted documents are read back by atomic
 * number. Shell coefficients come out normalised while potential terms stay as written, and
 * several tests rely on that difference.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/bse_json.hpp"
#include "quelix/core/error.hpp"

namespace core = quelix::core;
using quelix::ErrorKind;
using quelix::QuelixError;

namespace {

// Message of the Basis error that parse_bse_json raises for `text`.
std::string failure(const std::string& text) {
  try {
    core::parse_bse_json(text, "x");
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Basis) << e.what();
    return e.message();
  }
  // ADD_FAILURE does not stop the test, so when an input is wrongly accepted the empty string goes
  // back to the caller and the remaining rows still run. The text is cut because one input is over
  // 200000 characters long.
  ADD_FAILURE() << "no error for " << text.substr(0, 200);
  return {};
}

// One element "6" holding `body`.
std::string element(const std::string& body) { return R"({"elements": {"6": {)" + body + "}}}"; }

// The three numbers differ (power 2, exponent 1.5, coefficient 2.5), so a reader that swapped two
// of these fields would fail the checks on element 8.
const char* kEcpChannel =
    R"({"angular_momentum": [0], "r_exponents": [2], "gaussian_exponents": ["1.5"], )"
    R"("coefficients": [["2.5"]]})";

}  // namespace

// Faults in the JSON itself or in a field's type carry the "BSE JSON: " prefix, while faults in
// well-formed values, such as a bad number string or lists of unequal length, have a bare message.
TEST(BseJson, MalformedDocumentsGiveTheirMessages) {
  struct Case {
    std::string text;
    std::string message;  // exact message, or the start of it when `prefix_only`
    bool prefix_only = false;
    std::string contains = {};  // a further part the message must hold
  };
  // Columns count from 1: in the row without `elements` the closing brace is character 13. In the
  // deep nesting row the brackets start at column 7, so column 134 is the 128th of them; the outer
  // object and 127 arrays make 128 levels, and the next is refused. 4294967296 is 2^32 and
  // 2147483648 is one above the largest 32-bit signed integer, so both must be refused rather than
  // wrapped.
  const Case cases[] = {
      // Errors of the JSON reader: prefix, problem and position.
      {"{\"elements\": {}", "BSE JSON: ", true, "line 1"},
      {"{\"elements\": {}} x", "BSE JSON: ", true, "end of input"},
      {"[]", "BSE JSON: invalid type: array, expected", true, "line 1 column"},
      {"{\"name\": \"a\"}", "BSE JSON: missing field `elements` at line 1 column 13"},
      // Nesting is bounded (the records need five levels), even under ignored keys.
      {"{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"elements\": {}}",
       "BSE JSON: recursion limit exceeded at line 1 column 134"},
      {"{\"elements\": {},\n \"elements\": {}}", "BSE JSON: duplicate field `elements` at line 2",
       true},
      {"{\"name\": 5, \"elements\": {}}", "BSE JSON: invalid type: integer `5`, expected a string",
       true, "line 1 column"},
      {element(R"("electron_shells": null)"), "BSE JSON: invalid type: null, expected an array",
       true},
      {element(R"("electron_shells": [{"angular_momentum": [0], "exponents": [1.5], )"
               R"("coefficients": [["1.0"]]}])"),
       "BSE JSON: invalid type: floating point `1.5`, expected a string", true},
      {element(R"("electron_shells": [{"angular_momentum": ["0"], "exponents": [], )"
               R"("coefficients": []}])"),
       "BSE JSON: invalid type: string \"0\", expected a 32-bit signed integer", true},
      {element(R"("ecp_electrons": 4294967296)"),
       "BSE JSON: invalid value: integer `4294967296`, expected a 32-bit signed integer", true},
      {element(R"("electron_shells": [{"angular_momentum": [0], "exponents": []}])"),
       "BSE JSON: missing field `coefficients`", true},
      {element(R"("electron_shells": [{"angular_momentum": [0], "angular_momentum": [1], )"
               R"("exponents": [], "coefficients": []}])"),
       "BSE JSON: duplicate field `angular_momentum`", true},
      {element(R"("ecp_electrons": 2, "ecp_potentials": [{"angular_momentum": [0]}])"),
       "BSE JSON: missing field `r_exponents`", true},
      // Errors of the values.
      {R"({"elements": {"C": {}}})", "bad element key \"C\": invalid digit found in string"},
      {R"({"elements": {"": {}}})", "bad element key \"\": cannot parse integer from empty string"},
      {R"({"elements": {"2147483648": {}}})",
       "bad element key \"2147483648\": number too large to fit in target type"},
      {element(R"("electron_shells": [{"angular_momentum": [0], "exponents": ["1.0D+00"], )"
               R"("coefficients": [["1.0"]]}])"),
       "bad float \"1.0D+00\": invalid float literal"},
      {element(R"("electron_shells": [{"angular_momentum": [0], "exponents": ["1.0", ""], )"
               R"("coefficients": [["1.0", "1.0"]]}])"),
       "bad float \"\": cannot parse float from empty string"},
      {element(R"("electron_shells": [{"angular_momentum": [0], "exponents": [" 1.0"], )"
               R"("coefficients": [["1.0"]]}])"),
       "bad float \" 1.0\": invalid float literal"},
      {element(R"("electron_shells": [{"angular_momentum": [1], "exponents": ["1.0", "2.0"], )"
               R"("coefficients": [["1.0"]]}])"),
       "1 coeffs vs 2 exps"},
      {element(R"("electron_shells": [{"angular_momentum": [0, 1], "exponents": ["1.0"], )"
               R"("coefficients": [["1.0"]]}])"),
       "shell missing coefficient column 1"},
      {element(R"("ecp_electrons": 2, "ecp_potentials": [{"angular_momentum": [0, 1], )"
               R"("r_exponents": [2], "gaussian_exponents": ["1.0"], "coefficients": [["1.0"]]}])"),
       "ECP channel for Z=6 has 2 angular momenta, expected 1"},
      {element(R"("ecp_electrons": 2, "ecp_potentials": [{"angular_momentum": [2], )"
               R"("r_exponents": [2], "gaussian_exponents": ["1.0"], )"
               R"("coefficients": [["1.0"], ["2.0"]]}])"),
       "ECP channel l=2 for Z=6 has 2 coefficient columns, expected 1"},
      {element(R"("ecp_electrons": 2, "ecp_potentials": [{"angular_momentum": [2], )"
               R"("r_exponents": [2, 2], "gaussian_exponents": ["1.0"], "coefficients": [["1.0"]]}])"),
       "ECP channel l=2 for Z=6: ragged term lists"},
  };
  for (const Case& c : cases) {
    const std::string message = failure(c.text);
    if (c.prefix_only) {
      // rfind with start position 0 can match only at the beginning, so this is a starts-with
      // test.
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.text.substr(0, 200) << "\n -> " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.text.substr(0, 200);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(message.find(c.contains), std::string::npos)
          << c.text.substr(0, 200) << "\n -> " << message;
    }
  }
}

// Two angular momenta share three primitives, so the block becomes an s and a p shell, each with
// the full exponent list and the coefficient column at its own position.
TEST(BseJson, CombinedBlockIsSplitAndEachColumnNormalised) {
  // The carbon SP block of STO-3G.
  const std::string text = element(
      R"("electron_shells": [{"function_type": "gto", "angular_momentum": [0, 1], )"
      R"("exponents": ["2.9412494", "0.6834831", "0.2222899"], )"
      R"("coefficients": [["-0.09996723", "0.39951283", "0.70011547"], )"
      R"(["0.15591627", "0.60768372", "0.39195739"], ["9.0", "9.0", "9.0"]]}])");
  const core::BasisSet set = core::parse_bse_json(text, "x");
  const auto* shells = set.for_element(6);
  ASSERT_NE(shells, nullptr);
  ASSERT_EQ(shells->size(), 2u);  // the column beyond the last angular momentum is ignored
  for (int k = 0; k < 2; ++k) {
    const core::Shell& s = (*shells)[k];
    EXPECT_EQ(s.l, k);
    EXPECT_FALSE(s.pure);
    ASSERT_EQ(s.exponents.size(), 3u);
    EXPECT_EQ(s.exponents[1], 0.6834831);
    // Unit norm with normalised primitives of this shell's l.
    double norm = 0.0;
    // Two normalised primitives with exponents a and b and the same l overlap by (2 sqrt(ab) / (a
    // + b))^(l + 1.5), which is 1 when a = b. For 0.6834831 and 0.2222899 the base is about 0.861,
    // giving 0.798 for s and 0.687 for p. The double sum is therefore the squared norm; k stands
    // in for l, as checked above.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const double ai = s.exponents[i], aj = s.exponents[j];
        norm += s.coefficients[i] * s.coefficients[j] *
                std::pow(2.0 * std::sqrt(ai * aj) / (ai + aj), k + 1.5);
      }
    }
    EXPECT_NEAR(norm, 1.0, 1e-14);
  }
  // The source coefficients were already close to normalised: the s column scales by ~1.
  EXPECT_NEAR((*shells)[0].coefficients[2] / 0.70011547, 1.0, 1e-3);
}

TEST(BseJson, SphericalFlagNameAndMissingParts) {
  // Keys the reader does not use may hold any JSON value and may even repeat: `description`
  // appears twice, once as a number, without the duplicate error a known field raises. The key
  // "+10" also passes, with its leading plus sign.
  const std::string text = R"({
    "elements": {
      "6": {"electron_shells": [
        {"function_type": "gto", "angular_momentum": [2], "exponents": ["0.5"], "coefficients": [["1.0"]]},
        {"function_type": "gto_spherical", "angular_momentum": [1], "exponents": ["0.5"], "coefficients": [["1.0"]]},
        {"function_type": "GTO_spherical", "angular_momentum": [2], "exponents": ["0.5"], "coefficients": [["1.0"]]},
        {"function_type": "gto_spherical", "angular_momentum": [2], "exponents": ["0.5"], "coefficients": [["1.0"]]},
        {"angular_momentum": [3], "exponents": ["0.5"], "coefficients": []},
        {"angular_momentum": [], "exponents": ["0.5"], "coefficients": [["1.0"]]}
      ]},
      "7": {"ecp_electrons": 2},
      "8": {"ecp_electrons": 2, "ecp_potentials": [)" +
                           std::string(kEcpChannel) + R"(]},
      "9": {"ecp_electrons": null, "ecp_potentials": [)" + std::string(kEcpChannel) + R"(]},
      "+10": {"electron_shells": []},
      "11": {"unknown": [1, {"x": null}], "references": [], "electron_shells": [
        {"angular_momentum": [0], "exponents": ["1"], "coefficients": [["0.5"]]}]}
    },
    "description": "no name here", "description": 1
  })";
  const core::BasisSet set = core::parse_bse_json(text, "given");
  EXPECT_EQ(set.name, "given");
  const auto* c = set.for_element(6);
  ASSERT_NE(c, nullptr);
  // Six records give four shells. The one with no coefficient columns and the one with no angular
  // momentum are dropped silently, unlike a column list that is merely too short, which is an
  // error.
  ASSERT_EQ(c->size(), 4u);
  EXPECT_FALSE((*c)[0].pure);  // "gto" d: six Cartesian components
  EXPECT_FALSE((*c)[1].pure);  // p never pure
  EXPECT_FALSE((*c)[2].pure);  // letter case counts
  // A pure shell needs both the exact string "gto_spherical" and l of at least 2; only this one of
  // the four has both.
  EXPECT_TRUE((*c)[3].pure);
  EXPECT_EQ(set.ecp_for_element(6), nullptr);
  EXPECT_EQ(set.ecp_for_element(7), nullptr);  // electrons without potentials
  const core::EcpDef* o = set.ecp_for_element(8);
  ASSERT_NE(o, nullptr);
  // An entry exists only when both the electron count and the potentials are given: element 7
  // lacks the potentials and element 9 has a null count.
  EXPECT_EQ(o->n_core, 2);
  ASSERT_EQ(o->shells.size(), 1u);
  ASSERT_EQ(o->shells[0].terms.size(), 1u);
  // Potential terms are not normalised: 2.5 stays 2.5, whereas the coefficient of a lone shell
  // primitive would be scaled to 1.
  EXPECT_EQ(o->shells[0].terms[0].coefficient, 2.5);
  EXPECT_EQ(o->shells[0].terms[0].exponent, 1.5);
  EXPECT_EQ(o->shells[0].terms[0].r_exponent, 2);
  EXPECT_EQ(set.for_element(8), nullptr);  // an ECP and no shell entry
  EXPECT_EQ(set.ecp_for_element(9), nullptr);  // null counts as absent
  EXPECT_EQ(set.for_element(10), nullptr);
  const auto* na = set.for_element(11);
  ASSERT_NE(na, nullptr);
  // A lone primitive with coefficient 0.5 has norm 0.5, and dividing by it gives 1.
  EXPECT_EQ((*na)[0].coefficients[0], 1.0);
  // An all-zero column is no basis function: the reader refuses it (the contraction
  // normalisation itself leaves it as it is).
  try {
    core::parse_bse_json(R"({"elements": {"11": {"electron_shells": [
        {"angular_momentum": [0], "exponents": ["1"], "coefficients": [["0.0"]]}]}}})",
                         "given");
    ADD_FAILURE() << "an all-zero column was accepted";
  } catch (const quelix::QuelixError& e) {
    // The message names element 11 by its symbol and counts shells from 1.
    EXPECT_EQ(e.message(), "Na shell 1 (l=0): its contraction has no norm (the coefficients are "
                           "all zero or too large)");
  }
}

// A repeated element key is no error, unlike a repeated `elements` field. The later entry replaces
// the whole earlier one, so the s shell is gone and only the p shell is left.
TEST(BseJson, DocumentNameAndRepeatedElementKeys) {
  const std::string text = R"({"name": "Doc", "elements": {
      "1": {"electron_shells": [{"angular_momentum": [0], "exponents": ["1.0"], "coefficients": [["1.0"]]}]},
      "1": {"electron_shells": [{"angular_momentum": [1], "exponents": ["2.0", "2.0"], "coefficients": [["0.5", "0.5"]]}]}
    }})";
  const core::BasisSet set = core::parse_bse_json(text, "given");
  // A name inside the document wins over the argument; the last check of this test shows that a
  // null name counts as absent.
  EXPECT_EQ(set.name, "Doc");
  const auto* h = set.for_element(1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->size(), 1u);  // the later entry replaced the earlier one
  EXPECT_EQ((*h)[0].l, 1);
  EXPECT_EQ((*h)[0].coefficients[0], 0.5);  // equal primitives (0.5, 0.5) have unit norm
  EXPECT_EQ(core::parse_bse_json(R"({"name": null, "elements": {}})", "y").name, "y");
}

TEST(BseJson, NumberStrings) {
  struct Case {
    const char* text;
    double value;
  };
  // A number too large for a double, such as 1e400, is read as infinity and not reported as an
  // error.
  const Case cases[] = {{"1", 1.0},       {"-2.5", -2.5},   {"+.5", 0.5},     {"3.", 3.0},
                        {"1e3", 1000.0},  {"1.5E-2", 0.015}, {"-0.0", -0.0},   {"1e400", INFINITY}};
  for (const Case& c : cases) {
    // The number goes in as a potential coefficient because that is stored unchanged; as a lone
    // shell coefficient it would be normalised, and a zero would be refused for having no norm. A
    // count of 0 electrons still yields an entry, so the lookup below finds one.
    const std::string text = element(R"("ecp_electrons": 0, "ecp_potentials": [{"angular_momentum": [0], )"
                                     R"("r_exponents": [2], "gaussian_exponents": ["1.0"], "coefficients": [[")" +
                                     std::string(c.text) + R"("]]}])");
    const core::BasisSet set = core::parse_bse_json(text, "x");
    EXPECT_EQ(set.ecp_for_element(6)->shells[0].terms[0].coefficient, c.value) << c.text;
  }
  // The whole string must be a number, so a valid start as in "1.0 " or "1,5" is not enough.
  // Hexadecimal and the Fortran-style d exponent are refused too.
  for (const char* bad : {"1e", "e5", ".", "+", "1.0 ", "0x10", "1,5", "1.0d0"}) {
    const std::string text =
        element(R"("electron_shells": [{"angular_momentum": [0], "exponents": [")" + std::string(bad) +
                R"("], "coefficients": [["1.0"]]}])");
    EXPECT_EQ(failure(text), "bad float \"" + std::string(bad) + "\": invalid float literal");
  }
}
