/*
 * Turns the text of two COSX settings into typed values and checks the point counts of a COSX
 * grid. Names must match exactly, including case, and an unknown name or angular order ends in a
 * QuelixError that lists the accepted ones.
 */
#include "quelix/jk/cosx_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::jk {

CosxBackend cosx_backend_from_str(std::string_view text) {
  if (text == "md3c1e") return CosxBackend::Md3c1e;
  if (text == "cosx-a") return CosxBackend::CosxA;
  throw QuelixError::general(fmt::format(
      "unknown cosx_backend '{}': valid options are 'md3c1e' (default) and 'cosx-a'", text));
}

CosxHalfTransform cosx_half_transform_from_str(std::string_view text) {
  if (text == "dense") return CosxDense{};
  if (text == "sparse") return CosxSparse{1e-10, 1e-10};
  throw QuelixError::general(fmt::format(
      "unknown cosx_half_transform '{}': valid options are 'sparse' (default) and 'dense'", text));
}

// The radial count is tested first, so 0 radial points with an untabulated angular order reports
// only the radial error.
void validate_grid(std::uint64_t n_radial, std::uint64_t n_angular) {
  if (n_radial == 0) throw QuelixError::general("cosx grid: radial point count must be > 0");
  if (std::find(kCosxAngularOrders.begin(), kCosxAngularOrders.end(), n_angular) ==
      kCosxAngularOrders.end()) {
    throw QuelixError::general(
        fmt::format("cosx grid: angular order {} is not tabulated (supported: [{}])", n_angular,
                    fmt::join(kCosxAngularOrders, ", ")));
  }
}

}  // namespace quelix::jk
