#include "quelix/core/parallel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"

namespace quelix::core {

std::pair<std::uint64_t, std::uint64_t> ParallelContext::aux_band(std::uint64_t n) const {
  const std::uint64_t s = size == 0 ? 1 : size;
  const std::uint64_t q = n / s;
  const std::uint64_t r = n % s;
  const std::uint64_t start = rank * q + (rank < r ? rank : r);
  const std::uint64_t end = start + q + (rank < r ? 1 : 0);
  return {start, end};
}

void ParallelContext::check_interrupted() const {
  if (INTERRUPT.load()) throw QuelixError::interrupted();
}

namespace {

// The signal handler may only do async-signal-safe work: it writes one byte into a
// pipe, and the waiting thread does the rest.
int g_wake_fd = -1;

extern "C" void on_sigint(int) {
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_wake_fd, &byte, 1);
  errno = saved_errno;
}

void wait_for_interrupts(int read_fd) {
  for (;;) {
    char buf[64];
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      write_stderr("\n[Quelix] Interrupt signal caught! Bailing out of kernels...\n");
      INTERRUPT.exchange(true, std::memory_order_seq_cst);
    }
  }
}

bool install_once() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // A full pipe must not block the handler: signals beyond the buffer are dropped,
  // and the flag is already set by then.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_fd = fds[1];
  try {
    std::thread(wait_for_interrupts, fds[0]).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_wake_fd = -1;
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = &on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

bool install_interrupt_handler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = install_once(); });
  return installed;
}

}  // namespace quelix::core
