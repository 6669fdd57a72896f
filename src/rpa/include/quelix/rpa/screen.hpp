#pragma once
// Screened occupied–virtual RI factors for large molecules: per active occupied
// orbital, a small dense block over only the auxiliary functions that couple to it,
// built from three-centre integrals shell block by shell block (the full (P|μν)
// tensor is never formed).
//
// The entry point Boys-localises the active occupied orbitals, semicanonicalises
// them (diagonalises the Fock matrix within the localised space) and builds the
// blocks for those orbitals. Per orbital i, pass 1 accumulates v_p ≈ (p|ii) over the
// orbital-basis shell pairs that orbital i populates and keeps the auxiliary shells
// with max |v_p| > thresh; pass 2 computes (p|ia), over the shell pairs that couple
// orbital i to the virtual space, for every auxiliary shell pass 1 did not skip. The
// kept rows are the shells whose |v_p| or |(p|ia)| exceeds thresh, dressed with the
// metric factor restricted to those rows. A finite radius r_ref (with thresh > 0)
// attenuates the bounds by r_ref/d beyond r_ref from the orbital's centroid.

#include <cstdint>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::rpa {

struct BoysOccupied {
  Mat c_occ_loc;                 // nbf x n_act, Boys-localised active occupied columns
  std::uint64_t iterations = 0;  // Boys sweeps used
  bool converged = false;
};

struct ScreenedBov {
  std::vector<std::vector<std::uint64_t>> aux_lists;  // per orbital, ascending
  std::vector<Mat> blocks;                            // per orbital, |aux_lists[i]| x n_vir
  std::vector<double> orbital_energies;               // semicanonical, ascending
  std::uint64_t n_occ = 0;
  std::uint64_t n_aux = 0;
};

// Boys localisation (at most 200 sweeps; non-convergence is no error) of the
// `count` restricted orbitals from `first` on, with dipole integrals about the origin.
BoysOccupied boys_localize_occupied(const scf::ScfResult& scf, const integrals::PreparedBasis& basis,
                                    std::uint64_t first, std::uint64_t count);

// L⁻¹ of the lower Cholesky factor M = L Lᵀ. Errors: General "V cholesky failed: {}".
Mat cholesky_inverse_sqrt(const Mat& metric);

// Blocks for the localised orbitals `c_occ_loc` (nbf x n_act) of a restricted
// reference with `nocc` occupied orbitals; the virtual orbitals are the coefficient
// columns from nocc on. Reads QUELIX_G6_PROBE (a probe of orbital 0 on standard
// error) and QUELIX_G6_DEBUG (the distance-filter statistics line).
ScreenedBov build_screened_bov(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const scf::ScfResult& scf, double thresh, double r_ref,
                               std::uint64_t n_act, std::uint64_t nocc, const Mat& c_occ_loc);

// Localisation, then the blocks, for the active occupied orbitals of `mol`.
std::pair<ScreenedBov, BoysOccupied> build_screened_bov_boys(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    double thresh, double r_ref, std::uint64_t frozen_core);

}  // namespace quelix::rpa
