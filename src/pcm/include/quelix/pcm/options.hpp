#pragma once
// Settings of COSMO continuum solvation.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelix::pcm {

// How the COSMO segment-interaction matrix is built.
enum class SMatrixKind : std::uint8_t {
  PointCharge = 0,      // segments interact as point charges
  GaussianSmeared = 1,  // segments interact as Gaussian-smeared charges
};

// The kind named exactly ("PointCharge", "GaussianSmeared"); nullopt otherwise.
std::optional<SMatrixKind> s_matrix_kind_from_name(std::string_view name);
// "PointCharge" or "GaussianSmeared".
std::string_view s_matrix_kind_name(SMatrixKind kind) noexcept;

// COSMO settings; plain data, tested by validate() before a cavity is built.
struct CosmoConfig {
  double epsilon = 0.0;                                      // relative dielectric constant
  double radius_scale = 1.17;                                // factor on the Bondi radii
  std::uint64_t lebedev_order = 110;                         // Lebedev points per atomic sphere
  SMatrixKind s_matrix_kind = SMatrixKind::GaussianSmeared;  // segment interaction

  // Refuses, in this order, an epsilon that is not finite and > 1, a radius
  // scale that is not finite and > 0, and a Lebedev order without a rule, each
  // with a General error naming the value. Changes nothing.
  void validate() const;

  friend bool operator==(const CosmoConfig&, const CosmoConfig&) = default;
};

}  // namespace quelix::pcm
