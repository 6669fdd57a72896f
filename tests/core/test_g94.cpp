// The Gaussian-94 basis reader.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quelix/core/basis.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/mol.hpp"
#include "test_paths.hpp"

using quelix::ErrorKind;
using quelix::QuelixError;
namespace core = quelix::core;

namespace {

QuelixError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QuelixError& e) {
    return e;
  }
  ADD_FAILURE() << "no QuelixError was thrown";
  return QuelixError::general("<none>");
}

// H, C and O copied from psi4's cc-pvdz.gbs (psi4 1.3.2, Debian), its header included.
const std::string kFixture = std::string(QUELIX_TEST_DATA) + "/g94/cc-pvdz-hco.gbs";

std::string letters(const std::vector<core::Shell>& shells) {
  std::string out;
  for (const auto& s : shells) out += "spdfg"[s.l];
  return out;
}

std::size_t functions_of(const core::Shell& s) {
  const auto l = static_cast<std::size_t>(s.l);
  return s.pure ? 2 * l + 1 : (l + 1) * (l + 2) / 2;
}

core::BasisSet parse(const std::string& text) { return core::parse_g94(text, "test"); }

std::string basis_error(const std::string& text) {
  const QuelixError e = error_of([&] { parse(text); });
  EXPECT_EQ(e.kind(), ErrorKind::Basis) << text;
  return e.display();
}

}  // namespace

TEST(G94, CcPvdzFixture) {
  const core::BasisSet set = core::load_g94(kFixture);
  EXPECT_EQ(set.name, kFixture);
  EXPECT_TRUE(set.ecps.empty());
  EXPECT_EQ(set.shells.size(), 3u);
  ASSERT_NE(set.for_element(6), nullptr);
  EXPECT_EQ(letters(*set.for_element(1)), "ssp");
  EXPECT_EQ(letters(*set.for_element(6)), "sssppd");
  EXPECT_EQ(letters(*set.for_element(8)), "sssppd");
  for (const auto& [z, shells] : set.shells) {
    for (const auto& s : shells) {
      EXPECT_EQ(s.pure, s.l >= 2);
      EXPECT_EQ(s.exponents.size(), s.coefficients.size());
    }
  }
  const auto& c = *set.for_element(6);
  EXPECT_EQ(c[0].exponents.size(), 8u);
  EXPECT_EQ(c[0].exponents.front(), 6665.0);  // the scale factor 1.00 is not applied
  EXPECT_EQ(c[3].exponents, (std::vector<double>{9.439, 2.002, 0.5456}));
  EXPECT_EQ(c[2].coefficients, (std::vector<double>{1.0}));
  // Normalised: 0.019685 scaled by 1/sqrt(S) of the hydrogen s column, S from
  // the closed-form primitive overlaps (independent quadrature in test_basis).
  const auto& h = *set.for_element(1);
  EXPECT_NEAR(h[0].coefficients[0] / h[0].coefficients[2], 0.019685 / 0.478148, 1e-14);

  const core::Molecule water =
      core::Molecule::parse_xyz("3\n\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24", 0, 1);
  std::size_t nbf = 0;
  for (const auto& atom : water.atoms) {
    for (const auto& s : *set.for_element(atom.z)) nbf += functions_of(s);
  }
  EXPECT_EQ(nbf, 24u);
}

TEST(G94, SpShellsSplitAndCommentsSkipped) {
  const core::BasisSet set = parse(
      "! leading comment\n\n"
      "H 0\nS 3 1.00\n 3.42525091 0.15432897\n 0.62391373 0.53532814\n 0.16885540 0.44463454\n"
      "****\n   \n! between blocks\n"
      "c 0\nS 1 1.00\n 71.6168370 1.0\n"
      "! inside an element, outside primitives\n"
      "sp 3 1.00\n 2.9412494 -0.09996723 0.15591627\n 0.6834831 0.39951283 0.60768372\n"
      " 0.2222899 0.70011547 0.39195739\n****\n! trailing\n\n");
  EXPECT_EQ(letters(*set.for_element(1)), "s");
  const auto& c = *set.for_element(6);
  ASSERT_EQ(letters(c), "ssp");
  EXPECT_EQ(c[1].exponents, c[2].exponents);
  EXPECT_EQ(c[1].exponents, (std::vector<double>{2.9412494, 0.6834831, 0.2222899}));
  EXPECT_FALSE(c[1].pure);
  EXPECT_FALSE(c[2].pure);
  // Column 1 to the s shell, column 2 to the p shell, each normalised with its own l.
  std::vector<double> s_col = {-0.09996723, 0.39951283, 0.70011547};
  std::vector<double> p_col = {0.15591627, 0.60768372, 0.39195739};
  core::normalise_contraction(c[1].exponents, s_col, 0);
  core::normalise_contraction(c[2].exponents, p_col, 1);
  EXPECT_EQ(c[1].coefficients, s_col);
  EXPECT_EQ(c[2].coefficients, p_col);
}

