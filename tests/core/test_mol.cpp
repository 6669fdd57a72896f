// Elements, the shared text parsers and the single-frame XYZ reader.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quelix/core/basis.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parse.hpp"

using quelix::ErrorKind;
using quelix::QuelixError;
namespace core = quelix::core;
using core::Molecule;

namespace {

// Runs f and hands back the QuelixError it throws, so that a test can look at kind and text
// together. Exceptions of other types pass through to the test framework. If nothing is thrown,
// the failure is recorded without leaving the function, and the placeholder error lets the caller
// go on to its own comparisons.
QuelixError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QuelixError& e) {
    return e;
  }
  ADD_FAILURE() << "no QuelixError was thrown";
  return QuelixError::general("<none>");
}

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  // The process id keeps test programs running side by side apart, and the counter does the same
  // for several objects in one process. Binary mode writes the bytes unchanged. The ofstream is a
  // temporary, so it is flushed and closed at the end of its statement, before a test opens the
  // path.
  explicit TempFile(const std::string& name, const std::string& bytes) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quelix-test-mol-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / name).string();
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  // The reference is valid as long as the TempFile lives, and so is the file, so the object has to
  // outlast the load call.
  const std::string& path() const { return path_; }
  std::string dir() const { return dir_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string path_;
};

// There is no newline after the last atom, so this text also covers a file that ends in the middle
// of a line. The neutral molecule has 8 + 1 + 1 = 10 electrons.
const char* kWater = "3\n\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24";

}  // namespace

// ---------------------------------------------------------------- elements

TEST(Elements, TableRoundTripsAllFiftyFour) {
  for (std::int32_t z = 1; z <= 54; ++z) {
    auto symbol = core::z_to_symbol(z);
    // Stops the test here on an empty result, since the next line dereferences the optional.
    ASSERT_TRUE(symbol.has_value()) << z;
    EXPECT_EQ(core::symbol_to_z(*symbol), z) << *symbol;
  }
  // Fixed points for the table: the round trip alone would also pass if two elements were swapped
  // consistently in both directions.
  EXPECT_EQ(core::z_to_symbol(1), "H");
  EXPECT_EQ(core::z_to_symbol(17), "Cl");
  EXPECT_EQ(core::z_to_symbol(54), "Xe");
  for (std::int32_t z : {0, -1, 55, 118}) EXPECT_FALSE(core::z_to_symbol(z).has_value()) << z;
}

