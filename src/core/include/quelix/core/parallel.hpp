#pragma once
// Sharing work between cooperating participants, and the process-wide interrupt flag.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace quelix::core {

// Set (never cleared) by the SIGINT waiting thread once an interrupt has arrived;
// read by the SCF loops and the Fock builders. It has exactly one writer.
inline std::atomic<bool> INTERRUPT{false};

// Installs the SIGINT handler: the signal handler only wakes a dedicated waiting
// thread, which writes "\n[Quelix] Interrupt signal caught! Bailing out of kernels...\n"
// to standard error and then sets INTERRUPT. Installs once per process; later calls
// return the first result. Returns false when the handler could not be installed.
bool install_interrupt_handler();

// One participant of a cooperating set: rank below size. A single-process run is
// rank 0 of size 1.
struct ParallelContext {
  std::uint64_t rank = 0;  // this participant's index
  std::uint64_t size = 1;  // number of participants (0 is treated as 1)

  // This participant's contiguous share [start, end) of n items; the first n mod size
  // participants get one item more, shares are ordered by rank and cover 0..n once.
  std::pair<std::uint64_t, std::uint64_t> aux_band(std::uint64_t n) const;

  // The items at positions i with i mod size == rank, in input order.
  template <class T>
  std::vector<T> stripe(const std::vector<T>& items) const {
    const std::uint64_t s = size == 0 ? 1 : size;
    std::vector<T> out;
    for (std::uint64_t i = rank; i < items.size(); i += s) out.push_back(items[i]);
    return out;
  }

  // Throws the Interrupted error ("libint error: Interrupted by user") once INTERRUPT is set.
  void check_interrupted() const;
};

// The poll of every loop that can run longer than a tenth of a second: throws the
// Interrupted error once INTERRUPT is set. Polled once per chunk of work, a loop stops
// within one chunk.
void poll_interrupt();

namespace testing {
// Test hook: the k-th poll from now (k >= 1) raises INTERRUPT just after it has read the
// flag, as a signal arriving between two polls does, so the run must notice it at a later
// poll or before it hands out its result; k = 0 disarms. Polls are counted while armed.
void raise_interrupt_at_poll(std::uint64_t k);
// Starts counting polls from zero without raising anything.
void count_polls();
// The polls counted since the hook was last armed or counting started.
std::uint64_t polls_counted();
}  // namespace testing

}  // namespace quelix::core
