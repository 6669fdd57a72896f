#pragma once
// The unrestricted SCF loop (unrestricted Hartree-Fock; unrestricted Kohn-Sham
// once its exchange-correlation term is supplied), its spin densities and
// <S^2>.
//
// overlap -> orthogonaliser -> core guess (beta HOMO/LUMO mixed for equal spin
// counts) -> loop {interrupt check, J and K per spin, energy, commutator errors,
// divergence / stall / convergence tests, one DIIS for both spins, level shift,
// diagonalisation, maximum overlap, densities} -> ScfResult (spin Unrestricted).
//
// Matrices are dense row-major nbf x nbf unless stated. Spin densities carry
// one electron per occupied orbital (no factor 2): the total density is
// D_alpha + D_beta.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/uhf_inputs.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::scf {

// --- UHF densities and spin expectation ---------------------------------------

// D = C[:, 0..n] C[:, 0..n]^T; the zero matrix for n = 0.
Mat density(const Mat& c, std::size_t n);

// The density with degeneracy-averaged occupations around the Fermi level:
// the HOMO block (orbitals below the HOMO within 0.05 Eh of it) and the LUMO
// block (orbitals above the LUMO within 0.05 Eh of it) form one shell when the
// HOMO-LUMO gap is below 0.05 Eh; the electrons of the HOMO block are spread
// evenly over that shell. Integer occupations otherwise, for n = 0 and for
// n >= nbf. eps holds one energy per column of c.
Mat density_fractional(const Mat& c, const std::vector<double>& eps, std::size_t n);

// sum_ij O_ij^2 with O = (C_alpha[:, 0..n_alpha]^T S) C_beta[:, 0..n_beta], the
// sum running over O in row order; 0 when either count is 0.
double occupied_overlap_sum(const Mat& c_alpha, const Mat& c_beta, const Mat& s,
                            std::size_t n_alpha, std::size_t n_beta);

// <S^2> of the unrestricted determinant: S_z (S_z + 1) + n_beta - sum_ij O_ij^2
// (occupied_overlap_sum); S_z (S_z + 1) alone when either count is 0.
double expectation_s_squared(const Mat& c_alpha, const Mat& c_beta, const Mat& s,
                             std::size_t n_alpha, std::size_t n_beta);

// --- the unrestricted loop -------------------------------------------------------

// The unrestricted loop. A run that reaches max_iter is a value (converged
// false, exit MaxIter); a diverging or stalled run is ScfConvergence
// {iterations, the previous iteration's energy}. The converged result holds the
// orbitals of this iteration's Fock matrices; with the maximum-overlap method
// active its first n_alpha / n_beta columns are the selected occupied orbitals
// (the ones the densities were built from), each orbital energy travelling with
// its column.
// Errors: the settings and environments prepare() refuses; General "UHF: multiplicity
// must be >= 1", "UHF: incompatible nelec={} and multiplicity={}",
// "solve_uhf_with_guess: initial MO shape mismatch (got {:?}/{:?}, want
// ({},{}))", "unknown k_builder ..."; the interrupt error once the flag is set; the errors of
// the guess check, the orthogonaliser, the builders and the diagonalisations.
ScfResult solve_uhf_fockmod(const core::ParallelContext& ctx, const core::Molecule& mol,
                            const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                            const RhfConfig& cfg, const std::optional<UhfGuess>& guess,
                            const FockModifier& fock_modifier);

// The unrestricted answer: the lowest solution the classic starts reach (the
// superposition of atomic densities, the core Hamiltonian and the generalised
// Wolfsberg-Helmholz guess), each converged loosely, checked and followed along any
// unstable orbital-Hessian mode; for a closed-shell singlet also the broken-symmetry
// start; for an open shell never above a restricted open-shell determinant of the same
// molecule; never above an energy the run itself passed. The best of them is
// converged to the caller's bounds and checked again. The rules and their thresholds
// are those of the open-shell policy (src/scf/open_shell_policy.hpp). A loop that uses
// up the full default budget is retried (after a "UHF warning: no convergence ..."
// line). The result's iterations and quartets count every run. No check with the
// maximum-overlap method or fractional occupations (one start, the caller's), range
// separation, meta-GGA functionals or solvent/polarisable environments, and none
// (after a warning) when the Kohn-Sham response kernel does not fit the memory budget.
// Errors: a converged solution that stays unstable, whose check does not settle or
// that lies above the restricted open-shell bound is Convergence "UHF: ..." saying so
// (after a "UHF warning: ..." line); no converged solution at all is ScfConvergence
// {the iterations of every run, the lowest energy reached}; the errors of the loop.
ScfResult solve_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                    const RhfConfig& cfg);

// The loop from the orbitals `start` (a geometry step or displacement starting from the
// previous point's solution) with its retries and the same check and follow; the
// answer when the check confirms it, otherwise solve_uhf's. Errors as solve_uhf, and
// General "solve_uhf_with_guess: initial MO shape mismatch ..." for a start of the
// wrong shape.
ScfResult solve_uhf_from(const core::ParallelContext& ctx, const core::Molecule& mol,
                         const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                         const RhfConfig& cfg, const UhfGuess& start);

}  // namespace quelix::scf