TEST(Elements, SymbolCaseNormalisation) {
  struct Case {
    const char* symbol;
    std::optional<std::int32_t> z;
  };
  // Case is folded, but nothing else is repaired: a trailing blank, a digit, a charge suffix or
  // the ghost mark "@" makes the text unknown. Cs is a real element, yet it gives nullopt because
  // the table ends at 54. The bytes c3 a9 are a UTF-8 letter outside ASCII, which must not be
  // mistaken for a symbol.
  const Case cases[] = {
      {"c", 6},          {"C", 6},          {"cL", 17},        {"Cl", 17},
      {"CL", 17},        {"cl", 17},        {"xe", 54},        {"XE", 54},
      {"Cs", std::nullopt}, {"C1", std::nullopt}, {"Ca2+", std::nullopt},
      {"14", std::nullopt}, {"", std::nullopt},   {"@C", std::nullopt},
      {"Xx", std::nullopt}, {"\xc3\xa9", std::nullopt}, {"C ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(core::symbol_to_z(c.symbol), c.z) << c.symbol;
}

TEST(Elements, BeyondTableNamesOnlyRealElementsPastXenon) {
  // Cs (Z = 55) to Og (Z = 118), case-normalised like symbol_to_z; the table's own
  // symbols and texts that are no element symbol at all are not beyond it.
  for (const char* symbol : {"Cs", "cs", "AU", "Pb", "U", "w", "Og"})
    EXPECT_TRUE(core::beyond_table(symbol)) << symbol;
  // "@Au" is refused here, although the XYZ reader gives its beyond-Xe hint for "@au": the ghost
  // mark has to be removed before this function is asked.
  for (const char* symbol : {"Xe", "H", "Xx", "C1", "", "@Au", "Auu", "Q"})
    EXPECT_FALSE(core::beyond_table(symbol)) << symbol;
  for (std::int32_t z = 1; z <= 54; ++z)
    EXPECT_FALSE(core::beyond_table(*core::z_to_symbol(z))) << z;
}

TEST(Elements, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<int> sums(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. sums is shared by reference,
    // but each thread writes just its own slot, so no lock is needed, and the vector is never
    // resized while the threads run.
    threads.emplace_back([t, &sums] {
      int sum = 0;
      for (std::int32_t z = 1; z <= 54; ++z) sum += core::symbol_to_z(*core::z_to_symbol(z)).value();
      sums[static_cast<std::size_t>(t)] = sum;
    });
  }
  // The sums may be read only after the joins, which make the threads' writes visible here. Each
  // sum is 1 + 2 + ... + 54 = 1485.
  for (auto& th : threads) th.join();
  for (int s : sums) EXPECT_EQ(s, 54 * 55 / 2);
}

// ---------------------------------------------------------------- number parsers

TEST(Parsers, UnsignedIntegers) {
  struct Case {
    const char* text;
    std::uint64_t value;
    const char* message;  // nullptr: accepted
  };
  // The accepted maximum is 2^64 - 1 and the number one above it is the first to overflow. A minus
  // sign is reported as a bad digit, not as a value out of range, and blanks are not skipped.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), nullptr},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-", 0, "invalid digit found in string"},
      {"-2", 0, "invalid digit found in string"},
      {"++2", 0, "invalid digit found in string"},
      {"2.0", 0, "invalid digit found in string"},
      {"2 atoms", 0, "invalid digit found in string"},
      {" 2", 0, "invalid digit found in string"},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      // The overflow happens before the bad character is reached.
      {"99999999999999999999x", 0, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = core::parse_u64(c.text);
    // Success and failure are asserted before value() or message() is compared, so a wrong outcome
    // ends the test with the offending text.
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(r.value(), c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.message) << c.text;
    }
  }
}

TEST(Parsers, SignedThirtyTwoBitIntegers) {
  // The lower limit has a magnitude one larger than the upper limit, so a parser that builds the
  // positive number in 32 bits and negates it afterwards would fail on this text.
  EXPECT_EQ(core::parse_i32("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(core::parse_i32("+2147483647").value(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(core::parse_i32("-0").value(), 0);
  EXPECT_EQ(core::parse_i32("2147483648").message(), "number too large to fit in target type");
  EXPECT_EQ(core::parse_i32("-2147483649").message(), "number too small to fit in target type");
  EXPECT_EQ(core::parse_i32("-").message(), "invalid digit found in string");
  EXPECT_EQ(core::parse_i32("").message(), "cannot parse integer from empty string");
}

TEST(Parsers, FloatsAccepted) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Range errors are not parse errors: 1e400 becomes infinity and 1e-400 becomes zero, both
  // accepted. Whoever needs a finite number has to test for it, as the XYZ reader does for
  // coordinates. 4.9e-324 is the smallest positive subnormal double and must not be flushed to
  // zero.
  const Case cases[] = {
      {"1", 1.0},          {"-1.5e3", -1500.0},   {"+.5", 0.5},       {"5.", 5.0},
      {"1e-1", 0.1},       {"1E+2", 100.0},       {"0.96", 0.96},     {"inf", inf},
      {"-Infinity", -inf}, {"+INF", inf},         {"1e400", inf},     {"-1e400", -inf},
      {"1e-400", 0.0},     {"4.9e-324", 4.9e-324}, {"00012.5e0", 12.5},
      {"1e99999999999999999999", inf},
  };
  for (const Case& c : cases) {
    auto r = core::parse_f64(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(r.value(), c.value) << c.text;
  }
  // NaN compares unequal even to itself, and -0.0 equals 0.0, so these results need isnan and
  // signbit instead of the equality used in the table.
  EXPECT_TRUE(std::isnan(core::parse_f64("nan").value()));
  EXPECT_TRUE(std::isnan(core::parse_f64("-NaN").value()));
  EXPECT_TRUE(std::signbit(core::parse_f64("-1e-400").value()));
  EXPECT_TRUE(std::signbit(core::parse_f64("-0").value()));
}

TEST(Parsers, FloatsRefused) {
  EXPECT_EQ(core::parse_f64("").message(), "cannot parse float from empty string");
  // The whole text has to be a decimal number. strtod would skip the blank in " 1", read "0x10" as
  // hexadecimal and stop quietly after the 1 in "1e" or "1,5". Exponents written with D, as
  // Fortran programs print them, are refused too.
  for (const char* text : {"+", "-", ".", "e5", "1e", "1e+", "1.0D-01", "0.1543289673D+00", " 1",
                           "1 ", "0x10", "1_0", "infin", "1..2", "--1", "1e5.0", "nan1", "1,5"}) {
    auto r = core::parse_f64(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), "invalid float literal") << text;
  }
}

// The first literal is split after \xa0 because a hexadecimal escape runs on as long as hex digits
// follow and would swallow the b. The parentheses around V{...} keep its commas from being read as
// separate macro arguments.
TEST(Parsers, WhiteSpaceAndLines) {
  using V = std::vector<std::string_view>;
  // Tab, no-break space U+00A0, ideographic space U+3000 and CR all separate fields.
  EXPECT_EQ(core::split_whitespace("a\xc2\xa0" "b\tc \xe3\x80\x80 d\r"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(core::split_whitespace(""), V{});
  EXPECT_EQ(core::split_whitespace(" \t "), V{});
  EXPECT_EQ(core::split_lines(""), V{});
  // A final newline ends its line and opens no further one: "\n" is one empty line, and "a\r\nb\n"
  // is two lines, not three. Empty lines in the middle are kept, which the XYZ reader relies on to
  // number its atoms.
  EXPECT_EQ(core::split_lines("\n"), V{""});
  EXPECT_EQ(core::split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(core::split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(core::split_lines("a\r"), V{"a\r"});  // only a CR before LF is removed
}

TEST(Parsers, Utf8Validation) {
  // Holds one sequence each of two, three and four bytes besides plain ASCII.
  EXPECT_TRUE(core::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // Stray byte, truncated, overlong, surrogate, above U+10FFFF, lone continuation.
  const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                       "\xf4\x90\x80\x80", "\x80", "\xe2\x82"};
  // The index is printed instead of the text, since these bytes would not show up as readable
  // characters.
  for (std::size_t i = 0; i < std::size(bad); ++i) EXPECT_FALSE(core::is_valid_utf8(bad[i])) << i;
}

// ---------------------------------------------------------------- XYZ reader

TEST(Xyz, WaterReadsWithTenElectrons) {
  const Molecule mol = Molecule::parse_xyz(kWater, 0, 1);
  // Later lines index the atoms, so a wrong count has to end the test here.
  ASSERT_EQ(mol.atoms.size(), 3u);
  EXPECT_EQ(mol.atoms[0].z, 8);
  EXPECT_EQ(mol.atoms[1].z, 1);
  EXPECT_EQ(mol.atoms[2].z, 1);
  EXPECT_EQ(mol.atoms[0].label, "O");
  // The conversion multiplies by the exact factor (bit for bit).
  EXPECT_EQ(mol.atoms[1].position[2], 0.96 * 1.8897261245650618);
  // EXPECT_EQ on doubles asks for the identical value. Dividing by a rounded inverse factor could
  // differ in the last bit and would then fail.
  EXPECT_EQ(mol.atoms[2].position[0], 0.93 * 1.8897261245650618);
  EXPECT_EQ(mol.atoms[2].position[2], -0.24 * 1.8897261245650618);
  for (const auto& a : mol.atoms) {
    EXPECT_EQ(a.n_core, 0);
    EXPECT_FALSE(a.ghost);
  }
  EXPECT_EQ(mol.nelec(), 10);
  EXPECT_EQ(mol.charge, 0);
  EXPECT_EQ(mol.multiplicity, 1u);
}

TEST(Xyz, ChargeMultiplicityRule) {
  struct Case {
    const char* text;
    std::int32_t charge;
    std::uint64_t multiplicity;
    bool accepted;
  };
  const char* h = "1\n\nH 0 0 0\n";
  // With N electrons and multiplicity M, n_alpha = (N + M - 1) / 2 must be a whole number from 0
  // to N. For neutral H, M = 1 gives 1/2 and is refused, M = 2 gives 1 and passes, and M = 4 gives
  // 2, which is whole but more than the single electron. H with charge -1 has N = 2, so both 1 and
  // 3 pass. Without atoms, N = 0 and M = 1 gives 0, which is allowed.
  const Case cases[] = {
      {h, 0, 1, false}, {h, 0, 2, true},  {h, 0, 4, false}, {h, 1, 1, true},
      {h, 1, 2, false}, {h, -1, 1, true}, {h, -1, 3, true}, {kWater, 0, 1, true},
      {kWater, 0, 3, true}, {kWater, 0, 2, false}, {kWater, 1, 2, true},
      {"0\n\n", 0, 1, true}, {"0\n\n", 1, 1, false}, {"0\n\n", 0, 2, false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(Molecule::parse_xyz(c.text, c.charge, c.multiplicity))
          << c.text << " q=" << c.charge << " m=" << c.multiplicity;
    } else {
      const QuelixError e = error_of([&] { Molecule::parse_xyz(c.text, c.charge, c.multiplicity); });
      EXPECT_EQ(e.kind(), ErrorKind::General);
      // Just the prefix is compared, because the numbers differ from case to case; the full
      // wording is pinned in the next test.
      EXPECT_EQ(e.message().rfind("inconsistent charge/multiplicity: ", 0), 0u) << e.message();
    }
  }
}

TEST(Xyz, ChargeMultiplicityMessageIsExact) {
  const QuelixError e = error_of([] { Molecule::parse_xyz(kWater, 0, 2); });
  EXPECT_EQ(e.display(),
            "General error: inconsistent charge/multiplicity: 10 electrons with multiplicity 2 "
            "implies n_alpha = (10 + 2 - 1) / 2 = 11/2, which is not a non-negative integer no "
            "greater than the electron count. An odd electron count needs an even multiplicity "
            "(2, 4, ...) and vice versa; multiplicity - 1 (unpaired electrons) must also not "
            "exceed the electron count.");
  // No atoms and charge 1: N = -1, S = -1.
  const QuelixError neg = error_of([] { Molecule::parse_xyz("0\n\n", 1, 1); });
  EXPECT_NE(neg.message().find("-1 electrons with multiplicity 1 implies n_alpha = (-1 + 1 - 1) "
                               "/ 2 = -1/2,"),
            std::string::npos)
      << neg.message();
  // The largest multiplicity is judged exactly, without 64-bit wrap-around.
  const QuelixError huge = error_of(
      [] { Molecule::parse_xyz(kWater, 0, std::numeric_limits<std::uint64_t>::max()); });
  // 10 + (2^64 - 1) - 1 = 2^64 + 8. In wrapped 64-bit arithmetic this would be 8, giving n_alpha =
  // 4, a whole number below 10, and the absurd multiplicity would be accepted.
  EXPECT_NE(huge.message().find("= 18446744073709551624/2,"), std::string::npos) << huge.message();
}

TEST(Xyz, MultiplicityZeroIsRefused) {
  // One electron: the parity rule alone would accept multiplicity 0 (S = 0).
  const QuelixError odd = error_of([] { Molecule::parse_xyz("1\n\nH 0 0 0\n", 0, 0); });
  // Here (1 + 0 - 1) / 2 = 0 is a whole number within range, so zero needs a check of its own with
  // its own text.
  EXPECT_EQ(odd.kind(), ErrorKind::General);
  EXPECT_EQ(odd.display(),
            "General error: inconsistent charge/multiplicity: 1 electrons with multiplicity 0: "
            "the multiplicity 2S+1 is at least 1 (1 for a singlet, 2 for a doublet, ...).");
  // Even count: the general rule already refuses it, with its own text.
  const QuelixError even = error_of([] { Molecule::parse_xyz(kWater, 0, 0); });
  EXPECT_NE(even.message().find("= 9/2,"), std::string::npos) << even.message();
}

TEST(Xyz, GhostAtoms) {
  const Molecule mol = Molecule::parse_xyz("2\n\n@C 0 0 0\nH 0 0 1\n", 0, 2);
  // The "@" is consumed as the ghost flag and does not stay in the label. The ghost keeps Z = 6
  // but brings no electrons, so hydrogen's single one is the whole count and makes a doublet.
  EXPECT_EQ(mol.atoms[0].label, "C");
  EXPECT_EQ(mol.atoms[0].z, 6);
  EXPECT_TRUE(mol.atoms[0].ghost);
  EXPECT_FALSE(mol.atoms[1].ghost);
  EXPECT_EQ(mol.nelec(), 1);
}

TEST(Xyz, LabelsKeepTheirLetters) {
  const Molecule mol = Molecule::parse_xyz("2\n\ncl 0 0 0\nCL 0 0 2\n", 0, 1);
  EXPECT_EQ(mol.atoms[0].label, "cl");
  EXPECT_EQ(mol.atoms[1].label, "CL");
  EXPECT_EQ(mol.atoms[0].z, 17);
  EXPECT_EQ(mol.atoms[1].z, 17);
}

TEST(Xyz, MalformedTextGivesItsMessage) {
  struct Case {
    std::string text;
    const char* message;
  };
  // A blank line still takes an atom's place: in "O, blank, H" three lines are present, so atom 1
  // is the one with 0 fields. The count of 10^18 must fail on the lines found, so it cannot be
  // used to allocate storage beforehand. 1e308 is finite in the file but overflows when multiplied
  // by about 1.89 for bohr. In the last case -0 equals 0, so atoms 0 and 2 coincide.
  const Case cases[] = {
      {"", "empty file"},
      {"\n", "bad atom count: cannot parse integer from empty string"},
      {"2 atoms\n\nH 0 0 0\nH 0 0 1\n", "bad atom count: invalid digit found in string"},
      {"-2\n", "bad atom count: invalid digit found in string"},
      {"2.0\n", "bad atom count: invalid digit found in string"},
      {"+\n", "bad atom count: invalid digit found in string"},
      {"18446744073709551616\n", "bad atom count: number too large to fit in target type"},
      {"3\n\nO 0 0 0\nH 0 0 1\n", "expected 3 atoms, got 2"},
      {"1", "expected 1 atoms, got 0"},
      {"1000000000000000000\n\nH 0 0 0\nH 0 0 1\n", "expected 1000000000000000000 atoms, got 2"},
      {"2\n\nH 0 0\nH 0 0 1\n", "atom 0: expected 4 fields, got 3"},
      {"3\n\nO 0 0 0\n\nH 0 0 1\n", "atom 1: expected 4 fields, got 0"},
      {"1\n\nXx 0 0 0\n", "unknown element \"Xx\" at atom 0"},
      {"2\n\nH 0 0 0\nCs 0 0 0\n",
       "unknown element \"Cs\" at atom 1 (elements beyond Xe are not supported)"},
      {"1\n\n@au 0 0 0\n",
       "unknown element \"@au\" at atom 0 (elements beyond Xe are not supported)"},
      {"1\n\nOG 0 0 0\n",
       "unknown element \"OG\" at atom 0 (elements beyond Xe are not supported)"},
      {"1\n\nC1 0 0 0\n", "unknown element \"C1\" at atom 0"},
      {"1\n\n@@C 0 0 0\n", "unknown element \"@@C\" at atom 0"},
      {"1\n\n@ 0 0 0\n", "unknown element \"@\" at atom 0"},
      {"1\n\nH abc 0 0\n", "atom 0 x: invalid float literal"},
      {"2\n\nH 0 0 0\nH 0 1,0 0\n", "atom 1 y: invalid float literal"},
      {"1\n\nH 0 0 1.0D-01\n", "atom 0 z: invalid float literal"},
      // Coordinates must be finite numbers, also once converted to bohr.
      {"1\n\nHe nan 0 0\n", "atom 0 x: coordinate nan is not a finite number"},
      {"2\n\nH 0 0 0\nHe 0 1e999 0\n", "atom 1 y: coordinate 1e999 is not a finite number"},
      {"1\n\nHe 0 0 -inf\n", "atom 0 z: coordinate -inf is not a finite number"},
      {"1\n\nHe 0 0 1e308\n", "atom 0 z: coordinate 1e308 is not a finite number"},
      // Two nuclei at one point; a ghost there is fine (see below).
      {"3\n\nH 0 0 0\nO 0 0 1\nH 0.0 -0 0\n",
       "atoms 0 and 2 are at the same position (the nuclear repulsion would be infinite)"},
  };
  for (const Case& c : cases) {
    // Multiplicity 2 is wrong for some of these texts, such as H, O, H with 10 electrons. They
    // must still report XyzParse, so the checks of the text and positions have to run before the
    // charge and multiplicity rule.
    const QuelixError e = error_of([&] { Molecule::parse_xyz(c.text, 0, 2); });
    EXPECT_EQ(e.kind(), ErrorKind::XyzParse) << c.text;
    EXPECT_EQ(e.display(), std::string("XYZ parse error: ") + c.message) << c.text;
  }
}

TEST(Xyz, GhostMaySitOnANucleus) {
  // The test for equal positions has to leave out pairs with a ghost. The electron count stays 2,
  // which allows the singlet.
  const Molecule mol = Molecule::parse_xyz("2\n\nHe 0 0 0\n@He 0 0 0\n", 0, 1);
  EXPECT_EQ(mol.atoms.size(), 2u);
}

TEST(Xyz, LenientLayout) {
  // Count line with blanks and CR, CRLF lines, extra columns, exponents, a
  // second frame and trailing rubbish after the last atom line.
  const Molecule mol = Molecule::parse_xyz(
      "  2 \r\r\nsome comment 5 7\r\nH 0.0 0.0 0.0 0.417 extra\r\nH\t0 0 1e-1\r\n"
      "2\n\nO 0 0 0\nO 0 0 1\nnot an atom\n",
      0, 1);
  // Of "\r\r\n" one CR goes with the line end and the other is trimmed as white space. Just the
  // first four fields of an atom line are used, and reading stops after the announced two atoms,
  // so the oxygen frame is never looked at.
  ASSERT_EQ(mol.atoms.size(), 2u);
  EXPECT_EQ(mol.atoms[1].z, 1);
  EXPECT_EQ(mol.atoms[1].position[2], 0.1 * 1.8897261245650618);
  // Missing comment line with zero atoms.
  EXPECT_TRUE(Molecule::parse_xyz("0", 0, 1).atoms.empty());
}

TEST(Xyz, ApplyEcpCopiesCoreCounts) {
  Molecule mol = Molecule::parse_xyz("4\n\nI 0 0 0\nH 0 0 3\n@I 0 0 6\nC 0 0 9\n", 0, 1);
  mol.atoms[3].n_core = 2;  // a value set before must survive for elements without ECP
  core::BasisSet no_ecp;
  // Iodine has an entry for its shells but none among the ECPs, so having a basis alone must not
  // change a core count.
  no_ecp.shells[53] = {};
  // The copy takes the first call, so that mol enters the second half untouched.
  Molecule same = mol;
  same.apply_ecp(no_ecp);
  for (std::size_t i = 0; i < mol.atoms.size(); ++i) EXPECT_EQ(same.atoms[i].n_core, mol.atoms[i].n_core);

  core::BasisSet with_ecp;
  with_ecp.ecps[53].n_core = 28;
  mol.apply_ecp(with_ecp);
  EXPECT_EQ(mol.atoms[0].n_core, 28);
  EXPECT_EQ(mol.atoms[1].n_core, 0);
  EXPECT_EQ(mol.atoms[2].n_core, 28);  // ghost iodine too
  EXPECT_EQ(mol.atoms[3].n_core, 2);
  // 53 - 28 (I) + 1 (H) + 0 (ghost) + 6 - 2 (C) = 30
  EXPECT_EQ(mol.nelec(), 30);
}

TEST(Xyz, LoadFromFile) {
  TempFile file("water.xyz", kWater);
  const Molecule mol = Molecule::load_xyz_with_charge(file.path(), 1, 2);
  EXPECT_EQ(mol.atoms.size(), 3u);
  // Charge +1 takes one electron from 10. With multiplicity 2, n_alpha = (9 + 2 - 1) / 2 = 5, so
  // the pair is consistent.
  EXPECT_EQ(mol.nelec(), 9);
  EXPECT_EQ(mol.charge, 1);
  // The reader's own errors come through unchanged.
  TempFile bad("bad.xyz", "2\n\nH 0 0 0\n");
  EXPECT_EQ(error_of([&] { Molecule::load_xyz_with_charge(bad.path(), 0, 1); }).display(),
            "XYZ parse error: expected 2 atoms, got 1");
}

TEST(Xyz, UnreadableFiles) {
  // The quote inside the path comes back escaped, so the quoted name in the message stays
  // unambiguous.
  EXPECT_EQ(error_of([] { Molecule::load_xyz_with_charge("/nonexistent/dir/w\"a.xyz", 0, 1); })
                .display(),
            "General error: cannot read xyz file \"/nonexistent/dir/w\\\"a.xyz\": No such file or "
            "directory (os error 2)");
  // The lone byte e9 stands in the comment line, whose content is otherwise ignored, so the
  // encoding is checked for the file as a whole and not just for the atom lines.
  TempFile latin1("latin1.xyz", "1\ncaf\xe9\nH 0 0 0\n");
  const QuelixError utf8 = error_of([&] { Molecule::load_xyz_with_charge(latin1.path(), 0, 2); });
  EXPECT_EQ(utf8.kind(), ErrorKind::General);
  EXPECT_EQ(utf8.message(),
            "cannot read xyz file \"" + latin1.path() + "\": stream did not contain valid UTF-8");
  // A NUL inside the path must not silently open the file named by its prefix.
  const std::string with_nul = latin1.path() + std::string("\0.xyz", 5);
  // The explicit length 5 keeps the NUL, at which a plain C string would end. Its prefix names the
  // existing latin1 file, so a truncated path would open that one and give the UTF-8 message
  // instead.
  EXPECT_EQ(error_of([&] { Molecule::load_xyz_with_charge(with_nul, 0, 1); }).message(),
            "cannot read xyz file \"" + latin1.path() +
                "\\0.xyz\": file name contained an unexpected NUL byte");
  // A directory opens but cannot be read.
  EXPECT_EQ(error_of([&] { Molecule::load_xyz_with_charge(latin1.dir(), 0, 1); }).message(),
            "cannot read xyz file \"" + latin1.dir() + "\": Is a directory (os error 21)");
}
