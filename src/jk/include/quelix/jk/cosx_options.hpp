#pragma once
// Settings of the seminumerical (chain-of-spheres, COSX) exchange builder: the
// atom-centred grid it integrates on, its contraction kernel and density
// application, their word parsers and the grid check.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "quelix/quadrature/grid.hpp"

namespace quelix::jk {

// The grid settings are those of the molecular grids.
using quadrature::AtomicGridSpec;
using quadrature::PruneScheme;

// Contraction kernel of the seminumerical exchange builder.
enum class CosxBackend : std::uint8_t {
  Md3c1e = 0,  // "md3c1e": own three-centre one-electron kernel, optionally screened
  CosxA = 1,   // "cosx-a": one engine evaluation of the full A matrix per point
};

// Dense application of the density to the grid values.
struct CosxDense {
  friend bool operator==(const CosxDense&, const CosxDense&) = default;
};
// Shell-sparse application; a threshold of 0 keeps every shell.
struct CosxSparse {
  double eps_ao = 1e-10;  // basis-value threshold, finite and >= 0
  double eps_d = 1e-10;   // density threshold, finite and >= 0
  friend bool operator==(const CosxSparse&, const CosxSparse&) = default;
};
using CosxHalfTransform = std::variant<CosxDense, CosxSparse>;

// "md3c1e" or "cosx-a" exactly; anything else is a General error.
CosxBackend cosx_backend_from_str(std::string_view text);
// "dense" or "sparse" (both thresholds 1e-10) exactly; anything else is a General error.
CosxHalfTransform cosx_half_transform_from_str(std::string_view text);

// Settings of the seminumerical (chain-of-spheres) exchange builder.
struct CosxSettings {
  AtomicGridSpec grid{50, 110, PruneScheme::None};  // COSX grid
  bool overlap_fit = true;                          // overlap fitting of K
  CosxBackend backend = CosxBackend::Md3c1e;        // contraction kernel
  std::optional<double> screen_thresh = 1e-7;       // md3c1e pair screen; absent or 0 = off
  CosxHalfTransform half_transform = CosxSparse{};  // density application
  std::uint64_t screen_batch = 0;                   // points per screening region; 0 = per chunk
};

// Lebedev orders for which the COSX grid has an angular rule.
inline constexpr std::array<std::uint64_t, 6> kCosxAngularOrders{6, 14, 26, 50, 110, 302};

// Refuses a radial count of 0 (tested first) and an angular order without a
// Lebedev rule, each with a General error.
void validate_grid(std::uint64_t n_radial, std::uint64_t n_angular);

}  // namespace quelix::jk
