#pragma once
// The check of the numeric SCF settings that every filler of the settings record
// (the Python entry points and the command) runs before any SCF starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

// The first threshold or tolerance of `settings` that no SCF can use, as the text
// "<field> = <value>: <rule>" (the value in shortest plain form, NaN and infinities
// as "NaN", "inf", "-inf"); nullopt when all are usable. A non-finite screening
// threshold or convergence test makes the loop report a meaningless energy as
// converged, so these are refused rather than run:
//   integral_thresh, energy_conv, density_conv, level_shift: finite and >= 0;
//   integral_thresh at most kMaxIntegralThresh, level_shift at most kMaxLevelShift;
//   smearing_sigma (when set): finite, > 0 and at most kMaxSmearingSigma.
// Every filler of the record runs it; the SCF loops run it again before any work, so a
// record that reaches a loop unchecked is refused there (as a General error).
std::optional<std::string> threshold_problem(const RhfConfig& settings);

// The largest integral screening threshold an SCF accepts: above it the screening
// drops integrals of the size of the energy's own digits and the loop converges to a
// plainly wrong energy.
inline constexpr double kMaxIntegralThresh = 1e-3;

// The largest virtual level shift, hartree. Occupied-virtual gaps are of the order of
// 1 Eh; a shift of many hartree only slows the orbitals to a standstill.
inline constexpr double kMaxLevelShift = 10.0;

// The widest Fermi smearing, hartree (1 Eh is about 316 000 K): wider, the
// occupations no longer describe the molecule's ground state but a near-uniform
// spread over every orbital of the basis.
inline constexpr double kMaxSmearingSigma = 1.0;

// The refusal of an open-shell SCF ("UHF" or "ROHF" as `label`) on a molecule that
// carries no basis function at all: its core guess would ask for one orbital the
// basis does not have and name a count of occupied orbitals the molecule does not
// hold. nullopt when the basis has functions.
std::optional<QuelixError> empty_basis_problem(const char* label, std::int64_t nelec,
                                               std::uint64_t nbasis);

// The refusal of a closed-shell (restricted) method given an open-shell molecule: an
// odd electron count has no doubly occupied determinant, and an even count with a
// multiplicity above 1 would silently be computed as the singlet. `method` names the
// method as its front calls it, `open_shell_methods` what takes an open shell there.
// The text: "{method} is a closed-shell (restricted) method, but the molecule has {n}
// electrons and multiplicity {m}; use {open_shell_methods} for an open-shell
// molecule". nullopt for an even count with multiplicity 1 (or less: the loops
// refuse that themselves).
std::optional<std::string> open_shell_problem(const core::Molecule& mol, std::string_view method,
                                              std::string_view open_shell_methods);

// The refusal every analytic nuclear gradient makes of a molecule with ghost atoms,
// for the gradient of `reference` (Kohn-Sham when `kohn_sham`); nullopt without
// ghosts. Callers that would converge an SCF for the gradient ask before the SCF.
std::optional<QuelixError> ghost_gradient_problem(const core::Molecule& mol, Spin reference,
                                                  bool kohn_sham);

}  // namespace quelix::scf
