// The export writers replace only regular files: a device, FIFO or directory at the
// target, or a symbolic link to one, is refused and left as it was; a symbolic link
// to a regular file is followed (the file it names is written, the link stays); a
// name with a NUL byte is refused instead of writing the name cut at the NUL.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

namespace fs = std::filesystem;
using quelix::Mat;
using quelix::export_::CubeValues;
using quelix::export_::export_cube;
using quelix::export_::export_npz;
using quelix::export_::ExportError;
using quelix::export_::FeatureBundle;
using quelix::export_::GridSpec;

const std::vector<double> kValues(20 * 20 * 20, 0.25);
const Mat kMatrix = Mat::Constant(100, 100, 1.5);

void write_cube(const std::string& file) {
  quelix::core::Molecule mol;
  GridSpec grid;
  grid.counts = {20, 20, 20};
  grid.axes = {{{0.2, 0, 0}, {0, 0.2, 0}, {0, 0, 0.2}}};
  export_cube(file, mol, grid, CubeValues{kValues, 20, 20, 20}, "field");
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

class OutputTargets : public quelix_test::ScratchDir {
 protected:
  // The writer's refusal text, or "<written>".
  static std::string refusal(const Writer& w, const std::string& file) {
    try {
      w.write(file);
    } catch (const ExportError& e) {
      EXPECT_EQ(e.export_kind(), ExportError::Kind::Other) << e.what();
      return e.what();
    }
    return "<written>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(OutputTargets, WhatIsNotARegularFileIsNeverReplaced) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(path("dir"));
  fs::create_symlink(fifo, path("to-pipe"));
  fs::create_symlink(path("nowhere"), path("dangling"));
  const std::string not_regular = "it is not a regular file (only a regular file is ever replaced)";
  for (const Writer& w : kWriters) {
    EXPECT_EQ(refusal(w, fifo), "Export error: refusing to write \"" + fifo + "\": " + not_regular);
    EXPECT_EQ(refusal(w, path("dir")),
              "Export error: refusing to write \"" + path("dir") + "\": " + not_regular);
    EXPECT_EQ(refusal(w, path("to-pipe")), "Export error: refusing to write \"" +
                                                path("to-pipe") + "\": a symbolic link to \"" +
                                                fifo + "\", which is not a regular file");
    EXPECT_EQ(refusal(w, path("dangling")), "Export error: refusing to write \"" +
                                                 path("dangling") +
                                                 "\": a symbolic link to nothing that exists");
    EXPECT_EQ(refusal(w, std::string("ev\0x", 4)),
              "Export error: refusing to write \"ev\\0x\": the name contains a NUL byte");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(path("to-pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(fs::is_directory(path("dir")));
  EXPECT_FALSE(fs::exists("ev"));
  // Nothing else was created: no temporary, no file under the cut name.
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "dir", "pipe", "to-pipe"}));
}

TEST_F(OutputTargets, ASymbolicLinkToARegularFileWritesThatFile) {
  for (const Writer& w : kWriters) {
    const std::string target = path(std::string("real.") + w.name);
    const std::string link = path(std::string("link.") + w.name);
    std::ofstream(target) << "old";
    fs::create_symlink(target, link);
    w.write(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    w.write(path(std::string("plain.") + w.name));
    EXPECT_EQ(read(target), read(path(std::string("plain.") + w.name))) << w.name;
    EXPECT_GT(read(target).size(), 1000u);
  }
}

// A character device the test makes itself (the null device's numbers, in the
// scratch directory): refused, and still a device afterwards.
TEST_F(OutputTargets, ACharacterDeviceIsRefused) {
  const std::string dev = path("null-device");
  if (::mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a character device here: " << std::strerror(errno);
  for (const Writer& w : kWriters) {
    EXPECT_EQ(refusal(w, dev), "Export error: refusing to write \"" + dev +
                                   "\": it is not a regular file (only a regular file is ever "
                                   "replaced)");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(names(), std::vector<std::string>{"null-device"});
}

// The check made before a run agrees with the writers on every target: a target the
// check passes is written, one it refuses is refused by the writer too (in the same words
// when the writer refuses it before creating anything).
TEST_F(OutputTargets, TheAdvanceCheckAgreesWithTheWriters) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(path("dir"));
  fs::create_symlink(fifo, path("to-pipe"));
  fs::create_symlink(path("nowhere"), path("dangling"));
  std::ofstream(path("plain")) << "old";
  const std::string nul("ev\0x", 4);
  struct Case {
    std::string target;
    bool written;
  };
  const Case cases[] = {{fifo, false},
                        {path("dir"), false},
                        {path("to-pipe"), false},
                        {path("dangling"), false},
                        {nul, false},
                        {path("no/such/out"), false},
                        {path("plain/out"), false},
                        {path("plain"), true},
                        {path("new"), true},
                        {"", false}};
  for (const Writer& w : kWriters) {
    for (const Case& c : cases) {
      const auto problem = quelix::export_::output_target_problem(c.target);
      std::string what = "<written>";
      try {
        w.write(c.target);
      } catch (const ExportError& e) {
        what = e.what();
        if (what.starts_with("Export error: refusing to write")) {
          ASSERT_TRUE(problem.has_value()) << c.target;
          EXPECT_EQ("Export error: " + *problem, what);
        }
      }
      EXPECT_EQ(!problem.has_value(), c.written) << w.name << " " << c.target;
      EXPECT_EQ(what == "<written>", c.written) << w.name << " " << c.target << ": " << what;
    }
  }
  EXPECT_EQ(*quelix::export_::output_target_problem(path("no/such/out")),
            "refusing to write \"" + path("no/such/out") + "\": its directory \"" +
                path("no/such") + "\" cannot be used: No such file or directory");
  EXPECT_EQ(*quelix::export_::output_target_problem(path("plain/out")),
            "refusing to write \"" + path("plain/out") + "\": \"" + path("plain") +
                "\" is not a directory");
  EXPECT_EQ(*quelix::export_::output_target_problem(""),
            "refusing to write \"\": the name is empty");
}

// A real full file system: a 16 KiB tmpfs the test mounts on its scratch directory.
// The write fails with the system's text, the old file survives, no temporary remains.
TEST_F(OutputTargets, AFullFileSystemKeepsTheOldFile) {
  const std::string mnt = path("small");
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string file = mnt + "/out.cube";
  std::ofstream(file) << "old";
  std::string what;
  try {
    write_cube(file);
  } catch (const ExportError& e) {
    what = e.what();
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path().filename());
  const std::string old = read(file);
  ::umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(what, "IO Error: No space left on device");
  EXPECT_EQ(old, "old");
  EXPECT_EQ(left, std::vector<std::string>{"out.cube"});
}

}  // namespace
