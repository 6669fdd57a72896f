#pragma once
// The occupation step of a closed-shell orbital update: optional
// maximum-overlap reordering, integer or Fermi-smeared occupations, and the new
// density. Columns, energies and occupations stay together throughout.

#include <cstddef>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"
#include "smearing.hpp"

namespace quelix::scf {

struct ClosedShellOccupation {
  Mat mos;                                   // columns after any maximum-overlap reordering
  std::vector<double> eps;                   // eps[j] is the energy of mos column j
  std::vector<double> occupations;           // per spin orbital, one per column, in [0, 1]
  std::optional<FermiOccupations> smearing;  // the Fermi record when smearing ran
  Mat density;                               // 2 sum_j occupations[j] c_j c_j^T
};

// c and eps as the diagonalisation returns them (one energy per column).
// With a reference (nbf x nocc, the occupied columns of an earlier update) the
// columns are reordered by mom_reorder and the energies move with them. Without
// smearing the first nocc columns are doubly occupied, so the maximum-overlap
// choice is what gets occupied. With smearing_sigma present and > 0 the Fermi
// occupations of the (reordered) energies are used, each paired with its own
// column; the reordering then leaves the density unchanged. Smearing errors
// (General) pass through.
ClosedShellOccupation occupy_closed_shell(Mat c, std::vector<double> eps, const Mat& s,
                                          const Mat* mom_reference, std::size_t nocc,
                                          std::optional<double> smearing_sigma, double n_electrons);

}  // namespace quelix::scf
