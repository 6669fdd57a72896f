#pragma once
// The check of the numeric SCF settings that every filler of the settings record
// (the Python entry points and the command) runs before any SCF starts.

#include <cstdint>
#include <optional>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::scf {

// The first threshold or tolerance of `settings` that no SCF can use, as the text
// "<field> = <value>: <rule>" (the value in shortest plain form, NaN and infinities
// as "NaN", "inf", "-inf"); nullopt when all are usable. A non-finite screening
// threshold or convergence test makes the loop report a meaningless energy as
// converged, so these are refused rather than run:
//   integral_thresh, energy_conv, density_conv, level_shift: finite and >= 0;
//   smearing_sigma (when set): finite and > 0.
std::optional<std::string> threshold_problem(const RhfConfig& settings);

// The refusal of an open-shell SCF ("UHF" or "ROHF" as `label`) on a molecule that
// carries no basis function at all: its core guess would ask for one orbital the
// basis does not have and name a count of occupied orbitals the molecule does not
// hold. nullopt when the basis has functions.
std::optional<QuelixError> empty_basis_problem(const char* label, std::int64_t nelec,
                                               std::uint64_t nbasis);

}  // namespace quelix::scf
