#pragma once
// What callers outside the SCF component need of the open-shell policy.

#include <cstddef>
#include <utility>

#include "quelix/core/mol.hpp"

namespace quelix::scf {

// (n_alpha, n_beta) of the molecule's electrons in its multiplicity. Errors: General
// "UHF: multiplicity must be >= 1", "UHF: incompatible nelec={} and multiplicity={}".
std::pair<std::size_t, std::size_t> open_shell_counts(const core::Molecule& mol);

// A new solution counts as lower when it lies this much below another: far above the
// convergence error of a tightly converged energy.
inline constexpr double kLowerBy = 1e-6;

}  // namespace quelix::scf