TEST(G94, AngularTypes) {
  const core::BasisSet set = parse(
      "O 0\nD 1 1.00\n 1.185 1.0\nF 1 1.00\n 0.9 1.0\ng 1 1.00\n 0.7 1.0\nP 1 1.20\n 0.5 1.0\n****\n");
  const auto& o = *set.for_element(8);
  ASSERT_EQ(letters(o), "dfgp");
  EXPECT_TRUE(o[0].pure);
  EXPECT_EQ(functions_of(o[0]), 5u);
  EXPECT_TRUE(o[1].pure);
  EXPECT_TRUE(o[2].pure);
  EXPECT_FALSE(o[3].pure);
  EXPECT_EQ(o[3].exponents, (std::vector<double>{0.5}));  // scale 1.20 ignored
}

TEST(G94, BlockStructure) {
  // The same element in two blocks: shells appended in file order.
  auto twice = parse("H 0\nS 1 1.00\n 1.0 1.0\n****\nH 0\nP 1 1.00\n 2.0 1.0\n****\n");
  EXPECT_EQ(letters(*twice.for_element(1)), "sp");
  EXPECT_EQ(twice.shells.size(), 1u);
  // A missing "****" leaves the element open: the header "C 0" has two fields only.
  auto unclosed = parse("H 0\nS 1 1.00\n 1.0 1.0\nC 0\nP 1 1.00\n 2.0 1.0\n****\n");
  EXPECT_EQ(letters(*unclosed.for_element(1)), "sp");
  EXPECT_EQ(unclosed.for_element(6), nullptr);
  // Not an element header: skipped; primitive lines and D/G headers outside an
  // element are skipped, but "S 3 1.00" reads as a sulfur header.
  auto stray = parse("Xx 0\nD 1 1.00\n 1.0 1.0\n-H 0\nG 1 1.00\nS 3 1.00\nP 1 1.00\n 2.0 1.0\n****\n");
  EXPECT_EQ(stray.shells.size(), 1u);
  EXPECT_EQ(letters(*stray.for_element(16)), "p");
  // One field outside an element ("spherical") is skipped; so is a two-field
  // line inside one.
  auto lone = parse("spherical\nH\nHe 0\n1 2\nS 1 1.00\n 1.0 1.0\n****\n");
  EXPECT_EQ(letters(*lone.for_element(2)), "s");
  EXPECT_EQ(lone.for_element(1), nullptr);
  // Empty text, and an element block without shells: no element at all.
  EXPECT_TRUE(parse("").shells.empty());
  EXPECT_TRUE(parse("H 0\n****\n").shells.empty());
  // CRLF files read the same.
  auto crlf = parse("H 0\r\nS 1 1.00\r\n 1.0 1.0\r\n****\r\n");
  EXPECT_EQ(letters(*crlf.for_element(1)), "s");
}

