#pragma once
// The grid check of the seminumerical (chain-of-spheres, COSX) exchange
// settings. The settings record, its option types and their word parsers
// live with the SCF settings record in config.hpp.

#include <array>
#include <cstdint>

#include "quelix/scf/config.hpp"

namespace quelix::scf {

// Lebedev orders for which the COSX grid has an angular rule.
inline constexpr std::array<std::uint64_t, 6> kCosxAngularOrders{6, 14, 26, 50, 110, 302};

// Refuses a radial count of 0 (tested first) and an angular order without a
// Lebedev rule, each with a General error.
void validate_grid(std::uint64_t n_radial, std::uint64_t n_angular);

}  // namespace quelix::scf
