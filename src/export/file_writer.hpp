#pragma once
// A file written through one fixed buffer with plain system calls, so every
// failure carries the operating system's own text.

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

  // Creates or truncates the file (mode 0666 before the file-creation mask);
  // throws ExportError::io on failure.
  explicit FileWriter(const std::string& path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void write(std::string_view bytes);
  void write(std::span<const std::uint8_t> bytes);
  // Writes what is buffered and closes the file; throws ExportError::io.
  void close();
  // Bytes accepted so far (written or buffered).
  std::uint64_t position() const noexcept { return position_; }

 private:
  void flush();
  void put(const char* data, std::size_t size);

  int fd_ = -1;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;
};

}  // namespace quelix::export_
