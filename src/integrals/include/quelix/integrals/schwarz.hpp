#pragma once
// Schwarz bounds of shell pairs: Q_ij = sqrt(max |(ab|ab)|) over the functions a of
// shell i and b of shell j, never below 1e-100, so that |(ab|cd)| <= Q_ab Q_cd.

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

inline constexpr double kSchwarzFloor = 1e-100;

// Dense row-major nshells x nshells matrix, exactly symmetric, every element set.
// Operators of kind Coulomb, ErfCoulomb and ErfcCoulomb only; another kind is the Libint
// error "operator {kind} not implemented". Errors of the engine creation pass through.
Mat schwarz(const Operator& op, const PreparedBasis& basis);

}  // namespace quelix::integrals
