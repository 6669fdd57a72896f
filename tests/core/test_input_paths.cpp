// Every input path (TOML input, XYZ, multi-frame XYZ, basis file) goes through one
// reader that refuses, before a byte is read and without blocking, what is not a
// regular file of bounded size: a FIFO with no writer would hang the open, and the
// zero device would be read until memory ran out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/conformers.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parse.hpp"

namespace core = quelix::core;
namespace fs = std::filesystem;

namespace {

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    path = fs::temp_directory_path() / ("quelix-input-paths-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::QuelixError& e) {
    return e.message();
  }
  return "<accepted>";
}

}  // namespace

TEST(InputPaths, EveryReaderRefusesWhatIsNoRegularFile) {
  ScratchDir dir;
  const std::string fifo = (dir.path / "geometry.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir.path / "big.xyz").string();
  std::ofstream(big, std::ios::binary) << "";
  fs::resize_file(big, core::kMaxInputFileBytes + 1);  // sparse: no disk used
  const std::string too_big = "file of 1073741825 bytes is larger than 1073741824 bytes";

  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},  // only read: harmless
      {dir.path.string(), "Is a directory (os error 21)"},
      {big, too_big},
  };
  for (const Case& c : cases) {
    const std::string q = "\"" + c.path + "\"";
    EXPECT_EQ(message_of([&] { core::Molecule::load_xyz_with_charge(c.path, 0, 1); }),
              "cannot read xyz file " + q + ": " + c.why);
    EXPECT_EQ(message_of([&] { core::load_multi_xyz(c.path, 0, 1); }),
              "cannot read multi-frame xyz file " + q + ": " + c.why);
    const auto bytes = core::read_input_bytes(c.path);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.message(), c.why);
  }
  // The basis reader keeps its tighter bound; the FIFO does not block it either.
  EXPECT_EQ(message_of([&] { core::load_g94(fifo); }),
            "cannot read basis file \"" + fifo + "\": not a regular file");
  EXPECT_EQ(message_of([&] { core::load_g94(dir.path.string()); }),
            "cannot read basis file \"" + dir.path.string() + "\": not a regular file");
  EXPECT_EQ(message_of([&] { core::load_g94(big); }),
            "cannot read basis file \"" + big +
                "\": file of 1073741825 bytes is larger than 268435456 bytes");
}

TEST(InputPaths, ARegularFileAndTheOsErrorsReadAsBefore) {
  ScratchDir dir;
  const std::string xyz = (dir.path / "h2.xyz").string();
  std::ofstream(xyz) << "2\n\nH 0 0 0\nH 0 0 0.74\n";
  EXPECT_EQ(core::Molecule::load_xyz_with_charge(xyz, 0, 1).atoms.size(), 2u);
  const auto text = core::read_input_bytes(xyz);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "2\n\nH 0 0 0\nH 0 0 0.74\n");
  EXPECT_EQ(core::read_input_bytes((dir.path / "absent").string()).message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(core::read_input_bytes(std::string("a\0b", 3)).message(),
            "file name contained an unexpected NUL byte");
}
