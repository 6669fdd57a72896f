#pragma once
// Maximum-overlap method: after a diagonalisation, the occupied positions take
// the new orbitals that overlap most with the previously occupied ones instead
// of the lowest-energy ones, so an occupied set cannot flip between iterations.

#include <cstddef>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::scf {

// Column j of the reordered matrix is column order[j] of the input; orbital
// energies travel with their columns, so energy i always belongs to column i.
struct MomOrbitals {
  Mat mos;                         // nbf x n: occupied set, open-shell set, virtual set
  std::vector<double> eps;         // eps[j] is the energy of mos column j
  std::vector<std::size_t> order;  // source column of every result column
};

// The permutation chosen for the new coefficients c (nbf x n, columns in
// ascending energy) against the reference occupied block ref_occ (nbf x r) and
// open-shell block ref_open (nbf x r'; nbf x 0 without an open shell):
//  - weights p_j = sum_i (ref_occ^T S c)_ij^2 (all 0 when n_occ = 0), indices
//    stably sorted by descending weight (a NaN weight ties with everything);
//    the first n_occ form the occupied set, in that order;
//  - with n_open > 0 the remaining candidates are ranked the same way by their
//    overlap with ref_open and the first n_open form the open-shell set;
//  - the rest, the virtual set, in ascending index (energy) order.
// Requires n_occ + n_open <= n.
std::vector<std::size_t> mom_order(const Mat& c, const Mat& s, const Mat& ref_occ,
                                   const Mat& ref_open, std::size_t n_occ, std::size_t n_open);

// Applies mom_order to the coefficients and to their energies together (eps
// holds one energy per column of c). The occupied orbitals of the result are its
// first n_occ (+ n_open) columns, whatever their energies; a caller that smears
// occupations passes the returned eps, so every occupation follows its column.
MomOrbitals mom_reorder(const Mat& c, const std::vector<double>& eps, const Mat& s,
                        const Mat& ref_occ, const Mat& ref_open, std::size_t n_occ,
                        std::size_t n_open);

}  // namespace quelix::scf
