#include "file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quelix/export/cube.hpp"

namespace quelix::export_ {

namespace {
ExportError os_error() { return ExportError::io(std::strerror(errno)); }
}  // namespace

FileWriter::FileWriter(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw os_error();
  buffer_.reserve(kBufferBytes);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::write(std::string_view bytes) { put(bytes.data(), bytes.size()); }

void FileWriter::write(std::span<const std::uint8_t> bytes) {
  put(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void FileWriter::put(const char* data, std::size_t size) {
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
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void FileWriter::flush() {
  const char* data = buffer_.data();
  std::size_t size = buffer_.size();
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void FileWriter::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw os_error();
}

}  // namespace quelix::export_
