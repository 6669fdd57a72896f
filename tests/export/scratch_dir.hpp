/*
 * Gives each test files of its own to write and read back. SetUp must run before path() because it
 * sets dir_, and a derived TearDown must call this one or the directory stays behind.
 */
#pragma once
// A per-test scratch directory, removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quelix_test {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates concurrent runs, the test name tests within one.
    dir_ = std::filesystem::temp_directory_path() /
           ("quelix-export-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

}  // namespace quelix_test
