#pragma once
// Van der Waals radii of the two continuum models. COSMO and IEF-PCM keep separate
// tables: they differ in their elements, their boron value, their Angstrom-to-bohr
// factor and their fallback. The IEF-PCM table also sizes the CHELPG exclusion spheres.

#include <cstdint>

namespace quelix::pcm {

// COSMO radius in bohr (Angstrom value x 1.8897261245650618) for the 24 tabulated
// elements. Any other Z is a General error naming Z.
double cosmo_radius_bohr(std::int32_t z);

// IEF-PCM radius in bohr (Angstrom value x 1.8897259886); Z outside the table gets
// 2.0 Angstrom. Never fails.
double pcm_radius_bohr(std::int32_t z);

}  // namespace quelix::pcm
