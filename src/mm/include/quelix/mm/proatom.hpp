#pragma once
// Spherically averaged free-atom densities for Hirshfeld partitioning: a radial table
// with linear interpolation, and its construction from a free atom's AO density.

#include <cstdint>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::mm {

// rho(r) of a free atom on ascending radii r (bohr), electrons per bohr^3, never
// negative. Both lists have one length; an empty table is 0 everywhere.
struct RadialProatom {
  std::vector<double> r;
  std::vector<double> rho;

  // rho_0 at and inside the first radius, 0 at and beyond the last one, linear in
  // between (bisection for the interval). Pure; O(log n), no allocation.
  double at(double x) const;
};

// The 110-point Lebedev average of the density of `density` (the free atom of atomic
// number z at the origin, basis functions of `basis`) at every radius, negative and NaN
// averages replaced by 0. Error: General "proatom chi eval: {}" when the basis has no
// functions for z.
RadialProatom spherically_averaged_proatom(std::int32_t z, const core::BasisSet& basis,
                                           const Mat& density, const std::vector<double>& radii);

}  // namespace quelix::mm
