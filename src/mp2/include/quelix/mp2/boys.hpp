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
// below 1e-12 are not applied. Non-convergence is reported in the result; orbitals or
// dipole matrices holding a non-finite entry are refused (General error): every angle
// of such a sweep is NaN, which no test rejects, and the sweep would report converged.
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

// Occupied pseudo-density exp(t F_loc) folded into the localised orbitals,
// X = C_loc exp(t F_loc) C_loc^T, formed only on the AO pairs (mu, nu) that share an
// orbital domain (0 elsewhere). F_loc = C_loc^T F C_loc.
Mat build_pseudo_density_occ_sparse(const Mat& c_loc, const Mat& f_loc, const LmpDomains& domains,
                                    double t);
// Virtual pseudo-density sum_c exp(-t eps[offset + c]) C_vir[:,c] C_vir[:,c]^T on the
// block of the domain union (0 elsewhere).
Mat build_pseudo_density_vir_sparse(const Mat& c_vir, const std::vector<double>& eps,
                                    std::size_t offset, const LmpDomains& domains, double t);

}  // namespace quelix::mp2
