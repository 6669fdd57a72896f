#include "file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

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

// The directory the temporary file of a write to `file` is created in.
std::string directory_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string last_component(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The file system's limit `name` (_PC_NAME_MAX, _PC_PATH_MAX) for `dir`, or `fallback`
// where the directory does not say.
std::size_t limit_of(const std::string& dir, int name, long fallback) {
  errno = 0;
  const long v = ::pathconf(dir.c_str(), name);
  return static_cast<std::size_t>(v > 0 ? v : fallback);
}

// Why the file system would not take `file` as a name: the last component longer than
// its directory allows, or the whole path at or past the path limit. Found here rather
// than as a failed open after the work that produces the file.
std::string length_problem(const std::string& file) {
  const std::string dir = directory_of(file);
  const std::size_t name_max = limit_of(dir, _PC_NAME_MAX, NAME_MAX);
  const std::size_t name = last_component(file).size();
  if (name > name_max)
    return fmt::format("its name is {} bytes long; the file system takes at most {} bytes in a "
                       "name",
                       name, name_max);
  const std::size_t path_max = limit_of(dir, _PC_PATH_MAX, PATH_MAX);
  if (file.size() >= path_max)
    return fmt::format("the path is {} bytes long; the file system takes at most {} bytes in a "
                       "path",
                       file.size(), path_max - 1);
  return {};
}

// Why an existing regular file must not be replaced by this user. A file whose mode
// gives its owner no write permission is taken as protected even where the process
// could replace it anyway (the superuser, who passes every access check).
std::string protection_problem(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const unsigned mode = static_cast<unsigned>(st.st_mode) & 07777u;
  if ((st.st_mode & S_IWUSR) == 0)
    return fmt::format("it is read-only (mode {:04o}); a file that may not be written is not "
                       "replaced",
                       mode);
  if (::access(file.c_str(), W_OK) != 0)
    return fmt::format("it may not be written by this user (mode {:04o}): {}", mode,
                       std::strerror(errno));
  return {};
}

// Why a write to `path` is refused; empty when it may go ahead, with `resolved` set to
// the file it replaces: the path itself, or, for a symbolic link, the regular file the
// link resolves to (written in its place; the link stays).
std::string refusal_of(const std::string& path, std::string& resolved) {
  // The C path would end at the first NUL and name a different file.
  if (path.find('\0') != std::string::npos) return "the name contains a NUL byte";
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    if (std::string why = not_replaceable(path); !why.empty()) return why;
  } else {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return "a symbolic link to nothing that exists";
    target = real;
    std::free(real);
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return "a symbolic link to " + core::quoted(target) + ", which is not a regular file";
  }
  if (std::string why = protection_problem(target); !why.empty()) return why;
  if (std::string why = length_problem(target); !why.empty()) return why;
  resolved = target;
  return {};
}

std::string write_target(const std::string& path) {
  std::string resolved;
  const std::string why = refusal_of(path, resolved);
  if (!why.empty()) refuse_target(path, why);
  return resolved;
}

// The temporary beside `target`: its name cut so that the suffix still fits the
// directory's name limit, which a name near that limit would otherwise pass.
std::string temporary_name(const std::string& target, const std::string& suffix) {
  const std::string dir = directory_of(target);
  const std::size_t name_max = limit_of(dir, _PC_NAME_MAX, NAME_MAX);
  std::string name = last_component(target);
  if (name.size() + suffix.size() > name_max)
    name.resize(name_max > suffix.size() ? name_max - suffix.size() : 0);
  const std::size_t slash = target.rfind('/');
  return (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + name + suffix;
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

FileLanding FileLanding::of(const std::string& path) {
  FileLanding l;
  if (path.empty() || path.find('\0') != std::string::npos) return l;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    l.exists = true;
    l.device = static_cast<std::uint64_t>(st.st_dev);
    l.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    l.name = real;
    std::free(real);
    return l;
  }
  if (char* dir = ::realpath(directory_of(path).c_str(), nullptr)) {
    l.name = std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") + last_component(path);
    std::free(dir);
  }
  return l;
}

bool FileLanding::same_as(const FileLanding& other) const noexcept {
  if (exists && other.exists) return device == other.device && inode == other.inode;
  return !name.empty() && name == other.name;
}

void RunFiles::add(const std::string& path, std::string label) {
  files_.emplace_back(FileLanding::of(path), std::move(label));
}

std::optional<std::string> RunFiles::label_of(const std::string& path) const {
  const FileLanding target = FileLanding::of(path);
  for (const auto& [landing, label] : files_)
    if (target.same_as(landing)) return label;
  return std::nullopt;
}

bool same_file(const std::string& a, const std::string& b) {
  return FileLanding::of(a).same_as(FileLanding::of(b));
}

std::optional<std::string> output_target_problem(const std::string& path, const RunFiles& others) {
  if (auto why = output_target_problem(path)) return why;
  if (const auto label = others.label_of(path))
    return "refusing to write " + core::quoted(path) + ": it is the same file as " + *label;
  return std::nullopt;
}

FileWriter::FileWriter(const std::string& path) : path_(write_target(path)), limit_(write_limit()) {
  // A name no other writer uses: the process id and a per-process counter, retried
  // when a stale file from another process holds it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = temporary_name(path_, ".tmp." + std::to_string(::getpid()) + "." +
                                           std::to_string(temporary_counter.fetch_add(1)));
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
  // A replaced file keeps its permission bits (a private 0600 result stays private);
  // a new one has 0666 less the file-creation mask, as created.
  struct stat old {};
  if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 0777) != 0) {
    const int error = errno;
    ::close(fd);
    failed_ = true;
    ::unlink(temporary_.c_str());
    throw ExportError::io(std::strerror(error));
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
