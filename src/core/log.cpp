/*
 * Sends text to stderr under one process-wide mutex, so messages from different threads do not
 * interleave; warn builds its whole line first and hands it over in a single call.
 */
#include "quelix/core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quelix::core {

namespace {
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void warn(std::string_view text) {
  std::string line = "warning: ";
  line += text;
  line += '\n';
  write_stderr(line);
}

}  // namespace quelix::core
