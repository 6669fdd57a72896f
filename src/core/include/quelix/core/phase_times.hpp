#pragma once
// Wall-clock and processor-time totals of the named phases of a run (one-electron
// set-up, guess, integral screening, Fock builds, DIIS, diagonalisation, ...), so that a
// benchmark can tell where the time of an SCF goes.
//
// Phases nest: time spent inside an inner phase counts for the inner one only, so the
// totals partition the timed stretch. One thread at a time owns the timing: the first
// thread that opens a phase while none is open; phases opened elsewhere meanwhile
// (free-atom guesses on private pools, pool tasks) are not counted. A PhaseMute keeps
// the phases of a nested computation (a free-atom SCF run inline) inside the phase
// that encloses it. Opening and closing a phase costs two clock reads and one lock, so
// phases sit at the level of whole steps, never inside integral loops.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelix::core {

struct PhaseTotal {
  std::string name;
  double wall_seconds = 0.0;  // exclusive wall time
  double cpu_seconds = 0.0;   // exclusive processor time of the whole process (all threads)
  std::uint64_t calls = 0;
};

class ScopedPhase {
 public:
  // `name` must outlive the phase (a string literal).
  explicit ScopedPhase(const char* name);
  ~ScopedPhase();
  ScopedPhase(const ScopedPhase&) = delete;
  ScopedPhase& operator=(const ScopedPhase&) = delete;

 private:
  bool active_ = false;
};

// While alive, phases opened on this thread are not counted (their time stays with the
// enclosing phase).
class PhaseMute {
 public:
  PhaseMute();
  ~PhaseMute();
  PhaseMute(const PhaseMute&) = delete;
  PhaseMute& operator=(const PhaseMute&) = delete;
};

// The totals since the last reset, in the order the phases were first opened.
std::vector<PhaseTotal> phase_totals();
void reset_phase_totals();

// True when no phase is open on any thread.
bool phases_idle();

// Whether QUELIX_SCF_TIMING is on (re-read at every call): builders that report
// per-build figures beside the phase lines ask this first.
bool phase_timing_enabled();

// Processor time of the whole process in seconds.
double process_cpu_seconds();

// With QUELIX_SCF_TIMING on and no phase open, writes one line per phase to standard
// error, "[timing] <run> phase=<name> wall=<s> cpu=<s> calls=<n>", then a line with
// the sums, and resets the totals. Otherwise does nothing.
void report_phase_totals(std::string_view run);

}  // namespace quelix::core
