/*
 * Writes small grids to cube files in a scratch directory and checks them twice over: as text
 * lines against exact strings, and as numbers through a small parser. grid() supplies the box, and
 * the values that go with it are ordered with the third index running fastest, which the row test
 * and the analytic test both rely on. The two error tests also check that nothing is left at the
 * target path.
 */
#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <vector>

#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/export/cube.hpp"
#include "scratch_dir.hpp"

namespace {

using quelix::export_::CubeValues;
using quelix::export_::export_basis_function_cube;
using quelix::export_::export_cube;
using quelix::export_::ExportError;
using quelix::export_::GridSpec;

using CubeFile = quelix_test::ScratchDir;

GridSpec grid(std::size_t n1, std::size_t n2, std::size_t n3, double step = 0.5) {
  GridSpec g;
  // Three different components, so that a swapped coordinate would show in the header line.
  g.origin = {-1.0, -2.0, -3.0};
  g.counts = {n1, n2, n3};
  g.axes = {{{step, 0, 0}, {0, step, 0}, {0, 0, step}}};
  return g;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline gives no extra empty element, so the size is the number of lines in the file.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CubeValueForm, PlainExponentsAndSpecialValues) {
  struct Case {
    double value;
    const char* text;
  };
  // The exponent carries neither a plus sign nor leading zeros. 9.999996 would round to 10.00000
  // at five decimals, so the mantissa has to be brought back to 1.00000 and the exponent raised to
  // 1.
  const Case cases[] = {{1.5, "1.50000E0"},        {-0.00123, "-1.23000E-3"}, {0.0, "0.00000E0"},
                        {-1.0, "-1.00000E0"},      {2.5e-12, "2.50000E-12"},  {9.999996, "1.00000E1"},
                        {1.234567e120, "1.23457E120"}, {NAN, "NaN"},
                        {INFINITY, "inf"},         {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(quelix::export_::cube_exponent_form(c.value), c.text);
}

TEST_F(CubeFile, HeaderAtomsAndRowLayout) {
  // Every (i, j) row starts on a new line and data lines hold at most six values.
  struct Case {
    std::size_t n3;
    std::vector<std::size_t> line_lengths;  // values per data line of one row
  };
  // Six values fill one line, seven wrap to 6 + 1, and twelve fill two lines with no empty third
  // line after them.
  const Case cases[] = {{6, {6}}, {7, {6, 1}}, {12, {6, 6}}, {1, {1}}};
  const auto mol = quelix_test::water();
  for (const auto& c : cases) {
    const auto g = grid(2, 3, c.n3);
    std::vector<double> v(2 * 3 * c.n3);
    // Gives 1, 0, -1, -2, ...: both signs and zero occur, and since no value repeats, one written
    // out of place is noticed.
    for (std::size_t p = 0; p < v.size(); ++p) v[p] = 1.0 - static_cast<double>(p);
    const auto file = path("f.cube");
    export_cube(file, mol, g, CubeValues{v, 2, 3, c.n3}, "the comment");
    const auto l = lines(read(file));
    ASSERT_GE(l.size(), 9u);
    EXPECT_EQ(l[0], "Quelix generated cube file");
    EXPECT_EQ(l[1], "the comment");
    EXPECT_EQ(l[2], "    3    -1.000000    -2.000000    -3.000000");
    EXPECT_EQ(l[3], "    2     0.500000     0.000000     0.000000");
    EXPECT_EQ(l[5], fmt::format("{:5}     0.000000     0.000000     0.500000", c.n3));
    // An atom line holds the atomic number, the same number again as a real, then the position.
    EXPECT_EQ(l[6], fmt::format("    8     8.000000 {:12.6f} {:12.6f} {:12.6f}",
                                mol.atoms[0].position[0], mol.atoms[0].position[1],
                                mol.atoms[0].position[2]));
    const std::size_t rows = 2 * 3;
    // The 9 is two comment lines, the atom count with the origin, three axes and three atoms. For
    // n3 = 7 each of the 6 rows takes two lines, so the file has 9 + 12 = 21.
    ASSERT_EQ(l.size(), 9 + rows * c.line_lengths.size()) << "n3 = " << c.n3;
    std::size_t index = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t s = 0; s < c.line_lengths.size(); ++s) {
        const std::string& line = l[9 + r * c.line_lengths.size() + s];
        // Each value takes 13 characters, a space and a field of 12; the exact length also rules
        // out trailing blanks.
        ASSERT_EQ(line.size(), 13 * c.line_lengths[s]) << line;
        for (std::size_t k = 0; k < c.line_lengths[s]; ++k, ++index) {
          EXPECT_EQ(line.substr(13 * k, 13),
                    fmt::format(" {:>12}", quelix::export_::cube_exponent_form(v[index])));
        }
      }
    }
    if (c.n3 >= 3) {
      EXPECT_EQ(l[9].substr(13, 26), "    0.00000E0   -1.00000E0");
    }
  }
}

TEST_F(CubeFile, EmptyGridsAndMoleculesWriteTheHeaderOnly) {
  quelix::core::Molecule none;
  const auto file = path("empty.cube");
  // The value list is empty because 2 * 0 * 3 = 0. Six lines remain: two comments, the atom count
  // with the origin, and three axes.
  export_cube(file, none, grid(2, 0, 3), CubeValues{{}, 2, 0, 3}, "");
  const auto l = lines(read(file));
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[2].substr(0, 5), "    0");
  EXPECT_EQ(l[4].substr(0, 5), "    0");
}

