#pragma once
// Analytic nuclear gradients of Hartree-Fock energies: the energy-weighted densities
// and the drivers, over the one- and two-electron terms of gradient_onebody.hpp and
// gradient_twobody.hpp (included here for the callers of the terms).
//
// Every gradient array is dense row-major natoms x 3 (one row per atom of the molecule,
// in its order, ghost rows included; columns x, y, z) and holds dE/dR in hartree per
// bohr, not forces. Every term starts from zeros; the drivers add the terms in a fixed
// order and the parallel terms sum their partials in item order, so the bits do not
// depend on the number of threads.

#include <cstddef>

#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/gradient_onebody.hpp"
#include "quelix/scf/gradient_twobody.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

// 2 C_occ diag(eps_occ) C_occ^T of the first nocc columns of a restricted result.
Mat build_energy_weighted_density(const ScfResult& result, std::size_t nocc);
// W_alpha + W_beta (W_beta only when the result has beta orbitals and energies).
Mat build_energy_weighted_density_uhf(const ScfResult& result, std::size_t n_alpha,
                                      std::size_t n_beta);

// One-electron plus closed-shell two-electron gradient of (P, W).
Mat hf_gradient_with_density(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                             const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                             const Mat& p, const Mat& w, const core::ExternalPotential* ext);

// Gradients of converged results of the matching spin kind. Each refuses (Libint) a
// molecule with ghost atoms, and refuses (General) a result whose densities are not
// those of its occupied orbitals (fractional occupations): its energy-weighted density
// would not be the one of the energy. The ECP term is added for every reference.
// The restricted open-shell energy-weighted density is Da Fa Da + Db Fb Db with the spin
// Fock matrices rebuilt from the final densities.
// `fitting` says which of the energy's J and K were fitted (jk_fitting of the SCF's
// settings and reference); those terms are the derivatives of the fitted energy, the
// others of exact four-centre integrals (the default: nothing fitted).
Mat rhf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                 const ScfResult& result, const core::ExternalPotential* ext,
                 const JkFitting& fitting = {});
Mat uhf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                 const ScfResult& result, const core::ExternalPotential* ext,
                 const JkFitting& fitting = {});
Mat rohf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                  const ScfResult& result, const core::ExternalPotential* ext,
                  const JkFitting& fitting = {});

// The driver of the result's spin kind.
Mat scf_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                 const ScfResult& result, const core::ExternalPotential* ext,
                 const JkFitting& fitting = {});

}  // namespace quelix::scf
