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

void ParallelContext::check_interrupted() const { poll_interrupt(); }

namespace {
// The test hook's state. `g_hook_on` is the only thing an ordinary poll reads.
std::atomic<bool> g_hook_on{false};
std::atomic<std::uint64_t> g_polls{0};
std::atomic<std::uint64_t> g_raise_at{0};  // 0: count only

void count_poll() {
  const std::uint64_t n = g_polls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == g_raise_at.load(std::memory_order_relaxed))
    INTERRUPT.exchange(true, std::memory_order_seq_cst);
}
}  // namespace

void poll_interrupt() {
  if (INTERRUPT.load()) throw QuelixError::interrupted();
  if (g_hook_on.load(std::memory_order_relaxed)) count_poll();
}

namespace testing {
void raise_interrupt_at_poll(std::uint64_t k) {
  g_hook_on.store(false);
  g_polls.store(0);
  g_raise_at.store(k);
  g_hook_on.store(k != 0);
}
void count_polls() {
  raise_interrupt_at_poll(0);
  g_hook_on.store(true);
}
std::uint64_t polls_counted() { return g_polls.load(); }
}  // namespace testing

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

