/*
 * Accumulates wall and CPU time per named phase and prints the totals to stderr. A ScopedPhase
 * pushes an entry on a thread-local stack when built and charges the shared registry when
 * destroyed, so phases must close in the reverse of the order they opened. One thread at a time
 * owns the timer, from the opening of its outermost phase to its close; phases begun on other
 * threads meanwhile record nothing. The SCF_TIMING toggle governs the report, not the measuring.
 */
#include "quelix/core/phase_times.hpp"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/log.hpp"

namespace quelix::core {

namespace {

constexpr ConfigVar<bool> SCF_TIMING{"QUELIX_SCF_TIMING", &parse_toggle, &accept_any<bool>, false};

struct Open {
  std::size_t index;
  double wall0, cpu0;
  double child_wall = 0.0, child_cpu = 0.0;
};

struct Registry {
  std::mutex mutex;
  std::vector<PhaseTotal> totals;
  std::atomic<std::thread::id> owner{};
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local std::vector<Open> t_stack;
thread_local int t_muted = 0;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The clock covers the whole process, so four threads busy for 1 s add about 4 s. A failed read
// yields 0.0.
double cpu_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::size_t index_of(Registry& r, const char* name) {
  for (std::size_t i = 0; i < r.totals.size(); ++i)
    if (r.totals[i].name == name) return i;
  r.totals.push_back(PhaseTotal{name});
  return r.totals.size() - 1;
}

}  // namespace

ScopedPhase::ScopedPhase(const char* name) {
  if (t_muted > 0) return;
  Registry& r = registry();
  const std::thread::id me = std::this_thread::get_id();
  // Claims ownership for an outermost phase only; a nested one already runs on the owning thread.
  // A failed exchange leaves active_ unset, so the destructor does nothing.
  if (t_stack.empty()) {
    std::thread::id none{};
    if (!r.owner.compare_exchange_strong(none, me)) return;
  }
  std::size_t index = 0;
  {
    std::lock_guard lock(r.mutex);
    index = index_of(r, name);
  }
  t_stack.push_back(Open{index, wall_now(), cpu_now()});
  active_ = true;
}

ScopedPhase::~ScopedPhase() {
  if (!active_) return;
  const double wall = wall_now();
  const double cpu = cpu_now();
  const Open open = t_stack.back();
  t_stack.pop_back();
  const double dw = wall - open.wall0;
  const double dc = cpu - open.cpu0;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    PhaseTotal& t = r.totals[open.index];
    // Charges self time: an outer phase of 10 s holding a 4 s child adds 6 s here and the child
    // adds 4 s, so the printed total is still 10 s.
    t.wall_seconds += dw - open.child_wall;
    t.cpu_seconds += dc - open.child_cpu;
    ++t.calls;
  }
  if (!t_stack.empty()) {
    t_stack.back().child_wall += dw;
    t_stack.back().child_cpu += dc;
  } else {
    r.owner.store(std::thread::id{});
  }
}

PhaseMute::PhaseMute() { ++t_muted; }
PhaseMute::~PhaseMute() { --t_muted; }

std::vector<PhaseTotal> phase_totals() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.totals;
}

void reset_phase_totals() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.totals.clear();
}

bool phase_timing_enabled() { return toggle(SCF_TIMING); }

double process_cpu_seconds() { return cpu_now(); }

bool phases_idle() { return registry().owner.load() == std::thread::id{}; }

void report_phase_totals(std::string_view run) {
  // An open phase keeps an index into totals, so clearing them has to wait until no thread owns
  // the timer.
  if (!phases_idle() || !toggle(SCF_TIMING)) return;
  const std::vector<PhaseTotal> totals = phase_totals();
  reset_phase_totals();
  std::string text;
  double wall = 0.0, cpu = 0.0;
  for (const PhaseTotal& t : totals) {
    text += fmt::format("[timing] {} phase={} wall={:.6f} cpu={:.6f} calls={}\n", run, t.name,
                        t.wall_seconds, t.cpu_seconds, t.calls);
    wall += t.wall_seconds;
    cpu += t.cpu_seconds;
  }
  text += fmt::format("[timing] {} total wall={:.6f} cpu={:.6f}\n", run, wall, cpu);
  write_stderr(text);
}

}  // namespace quelix::core
