#include "file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/export/cube.hpp"

namespace quelix::export_ {

namespace {

// The byte count after which the test switch makes writes fail; none when unset.
std::uint64_t write_limit() {
  const char* text = std::getenv("QUELIX_TEST_WRITE_LIMIT");
  if (text == nullptr || *text == '\0') return UINT64_MAX;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' ? static_cast<std::uint64_t>(value) : UINT64_MAX;
}

std::atomic<unsigned> temporary_counter{0};

[[noreturn]] void refuse_target(const std::string& path, const std::string& why) {
  throw ExportError::other("refusing to write " + core::quoted(path) + ": " + why);
}

// Why the rename must not replace what is at `path` (a device, FIFO, directory or
// socket would be turned into a regular file); empty when nothing is there or it is a
// regular file.
std::string not_replaceable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return "it is not a regular file (only a regular file is ever replaced)";
}

// Why a write to `path` is refused; empty when it may go ahead, with `resolved` set to
// the file it replaces: the path itself, or, for a symbolic link, the regular file the
// link resolves to (written in its place; the link stays).
std::string refusal_of(const std::string& path, std::string& resolved) {
  // The C path would end at the first NUL and name a different file.
  if (path.find('\0') != std::string::npos) return "the name contains a NUL byte";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    std::string why = not_replaceable(path);
    if (why.empty()) resolved = path;
    return why;
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "a symbolic link to nothing that exists";
  resolved = real;
  std::free(real);
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "a symbolic link to " + core::quoted(resolved) + ", which is not a regular file";
  return {};
}

std::string write_target(const std::string& path) {
  std::string resolved;
  const std::string why = refusal_of(path, resolved);
  if (!why.empty()) refuse_target(path, why);
  return resolved;
}

// The directory the temporary file of a write to `file` is created in.
std::string directory_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

std::optional<std::string> output_target_problem(const std::string& path) {
  std::string resolved;
  std::string why = path.empty() ? std::string("the name is empty") : refusal_of(path, resolved);
  if (why.empty()) {
    const std::string dir = directory_of(resolved);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      why = "its directory " + core::quoted(dir) + " cannot be used: " + std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
      why = core::quoted(dir) + " is not a directory";
    else if (::access(dir.c_str(), W_OK | X_OK) != 0)
      why = "its directory " + core::quoted(dir) + " is not writable: " + std::strerror(errno);
  }
  if (why.empty()) return std::nullopt;
  return "refusing to write " + core::quoted(path) + ": " + why;
}

FileWriter::FileWriter(const std::string& path) : path_(write_target(path)), limit_(write_limit()) {
  // A name no other writer uses: the process id and a per-process counter, retried
  // when a stale file from another process holds it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = path_ + ".tmp." + std::to_string(::getpid()) + "." +
                 std::to_string(temporary_counter.fetch_add(1));
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) throw ExportError::io(std::strerror(errno));
  buffer_.reserve(kBufferBytes);
}

FileWriter::~FileWriter() { discard(); }

void FileWriter::discard() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

void FileWriter::fail() {
  const int error = errno;
  failed_ = true;
  discard();
  throw ExportError::io(std::strerror(error));
}

void FileWriter::write(std::string_view bytes) { put(bytes.data(), bytes.size()); }

void FileWriter::write(std::span<const std::uint8_t> bytes) {
  put(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void FileWriter::put(const char* data, std::size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    fail();
  }
  position_ += size;
  if (buffer_.size() + size <= kBufferBytes) {
    buffer_.insert(buffer_.end(), data, data + size);
    return;
  }
  flush();
  if (size < kBufferBytes) {
    buffer_.insert(buffer_.end(), data, data + size);
    return;
  }
  // Large blocks go straight to the file.
  write_all(data, size);
}

void FileWriter::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t chunk = size;
    if (written_ + chunk > limit_) {
      chunk = static_cast<std::size_t>(limit_ - written_);
      if (chunk == 0) {
        errno = ENOSPC;
        fail();
      }
    }
    const ssize_t n = ::write(fd_, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
}

void FileWriter::flush() {
  write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void FileWriter::close() {
  if (committed_) return;
  if (fd_ < 0) {
    errno = EBADF;
    fail();
  }
  // A stopped run puts no new file in place: the target keeps what it held.
  if (core::INTERRUPT.load()) {
    failed_ = true;
    discard();
    throw QuelixError::interrupted();
  }
  flush();
  if (::fsync(fd_) != 0) fail();
  const int fd = fd_;
  fd_ = -1;
  // Something else may have been put at the target while the file was written.
  if (const std::string why = not_replaceable(path_); !why.empty()) {
    ::close(fd);
    failed_ = true;
    ::unlink(temporary_.c_str());
    refuse_target(path_, why);
  }
  if (::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    failed_ = true;
    ::unlink(temporary_.c_str());
    throw ExportError::io(std::strerror(error));
  }
  committed_ = true;
}

}  // namespace quelix::export_
