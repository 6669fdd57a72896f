#pragma once
// The one-electron terms of analytic nuclear gradients, for the Hartree-Fock and the
// Kohn-Sham drivers alike. Arrays as in gradient.hpp: dense row-major natoms x 3,
// dE/dR in hartree per bohr, every term starting from zeros.

#include <array>
#include <span>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::scf {

// Nuclear repulsion (non-ghost atoms, charges Z - ECP core), -sum W dS/dR, +sum D dT/dR,
// +sum D dV/dR (the operator's dependence on each nucleus included) and, with `ext`,
// the nuclei in the external charges and field, the electrons' field energy (central
// differences of sum D H_field over displaced bases, h = 1e-4 bohr) and their
// attraction to the smeared charges. D and W must be symmetric.
// Errors: engine and site-basis errors; a field term whose displaced bases cannot be
// prepared is an error too (General), never a silent zero.
Mat oneelectron_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                         const Mat& density, const Mat& energy_weighted_density,
                         const core::ExternalPotential* ext);

// sum_{mu nu} M_{mu nu} dS_{mu nu}/dR over the atoms of `basis`, for any square M.
Mat overlap_deriv_contract(const integrals::PreparedBasis& basis, const Mat& m);

// sum D dV_ECP/dR; zeros when no atom carries an effective core potential.
// Errors: Libint "ecp_gradient: got {} atom blocks, expected {}" and
// "ecp_gradient: dV_ECP shape (r, c) != density shape (r, c)"; integral errors.
Mat ecp_gradient(const core::Molecule& mol, const core::BasisSet& basis_set, const Mat& density);

// d E / d r_k of every smeared charge k (electrons and nuclei), in list order.
std::vector<std::array<double, 3>> smeared_site_forces(
    const core::Molecule& mol, const integrals::PreparedBasis& basis, const Mat& density,
    std::span<const core::SmearedCharge> charges);

}  // namespace quelix::scf
