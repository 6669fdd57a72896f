#pragma once
// The Fock matrices of every SCF loop without their exchange-correlation and
// environment terms, from one table of Coulomb and exchange builders chosen once
// per run:
//
//   closed shell   F = H + J[D] - (x/2) K[D]
//   open shell     F_s = H + J[D_alpha + D_beta] - x K[D_s]   (s = alpha, beta)
//
// and, for omega > 0, H + J minus the range-separated exchange in place of x K: from
// the set-up's short- and long-range fitters, or, when the run asks for exact
// range-separated exchange (the energy of a gradient) and the functional has a
// long-range part (beta != 0), from direct exact builders (an exact Coulomb and an erf
// exchange; closed shells build them from density differences on the DirectJK
// schedule, and no fitted K is made). The J/K method of a run:
//
//   DirectJK      no fitting, no pluggable exchange builder: J and K of the direct
//                 builder in one pass (closed shells always; open shells when they
//                 need exchange, omega = 0 and QUELIX_SCF_COMBINED_JK is on), with
//                 incremental builds by QUELIX_SCF_INCREMENTAL (closed shells) or
//                 QUELIX_SCF_UHF_INCREMENTAL (open shells)
//   DirectJThenK  open shells otherwise without fitting: direct J, and direct K of each
//                 spin when x != 0 and omega = 0
//   Fitted        a fitting basis is in use: fitted J (else direct J) and fitted K
//                 (else direct K when the run needs exchange and omega = 0)
//   PluggableK    a LinK / COSX k_builder without fitting: the J-engine's Coulomb matrix
//                 (or, where it does not cover the run or QUELIX_J_ENGINE is off, direct J
//                 screened per quartet by its own density blocks, PairScreenedJ) and that
//                 builder, which gives all of K[D]; closed-shell J is built incrementally
//                 under QUELIX_SCF_INCREMENTAL on the DirectJK schedule, and a builder
//                 with difference builds of its own (LinK) is reset on every full one
//
// Fitting bases: closed shells use df_j_aux, else "def2-universal-jkfit" for any
// functional, and df_k_aux, else "def2-universal-jkfit" for a functional with exact
// exchange; open shells fit only with the bases named: J in df_j_aux, K in df_k_aux
// only for omega = 0 and x != 0. Hartree-Fock fits only with explicitly named bases.
//
// Matrices are dense row-major nbf x nbf.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/config.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/df_k.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/jk/pair_screened_j.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// How a run builds its Coulomb and exchange matrices (table above).
enum class JkMethod : std::uint8_t {
  DirectJK = 0,
  DirectJThenK = 1,
  Fitted = 2,
  PluggableK = 3,
};

// The Coulomb and exchange builders of one SCF run and their accumulators. The
// references given to prepare() must outlive the object.
class FockAssembly {
 public:
  // Chooses the J/K method (table above) and makes its builders. A bad k_builder is
  // refused before anything is built; fitting-basis, store, metric and builder
  // errors pass through. `exact_exchange` says whether the run needs K at all; `rsh`
  // is the fitted range-separated pair of the set-up, required when mix.omega > 0
  // unless the exact range-separated exchange applies (exact_range_separated_exchange:
  // asked for, and beta != 0); used by the assembly, not owned;
  // `initial_density` is handed to a pluggable exchange builder's screening once
  // (closed shells). `spin` is the reference of the run.
  static FockAssembly prepare(const core::ParallelContext& ctx, const core::Molecule& mol,
                              const integrals::PreparedBasis& basis, const integrals::Operator& op,
                              const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                              const ExchangeMix& mix, bool exact_exchange,
                              std::uint64_t budget_bytes, jk::RshDfkPair* rsh = nullptr,
                              const Mat* initial_density = nullptr,
                              Spin spin = Spin::Restricted);

  // Closed shell: builds J and K of `density` for iteration `iteration` (1-based) and
  // writes F. With DirectJK a full rebuild clears J and K first; otherwise (the
  // incremental switch on, a previous build, iteration mod 8 != 1, and the run not yet
  // finishing) J and K gain the contributions of density - the last-built density. A
  // run is finishing from the first build whose density differs from the last-built
  // one by an rms below 10 max(density_conv, 100 integral_thresh): there the errors the
  // difference builds carry would decide the convergence test, so every later build
  // is full. With PluggableK the same rule applies to J, while K is cleared and
  // returned whole by the exchange builder, which is reset on every full build (LinK's
  // own difference builds then follow this schedule). `c_occ` (nbf x nocc, density =
  // 2 c_occ c_occ^T) lets the fitted exchange take its orbital path. With omega > 0 the
  // exchange builders do not run: the fitted range-separated pair or the exact terms
  // make the exchange.
  // Builder errors (interrupt, engine creation, store reads) pass through.
  void assemble(const Mat& h, const Mat& density, std::uint64_t iteration, Mat& f,
                const Mat* c_occ = nullptr);

  // Open shell: builds J, K_alpha, K_beta of (d_alpha, d_beta) for iteration k and
  // writes f_alpha, f_beta, incrementally under the same rule as assemble().
  // o_alpha / o_beta (nbf x n_s, d_s = o_s o_s^T; null for none) let the fitted
  // exchange take its orbital path; a null block takes the density path.
  void assemble_open_shell(const Mat& h, const Mat& d_alpha, const Mat& d_beta, std::uint64_t k,
                           Mat& f_alpha, Mat& f_beta, const Mat* o_alpha = nullptr,
                           const Mat* o_beta = nullptr);

