#pragma once
// The interfaces through which the SCF loops drive Coulomb and exchange builders, and
// the one-shot J/K build of an arbitrary density.
//
// J(mu,nu) = sum_{lambda,sigma} (mu nu|lambda sigma) D(lambda,sigma)
// K(mu,lambda) = sum_{nu,sigma} (mu nu|lambda sigma) D(nu,sigma)
// are raw sums of the density given: spin, hybrid and range-separation factors are
// applied by the callers. Matrices are dense row-major nbf x nbf.

#include <cstdint>

#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"

namespace quelix::jk {

struct SchwarzBounds;

// A Coulomb builder. The four-index builders add into j; the density-fitted ones
// replace it. Returns the number of shell quartets whose integrals were evaluated.
class JBuilder {
 public:
  virtual ~JBuilder() = default;
  virtual std::uint64_t build(const Mat& density, Mat& j) = 0;
};

// An exchange builder, with the same accumulation rule as JBuilder.
class KBuilder {
 public:
  virtual ~KBuilder() = default;
  virtual std::uint64_t build(const Mat& density, Mat& k) = 0;
  // Exchange of D = c_occ c_occ^T (no occupation factor). Default: forms D, calls build.
  virtual std::uint64_t build_from_occ(const Mat& c_occ, Mat& k);
  // The density of the coming build, for density-dependent screening state.
  virtual void update_density(const Mat& density) { (void)density; }
  // Drops density-dependent state.
  virtual void reset() {}
};

// Adds J[D] into j and K[D] into k by direct four-index integrals of the pool's engines
// over every canonical bra pair of this rank's stripe, deterministically in parallel;
// `band_bytes` bounds the partial matrices alive at once. Returns the number of shell
// quartets evaluated. Errors: "Interrupted by user" when the interrupt flag is already
// raised (nothing is added then). An interrupt raised meanwhile makes the tasks skip
// their remaining pairs; the call returns normally with incomplete matrices.
std::uint64_t build_jk_with_pool(const core::ParallelContext& ctx,
                                 const integrals::PreparedBasis& basis,
                                 const SchwarzBounds& schwarz, const Mat& density, Mat& j,
                                 double integral_thresh, Mat& k, integrals::EnginePool& pool,
                                 std::uint64_t band_bytes);

// J[Da + Db] into j, K[Da] into k_alpha and K[Db] into k_beta by one pass over the
// quartets, as build_jk_with_pool builds J[D] and K[D] (the screen uses |Da| + |Db|).
std::uint64_t build_open_shell_jk_with_pool(const core::ParallelContext& ctx,
                                            const integrals::PreparedBasis& basis,
                                            const SchwarzBounds& schwarz, const Mat& d_alpha,
                                            const Mat& d_beta, double integral_thresh, Mat& j,
                                            Mat& k_alpha, Mat& k_beta,
                                            integrals::EnginePool& pool,
                                            std::uint64_t band_bytes);

// build_jk_with_pool with a fresh engine pool for the operator of `schwarz` (precision
// 1e-14) and the band budget of the process memory budget.
std::uint64_t build_jk(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                       const SchwarzBounds& schwarz, const Mat& density, Mat& j,
                       double integral_thresh, Mat& k);

}  // namespace quelix::jk
