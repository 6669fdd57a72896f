#pragma once
// VV10 non-local correlation on one molecular grid that serves as both the inner
// and the outer integration grid; partners of a point are the active points of
// the same grid within the 3 x 3 x 3 block of 40-bohr cells around it.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/vxc.hpp"

namespace quelix::dft {

// Short-range damping of the kernel: none, or terfc with r0 and an optional width.
struct Vv10Damping {
  bool terfc = false;
  double r0 = 0.0;
  std::optional<double> omega_bohr_inv;
};

struct Vv10Potentials {
  std::vector<double> v_rho, v_gamma, energy_density;
  std::vector<bool> active;
  double energy = 0.0;
};

struct CellList {
  std::vector<std::vector<std::size_t>> cells;
  double inv_cell_size = 0.025;
  std::array<double, 3> origin{};
  std::array<std::size_t, 3> dims{};

  static CellList build(const std::vector<std::array<double, 3>>& positions,
                        const std::vector<bool>& active);
  void neighbors_into(const std::array<double, 3>& position, std::vector<std::size_t>& out) const;
};

// erfc by the 28-coefficient Chebyshev approximation.
double vv10_erfc(double z);

Vv10Potentials vv10_internal_cutoff(std::span<const GridPoint> points, const DensityGrid& density,
                                    const Vv10Damping& damping, double c, double b);

// Adds the VV10 potential matrix into `fock`; returns the VV10 energy.
double add_vv10_scratch(std::span<const GridPoint> points, const AoBlock& ao,
                        const DensityGrid& density, const Vv10Params& params, Mat& fock,
                        VxcScratch& scratch);

struct Vv10Damped {
  std::vector<double> v_rho;
  double energy = 0.0;
  std::vector<double> v_gamma;
};

Vv10Damped compute_vv10_damped_energy_and_potentials(std::span<const GridPoint> points,
                                                     const DensityGrid& density,
                                                     const Vv10Params& params,
                                                     const Vv10Damping& damping);

}  // namespace quelix::dft
