#pragma once
// The exchange–correlation potential of a Kohn–Sham reference as MO diagonals,
// <phi_n|v_xc|phi_n> per spin, for the static shift Sigma_x - v_xc of GW. For a
// global hybrid the exact-exchange share c_x K is part of v_xc, so the shift does
// not count exchange twice.

#include <string>
#include <utility>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::gw {

// d_n = sum_mu C[mu,n] (V C)[mu,n].
std::vector<double> mo_diagonal(const Mat& v, const Mat& c);

// (alpha, beta) diagonals over every MO column. Errors: General "KsXc::new: {}",
// "KsXcUks::new: {}", "vxc_diagonal_mo: missing density_beta" and a refusal of
// range-separated hybrids, whose long-range exchange diagonal is not built here.
std::pair<std::vector<double>, std::vector<double>> vxc_diagonal_mo(
    const core::Molecule& mol, const core::BasisSet& basis_set,
    const integrals::PreparedBasis& basis, const std::string& xc, const scf::ScfResult& scf);

}  // namespace quelix::gw