TEST_F(CubeFile, MissingDirectoryIsAnIoError) {
  const auto file = path("no/such/dir/f.cube");
  try {
    export_cube(file, quelix_test::water(), grid(1, 1, 1), CubeValues{std::vector<double>{1.0}, 1, 1, 1}, "");
    FAIL() << "expected an error";
  } catch (const ExportError& e) {
    EXPECT_EQ(e.export_kind(), ExportError::Kind::Io);
    // The text is the system's alone, without the file name; the debug form wraps the same words
    // in the name of the kind.
    EXPECT_EQ(std::string(e.what()), "IO Error: No such file or directory");
    EXPECT_EQ(e.export_debug(), "Io(\"No such file or directory\")");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A standard reader of the format: header, atoms, then every value in file order.
struct ParsedCube {
  std::size_t natoms = 0;
  std::array<double, 3> origin{};
  std::array<std::size_t, 3> counts{};
  std::array<std::array<double, 3>, 3> axes{};
  std::vector<double> values;
};

ParsedCube parse_cube(const std::string& text) {
  std::istringstream in(text);
  std::string skip;
  // The first two lines are free text and must be skipped whole; everything after them is read as
  // numbers separated by white space, so line breaks no longer matter.
  std::getline(in, skip);
  std::getline(in, skip);
  ParsedCube c;
  in >> c.natoms >> c.origin[0] >> c.origin[1] >> c.origin[2];
  for (int a = 0; a < 3; ++a) in >> c.counts[a] >> c.axes[a][0] >> c.axes[a][1] >> c.axes[a][2];
  for (std::size_t a = 0; a < c.natoms; ++a) {
    double z, q, x, y, w;
    in >> z >> q >> x >> y >> w;
  }
  // Stops at the end of the file or at the first token that is not a number, so a malformed value
  // shortens the list and the caller's size check catches it.
  for (double v; in >> v;) c.values.push_back(v);
  return c;
}

TEST_F(CubeFile, AnalyticSFunctionReadsBack) {
  // One hydrogen with a single normalised s primitive: φ(r) = (2α/π)^¾ e^{−α r²}.
  const double alpha = 0.8;
  quelix::core::Molecule h;
  h.atoms.push_back({"H", {0.1, -0.2, 0.3}, 1, 0, false});
  h.multiplicity = 2;
  const auto basis = quelix::core::parse_g94("****\nH 0\nS 1 1.00\n 0.8 1.0\n****\n", "one-s");
  // Three different counts reveal a swapped index order, and 7 points along the last axis make
  // every row wrap.
  const auto g = grid(5, 4, 7, 0.4);
  const auto file = path("s.cube");
  export_basis_function_cube(file, h, basis, g, std::vector<double>{2.0}, "s function");
  const ParsedCube c = parse_cube(read(file));
  EXPECT_EQ(c.natoms, 1u);
  EXPECT_EQ(c.counts, g.counts);
  // Exact equality works because 0.4 is written as 0.400000 and reads back as the same double; a
  // step needing more than six decimals would not.
  EXPECT_EQ(c.axes, g.axes);
  ASSERT_EQ(c.values.size(), 5u * 4 * 7);
  const double norm = std::pow(2 * alpha / std::numbers::pi, 0.75);
  std::size_t p = 0;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 7; ++k, ++p) {
        // Distances from the hydrogen at (0.1, -0.2, 0.3), hence the + 0.2 in y.
        const double x = g.origin[0] + 0.4 * i - 0.1, y = g.origin[1] + 0.4 * j + 0.2,
                     z = g.origin[2] + 0.4 * k - 0.3;
        // The leading 2.0 is the coefficient passed to the export.
        const double exact = 2.0 * norm * std::exp(-alpha * (x * x + y * y + z * z));
        // Six significant digits in the file.
        EXPECT_NEAR(c.values[p], exact, 5e-6 * std::abs(exact) + 1e-300);
      }
}

TEST_F(CubeFile, CoefficientCountIsCheckedBeforeTheFile) {
  const auto mol = quelix_test::water();
  const auto basis = quelix::core::bundled("sto-3g");
  const auto file = path("c.cube");
  try {
    // Water in STO-3G has 7 functions, five on oxygen and one on each hydrogen, so six
    // coefficients are one short.
    export_basis_function_cube(file, mol, basis, grid(2, 2, 2), std::vector<double>(6, 1.0), "");
    FAIL() << "expected an error";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message(), "coefficient length 6 does not match basis size 7");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
