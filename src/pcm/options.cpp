/*
 * Translates interaction-kind names to and from their enum values and checks COSMO settings field
 * by field, throwing at the first unacceptable one.
 */
#include "quelix/pcm/options.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::pcm {

std::optional<SMatrixKind> s_matrix_kind_from_name(std::string_view name) {
  if (name == "PointCharge") return SMatrixKind::PointCharge;
  if (name == "GaussianSmeared") return SMatrixKind::GaussianSmeared;
  return std::nullopt;
}

// Anything other than PointCharge, even a value cast from outside the enum, reads as
// GaussianSmeared, so a new enumerator would need its own branch here.
std::string_view s_matrix_kind_name(SMatrixKind kind) noexcept {
  return kind == SMatrixKind::PointCharge ? "PointCharge" : "GaussianSmeared";
}

void validate(const CosmoConfig& cosmo) {
  // The isfinite test is what stops infinity, which would pass the comparison alone; an epsilon of
  // exactly 1.0 is refused as well.
  if (!(std::isfinite(cosmo.epsilon) && cosmo.epsilon > 1.0)) {
    throw QuelixError::general(
        fmt::format("cosmo: epsilon must be finite and > 1.0, got {}", core::shortest(cosmo.epsilon)));
  }
  if (!(std::isfinite(cosmo.radius_scale) && cosmo.radius_scale > 0.0)) {
    throw QuelixError::general(fmt::format("cosmo: radius_scale must be finite and > 0, got {}",
                                           core::shortest(cosmo.radius_scale)));
  }
  switch (cosmo.lebedev_order) {
    case 6:
    case 14:
    case 26:
    case 50:
    case 110:
    case 302:
      return;
    default:
      throw QuelixError::general(fmt::format(
          "cosmo: lebedev_order must be one of 6, 14, 26, 50, 110, 302, got {}", cosmo.lebedev_order));
  }
}

}  // namespace quelix::pcm
