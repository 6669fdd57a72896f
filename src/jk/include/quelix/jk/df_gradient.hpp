#pragma once
// Nuclear gradient of the density-fitted Coulomb and exchange energies of one operator
// and one fitting basis, with A^P = (P|mu nu) and V = (P|Q) of that operator:
//
//   E = 1/2 gamma^T V^-1 gamma,   gamma_P = sum_{mu nu} A^P_{mu nu} D_J(mu, nu)   (Coulomb)
//     - sum_k (lambda_k / 2) sum_{PQ} G_PQ tr(A^P D_k A^Q D_k)                     (exchange)
//
// where G is the inverse of V on its eigenvalues >= kLindepCut, zero on the others, as
// the fitted exchange builder applies it (with no eigenvalue below the cut G = V^-1).
// The Coulomb energy is 1/2 tr(D_J J) of the fitted Coulomb builder; the exchange energy
// of a closed shell -x/4 tr(D K[D]) is lambda = x/2 with D_k = D, that of an open shell
// -x/2 sum_s tr(D_s K[D_s]) is lambda = x with each spin density.
//
// dE/dR = sum_P sum_{mu nu} T^P_{mu nu} dA^P_{mu nu}/dR + sum_{PQ} N_PQ dV_PQ/dR with
//   T^P = c_P D_J - sum_k lambda_k D_k C^P D_k,   c = V^-1 gamma,   C^P = sum_Q G_PQ A^Q,
//   N = the derivative of E through G and V^-1 (divided differences over the eigenpairs
//       of V, so that the dropped directions are followed exactly).
// Every density is taken as D = X S X^T from its eigenpairs (S the signs; eigenvalues
// below 1e-14 of the largest in size dropped), so the exchange costs O(naux nbf^2 r) in
// the rank r of the density rather than O(naux nbf^3).
//
// The gradient is dense row-major natoms x 3 (rows = the atoms the shells sit on),
// hartree per bohr. The three-centre integrals are made band by band of auxiliary
// shells; every per-row and per-shell piece is reduced in a fixed order, so the bits do
// not depend on the number of threads.

#include <cstddef>
#include <span>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::jk {

// One exchange term: -(lambda / 2) sum G_PQ tr(A^P D A^Q D); `density` nbf x nbf, symmetric.
struct FittedExchangeTerm {
  const Mat* density = nullptr;
  double lambda = 0.0;
};

// The gradient of the energy above; `coulomb_density` null for no Coulomb term.
// Errors: the engines' (three-centre derivatives refuse auxiliary shells of l > 6);
// Lapack "metric eigh in the fitted gradient: {}".
Mat df_jk_gradient(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, std::size_t natoms,
                   const Mat* coulomb_density, std::span<const FittedExchangeTerm> exchange);

}  // namespace quelix::jk
