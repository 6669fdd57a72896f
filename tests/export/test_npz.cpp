/*
 * Exports feature bundles to .npz archives and lets NumPy list the contents, so that names, order,
 * types, shapes and sums are judged by an independent reader. Fields left unset in a bundle give
 * no member. Matrices are handed over by pointer, so the locals they point to must outlive the
 * export call. The error tests look at the kind of the exception and at what is left on disk.
 * Running them needs /usr/bin/python3 with NumPy.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "quelix/export/npz.hpp"
#include "scratch_dir.hpp"

namespace {

using quelix::Mat;
using quelix::export_::export_npz;
using quelix::export_::ExportError;
using quelix::export_::FeatureBundle;
using quelix::export_::Mat3;
using quelix::export_::Vec3;

using NpzFile = quelix_test::ScratchDir;

// Reads the archive with NumPy: one line per member, "name dtype shape sum".
std::string numpy_listing(const std::string& file) {
  // Standard error is merged into the output, so a Python traceback appears in the failed
  // comparison instead of an empty listing. Arrays without elements print '-' in place of a sum.
  const std::string command =
      "/usr/bin/python3 -c \"import numpy, sys\n"
      "with numpy.load(sys.argv[1]) as z:\n"
      "    for k in z.files:\n"
      "        a = z[k]\n"
      "        print(k, a.dtype, list(a.shape), repr(float(a.sum())) if a.size else '-')\n\" " +
      file + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

Mat filled(Eigen::Index rows, Eigen::Index cols, double start) {
  Mat m(rows, cols);
  // Fills in storage order, so which element gets which value depends on the matrix layout, but
  // the sum does not: filled(2, 3, 0.0) holds 0, 0.5, ..., 2.5 and sums to 7.5.
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = start + 0.5 * static_cast<double>(i);
  return m;
}

TEST_F(NpzFile, MembersInOrderWithTheirTypesAndShapes) {
  const Mat coords = filled(2, 3, 0.0);
  // Given as 32-bit integers, yet the listing below expects int64 in the file.
  const std::vector<std::int32_t> z{8, 1};
  const std::vector<double> esp_atoms{-22.3, -1.0};
  const std::vector<double> surface{0.1, 0.2, 0.3, 0.4};
  const Mat points = filled(4, 3, 1.0);
  const std::vector<Vec3> field{{1, 2, 3}, {4, 5, 6}};
  // Two outer entries of three matrices each give the shape [2, 3, 3, 3]; each matrix sums to 6,
  // so the total is 6 * 6 = 36.
  const std::vector<std::vector<Mat3>> dynamic(2, std::vector<Mat3>(3, Mat3{{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}}));
  FeatureBundle b;
  b.coords = &coords;
  b.atomic_numbers = z;
  b.esp_atoms = esp_atoms;
  b.esp_surface = surface;
  b.esp_points = &points;
  b.alpha_tensor = Mat3{{{9, 1, 0}, {1, 8, 0}, {0, 0, 7}}};
  b.electric_field = field;
  b.alpha_atomic_dynamic = dynamic;
  b.dipole = Vec3{0, 0, -0.8};
  const auto file = path("bundle.npz");
  export_npz(file, b);
  // NumPy lists members in archive order, so this comparison fixes the writing order too.
  EXPECT_EQ(numpy_listing(file),
            "coords float64 [2, 3] 7.5\n"
            "atomic_numbers int64 [2] 9.0\n"
            "esp_atoms float64 [2] -23.3\n"
            "esp_surface float64 [4] 1.0\n"
            "esp_points float64 [4, 3] 45.0\n"
            "alpha_tensor float64 [3, 3] 26.0\n"
            "electric_field float64 [2, 3] 21.0\n"
            "alpha_atomic_dynamic float64 [2, 3, 3, 3] 36.0\n"
            "dipole float64 [3] -0.8\n");
  // Fixed member dates and no compression: the same bundle gives the same bytes.
  const auto again = path("again.npz");
  export_npz(again, b);
  EXPECT_EQ(read(file), read(again));
}

TEST_F(NpzFile, CoordinatesAndNumbersOnlyAndEmptyMolecules) {
  // No atoms, but the three columns must survive into the stored shape.
  const Mat coords(0, 3);
  const std::vector<std::int32_t> z;
  // With no outer entry there is no inner list to take a length from, and the second dimension is
  // written as 0 as well.
  const std::vector<std::vector<Mat3>> dynamic;
  FeatureBundle b;
  b.coords = &coords;
  // An empty list that was assigned still yields a member, unlike a field never set.
  b.atomic_numbers = z;
  b.alpha_atomic_dynamic = dynamic;
  const auto file = path("empty.npz");
  export_npz(file, b);
  EXPECT_EQ(numpy_listing(file),
            "coords float64 [0, 3] -\n"
            "atomic_numbers int64 [0] -\n"
            "alpha_atomic_dynamic float64 [0, 0, 3, 3] -\n");
}

TEST_F(NpzFile, SurfacePairIsCheckedAndEarlierMembersStay) {
  const Mat coords = filled(1, 3, 0.0);
  const std::vector<double> esp_atoms{-1.0};
  const std::vector<double> four{1, 2, 3, 4};
  const Mat five = filled(5, 3, 0.0);
  struct Case {
    bool surface, points;
    const char* text;
  };
  // Both halves with different lengths (4 values, 5 points), then each half alone.
  const Case cases[] = {
      {true, true, "Export error: esp_surface has 4 values but esp_points has shape [5, 3]; expected (4, 3)"},
      {false, true, "Export error: esp_points was supplied without esp_surface"},
      {true, false,
       "Export error: esp_surface was supplied without esp_points; the values are meaningless "
       "without the coordinates they were evaluated at"}};
  for (const auto& c : cases) {
    FeatureBundle b;
    b.coords = &coords;
    b.esp_atoms = esp_atoms;
    if (c.surface) b.esp_surface = four;
    if (c.points) b.esp_points = &five;
    // The same name serves every case, so each export also replaces the partial archive of the one
    // before.
    const auto file = path("partial.npz");
    try {
      export_npz(file, b);
      ADD_FAILURE() << "expected an error";
    } catch (const ExportError& e) {
      EXPECT_EQ(e.export_kind(), ExportError::Kind::Other);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // A zip archive has its directory at the end, so NumPy can open this file only if the writer
    // completes the archive even though the export throws. The members ahead of the refused pair
    // must be intact.
    EXPECT_EQ(numpy_listing(file), "coords float64 [1, 3] 1.5\nesp_atoms float64 [1] -1.0\n");
  }
}

TEST_F(NpzFile, RaggedPerAtomListsAreRefused) {
  // Inner lengths 2 and 1 fit no rectangular array.
  const std::vector<std::vector<Mat3>> ragged{std::vector<Mat3>(2), std::vector<Mat3>(1)};
  FeatureBundle b;
  b.c6_aniso = ragged;
  EXPECT_THROW(export_npz(path("r.npz"), b), ExportError);
}

TEST_F(NpzFile, MissingDirectoryIsAnIoError) {
  const auto file = path("missing/b.npz");
  // An empty bundle offers no member to object to, so the error can come only from the target
  // path.
  FeatureBundle b;
  try {
    export_npz(file, b);
    FAIL() << "expected an error";
  } catch (const ExportError& e) {
    EXPECT_EQ(e.export_kind(), ExportError::Kind::Io);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
