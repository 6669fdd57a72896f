/*
 * Checks a COSX grid size and throws on the first failure: a zero radial count, then an angular
 * order that is not exactly one of the tabulated ones, which the message lists.
 */
#include "quelix/scf/cosx_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::scf {

void validate_grid(std::uint64_t n_radial, std::uint64_t n_angular) {
  if (n_radial == 0) throw QuelixError::general("cosx grid: radial point count must be > 0");
  if (std::find(kCosxAngularOrders.begin(), kCosxAngularOrders.end(), n_angular) ==
      kCosxAngularOrders.end()) {
    throw QuelixError::general(
        fmt::format("cosx grid: angular order {} is not tabulated (supported: [{}])", n_angular,
                    fmt::join(kCosxAngularOrders, ", ")));
  }
}

}  // namespace quelix::scf
