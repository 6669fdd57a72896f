#pragma once
// Domains of numerical settings. A settings record's `validate` states each
// field's domain with one of these; a value outside it throws the General error
// "{where}: {name} must be {rule} (got {value})", the value in its shortest plain
// form (NaN, inf and -inf for the special values). A NaN or infinite setting would
// otherwise flow into the computation and come back as a NaN or a plainly wrong
// energy reported as a result.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::core {

[[noreturn]] inline void refuse_setting(std::string_view where, std::string_view name,
                                        std::string_view rule, const std::string& value) {
  throw QuelixError::general(std::string(where) + ": " + std::string(name) + " must be " +
                             std::string(rule) + " (got " + value + ")");
}

// Any finite number.
inline void require_finite(std::string_view where, std::string_view name, double v) {
  if (!std::isfinite(v)) refuse_setting(where, name, "finite", shortest(v));
}

// Finite and > 0.
inline void require_positive(std::string_view where, std::string_view name, double v) {
  if (!(std::isfinite(v) && v > 0.0)) refuse_setting(where, name, "finite and > 0", shortest(v));
}

// Finite and >= 0 (negative zero included).
inline void require_non_negative(std::string_view where, std::string_view name, double v) {
  if (!(std::isfinite(v) && v >= 0.0)) refuse_setting(where, name, "finite and >= 0", shortest(v));
}

// Finite, >= 0 and below `bound`: a threshold past the bound discards what the
// method computes.
inline void require_threshold_below(std::string_view where, std::string_view name, double v,
                                    double bound) {
  if (!(std::isfinite(v) && v >= 0.0 && v < bound))
    refuse_setting(where, name, "finite, >= 0 and < " + shortest(bound), shortest(v));
}

// A count where zero means nothing to compute.
inline void require_count(std::string_view where, std::string_view name, std::uint64_t n) {
  if (n == 0) refuse_setting(where, name, ">= 1", "0");
}

}  // namespace quelix::core
