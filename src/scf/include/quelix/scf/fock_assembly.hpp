#pragma once
// The closed-shell Fock matrix without its exchange-correlation and environment
// terms: F = H + J[D] - (x/2) K[D]. The builders are chosen and made once per
// SCF run; every iteration rebuilds J and K, from the density difference when
// incremental builds are on.
//
// Matrices are dense row-major nbf x nbf.

#include <cstdint>
#include <optional>
#include <string>

#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/direct_jk.hpp"
#include "quelix/scf/screening.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// The pluggable exchange builder a k_builder text asks for: absent for no text
// and "direct", "link" or "cosx" otherwise, compared exactly. With density
// fitting active a pluggable builder is ignored (absent). Error: General
// "unknown k_builder '{}': valid options are 'direct', 'link', 'cosx'".
std::optional<std::string> resolve_k_builder(const std::optional<std::string>& k_builder,
                                             bool density_fitting, bool df_exchange);

// QUELIX_SCF_INCREMENTAL, read on every call and compared exactly: off for "0",
// "off", "OFF", "false" and "FALSE"; on when unset or anything else.
bool scf_incremental_enabled();

// The Coulomb and exchange builders of one closed-shell run and their
// accumulators. The references given to prepare() must outlive the object.
class FockAssembly {
 public:
  // Validates the builder settings and makes the builders. Only the direct
  // four-index builders exist in this build: a fitting basis (df_j_aux,
  // df_k_aux, or the default fitting basis of a functional) and the LinK and
  // COSX exchange builders are refused with a General error naming the setting.
  // `exact_exchange` says whether the run needs K at all.
  static FockAssembly prepare(const core::ParallelContext& ctx,
                              const integrals::PreparedBasis& basis, const SchwarzBounds& schwarz,
                              const RhfConfig& cfg, const ExchangeMix& mix, bool exact_exchange,
                              std::uint64_t budget_bytes);

  // Builds J and K of `density` for iteration `iteration` (1-based) and writes
  // f = h + J - (x/2) K. A full rebuild clears J and K first; otherwise (the
  // incremental flag on, a previous build, iteration mod 8 != 1) J and K gain
  // the contributions of density - the last-built density. Builder errors
  // (interrupt, engine creation) pass through.
  void assemble(const Mat& h, const Mat& density, std::uint64_t iteration, Mat& f);

  const Mat& j() const { return j_; }
  const Mat& k() const { return k_; }
  // Quartets evaluated by the direct builders so far.
  std::uint64_t quartets() const { return quartets_; }
  // Whether the combined builder builds from density differences.
  bool incremental() const { return incremental_; }
  // Whether the last assemble() rebuilt J and K from zero.
  bool last_was_full_rebuild() const { return last_full_; }

  FockAssembly(FockAssembly&&) = default;

 private:
  FockAssembly(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
               const SchwarzBounds& schwarz, double threshold, std::uint64_t budget_bytes,
               double x);

  std::optional<DirectJK> direct_jk_;  // J and K together (the only builder set here)
  Mat j_, k_;                          // accumulators, reused every iteration
  Mat last_density_;                   // density of the previous combined build
  Mat delta_;                          // work matrix of the density difference
  bool have_last_ = false;
  bool incremental_ = false;
  bool last_full_ = true;
  double x_ = 1.0;  // exact-exchange fraction applied to K
  std::uint64_t quartets_ = 0;
};

}  // namespace quelix::scf
