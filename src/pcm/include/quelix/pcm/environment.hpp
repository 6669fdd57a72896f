#pragma once
// Settings records of continuum solvation and polarisable embedding. They are
// plain data held by the SCF settings record; the code that acts on them reads
// them from there.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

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

// One polarisable embedding site.
struct PolarizableSite {
  std::array<double, 3> position{};  // bohr
  double alpha = 0.0;                // isotropic polarisability, bohr^3
};

// Polarisable embedding settings.
struct PolarizableSites {
  bool thole = true;                                                    // Thole damping on/off
  double thole_a = 2.1304;                                              // Thole parameter a
  std::vector<PolarizableSite> sites;                                   // site order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> excluded_pairs;  // either orientation
  double dipole_exponent = 10000.0;      // p Gaussian exponent, bohr^-2
  std::uint64_t max_sites_dense = 4000;  // largest dense solve
};

}  // namespace quelix::pcm
