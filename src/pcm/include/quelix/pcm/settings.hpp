#pragma once
// Settings records of continuum solvation. The SCF settings hold them as optional
// fields; the solvation code reads them from there.

#include <cstdint>

namespace quelix::pcm {

// How COSMO / PCM surface charges interact.
enum class SMatrixKind : std::uint8_t {
  PointCharge = 0,      // segments interact as point charges
  GaussianSmeared = 1,  // each segment charge is a normalised spherical Gaussian
};

// COSMO continuum solvation settings.
struct CosmoConfig {
  double epsilon = 0.0;               // relative dielectric constant (required)
  double radius_scale = 1.17;         // factor on the van der Waals radii
  std::uint64_t lebedev_order = 110;  // Lebedev points per atomic sphere
  SMatrixKind s_matrix_kind = SMatrixKind::GaussianSmeared;  // segment interaction

  friend bool operator==(const CosmoConfig&, const CosmoConfig&) = default;
};

// IEF-PCM settings; every field is checked when the PCM context is built.
struct PcmConfig {
  double epsilon = 0.0;                         // relative dielectric constant
  double radius_scale = 1.0;                    // factor on the IEF-PCM radii
  std::uint64_t lebedev_order = 110;            // Lebedev points per sphere
  SMatrixKind kind = SMatrixKind::PointCharge;  // point or Gaussian-smeared charges
};

}  // namespace quelix::pcm
