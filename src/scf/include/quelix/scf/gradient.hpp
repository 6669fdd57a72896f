#pragma once
// Analytic nuclear gradients of Hartree-Fock energies and the terms they are made of.
//
// Every gradient array is dense row-major natoms x 3 (one row per atom of the molecule,
// in its order, ghost rows included; columns x, y, z) and holds dE/dR in hartree per
// bohr, not forces. Every term starts from zeros; the drivers add the terms in a fixed
// order and the parallel terms sum their partials in item order, so the bits do not
// depend on the number of threads.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

// --- one-electron terms ------------------------------------------------------------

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

// --- two-electron terms --------------------------------------------------------------
// sum Gamma(mu nu lambda sigma) d(mu nu|lambda sigma)/dR over the screened canonical
// quartets of the operator's derivative integrals: those where Q_ab Q_cd max|D| reaches
// 1e-12 (max|A, B| for the bilinear form). The densities of the forms below except the
// bilinear one are symmetric; their quartets are also dropped where Q_ab Q_cd times the
// largest product of shell-pair density maxima their Gamma takes (D_ab D_cd, D_ac D_bd,
// D_ad D_bc) stays below 1e-14. Quartets of four shells on one atom add nothing
// (translational invariance) and are skipped.

// Gamma = 1/2 D D - 1/4 D D(exchange), D the total closed-shell density.
Mat twoelectron_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                         const jk::SchwarzBounds& bounds, const Mat& d);
// Gamma = 1/2 Dt Dt - 1/2 (Da Da + Db Db)(exchange); Dt = Da + Db.
Mat twoelectron_gradient_uhf(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                             const jk::SchwarzBounds& bounds, const Mat& d_total,
                             const Mat& d_alpha, const Mat& d_beta);
// Gamma = 1/4 (A B + B A) - 1/8 (A B + B A)(exchange), symmetric in A and B.
Mat twoelectron_gradient_bilinear(const integrals::PreparedBasis& basis,
                                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                  const Mat& a, const Mat& b);
// Coulomb plus c times exchange: Gamma = 1/2 D D - c/4 D D(exchange); dmax = max|D|.
Mat twoelectron_gradient_scaled_k(const integrals::PreparedBasis& basis,
                                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                  const Mat& d, double c, double dmax);
// Open-shell: Gamma = 1/2 Dt Dt - c/2 (Da Da + Db Db)(exchange); dmax = max|Dt|.
Mat twoelectron_gradient_uhf_scaled_k(const integrals::PreparedBasis& basis,
                                      const integrals::Operator& op,
                                      const jk::SchwarzBounds& bounds, const Mat& d_total,
                                      double c, const Mat& d_alpha, const Mat& d_beta,
                                      double dmax);
// Exchange only: Gamma = -c/4 D D(exchange); dmax = max|D|.
Mat twoelectron_k_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                           const jk::SchwarzBounds& bounds, double c, const Mat& d, double dmax);
// Exchange only, open shell: Gamma = -c/2 (Da Da + Db Db)(exchange).
Mat twoelectron_k_gradient_uhf(const integrals::PreparedBasis& basis,
                               const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                               const Mat& d_alpha, const Mat& d_beta, double c);

// The canonical quartets (a >= b, c >= d, (a,b) >= (c,d)) whose bound
// q(c,d) q(a,b) dmax is at least 1e-12, in enumeration order.
std::vector<std::array<std::size_t, 4>> screened_quartets(std::size_t nshells, const Mat& q,
                                                          double dmax);

// --- energy-weighted densities and drivers --------------------------------------------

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
