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
//   N = the derivative of E through G and V^-1.
// When the inverse Cholesky factor of V carries the fitted exchange builder's own
// certificate that no eigenvalue is dropped (certified_inverse_cholesky), G = V^-1 and
// N = -1/2 c c^T - sum_k G M_k G (M_k = dE/dG of term k) comes from two triangular
// products and one rank update per term; otherwise N takes the divided differences over
// the eigenpairs of V, so that the dropped directions are followed exactly.
// Every density is taken as D = X S X^T from its eigenpairs (S the signs; eigenvalues
// below 1e-14 of the largest in size dropped), so the exchange costs O(naux nbf^2 r) in
// the rank r of the density rather than O(naux nbf^3); the symmetric r x r blocks
// X^T A^P X are kept as lower triangles.
//
// The gradient is dense row-major natoms x 3 (rows = the atoms the shells sit on),
// hartree per bohr. The first pass reads the three-centre integrals on the screened,
// pair-packed shell pairs of the fitted builders (ThreeIndexSource::kPairThreshold),
// band by band of auxiliary shells; every per-row and per-shell piece is reduced in a
// fixed order, so the bits do not depend on the number of threads.

#include <cstddef>
#include <span>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {
class ThreeIndexSource;
}

namespace quelix::jk {

// One exchange term: -(lambda / 2) sum G_PQ tr(A^P D A^Q D); `density` nbf x nbf, symmetric.
struct FittedExchangeTerm {
  const Mat* density = nullptr;
  double lambda = 0.0;
};

// What the SCF's fitted J leaves for the gradient, each part optional: gamma_P = sum
// (P|mu nu) D_J of the Coulomb density as it formed it (naux values), and its raw store
// of (P|mu nu) over every auxiliary function on the significant pairs. With gamma and no
// exchange terms the three-centre integrals are not needed; with the store they are
// read rather than recomputed.
struct ScfFitted {
  std::span<const double> coulomb_gamma;
  integrals::ThreeIndexSource* store = nullptr;
};

// The gradient of the energy above; `coulomb_density` null for no Coulomb term. Errors:
// the engines' (three-centre derivatives refuse auxiliary shells of l > 6); Lapack
// "metric eigh in the fitted gradient: {}"; the store's read errors.
Mat df_jk_gradient(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, std::size_t natoms,
                   const Mat* coulomb_density, std::span<const FittedExchangeTerm> exchange,
                   const ScfFitted& scf = {});

namespace detail {

// Which algebra takes the gradient through the metric: Certified, the inverse Cholesky
// factor when the certificate holds, else the eigenpairs; Eigen, the eigenpairs always
// (the two agree to rounding where both apply).
enum class MetricRoute { Certified, Eigen };

// df_jk_gradient on the given route.
Mat df_jk_gradient_on(MetricRoute route, const integrals::Operator& op,
                      const integrals::PreparedBasis& basis, const integrals::PreparedBasis& aux,
                      std::size_t natoms, const Mat* coulomb_density,
                      std::span<const FittedExchangeTerm> exchange,
                      const ScfFitted& scf = {});

}  // namespace detail

}  // namespace quelix::jk
