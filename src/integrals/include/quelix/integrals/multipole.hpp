#pragma once
// Electric multipole integrals over a prepared basis and what is derived from them.
// Every matrix is a dense row-major nbasis x nbasis array over basis functions. The
// integrals carry no electron charge: D_x = <mu|x - O_x|nu>,
// M_xy = <mu|(x - O_x)(y - O_y)|nu>. Origins are in bohr.
// Errors are QuelixError of the Libint variant.

#include <array>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::integrals {

// D_x, D_y, D_z.
std::array<Mat, 3> dipole(const PreparedBasis& basis, const std::array<double, 3>& origin);

// xx, xy, xz, yy, yz, zz.
std::array<Mat, 6> second_moment(const PreparedBasis& basis, const std::array<double, 3>& origin);

// <mu| |r - O|^2 |nu> = (xx + yy) + zz.
Mat r2_moment(const PreparedBasis& basis, const std::array<double, 3>& origin);

struct OrbitalMoments {
  Mat centroids;               // norb x 3, bohr, about the coordinate origin
  std::vector<double> spreads; // sqrt(<r^2> - |<r>|^2), bohr; 0 when not positive
};

// Centroids and spreads of the orbitals in the columns of `coefficients` (nbasis rows;
// another row count is a General error).
OrbitalMoments orbital_moments(const PreparedBasis& basis, const Mat& coefficients);

// 3 x 3 symmetric tensor s_ij = sum_mu,nu P_mu,nu <mu|(r_i - O_i)(r_j - O_j)|nu>, no factor,
// sign or trace removal. A density that is not nbasis x nbasis is a General error.
Mat density_second_moment(const PreparedBasis& basis, const Mat& density,
                          const std::array<double, 3>& origin);

}  // namespace quelix::integrals
