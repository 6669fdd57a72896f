#pragma once
// LinK exchange: an integral-direct exchange builder that reaches the ket pairs of a
// bra pair (i, j) through the density. For every shell k that the current density
// couples to i or to j, and every l whose Schwarz factor with k is significant, the
// symmetry-unique quartet is screened and evaluated; the number of quartets per bra
// pair then follows the locality of the density, not the number of shell pairs.
//
// Work is split into at most 1024 items of consecutive bra pairs, run on the pool, each
// sequentially into its own partial K; partials are added in item order, band after
// band, so K is bit for bit the same for any number of threads. build adds into K.
//
// Builds are incremental: the builder keeps the density and exchange matrix of its last
// build and evaluates only the exchange of the density difference, whose small shell
// blocks (and the density lists built from them) let the walk reach and the quartet
// screen keep only a few quartets late in an SCF; every eighth build
// (and the first after reset) starts from scratch, which bounds the accumulated
// screening error. The closed-shell Fock assembly resets the builder on each of its
// full builds, so that near convergence, where those errors would decide the
// convergence test, every build is full. QUELIX_SCF_INCREMENTAL = "0", "off", "OFF",
// "false" or "FALSE" makes every build a full one.
//
// With QUELIX_SCF_TIMING on, every build writes one line to standard error,
// "[timing] link-k build=<n> bra_pairs= quartets= wall= cpu= busy= integrals= scatter=
// screen=", as the direct builder does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/pairs.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

class LinkK final : public KBuilder {
 public:
  // Builds the significant-pair lists of `bounds` at `threshold`; engines and density
  // lists come later. The references must outlive the builder.
  LinkK(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
        const SchwarzBounds& bounds, const integrals::Operator& op, double threshold,
        std::uint64_t budget_bytes);

  // Adds K[D] into k; returns the number of quartets evaluated. The density lists are
  // those of the last update_density (or, when none are stored, of this D, kept).
  // Errors: "Interrupted by user" when the interrupt flag is raised at the start
  // (nothing added); engine-pool creation errors.
  std::uint64_t build(const Mat& density, Mat& k) override;
  void update_density(const Mat& density) override;
  void reset() override {
    density_pairs_.reset();
    last_density_.reset();
  }

  const SignificantPairs& significant() const { return significant_; }

 private:
  SignificantPairs significant_;
  std::optional<DensityPairs> density_pairs_;
  std::optional<integrals::EnginePool> pool_;
  integrals::Operator op_;
  const core::ParallelContext& ctx_;
  const integrals::PreparedBasis& basis_;
  const SchwarzBounds& bounds_;
  double threshold_;
  std::uint64_t budget_bytes_;
  // Incremental state: the density and exchange of the last build, and the builds
  // since the last full one.
  std::optional<Mat> last_density_;
  Mat last_k_;
  std::uint64_t builds_since_full_ = 0;
  std::uint64_t builds_ = 0;

  // Ket partners of every shell with their Schwarz factor, the factor falling.
  struct Ket {
    double q;
    std::size_t l;
  };
  std::vector<std::vector<Ket>> kets_;

  // Adds the exchange of `density` into k, reaching the kets through the lists `dp`
  // and screened with that density's shell maxima.
  std::uint64_t build_exchange(const Mat& density, const DensityPairs& dp, Mat& k);
};

}  // namespace quelix::jk
