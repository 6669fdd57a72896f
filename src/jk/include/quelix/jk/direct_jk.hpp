#pragma once
// Integral-direct Coulomb and exchange builders: four-index integrals are evaluated
// shell quartet by shell quartet on every build and never stored.
//
// Work is split into at most 1024 items of consecutive bra shell pairs. Items run on the
// pool; each gathers its screened quartets in batches whose integral blocks are computed
// by pool tasks (each borrowing the engine of its worker from the builder's EnginePool)
// and scattered in the order of the plain loop into the item's private partial
// matrices. Partials are added in item order, band after band, so the matrices are bit
// for bit the same for any number of threads, while even a band of few items keeps
// every core busy. An item's partials cover only the functions up to its last bra shell
// (every quartet it visits lies there) and are created only when it scatters
// something, so bands of early items hold many more of them than bands of late ones.
// All builders add into the caller's matrices and return the number of quartets the
// engine evaluated.
// With QUELIX_SCF_TIMING on, every DirectJK build writes one line to standard error,
// "[timing] direct-jk build=<n> bra_pairs= quartets= wall= cpu= busy= integrals=
// scatter= screen=", beside the phase lines of the run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/config.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

using ShellPair = std::pair<std::size_t, std::size_t>;

namespace detail {
struct DirectRequest;

// The densities of one build in a pass that serves several (K builds read d_alpha and
// d_beta only for JkMode::Uhf).
struct DensitySet {
  const Mat* density = nullptr;
  const Mat* d_alpha = nullptr;
  const Mat* d_beta = nullptr;
};

// What every direct builder holds: the references it was built with and the engine
// pool that its first build creates.
class DirectState {
 protected:
  DirectState(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
              const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes)
      : ctx_(ctx), basis_(basis), bounds_(bounds), threshold_(threshold), budget_bytes_(budget_bytes) {}

  std::optional<integrals::EnginePool> pool_;
  const core::ParallelContext& ctx_;
  const integrals::PreparedBasis& basis_;
  const SchwarzBounds& bounds_;
  double threshold_;
  std::uint64_t budget_bytes_;
};
}  // namespace detail

// J and K together from one pass over the quartets.
class DirectJK : private detail::DirectState {
 public:
  // Stores the references; engines are created by the first build.
  DirectJK(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
           const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes)
      : DirectState(ctx, basis, bounds, threshold, budget_bytes) {}

  // Adds J[D] and K[D]. Error: "Interrupted by user" when the interrupt flag is raised
  // at the start (nothing added); engine-pool creation errors.
  std::uint64_t build(const Mat& density, Mat& j, Mat& k);
  // Adds J[D] into j, K[Da] into k_alpha and K[Db] into k_beta; the screen uses Da and
  // Db. Errors as for build.
  std::uint64_t build_uhf(const Mat& density, const Mat& d_alpha, const Mat& d_beta, Mat& j,
                          Mat& k_alpha, Mat& k_beta);
  // J[Da + Db], K[Da] and K[Db] of every (Da, Db) of `spin_densities` from one pass over
  // the integrals, screened by the largest density of all the sets: what build_uhf gives
  // each of them, to the screening threshold, for one evaluation of the quartets. Errors
  // as for build.
  struct SpinJK {
    Mat j, k_alpha, k_beta;
  };
  std::vector<SpinJK> build_uhf_sets(const std::vector<std::pair<Mat, Mat>>& spin_densities);
  // The bra pairs that can pass for the shell-pair density maxima d_max, striped by the
  // context; creates the engine pool when there is none.
  std::vector<ShellPair> screened_bra_pairs(const Mat& d_max);

 private:
  // Runs one request, with the per-build timing line when QUELIX_SCF_TIMING is on.
  std::uint64_t run_timed(detail::DirectRequest req, const std::vector<ShellPair>& pairs,
                          const std::vector<Mat*>& accumulators);
  // The same for several density sets in one pass ("direct-jk x<n>" in the timing line).
  std::uint64_t run_timed(detail::DirectRequest req, const std::vector<ShellPair>& pairs,
                          std::span<const detail::DensitySet> sets,
                          std::span<const std::vector<Mat*>> accumulators);

  std::uint64_t builds_ = 0;
};

// Coulomb only.
class DirectJ final : public JBuilder, private detail::DirectState {
 public:
  DirectJ(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
          const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes)
      : DirectState(ctx, basis, bounds, threshold, budget_bytes) {}

  std::uint64_t build(const Mat& density, Mat& j) override;

};

// Exchange only (through build; build_from_occ forms D = C C^T).
class DirectK final : public KBuilder, private detail::DirectState {
 public:
  DirectK(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
          const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes)
      : DirectState(ctx, basis, bounds, threshold, budget_bytes) {}

  std::uint64_t build(const Mat& density, Mat& k) override;

};

// Whether the open-shell SCF builds J, K_alpha and K_beta in one combined pass:
// on unless exactly "0", "off", "OFF", "false" or "FALSE"; read at every use.
inline constexpr core::ConfigVar<bool> SCF_COMBINED_JK{
    "QUELIX_SCF_COMBINED_JK", &core::parse_on_unless_off_word, &core::accept_any<bool>, true};