TEST(G94, MalformedTextGivesItsMessage) {
  struct Case {
    std::string text;
    const char* display;
  };
  const Case cases[] = {
      {"H 0\nS x 1.00\n", "basis error: bad nprim: invalid digit found in string"},
      {"H 0\nS -1 1.00\n", "basis error: bad nprim: invalid digit found in string"},
      {"H 0\nS 99999999999999999999 1.00\n",
       "basis error: bad nprim: number too large to fit in target type"},
      {"H 0\nS 3 1.00\n 1.0 1.0\n 2.0 1.0\n", "basis error: unexpected EOF in shell"},
      // A huge declared count runs into the end of the text, not out of memory.
      {"H 0\nS 18446744073709551615 1.00\n 1.0 1.0\n", "basis error: unexpected EOF in shell"},
      {"H 0\nS 3 1.00\n 1.0 1.0\n\n 2.0 1.0\n",
       "basis error: primitive line has 0 fields, want 2"},
      {"C 0\nSP 1 1.00\n 1.0 1.0\n", "basis error: primitive line has 2 fields, want 3"},
      {"C 0\nS 1 1.00\n 0.7161683735D+02 0.1543289673D+00\n",
       "basis error: bad exponent: invalid float literal"},
      {"C 0\nS 1 1.00\n 71.6 0.15D+00\n", "basis error: bad coefficient: invalid float literal"},
      {"C 0\nSP 1 1.00\n 71.6 0.15 x\n", "basis error: bad coefficient: invalid float literal"},
      {"C 0\nL 3 1.00\n 1.0 1.0\n 2.0 1.0\n 3.0 1.0\n****\n",
       "basis error: unknown shell type \"L\""},
      {"C 0\nspd 1 1.00\n 1.0 1.0\n", "basis error: unknown shell type \"SPD\""},
      // An ECP section is read as a shell block of an unknown type and fails on
      // its first potential line.
      {"I 0\nI-ECP 3 28\nf potential\n  1\n2 1.0 -10.0\n",
       "basis error: bad exponent: invalid float literal"},
      {"H 0\nS 0 1.00\n****\n", "basis error: shell \"S\" has no primitives"},
      // Exponents must be positive and finite, coefficients finite; the message
      // names the primitive's line.
      {"H 0\nS 1 1.00\n 1.0 1.0\nP 1 1.00\n -0.5 1.0\n****\n",
       "basis error: exponent -0.5 on line 5 is not a positive finite number"},
      {"! c\nH 0\nS 2 1.00\n 1.0 1.0\n 0.0 0.5\n",
       "basis error: exponent 0 on line 5 is not a positive finite number"},
      {"H 0\nS 1 1.00\n -0 1.0\n", "basis error: exponent -0 on line 3 is not a positive finite number"},
      {"H 0\nS 1 1.00\n nan 1.0\n", "basis error: exponent NaN on line 3 is not a positive finite number"},
      {"H 0\nS 1 1.00\n inf 1.0\n", "basis error: exponent inf on line 3 is not a positive finite number"},
      {"H 0\nS 1 1.00\n 1e999 1.0\n", "basis error: exponent inf on line 3 is not a positive finite number"},
      {"H 0\nS 1 1.00\n 1.0 nan\n", "basis error: coefficient NaN on line 3 is not finite"},
      {"C 0\nSP 1 1.00\n 1.0 0.5 -inf\n", "basis error: coefficient -inf on line 3 is not finite"},
  };
  for (const Case& c : cases) EXPECT_EQ(basis_error(c.text), c.display) << c.text;
  // The unknown type is reported only after its primitive lines: a short block
  // ends the text first.
  EXPECT_EQ(basis_error("C 0\nL 3 1.00\n 1.0 1.0\n"), "basis error: unexpected EOF in shell");
}

TEST(G94, UnreadableFiles) {
  EXPECT_EQ(error_of([] { core::load_g94("/nonexistent/basis.gbs"); }).display(),
            "General error: cannot read basis file \"/nonexistent/basis.gbs\": No such file or "
            "directory (os error 2)");
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quelix-test-g94-" + std::to_string(::getpid()) + ".gbs"))
                               .string();
  std::ofstream(path, std::ios::binary) << "! \xff\xfe\nH 0\n****\n";
  const QuelixError e = error_of([&] { core::load_g94(path); });
  std::filesystem::remove(path);
  EXPECT_EQ(e.kind(), ErrorKind::General);
  EXPECT_EQ(e.message(), "cannot read basis file \"" + path + "\": stream did not contain valid UTF-8");
}

// A device that never ends, a directory or a file far larger than any basis is refused
// before a byte is read (the zero device would be read until memory ran out).
TEST(G94, RefusesWhatIsNoBasisFile) {
  const std::string big = (std::filesystem::temp_directory_path() /
                           ("quelix-test-g94-big-" + std::to_string(::getpid()) + ".gbs"))
                              .string();
  std::ofstream(big, std::ios::binary) << "";
  std::filesystem::resize_file(big, (256ull << 20) + 1);  // sparse: no disk used
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "not a regular file"},
      {std::filesystem::temp_directory_path().string(), "not a regular file"},
      {big, "file of 268435457 bytes is larger than 268435456 bytes"},
  };
  for (const auto& [path, why] : cases) {
    const QuelixError e = error_of([&] { core::load_g94(path); });
    EXPECT_EQ(e.kind(), ErrorKind::General) << path;
    EXPECT_EQ(e.message(), "cannot read basis file \"" + path + "\": " + why);
  }
  std::filesystem::remove(big);
}
