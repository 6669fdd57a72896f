#pragma once
// Pieces the induction and its gradients share.

#include <array>
#include <utility>
#include <vector>

#include "quelix/pcm/polarizable.hpp"

namespace quelix::pcm::detail {

// 1 / (dipole moment of a unit-normalised p Gaussian of exponent zeta).
double dipole_scale(double zeta);
// (i, j) or (j, i) among the excluded pairs.
bool excluded(const PolarizableSites& s, std::size_t i, std::size_t j);
// A charge at r does not act on site j when the first site within 1e-8 bohr of r is j
// itself or is excluded with j.
bool charge_skipped(const PolarizableSites& s, std::size_t j, const Vec3& r);
// (charge, position) of the point charges, then of the smeared charges.
std::vector<std::pair<double, Vec3>> charges_of(const core::ExternalPotential* ext);
// The damped field tensor of site j's dipole at site i, sites at ri and rj.
std::array<std::array<double, 3>, 3> damped_tensor(const PolarizableSites& s, std::size_t i,
                                                   std::size_t j, const Vec3& ri, const Vec3& rj);
// mu / |d|^3 - 3 (mu . d) d / |d|^5.
Vec3 dipole_kernel(const double* mu, const Vec3& d);

}  // namespace quelix::pcm::detail
