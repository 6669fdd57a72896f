#pragma once
// Analytic nuclear gradient of the closed-shell RI-MP2 total energy (Hartree-Fock
// plus density-fitted MP2 correlation), orbital relaxation included.
//
// The gradient is assembled from the relaxed correlation density (unrelaxed
// occupied and virtual blocks, the Z-vector occupied-virtual block and, with a
// frozen core, the frozen-active block that keeps the frozen orbitals canonical),
// its energy-weighted partner, the separable two-particle density and the
// derivatives of the fitted three- and two-centre integrals. Arrays are natoms x 3
// (ghost rows included), dE/dR in hartree per bohr.

#include <cstdint>
#include <optional>
#include <utility>

#include "quelix/core/basis.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

struct RiMp2GradientResult {
  double energy = 0.0;          // SCF energy + RI-MP2 correlation energy
  double e_corr = 0.0;
  Mat gradient;                 // natoms x 3
  bool zvector_converged = true;
  std::uint64_t zvector_iterations = 0;
  double zvector_residual = 0.0;
};

// The derivative-integral part of the fitted integrals: 4 sum Gamma~_P,ia d(P|ia)
// - 2 sum V_PQ d(P|Q) with Gamma~ = L^-T Gamma and V = c Gamma~^T, c = L^-T b_ov.
// Errors: the derivative engines' construction errors.
Mat integral_response_gradient_3c2c(const core::Molecule& mol,
                                    const integrals::PreparedBasis& basis,
                                    const integrals::PreparedBasis& aux,
                                    const integrals::Operator& op, const Mp2Intermediates& inter,
                                    const Mat& gamma, const Mat& c);

// The separable part for a relaxed correlation density p_mo and its energy-weighted
// density w_mo (both nmo x nmo, MO basis, symmetric) of a restricted reference: the
// one-electron, overlap (-(W_scf + C w Cᵀ)), effective-core-potential and two-electron
// terms of D + C p Cᵀ, with the SCF pair density and the D-correlation cross term.
// With p = w = 0 this is the Hartree-Fock gradient.
Mat mp2_relaxed_lagrangian_gradient(const core::Molecule& mol,
                                    const integrals::PreparedBasis& basis,
                                    const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                    const scf::ScfResult& scf, const Mat& p_mo, const Mat& w_mo,
                                    const core::ExternalPotential* ext);

// Gradient of a converged restricted reference `scf` on `basis` (bounds of `op`).
// Refused (General) when cfg carries an operator override or a regulariser: the
// energy would use them and the gradient not. A Z-vector that does not converge
// warns on standard error and is flagged in the result (the last iterate is used).
// The effective-core-potential derivative is contracted with the relaxed density.
RiMp2GradientResult rimp2_gradient_analytical(const core::Molecule& mol,
                                              const integrals::PreparedBasis& basis,
                                              const integrals::PreparedBasis& aux,
                                              const integrals::Operator& op,
                                              const jk::SchwarzBounds& bounds,
                                              const scf::ScfResult& scf, const ri::RiMp2Config& cfg,
                                              const core::ExternalPotential* ext);

// Prepares both bases, runs its own RHF (SAD guess, direct J/K, energy 1e-10 and
// density 1e-9 thresholds, 200 iterations) and returns the energy with its gradient.
// Errors: basis, SCF (ScfConvergence for a run that did not converge), the
// correlation energy's and the gradient's.
RiMp2GradientResult rimp2_energy_and_gradient(const core::Molecule& mol,
                                              const core::BasisSet& basis_set,
                                              const core::BasisSet& aux_set,
                                              const integrals::Operator& op,
                                              const ri::RiMp2Config& cfg,
                                              const core::ExternalPotential* ext);
std::pair<double, Mat> total_rimp2_gradient(const core::Molecule& mol,
                                            const core::BasisSet& basis_set,
                                            const core::BasisSet& aux_set,
                                            const integrals::Operator& op,
                                            const ri::RiMp2Config& cfg,
                                            const core::ExternalPotential* ext);

}  // namespace quelix::mp2
