#pragma once
// Coulomb matrix of a density without four-index integrals (a J-engine). Every product
// of two primitives is one Hermite Gaussian pair (exponent p, centre P); products that
// share exponents and atoms (the shells of a general contraction, s and p shells with
// common exponents) share one pair. A build folds the density into Hermite ket
// densities rho_Q(tuv) = (-1)^(t+u+v) sum_cd D_cd E^cd_tuv once per pair, forms the
// Hermite potentials W_P(tuv) = sum_Q (2 pi^(5/2) / (p q sqrt(p + q)))
// sum_(t'u'v') R_(t+t', u+u', v+v')(P - Q) rho_Q(t'u'v') of every bra pair and then
// J_ab = sum_tuv E^ab_tuv W_P(tuv).
//
// A pair of Hermite pairs can be skipped when B_P K_Q is below a hundredth of the
// threshold: B_P = max sqrt((ab|ab)) over the function products the bra pair serves and
// K_Q = (rho_Q|rho_Q)^(1/2) bound the term by Cauchy-Schwarz, so a density difference
// late in an SCF skips most of the work, as the quartet screen of PairScreenedJ does. The
// kets go in tiers of K a factor 4 apart and a bra takes every tier that can hold a ket
// above its cutoff, so some kets below it are evaluated too (exactly). Each pair of
// Hermite pairs is evaluated once and feeds both potentials ((P|Q) = (Q|P)): a pair both
// sides take belongs to the later of the two, a pair one side takes to that side. Bra
// pairs are split into fixed chunks of about equal work over the pool; each chunk sums
// what it feeds into other pairs' potentials in a partial of its own, the partials are
// added in chunk order and every J element is summed in a fixed order, so the result
// does not depend on the thread count. Participants of a parallel context build the
// potentials of their stripe of bra pairs only (the caller sums the matrices).
//
// Plain Coulomb operator and shells up to d (l <= 2); supports() says whether a basis and
// operator are covered. build adds into J; it evaluates no four-index quartets and returns
// 0 for them, the pairs of Hermite pairs it evaluated are last_pair_count().

#include <cstdint>
#include <memory>

#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

class JEngine final : public JBuilder {
 public:
  // Whether the engine covers this basis and operator (the plain Coulomb operator, every
  // shell l <= 2, no pure p shell).
  static bool supports(const integrals::PreparedBasis& basis, const integrals::Operator& op);

  // Prepares the Hermite pairs of every shell pair whose Schwarz factor can matter at
  // `threshold`. The references must outlive the builder; budget_bytes is accepted for
  // the signature the Coulomb builders share. Errors: General "JEngine: ..." for a basis
  // the engine does not cover (see supports()).
  JEngine(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
          const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes);
  ~JEngine() override;
  JEngine(JEngine&&) noexcept;
  JEngine& operator=(JEngine&&) = delete;

  // Adds J[D] into j (D symmetric); returns 0 (no quartets). Errors: "Interrupted by user" when the interrupt flag
  // is raised at the start (nothing added).
  std::uint64_t build(const Mat& density, Mat& j) override;

  // Number of Hermite pairs kept at set-up.
  std::size_t hermite_pairs() const;
  // Pairs of Hermite pairs (bra, ket) evaluated by the last build.
  std::uint64_t last_pair_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelix::jk
