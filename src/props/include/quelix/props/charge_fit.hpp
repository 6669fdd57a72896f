#pragma once
// Charges fitted to the electrostatic potential of a density: CHELPG (least squares on
// a cubic grid around the molecule, total constrained to the molecular charge) and
// single-stage RESP (the same fit with a hyperbolic restraint on non-hydrogen charges,
// solved by fixed-point iteration). Lengths in bohr, potentials in hartree/e.
//
// The grid settings come from the environment on every call (defaults in brackets):
// QUELIX_CHELPG_SPACING [0.3], QUELIX_CHELPG_MARGIN [2.8], QUELIX_CHELPG_VDW_SCALE [1.0],
// QUELIX_CHELPG_OUTER_CUTOFF [2.8]; the restraint: QUELIX_RESP_RESTRAINT_WEIGHT [0.0005],
// QUELIX_RESP_RESTRAINT_B [0.1]. A bad value falls back to its default with a
// "[config]" line on standard error.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::props {

struct EspGridPoint {
  std::array<double, 3> position{};  // bohr
  double potential = 0.0;            // hartree / e
};

// The CHELPG grid settings as read now from the environment.
struct ChelpgSettings {
  double spacing = 0.3;       // bohr
  double margin = 2.8;        // bohr beyond the molecule's half-extent
  double vdw_scale = 1.0;     // factor on the IEF-PCM radii of the exclusion spheres
  double outer_cutoff = 2.8;  // bohr of shell beyond the exclusion spheres
  static ChelpgSettings from_env();
};

// The RESP restraint as read now from the environment.
struct RespSettings {
  double a = 0.0005;  // restraint weight
  double b = 0.1;     // restraint tightness
  static RespSettings from_env();
};

// Grid points outside every atom's exclusion sphere (ghost atoms included) and within
// outer_cutoff of some sphere, with the potential of the density and nuclei at each.
// Errors: General "chelpg_grid_esp: density shape [r, c] != (n,n)", "... spacing must
// be finite > 0, got {}", "... empty molecule", the memory-budget refusal of the
// candidate grid, "... no grid points survived ..."; errors of esp_at_points.
std::vector<EspGridPoint> chelpg_grid_esp(const core::Molecule& mol,
                                          const integrals::PreparedBasis& basis,
                                          const Mat& density, const ChelpgSettings& settings);

// The least-squares charges (one per atom position) summing to `total_charge`.
// Error: Lapack "solve_chelpg_normal_equations: bordered normal-equations solve failed ...".
std::vector<double> solve_chelpg_normal_equations(
    const std::vector<std::array<double, 3>>& atoms, const std::vector<EspGridPoint>& grid,
    double total_charge);

struct RespFit {
  std::vector<double> charges;  // one per atom
  std::uint64_t iterations = 0;  // fixed-point iterations made (at most 50)
  bool converged = false;        // largest charge change fell below 1e-8
};

// Restrained fit: diagonal a / sqrt(q_k^2 + b^2) added for every atom with restrained[k],
// at most 50 iterations from q = 0. The last charges are returned also when the cap is
// reached; `converged` says which. Error: Lapack "solve_resp_restrained: restrained
// normal-equations solve failed at iteration {}: {}".
RespFit solve_resp_restrained(const std::vector<std::array<double, 3>>& atoms,
                              const std::vector<EspGridPoint>& grid,
                              const std::vector<bool>& restrained, double total_charge, double a,
                              double b);

// Drivers: read the settings, build the grid, fit. An unconverged RESP fit writes a
// "warning: " line to standard error.
std::vector<double> chelpg_charges(const core::Molecule& mol,
                                   const integrals::PreparedBasis& basis, const Mat& density);
RespFit resp_charges(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const Mat& density);
// Both fits on one grid; fails as a whole when either fit fails.
std::pair<std::vector<double>, RespFit> chelpg_and_resp_charges(
    const core::Molecule& mol, const integrals::PreparedBasis& basis, const Mat& density);

}  // namespace quelix::props
