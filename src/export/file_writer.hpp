#pragma once
// The one way the export library writes a file. The bytes go through one fixed
// buffer into a temporary file beside the target; close() syncs it to disk and
// renames it over the target in one step. A writer that fails or is released
// before close() removes its temporary, so a failed write never leaves a partial
// file behind and never replaces a file that was already there. Every failure
// carries the operating system's own text.
//
// Only a regular file is ever replaced: a target that exists and is a device, FIFO,
// directory or socket is refused ("refusing to write \"…\": it is not a regular
// file …"), as is a name holding a NUL byte. A symbolic link is followed: the regular
// file it resolves to is written (the link stays and names the new contents); a link
// to nothing, or to something that is not a regular file, is refused.
//
// For tests, the environment variable QUELIX_TEST_WRITE_LIMIT (a byte count) makes
// every writer fail like a full disk once that many bytes of one file are written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelix::export_ {

class FileWriter {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Creates the temporary file (mode 0666 before the file-creation mask) in the
  // target's directory; throws ExportError::io on failure, ExportError::other for a
  // target that must not be replaced.
  explicit FileWriter(const std::string& path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void write(std::string_view bytes);
  void write(std::span<const std::uint8_t> bytes);
  // Writes what is buffered, syncs, closes and renames the file into place; throws
  // ExportError::io, with the temporary removed and the target untouched.
  void close();
  // Drops the temporary; the target stays as it was.
  void discard() noexcept;
  // True once a write failed: the file can no longer be completed.
  bool failed() const noexcept { return failed_; }
  // Bytes accepted so far (written or buffered).
  std::uint64_t position() const noexcept { return position_; }

 private:
  void flush();
  void put(const char* data, std::size_t size);
  void write_all(const char* data, std::size_t size);
  [[noreturn]] void fail();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  bool failed_ = false;
  bool committed_ = false;
};

}  // namespace quelix::export_
