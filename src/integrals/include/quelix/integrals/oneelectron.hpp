#pragma once
// One-electron matrices over a prepared basis: overlap, kinetic energy, attraction to
// the nuclei, to external point and smeared charges, the uniform-field term, the ECP
// potential with its derivatives, and the core Hamiltonians built from them.
//
// Every matrix is a dense row-major nbasis x nbasis array; row and column = basis
// function index (shell offset plus position inside the shell). Nuclear charges are the
// prepared basis' atom charges: Z minus the ECP core, 0 for a ghost atom.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/ecp.hpp"  // V_ECP and its derivatives
#include "quelix/integrals/multipole.hpp"

namespace quelix::integrals {

// Shells of at least this many make the symmetric fills run on the pool.
inline constexpr std::size_t kParallelShells = 64;

// <mu|nu>.
Mat overlap(const PreparedBasis& basis);
// <mu|-1/2 nabla^2|nu>.
Mat kinetic(const PreparedBasis& basis);
// -sum_A Z_A <mu|1/|r - R_A||nu> over the nuclear charges.
Mat nuclear(const PreparedBasis& basis);
// As nuclear, the external point charges added to the nuclei (a positive charge lowers V).
Mat nuclear_with_external(const PreparedBasis& basis, const core::ExternalPotential& ext);

// F_x D_x + F_y D_y + F_z D_z with dipole integrals about the coordinate origin; the
// zero matrix, without any integral, when every component equals 0.
Mat field_hcore_term(const PreparedBasis& basis, const std::array<double, 3>& field);

// -sum_k q_k (g_k|mu nu) / I_k: attraction to the charge densities
// q_k (zeta_k/pi)^(3/2) exp(-zeta_k |r - R_k|^2), zeta_k = 1/width_k^2. Errors of the
// site basis (a zero or non-finite width) and of the engine creation pass through.
Mat smeared_attraction(const PreparedBasis& basis, std::span<const core::SmearedCharge> charges);

// T + V, with the external charges and field when `ext` is given (null: none).
// Order of summation ((T + V) + smeared) + field.
Mat hcore_with_external(const PreparedBasis& basis, const core::ExternalPotential* ext);

// T + V (+ V_ECP when the molecule carries an ECP). Errors: the ECP failures below, and
// General "V_ECP dimension (r, c) != hcore dimension (r, c)" when the basis has Cartesian
// shells of l >= 2 (the ECP matrix is over solid harmonics).
Mat hcore_ecp(const PreparedBasis& basis, const core::Molecule& mol,
              const core::BasisSet& basis_set);
Mat hcore_ecp_with_external(const PreparedBasis& basis, const core::Molecule& mol,
                            const core::BasisSet& basis_set, const core::ExternalPotential* ext);

}  // namespace quelix::integrals
