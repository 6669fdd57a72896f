/*
 * Keeps bulk data in a temporary file that has no name in any directory and moves it through raw
 * descriptor calls. create opens the file, the object owns the descriptor, and closing it in the
 * destructor or on move assignment lets the system free the space. Writes and reads share one file
 * position, so a writer must call rewind before the data can be read back from the start. Failures
 * reach the caller through fail as a QuelixError whose text starts with a label; sync and
 * drop_cache ignore theirs.
 */
#include "spill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/integrals/three_index_source.hpp"

namespace quelix::integrals::detail {

namespace {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void fail(std::string_view label, const std::string& reason) {
  std::string msg(label);
  msg += ": ";
  msg += reason;
  throw QuelixError::general(std::move(msg));
}

// Largest single transfer: Linux moves at most about 2 GiB per call anyway.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

void write_exact(int fd, const void* data, std::size_t bytes, std::string_view label) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const std::size_t want = bytes < kMaxChunk ? bytes : kMaxChunk;
    const ssize_t n = ::write(fd, p, want);
    if (n < 0) {
      // A signal arrived before any byte moved, so p and bytes still hold and the same call is
      // repeated.
      if (errno == EINTR) continue;
      fail(label, errno_text(errno));
    }
    // A write that stores nothing means the device is full.
    if (n == 0) fail(label, errno_text(ENOSPC));
    // The system may accept fewer bytes than asked, so the loop goes on from the first unwritten
    // one.
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

void read_exact(int fd, void* data, std::size_t bytes, std::string_view label) {
  char* p = static_cast<char*>(data);
  while (bytes > 0) {
    const std::size_t want = bytes < kMaxChunk ? bytes : kMaxChunk;
    const ssize_t n = ::read(fd, p, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(label, errno_text(errno));
    }
    if (n == 0) fail(label, "failed to fill whole buffer (file shorter than expected)");
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

SpillFile SpillFile::create(const std::string& dir) {
  // c_str() would end at the NUL and name a different directory.
  if (dir.find('\0') != std::string::npos) fail("tempfile", "temporary directory name holds a NUL byte");
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpillFile(fd);
  const int first = errno;
  // File systems without unnamed files: create a uniquely named one and remove the
  // name at once, so only the open descriptor keeps it alive.
  if (first != EOPNOTSUPP && first != EISDIR && first != EINVAL) fail("tempfile", errno_text(first));
  std::string templ = dir;
  if (templ.empty() || templ.back() != '/') templ += '/';
  templ += "quelix-eri3-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  // mkostemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("tempfile", errno_text(errno));
  if (::unlink(name.data()) != 0) {
    // close may change errno, so the cause of the failed unlink is saved first.
    const int err = errno;
    ::close(fd);
    fail("tempfile", errno_text(err));
  }
  return SpillFile(fd);
}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpillFile::write_all(const void* data, std::size_t bytes, std::string_view label) {
  write_exact(fd_, data, bytes, label);
}

void SpillFile::read_exact(void* data, std::size_t bytes) {
  // The qualified name is needed: inside the class, read_exact alone finds this member.
  detail::read_exact(fd_, data, bytes, "spill read");
}

void SpillFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) fail("seek", errno_text(errno));
}

void SpillFile::sync() noexcept { (void)::fdatasync(fd_); }

void SpillFile::drop_cache() noexcept { (void)drop_page_cache(fd_); }

}  // namespace quelix::integrals::detail
