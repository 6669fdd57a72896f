#pragma once
// Coulomb matrix of a density from four-index integrals, each quartet (ij|kl) screened
// by q(i,j) q(k,l) max(d(i,j), d(k,l)) with d the shell-block maxima of the density it
// is given: J(i,j) takes (ij|kl) D(k,l) and J(k,l) takes (ij|kl) D(i,j), so nothing
// else can make a quartet matter. Given a density difference late in an SCF, most
// quartets drop out. Work split, bands and reproducibility are those of the direct
// builders; build adds into J and returns the number of quartets evaluated.

#include <cstdint>

#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

class PairScreenedJ final : public JBuilder, private detail::DirectState {
 public:
  // Stores the references (they must outlive the builder); engines come with the first
  // build.
  PairScreenedJ(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes)
      : DirectState(ctx, basis, bounds, threshold, budget_bytes) {}

  // Adds J[D] into j. Errors: "Interrupted by user" when the interrupt flag is raised at
  // the start (nothing added); engine-pool creation errors.
  std::uint64_t build(const Mat& density, Mat& j) override;
};

}  // namespace quelix::jk
