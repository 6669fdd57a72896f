#pragma once
// Foster-Boys localisation of a set of orbitals by Jacobi sweeps of 2 x 2
// rotations on the three dipole matrices, and the atomic-orbital domains built
// around the localised orbitals' centres.

#include <array>
#include <cstdint>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::mp2 {

struct BoysResult {
  Mat c_loc;                     // nbf x n_orb, the input columns rotated
  Mat centers;                   // n_orb x 3, <m|r - O|m> about the dipole origin, bohr
  std::uint64_t iterations = 0;  // sweeps run
  bool converged = false;
};

// Sweeps until the largest rotation angle of a sweep is below 1e-8 or `max_iter`
// sweeps have run (then converged is false and iterations = max_iter). Angles
// below 1e-12 are not applied. Never fails: non-convergence is reported in the result.
BoysResult boys_localize(const Mat& c_orbs, const std::array<Mat, 3>& dipoles,
                         std::uint64_t max_iter);

struct LmpDomains {
  std::vector<std::vector<std::uint64_t>> orbital_domains;  // per orbital, ascending AO indices
  std::vector<std::uint8_t> ao_mask;                        // nbf flags, 1 when in some domain
  std::vector<std::uint64_t> ao_union;                      // ascending AOs whose flag is set
};

// Every function of every shell whose centre lies within `cutoff` (inclusive) of an
// orbital centre joins that orbital's domain. `offsets` has nshell + 1 entries
// (the last is nbf); `centers` has at least three columns x, y, z.
LmpDomains build_domains(const Mat& centers,
                         const std::vector<std::array<double, 3>>& shell_centres,
                         const std::vector<std::size_t>& offsets, double cutoff);

}  // namespace quelix::mp2
