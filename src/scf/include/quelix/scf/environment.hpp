#pragma once
// Settings records of the environment an SCF runs in: external fields and
// charges, continuum solvation and polarisable embedding. They are plain data
// held by RhfConfig; the code that acts on them reads them from there.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/external_potential.hpp"
#include "quelix/pcm/settings.hpp"

namespace quelix::scf {

// The external field and charges are the core records: one definition for the
// integral code and the SCF settings.
using core::ExternalPotential;
using core::PointCharge;
using core::SmearedCharge;

// The continuum-solvation records belong to the solvation component.
using pcm::CosmoConfig;
using pcm::PcmConfig;
using pcm::SMatrixKind;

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

}  // namespace quelix::scf
