#pragma once
// Screened occupied–virtual RI factors for large molecules: per localised occupied
// orbital, a small dense block over only the auxiliary functions that couple to it,
// built from three-centre integrals shell block by shell block.

#include <cstdint>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::rpa {

struct ScreenedBov {
  std::vector<std::vector<std::uint64_t>> aux_lists;  // per orbital, ascending
  std::vector<Mat> blocks;                            // per orbital, |aux_lists[i]| x n_vir
  std::vector<double> orbital_energies;               // semicanonical, ascending
  std::uint64_t n_occ = 0;
  std::uint64_t n_aux = 0;
};

// Blocks for the orbitals `c_occ_loc` (nbf x n_act, localised) of a restricted
// reference with `nocc` occupied orbitals. The screening runs on the localised
// orbitals, whose centroids the distance filter needs; each block is then rotated
// to the semicanonical orbitals of the localised space, which the energies belong to.
ScreenedBov build_screened_bov(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const scf::ScfResult& scf, double thresh, double r_ref,
                               std::uint64_t n_act, std::uint64_t nocc, const Mat& c_occ_loc);

}  // namespace quelix::rpa
