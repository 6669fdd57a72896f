#pragma once
// Contractions of the first nuclear derivatives of the density-fitting integrals with
// weights: the three-centre integrals (P|mu nu) and the two-centre metric (P|Q) of one
// operator. Both give a dense row-major natoms x 3 array (row = the atom a shell sits
// on, columns x, y, z), starting from zeros.
//
// The work is split by auxiliary shell; every shell's partial is made on the pool and
// the partials are added in shell order, so the bits do not depend on the number of
// threads.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

// Writes the weights of auxiliary shell `shell`: t holds n_shell x nbf x nbf values,
// dense row-major with the last index fastest, element [p, mu, nu] the weight of
// (offset(shell) + p | mu nu). The weights need not be symmetric in mu, nu. Called once
// per shell, possibly on several threads at once (for different shells).
using Eri3Weights = std::function<void(std::size_t shell, std::span<double> t)>;

// Bounds that let the contraction skip a block: sqrt(max |(P|P)|) of every auxiliary
// shell and the Schwarz bounds Q of the orbital shell pairs (integrals::schwarz). A block
// (shell s | m n) is skipped when aux[s] Q(m, n) max |T| over the block falls below 1e-14,
// the engines' own screening threshold.
struct Eri3DerivBounds {
  std::vector<double> aux;  // one per auxiliary shell
  Mat pairs;                // nshells x nshells of the orbital basis
};

// The bounds of `op` for `basis` and `aux`, the auxiliary ones from the diagonal of the
// metric `metric` (naux x naux, the two-centre integrals of `op`).
Eri3DerivBounds eri3_deriv_bounds(const Operator& op, const PreparedBasis& basis,
                                  const PreparedBasis& aux, const Mat& metric);

// G(A, x) = sum_{P, mu, nu} T[P, mu, nu] d(P|mu nu)/dA_x over every auxiliary shell and
// every orbital shell pair (integral screening of the engines at 1e-14; with `bounds`,
// also the blocks they bound below it). Errors: Libint for an auxiliary shell of l > 6
// (the derivative engine refuses it), engine errors.
Mat eri3_deriv_contract(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                        std::size_t natoms, const Eri3Weights& weights,
                        const Eri3DerivBounds* bounds = nullptr);

// G(A, x) = sum_{P, Q} M(P, Q) d(P|Q)/dA_x; M is naux x naux and need not be symmetric.
Mat eri2_deriv_contract(const Operator& op, const PreparedBasis& aux, std::size_t natoms,
                        const Mat& m);

}  // namespace quelix::integrals
