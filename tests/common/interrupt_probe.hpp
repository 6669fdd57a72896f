#pragma once
// Runs a computation while a second thread raises the process-wide interrupt flag, as
// the SIGINT waiting thread does, and reports how the computation ended. The flag is
// lowered again afterwards so that later tests can run (the process itself never
// lowers it).

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"

namespace quelix_test {

// "interrupt" when the computation failed with the interrupt error, the display text
// of any other error, or "result" when it returned normally. The flag goes up after
// `delay`; zero raises it before the computation starts, a negative delay leaves
// raising it to the computation itself.
inline std::string run_interrupted(const std::function<void()>& body,
                                   std::chrono::milliseconds delay) {
  std::string outcome;
  if (delay.count() == 0) quelix::core::INTERRUPT.store(true);
  std::thread timer([delay] {
    if (delay.count() <= 0) return;
    std::this_thread::sleep_for(delay);
    quelix::core::INTERRUPT.exchange(true, std::memory_order_seq_cst);
  });
  try {
    body();
    outcome = "result";
  } catch (const quelix::QuelixError& e) {
    outcome = e.kind() == quelix::ErrorKind::Interrupted &&
                      std::string(e.what()) == "libint error: Interrupted by user"
                  ? "interrupt"
                  : std::string(e.what());
  }
  timer.join();
  quelix::core::INTERRUPT.store(false);
  return outcome;
}

// One row of a table of interruptible loops.
struct InterruptCase {
  const char* name;
  std::chrono::milliseconds delay;  // as for run_interrupted
  std::function<void()> run;
};

}  // namespace quelix_test
