#pragma once
// Memory plans: a stage declares every large buffer it will hold before allocating,
// and tests the set against the byte budget in one step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quelix::core {

enum class ReservationKind : std::uint8_t {
  Resident = 0,   // held for the whole stage
  Transient = 1,  // only one transient buffer lives at a time
  PerWorker = 2,  // one copy per thread
};

struct Reservation {
  std::string name;                // label in the report; unique within a plan
  std::uint64_t count = 0;         // number of elements
  std::uint64_t elem_bytes = 8;    // bytes per element
  std::uint64_t multiplicity = 1;  // copies, at least 1 (the worker count for PerWorker)
  ReservationKind kind = ReservationKind::Resident;

  // count x elem_bytes x multiplicity, saturating at 2^64 - 1.
  std::uint64_t bytes() const noexcept;
};

class MemoryPlan {
 public:
  // An empty plan with a fixed budget.
  static MemoryPlan with_budget_bytes(std::uint64_t budget_bytes, std::string_view stage);
  // An empty plan against resolve_budget_bytes(explicit_bytes).
  static MemoryPlan resolve(std::optional<std::uint64_t> explicit_bytes, std::string_view stage);
  static MemoryPlan resolve(std::optional<std::uint64_t> explicit_bytes, std::string&& stage);

  // Adds a reservation, or overwrites the one of the same name in place (it keeps
  // its position). A multiplicity of 0 counts as 1. Returns the plan for chaining.
  MemoryPlan& reserve_sized(std::string_view name, std::uint64_t count, std::uint64_t elem_bytes,
                            ReservationKind kind, std::uint64_t multiplicity);
  // f64 elements, one copy.
  MemoryPlan& reserve(std::string_view name, std::uint64_t count, ReservationKind kind);
  // f64 elements, one copy per worker (at least one).
  MemoryPlan& reserve_per_worker(std::string_view name, std::uint64_t count, std::uint64_t workers);

  // Resident and per-worker bytes plus the largest transient, saturating.
  std::uint64_t peak_bytes() const noexcept;
  // Throws the General refusal, followed by the report, when the peak exceeds the budget.
  void check() const;
  // Header line and one line per reservation, largest first (stable).
  std::string report() const;
  // Bytes the peak leaves of the budget (0 when over it).
  std::uint64_t room_bytes() const noexcept;
  // Columns of `per_column_elements` f64 values (times multiplicity) that fit in what
  // the peak leaves of the budget; at least 1.
  std::uint64_t fit_width(std::uint64_t per_column_elements, std::uint64_t multiplicity) const;

  const std::string& stage() const noexcept { return stage_; }
  const std::vector<Reservation>& reservations() const noexcept { return reservations_; }
  std::uint64_t budget_bytes() const noexcept { return budget_bytes_; }

 private:
  MemoryPlan(std::uint64_t budget_bytes, std::string stage)
      : stage_(std::move(stage)), budget_bytes_(budget_bytes) {}

  std::string stage_;
  std::vector<Reservation> reservations_;
  std::unordered_map<std::string, std::size_t> index_;
  std::uint64_t budget_bytes_ = 0;
};

}  // namespace quelix::core
