#pragma once
// An anonymous temporary file for the three-index store: created without a name in the
// file system (or with one removed at once), closed - and so gone - with its owner.
// Every write and read moves exactly the bytes asked for; anything less is an error,
// so a full disk never turns into a short file read back as data.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelix::integrals::detail {

class SpillFile {
 public:
  // In `dir`. Error: General "tempfile: {}" with the system's text.
  static SpillFile create(const std::string& dir);

  SpillFile(SpillFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SpillFile& operator=(SpillFile&& other) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Appends `bytes` bytes at the current position. Error: General "<label>: {}".
  void write_all(const void* data, std::size_t bytes, std::string_view label);
  // Reads exactly `bytes` bytes from the current position; the end of the file before
  // that is an error too. Error: General "spill read: {}".
  void read_exact(void* data, std::size_t bytes);
  // Back to the start. Error: General "seek: {}".
  void rewind();
  // Data sync (failure ignored).
  void sync() noexcept;
  // Data sync and release of the file's pages from the page cache.
  void drop_cache() noexcept;

  int fd() const { return fd_; }

 private:
  explicit SpillFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes or reads exactly `bytes` bytes on `fd` at its current position, retrying
// interrupted and partial transfers. A failure, a write that makes no progress (full
// device) or an end of file before `bytes` throws General "<label>: <reason>".
void write_exact(int fd, const void* data, std::size_t bytes, std::string_view label);
void read_exact(int fd, void* data, std::size_t bytes, std::string_view label);

}  // namespace quelix::integrals::detail