  JkMethod method() const { return method_; }
  const Mat& j() const { return j_; }
  const Mat& k() const { return ka_; }
  const Mat& k_alpha() const { return ka_; }
  const Mat& k_beta() const { return kb_; }
  // Quartets evaluated by the direct and pluggable builders so far.
  std::uint64_t quartets() const { return quartets_; }
  // Whether the combined builder builds from density differences.
  bool incremental() const { return incremental_; }
  // Whether the last assembly rebuilt J and K from zero (beside a J that is never built
  // from differences: whether the exact range-separated exchange terms were).
  bool last_was_full_rebuild() const { return last_full_; }
  // Which builders the run uses.
  bool uses_df_j() const { return df_j_.has_value(); }
  bool uses_df_k() const { return df_k_.has_value(); }
  bool uses_direct_jk() const { return direct_jk_.has_value(); }
  // The fitted Coulomb data of the last build (result.hpp), when J is fitted over the
  // whole raw store of a plain Coulomb operator; the store itself when the run keeps it.
  std::optional<CoulombFit> coulomb_fit() const;

  FockAssembly(FockAssembly&&) = default;

 private:
  FockAssembly(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
               const jk::SchwarzBounds& schwarz, double threshold, std::uint64_t budget_bytes,
               const ExchangeMix& mix, double x);

  // Whether this iteration builds J and K from zero; records the answer. `change` is
  // the rms of the density difference when a difference build is possible.
  bool full_rebuild(std::uint64_t iteration, double change);
  // The LinK debug comparison with the direct exchange of the same density.
  void compare_with_direct_k(const Mat& density, std::uint64_t iteration);
  // F <- F - (x K_sr[D] + beta K_lr[D]) with the exact builders, from scratch (one spin
  // of an open shell).
  void subtract_exact_rsh_exchange(const Mat& density, Mat& f);
  // The closed-shell form: the terms' exchange of `density` kept in their accumulators
  // and built from the difference to the last density on the schedule of assemble().
  void subtract_exact_rsh_exchange_closed(const Mat& density, std::uint64_t iteration, Mat& f);

  const core::ParallelContext& ctx_;
  const integrals::PreparedBasis& basis_;
  const jk::SchwarzBounds& schwarz_;
  double threshold_;
  std::uint64_t budget_bytes_;
  JkMethod method_ = JkMethod::DirectJK;

  std::optional<jk::DirectJK> direct_jk_;           // J and K together
  std::optional<jk::DirectJ> direct_j_;             // Coulomb without fitting
  std::unique_ptr<jk::JBuilder> pair_j_;            // Coulomb beside a pluggable K
  std::optional<jk::DirectK> direct_k_;             // exchange without fitting
  std::optional<jk::DfJ> df_j_;                     // fitted Coulomb
  std::optional<std::string> coulomb_fit_aux_;      // its basis, for a plain Coulomb operator
  bool keep_store_ = false;                         // coulomb_fit() shares the raw store
  std::optional<jk::DfK> df_k_;                     // fitted exchange
  std::unique_ptr<jk::KBuilder> pluggable_;         // LinK or COSX
  std::unique_ptr<jk::SchwarzBounds> link_bounds_;  // fresh bounds of a LinK builder
  jk::RshDfkPair* rsh_ = nullptr;  // fitted range-separated pair (omega > 0, no exact terms)
  // Exact range-separated exchange x K_sr + beta K_lr as the exact exchange terms
  // x K_coulomb and (beta - x) K_erf (K_erfc = K_coulomb - K_erf), those whose
  // coefficient is not zero. Each term has the bounds of its kernel (which also name
  // the operator its builder evaluates), its builder and, for closed shells, the
  // accumulated exchange of the last density.
  struct ExactExchangeTerm {
    std::unique_ptr<jk::SchwarzBounds> bounds;
    std::optional<jk::DirectK> builder;
    double coeff = 0.0;
    Mat k;
  };
  std::vector<ExactExchangeTerm> exact_terms_;
  bool exact_incremental_ = false;  // closed-shell difference builds of those terms
  bool exact_have_last_ = false;
  bool exact_finishing_ = false;
  Mat exact_last_;                  // density of the terms' last build

  Mat j_, ka_, kb_;          // accumulators (closed shells use ka_ as K), reused
  Mat last_da_, last_db_;    // densities of the previous combined build (closed: last_da_)
  Mat delta_;                // work matrix of the density difference
  bool have_last_ = false;
  bool incremental_ = false;
  bool last_full_ = true;
  bool finishing_ = false;      // every build from now on is full (assemble())
  double finish_change_ = 0.0;  // the density change below which the run is finishing
  bool exchange_ = true;  // exact exchange needed (x != 0 or omega > 0)
  double x_ = 1.0;        // exact-exchange fraction applied to K (0 without exact exchange)
  double beta_ = 1.0;     // long-range fraction of a range-separated functional
  double omega_ = 0.0;
  std::uint64_t quartets_ = 0;
};

}  // namespace quelix::scf