// Whether that combined pass builds from density differences: off unless exactly
// "1", "on", "ON", "true" or "TRUE"; read at every use.
inline constexpr core::ConfigVar<bool> SCF_UHF_INCREMENTAL{
    "QUELIX_SCF_UHF_INCREMENTAL", &core::parse_off_unless_on_word, &core::accept_any<bool>, false};

// Whether the closed-shell builders (the combined direct pass, LinK's exchange) build
// from density differences: on unless exactly "0", "off", "OFF", "false" or "FALSE";
// read at every use.
inline constexpr core::ConfigVar<bool> SCF_INCREMENTAL{
    "QUELIX_SCF_INCREMENTAL", &core::parse_on_unless_off_word, &core::accept_any<bool>, true};

// Whether the four-index builders (direct J/K, the one-shot build, LinK) take their
// symmetric path for symmetric densities: on unless exactly "0", "off", "OFF", "false"
// or "FALSE"; read at every build. Off, every build takes the general path, which also
// serves densities that are not symmetric.
inline constexpr core::ConfigVar<bool> JK_SYMMETRIC{
    "QUELIX_JK_SYMMETRIC", &core::parse_on_unless_off_word, &core::accept_any<bool>, true};

bool symmetric_jk_enabled();
bool combined_open_shell_jk_enabled();
bool open_shell_incremental_enabled();
bool closed_shell_incremental_enabled();

namespace detail {

// The work plan of a bra-pair list of n pairs: p = ceil(n / 1024) pairs per item,
// m = ceil(n / p) items; item t covers positions [t p, min((t + 1) p, n)).
struct WorkPlan {
  std::size_t per_item = 1;
  std::size_t items = 0;
};
WorkPlan work_plan(std::size_t n_pairs);

// The pairs at positions p with p mod size == rank (size 0 is a broken invariant).
std::vector<ShellPair> stripe(const core::ParallelContext& ctx, std::vector<ShellPair> pairs);

// Largest |x| over a matrix, NaN ignored, from 0.
double max_abs(const Mat& m);

// One direct build: runs the items of `pairs` band after band (bands of at most
// band_bytes of partials) and adds each item's partials into the accumulators in item
// order; accumulators[m] receives partial matrix m of the mode (J, K or K_alpha, K_beta
// in JkMode order). Returns the quartet count.
struct DirectRequest {
  const integrals::PreparedBasis* basis = nullptr;
  integrals::EnginePool* pool = nullptr;
  const Mat* q = nullptr;
  double threshold = 0.0;
  DensityBound bound;
  const Mat* density = nullptr;
  JkMode::Kind kind = JkMode::Kind::Both;
  const Mat* d_alpha = nullptr;
  const Mat* d_beta = nullptr;
  std::uint64_t band_bytes = 0;
  const char* variant_message = "";  // assertion text for a foreign JkMode variant
  ScatterStats* stats = nullptr;      // per-build timing figures, when asked for
  // Take the symmetric path when every density of the build is symmetric (to rounding,
  // see symmetric_copy); the results are then exactly symmetric.
  bool symmetric_path = true;
};
std::uint64_t run_direct(const DirectRequest& req, const std::vector<ShellPair>& pairs,
                         const std::vector<Mat*>& accumulators);

// run_direct for several density sets over one evaluation of the integrals:
// accumulators[s] receives the matrices of sets[s], each the same as from its own
// run_direct under the request's bound (the request's own densities are not read). The
// bound must cover every set; the band holds every set's partials.
std::uint64_t run_direct_sets(const DirectRequest& req, std::span<const DensitySet> sets,
                              const std::vector<ShellPair>& pairs,
                              std::span<const std::vector<Mat*>> accumulators);

// The request of one build of a direct builder: its basis and engines, the
// Schwarz matrix of its bounds, its threshold, the band size of its budget
// (resolve_band_bytes), and the build's density, bound and mode. The spin
// densities of an open-shell build are left for the caller to set.
DirectRequest make_request(const integrals::PreparedBasis& basis, integrals::EnginePool& pool,
                           const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes,
                           const Mat& density, const DensityBound& bound, JkMode::Kind kind,
                           const char* variant_message);

// The builder's engine pool, created on first use for the operator of the bounds.
integrals::EnginePool& engine_pool(std::optional<integrals::EnginePool>& pool,
                                   const SchwarzBounds& bounds,
                                   const integrals::PreparedBasis& basis);

// Adds src into the leading block of dst (dst at least as large).
void add_into(Mat& dst, const Mat& src);

// (D + D^T) / 2 of the leading n x n block of d when max |D - D^T| <= 1e-14 max(1,
// max |D|) there (a density from C C^T need not be bitwise symmetric), else nothing
// (also for NaN entries). The copy is exactly symmetric.
std::optional<Mat> symmetric_copy(const Mat& d, std::size_t n);

// dst(r,c) += h(r,c) + h(c,r) over the leading block of h (square; dst at least as
// large): completes the half that a symmetric-path build accumulated.
void add_symmetrised(Mat& dst, const Mat& h);

}  // namespace detail

}  // namespace quelix::jk
