// A file the export writers cannot finish is never left behind and never replaces
// the file that was there: the old bytes survive and no temporary remains. A full
// disk is simulated with the writers' QUELIX_TEST_WRITE_LIMIT switch.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelix/core/mol.hpp"
#include "quelix/export/cube.hpp"
#include "quelix/export/npz.hpp"
#include "scratch_dir.hpp"

namespace {

using quelix::Mat;
using quelix::export_::CubeValues;
using quelix::export_::export_cube;
using quelix::export_::export_npz;
using quelix::export_::ExportError;
using quelix::export_::FeatureBundle;
using quelix::export_::GridSpec;

class AtomicWrite : public quelix_test::ScratchDir {
 protected:
  void TearDown() override {
    ::unsetenv("QUELIX_TEST_WRITE_LIMIT");
    ScratchDir::TearDown();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }
};

// 40×40×40 values of a cube, about 900 kB of text; an npz of one 200×200 matrix.
const std::vector<double> kValues(40 * 40 * 40, 0.25);
const Mat kMatrix = Mat::Constant(200, 200, 1.5);

void write_cube(const std::string& file) {
  quelix::core::Molecule mol;
  GridSpec grid;
  grid.counts = {40, 40, 40};
  grid.axes = {{{0.2, 0, 0}, {0, 0.2, 0}, {0, 0, 0.2}}};
  export_cube(file, mol, grid, CubeValues{kValues, 40, 40, 40}, "field");
}

void write_npz(const std::string& file) {
  FeatureBundle b;
  b.density_matrix = &kMatrix;
  export_npz(file, b);
}

struct Writer {
  const char* name;
  std::function<void(const std::string&)> write;
};

const Writer kWriters[] = {{"cube", write_cube}, {"npz", write_npz}};

TEST_F(AtomicWrite, AFullDiskKeepsTheOldFileByteForByte) {
  // Limits inside the first buffer, past several buffers, and one byte short of the end.
  for (const Writer& w : kWriters) {
    const std::string file = path(std::string("out.") + w.name);
    w.write(file);
    const std::string old = read(file);
    ASSERT_GT(old.size(), 100000u) << w.name;
    for (const std::size_t limit : {std::size_t{100}, std::size_t{50000}, old.size() - 1}) {
      ::setenv("QUELIX_TEST_WRITE_LIMIT", std::to_string(limit).c_str(), 1);
      try {
        w.write(file);
        ADD_FAILURE() << w.name << " limit " << limit << ": expected an error";
      } catch (const ExportError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
            << w.name << ": " << e.what();
      }
      ::unsetenv("QUELIX_TEST_WRITE_LIMIT");
      EXPECT_EQ(read(file), old) << w.name << " limit " << limit;
      EXPECT_EQ(names(), std::vector<std::string>{std::string("out.") + w.name}) << w.name;
    }
    // With room enough the same write replaces the file.
    ::setenv("QUELIX_TEST_WRITE_LIMIT", std::to_string(old.size()).c_str(), 1);
    w.write(file);
    EXPECT_EQ(read(file), old) << w.name;
    std::filesystem::remove(file);
  }
}

TEST_F(AtomicWrite, UnwritableTargetsLeaveNoFile) {
  // Root may write anywhere a mode allows, so unwritable targets are a directory that
  // does not exist, a regular file used as a directory and a kernel pseudo-directory.
  std::ofstream(path("plain")) << "x";
  for (const Writer& w : kWriters) {
    for (const std::string& file :
         {path("missing/out"), path("plain/out"), std::string("/proc/quelix-test-out")}) {
      try {
        w.write(file);
        ADD_FAILURE() << w.name << " " << file << ": expected an error";
      } catch (const ExportError& e) {
        EXPECT_EQ(e.export_kind(), ExportError::Kind::Io) << w.name << " " << file;
      }
      EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
  }
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
}

}  // namespace
