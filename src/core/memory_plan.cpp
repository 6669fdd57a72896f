/*
 * Collects named memory reservations for a stage and judges their combined peak against a byte
 * budget. Resident and per-worker entries add up, while of the transient ones only the largest
 * counts, on the rule that no two are alive at once. check throws with the full table when the
 * peak does not fit, and fit_width turns the remaining room into a number of columns.
 */
#include "quelix/core/memory_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/front.hpp"
#include "quelix/core/memory.hpp"

namespace quelix::core {

namespace {
std::string gb(std::uint64_t bytes, int decimals) {
  return fixed(static_cast<double>(bytes) / 1e9, decimals);
}

std::string kind_label(const Reservation& r) {
  switch (r.kind) {
    case ReservationKind::Resident:
      return "resident";
    case ReservationKind::Transient:
      return "transient";
    case ReservationKind::PerWorker:
      return fmt::format("per-worker x{}", r.multiplicity);
  }
  return "";
}
}  // namespace

std::uint64_t Reservation::bytes() const noexcept {
  return sat_mul(sat_mul(count, elem_bytes), multiplicity);
}

MemoryPlan MemoryPlan::with_budget_bytes(std::uint64_t budget_bytes, std::string_view stage) {
  return MemoryPlan(budget_bytes, std::string(stage));
}

MemoryPlan MemoryPlan::resolve(std::optional<std::uint64_t> explicit_bytes,
                               std::string_view stage) {
  return MemoryPlan(resolve_budget_bytes(explicit_bytes), std::string(stage));
}

MemoryPlan MemoryPlan::resolve(std::optional<std::uint64_t> explicit_bytes, std::string&& stage) {
  return MemoryPlan(resolve_budget_bytes(explicit_bytes), std::move(stage));
}

MemoryPlan& MemoryPlan::reserve_sized(std::string_view name, std::uint64_t count,
                                      std::uint64_t elem_bytes, ReservationKind kind,
                                      std::uint64_t multiplicity) {
  // A multiplicity of 0 becomes 1; otherwise the entry would count as zero bytes and drop out of
  // the peak.
  Reservation r{std::string(name), count, elem_bytes, multiplicity == 0 ? 1 : multiplicity, kind};
  auto it = index_.find(r.name);
  if (it != index_.end()) {
    // Reserving a name again replaces the earlier entry in its place, so a revised size is not
    // counted twice.
    reservations_[it->second] = std::move(r);
  } else {
    // Must come before the push_back: size() is then the position of the new entry, and r still
    // owns its name. index_ stores positions, so reordering or erasing reservations_ would break
    // it.
    index_.emplace(r.name, reservations_.size());
    reservations_.push_back(std::move(r));
  }
  return *this;
}

MemoryPlan& MemoryPlan::reserve(std::string_view name, std::uint64_t count, ReservationKind kind) {
  // Counts are in 8-byte elements, the size of a double.
  return reserve_sized(name, count, 8, kind, 1);
}

MemoryPlan& MemoryPlan::reserve_per_worker(std::string_view name, std::uint64_t count,
                                           std::uint64_t workers) {
  return reserve_sized(name, count, 8, ReservationKind::PerWorker, workers < 1 ? 1 : workers);
}

// Example: 3 GB resident, 2 GB over all workers and transients of 4 GB and 1 GB give 3 + 2 + 4 = 9
// GB.
std::uint64_t MemoryPlan::peak_bytes() const noexcept {
  std::uint64_t held = 0;
  std::uint64_t largest_transient = 0;
  for (const Reservation& r : reservations_) {
    if (r.kind == ReservationKind::Transient) {
      largest_transient = std::max(largest_transient, r.bytes());
    } else {
      held = sat_add(held, r.bytes());
    }
  }
  return sat_add(held, largest_transient);
}

void MemoryPlan::check() const {
  if (reservations_.empty()) return;
  const std::uint64_t peak = peak_bytes();
  if (budget_bytes_ >= peak) return;
  throw QuelixError::general(fmt::format(
      "{} requires {}; budget is {} \u2014 raise {} or shrink the system\n{}", stage_,
      refusal_size(peak), refusal_size(budget_bytes_), budget_setting(), report()));
}

std::string MemoryPlan::report() const {
  std::string out = fmt::format("  memory plan [{}]: peak {} GB of {} GB budget\n", stage_,
                                gb(peak_bytes(), 3), gb(budget_bytes_, 3));
  // Sorts pointers, not the reservations, so the positions held in index_ stay valid. The stable
  // sort keeps entries of equal size in the order they were first reserved.
  std::vector<const Reservation*> rows;
  rows.reserve(reservations_.size());
  for (const Reservation& r : reservations_) rows.push_back(&r);
  std::stable_sort(rows.begin(), rows.end(), [](const Reservation* a, const Reservation* b) {
    return a->bytes() > b->bytes();
  });
  for (const Reservation* r : rows) {
    out += fmt::format("    {:>10} GB  {:<12}  {}\n", gb(r->bytes(), 3), kind_label(*r), r->name);
  }
  return out;
}

std::uint64_t MemoryPlan::room_bytes() const noexcept {
  const std::uint64_t peak = peak_bytes();
  // An overdrawn plan has no room; the plain unsigned difference would wrap to a huge value.
  return peak > budget_bytes_ ? 0 : budget_bytes_ - peak;
}

// Returns how many columns fit beside the reservations made so far, so those must be entered
// first. With 1000 bytes of room, 10 elements per column and 4 workers, a column costs 10 * 8 * 4
// = 320 bytes and the width is 3.
std::uint64_t MemoryPlan::fit_width(std::uint64_t per_column_elements,
                                    std::uint64_t multiplicity) const {
  const std::uint64_t column_bytes =
      sat_mul(sat_mul(per_column_elements, 8), multiplicity < 1 ? 1 : multiplicity);
  // Avoids dividing by zero when a column has no elements.
  if (column_bytes == 0) return 1;
  const std::uint64_t width = room_bytes() / column_bytes;
  // At least one column is returned even if it does not fit, so the result alone does not prove
  // that the budget holds.
  return width < 1 ? 1 : width;
}

}  // namespace quelix::core
