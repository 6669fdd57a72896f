#pragma once
// The closed-shell Fock matrix without its exchange-correlation and environment
// terms: F = H + J[D] - (x/2) K[D], or H + J[D] minus the range-separated exchange
// for omega > 0. The builders are chosen and made once per SCF run:
//
//   no fitting, no pluggable K   jk::DirectJK (J and K together, incremental builds)
//   no fitting, pluggable K      jk::DirectJ + the pluggable exchange builder
//   fitting active               jk::DfJ (else jk::DirectJ) + jk::DfK (else jk::DirectK when the run
//                                needs exact exchange, else no exchange builder)
//
// Fitting bases: df_j_aux, else "def2-universal-jkfit" for any functional;
// df_k_aux, else "def2-universal-jkfit" for a functional with exact exchange.
// Hartree-Fock fits only with explicitly named bases.
//
// Matrices are dense row-major nbf x nbf.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/df_k.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// QUELIX_SCF_INCREMENTAL, read on every call and compared exactly: off for "0",
// "off", "OFF", "false" and "FALSE"; on when unset or anything else.
bool scf_incremental_enabled();

// The Coulomb and exchange builders of one closed-shell run and their
// accumulators. The references given to prepare() must outlive the object.
class FockAssembly {
 public:
  // Validates the builder settings and makes the builders (table above). A bad
  // k_builder is refused before anything is built; fitting-basis, store, metric
  // and builder errors pass through. `exact_exchange` says whether the run needs
  // K at all; `rsh` is the range-separated pair of the set-up, required when
  // mix.omega > 0 (it is used by assemble, not owned); `initial_density` is
  // handed to a pluggable exchange builder's screening once.
  static FockAssembly prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                              const integrals::PreparedBasis& basis, const integrals::Operator& op,
                              const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                              const ExchangeMix& mix, bool exact_exchange,
                              std::uint64_t budget_bytes, jk::RshDfkPair* rsh = nullptr,
                              const Mat* initial_density = nullptr);

  // Builds J and K of `density` for iteration `iteration` (1-based) and writes F.
  // With jk::DirectJK a full rebuild clears J and K first; otherwise (the incremental
  // flag on, a previous build, iteration mod 8 != 1) J and K gain the contributions
  // of density - the last-built density. `c_occ` (nbf x nocc, density = 2 c_occ
  // c_occ^T) lets the fitted exchange take its orbital path. With omega > 0 the
  // exchange builders do not run: the range-separated pair makes the exchange.
  // Builder errors (interrupt, engine creation, store reads) pass through.
  void assemble(const Mat& h, const Mat& density, std::uint64_t iteration, Mat& f,
                const Mat* c_occ = nullptr);

  const Mat& j() const { return j_; }
  const Mat& k() const { return k_; }
  // Quartets evaluated by the direct and pluggable builders so far.
  std::uint64_t quartets() const { return quartets_; }
  // Whether the combined builder builds from density differences.
  bool incremental() const { return incremental_; }
  // Whether the last assemble() rebuilt J and K from zero.
  bool last_was_full_rebuild() const { return last_full_; }
  // Which builders the run uses.
  bool uses_df_j() const { return df_j_.has_value(); }
  bool uses_df_k() const { return df_k_.has_value(); }
  bool uses_direct_jk() const { return direct_jk_.has_value(); }

  FockAssembly(FockAssembly&&) = default;

 private:
  FockAssembly(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
               const jk::SchwarzBounds& schwarz, double threshold, std::uint64_t budget_bytes,
               const ExchangeMix& mix, double x);

  const core::ParallelContext& ctx_;
  const integrals::PreparedBasis& basis_;
  const jk::SchwarzBounds& schwarz_;
  double threshold_;
  std::uint64_t budget_bytes_;

  std::optional<jk::DirectJK> direct_jk_;           // J and K together
  std::optional<jk::DirectJ> direct_j_;             // Coulomb without fitting
  std::optional<jk::DirectK> direct_k_;             // exchange without fitting, next to a fitted J
  std::optional<jk::DfJ> df_j_;                     // fitted Coulomb
  std::optional<jk::DfK> df_k_;                     // fitted exchange
  std::unique_ptr<jk::KBuilder> pluggable_;         // LinK or COSX
  std::unique_ptr<jk::SchwarzBounds> link_bounds_;  // fresh bounds of a LinK builder
  jk::RshDfkPair* rsh_ = nullptr;                   // range-separated pair (omega > 0)

  Mat j_, k_;         // accumulators, reused every iteration
  Mat last_density_;  // density of the previous combined build
  Mat delta_;         // work matrix of the density difference
  bool have_last_ = false;
  bool incremental_ = false;
  bool last_full_ = true;
  double x_ = 1.0;     // exact-exchange fraction applied to K (0 without exact exchange)
  double beta_ = 1.0;  // long-range fraction of a range-separated functional
  double omega_ = 0.0;
  std::uint64_t quartets_ = 0;
};

}  // namespace quelix::scf
