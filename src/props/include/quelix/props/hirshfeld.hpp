#pragma once
// Hirshfeld (stockholder) partition of a molecular density: every atom receives the
// share rho_A / sum_B rho_B of the density, rho_A being a spherical free-atom
// (proatom) density on its nucleus, either supplied by the caller or a single 1s
// Slater density with a tabulated radius.
//
// Atoms with an effective core potential hold Z - n_core electrons in their proatom
// (the valence density the SCF describes) and their charge is counted from
// Z - n_core; ghost atoms have no proatom, take no share and carry charge 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/props/proatom.hpp"

namespace quelix::props {

// Radius R(Z) of the Slater model (bohr): the tabulated value for Z = 1..18, 1 angstrom
// otherwise; the 1s density Z zeta^3/pi exp(-2 zeta r) has zeta = 1 / R(Z).
double slater_proatom_radius(std::int32_t z);

// The provider asked once per non-ghost atom, in atom order: its answers and the
// 0-based indices of the atoms that take the Slater model.
struct Proatoms {
  std::vector<std::optional<RadialProatom>> density;  // one per atom; none for ghosts
  std::vector<std::size_t> fallback;
};
Proatoms resolve_proatoms(const core::Molecule& mol, const ProatomProvider* provider);

// The proatom densities of every atom at every point (natoms x npts; ghost rows zero).
Mat proatom_densities(const core::Molecule& mol, const Proatoms& proatoms,
                      const std::vector<std::array<double, 3>>& points);

// The points of a cube grid in its value order (x slowest, z fastest), each at
// origin + (i s_x, j s_y, k s_z) with the diagonal steps of the axes.
std::vector<std::array<double, 3>> cube_points(const integrals::ao_grid::GridSpec& grid);

// Hirshfeld weight rho_A / (sum_B rho_B + 1e-12) of every atom at every point.
Mat hirshfeld_weights(const Mat& proatom_rho);
// The same weights written over the proatom table, for callers short of memory.
void to_hirshfeld_weights(Mat& proatom_rho);

// One charge per atom from the total density on the 75 x 110 atom-centred grid, the
// populations scaled to the electron count. When any atom takes the Slater model (every
// atom without a provider), a warning naming those atoms goes to standard error. Errors: General "hirshfeld_charges: density (r, c) != nbf n",
// "hirshfeld_charges: chi eval failed: {}".
std::vector<double> hirshfeld_charges(const core::Molecule& mol, const core::BasisSet& basis,
                                      const Mat& density,
                                      const ProatomProvider* provider = nullptr);

// The r^3-weighted Hirshfeld volume (bohr^3) of every atom, integrated on the cube
// grid of QUELIX_HIRSHFELD_SPACING / QUELIX_HIRSHFELD_MARGIN (defaults 0.2, 6.0 bohr).
// For a one-atom molecule without provider the weight is rho / (rho + 1e-12): the
// free-atom reference volume. Errors: the memory-budget refusal of the whole grid
// evaluation; General "atomic_effective_volumes_hirshfeld: chi failed: {}".
std::vector<double> atomic_effective_volumes_hirshfeld(const core::Molecule& mol,
                                                       const core::BasisSet& basis,
                                                       const Mat& density,
                                                       const ProatomProvider* provider = nullptr);

}  // namespace quelix::props
