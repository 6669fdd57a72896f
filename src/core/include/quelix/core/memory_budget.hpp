#pragma once
// A memory budget as a user writes it (GiB, 2^30 bytes) and as the library uses it
// (bytes). Every front converts through here, so the unit and the rule for "unset"
// exist once: a value that is not > 0 (zero, negative, NaN) or that truncates to
// 0 bytes asks for the automatic budget, and the library reads 0 bytes the same way.

#include <cstdint>
#include <optional>

namespace quelix::core {

inline constexpr double kBytesPerGiB = 1073741824.0;  // 2^30

struct MemoryBudget {
  std::uint64_t bytes = 0;  // 0: automatic (resolved from the environment and the machine)

  // gib * 2^30 truncated, saturating at 2^64 - 1 (infinity gives 2^64 - 1); automatic
  // when absent, not > 0 or below one byte.
  static MemoryBudget from_gib(std::optional<double> gib) noexcept;

  bool automatic() const noexcept { return bytes == 0; }
  // The byte count when one was asked for; nothing when automatic.
  std::optional<std::uint64_t> explicit_bytes() const noexcept {
    if (automatic()) return std::nullopt;
    return bytes;
  }
};

}  // namespace quelix::core
