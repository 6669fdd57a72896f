#pragma once
// From the SCF settings to builder objects: which exchange builder a k_builder text
// asks for, the density-fitted Coulomb and exchange builders of the fitting-basis
// names, the pluggable exchange builder held behind KBuilder, and the range-separated
// exchange pair with the one formula by which it enters a Fock matrix.
//
// Fitting bases come from the built-in basis library only. Warnings go to standard
// error with the "[quelix] warning: " prefix; the run then continues with the built-in
// or density-fitted exchange. Matrices are dense row-major nbf x nbf unless stated.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quelix/core/config.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/cosx_options.hpp"
#include "quelix/jk/df_j.hpp"
#include "quelix/jk/df_k.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

// The default fitting basis of Kohn-Sham Coulomb and exchange fitting and of the
// range-separated exchange pair.
inline constexpr const char* kDefaultJkFit = "def2-universal-jkfit";

// The pluggable exchange builder a k_builder text asks for, compared exactly: absent
// for no text and "direct"; "link" or "cosx" as given, unless density fitting is active
// (`density_fitting`: a DfJ or a DfK exists), which prints the "IGNORED" warning naming
// where exchange comes from ("DF-K" when `df_exchange`, else the direct builder) and
// gives absent. Error: General "unknown k_builder '{}': valid options are 'direct',
// 'link', 'cosx'".
std::optional<std::string> resolve_k_builder(const std::optional<std::string>& k_builder,
                                             bool density_fitting, bool df_exchange);

// Drops k_builder (with the "IGNORED" warning) for functionals whose exchange no
// four-index or seminumerical builder makes: no exact exchange at all, or omega > 0
// (the range-separated fitters make it). Never fails.
std::optional<std::string> narrow_k_builder_to_supported(
    const std::optional<std::string>& k_builder, bool has_exact_exchange, double omega);

// The density-fitted builders of the named fitting bases (either may be absent).
struct DfBuilders {
  std::optional<DfJ> j;
  std::optional<DfK> k;
};

// Neither name: nothing. Equal names: one raw three-index store serves both builders
// (K is dressed from it, J keeps it). Different names, or only one: separate stores.
// Errors: the library's Basis error for an unknown name; preparation, metric, LU,
// eigendecomposition and store errors, unchanged (nothing is kept then).
DfBuilders build_df_jk(const core::ParallelContext& ctx, const core::Molecule& mol,
                       const integrals::Operator& op, const integrals::PreparedBasis& basis,
                       const std::optional<std::string>& df_j_aux,
                       const std::optional<std::string>& df_k_aux, std::uint64_t budget_bytes);

// The exchange builder behind the KBuilder interface that a resolved name asks for:
// absent for no name and any name other than "link" and "cosx". "link" gives a LinkK over
// `bounds` at `integral_thresh`. "cosx" requires the plain Coulomb operator (General
// "k_builder = \"cosx\" supports the Coulomb operator only"), then the seminumerical
// builder of the COSX settings, whose set-up errors pass through unchanged.
std::unique_ptr<KBuilder> build_pluggable_k(const std::optional<std::string>& k_builder,
                                            const core::ParallelContext& ctx,
                                            const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            double integral_thresh, const SchwarzBounds& bounds,
                                            const integrals::Operator& op, const CosxSettings& cosx,
                                            std::uint64_t budget_bytes);

// Whether the Coulomb matrix beside a pluggable exchange builder comes from the J-engine
// where it covers the run: on unless exactly "0", "off", "OFF", "false" or "FALSE"; read at
// every use.
inline constexpr core::ConfigVar<bool> J_ENGINE{"QUELIX_J_ENGINE", &core::parse_on_unless_off_word,
                                               &core::accept_any<bool>, true};

// The Coulomb builder beside a pluggable exchange builder: the J-engine when QUELIX_J_ENGINE
// is on and it covers the basis and operator (JEngine::supports), else PairScreenedJ over
// `bounds` at `integral_thresh`.
std::unique_ptr<JBuilder> build_pluggable_coulomb(const core::ParallelContext& ctx,
                                                  const integrals::PreparedBasis& basis,
                                                  double integral_thresh, const SchwarzBounds& bounds,
                                                  const integrals::Operator& op,
                                                  std::uint64_t budget_bytes);

// update_density(Da), build(Da, Ka), update_density(Db), build(Db, Kb); the sum of the
// two quartet counts. A failing build's error is returned at once.
std::uint64_t build_open_shell_pluggable_k(KBuilder& k, const Mat& d_alpha, const Mat& d_beta,
                                           Mat& k_alpha, Mat& k_beta);

// Short-range (erfc(omega r)/r) and long-range (erf(omega r)/r) fitted exchange, both
// with metric and integrals of their own kernel.
struct RshDfkPair {
  DfK short_range;
  DfK long_range;
};

// The pair in the built-in set `df_k_aux`, else "def2-universal-jkfit". Errors of the
// library, the preparation and the builders pass through unchanged.
RshDfkPair build_rsh_dfk_pair(const core::ParallelContext& ctx, const core::Molecule& mol,
                              const integrals::PreparedBasis& basis,
                              const std::optional<std::string>& df_k_aux, double omega,
                              std::uint64_t budget_bytes);

// F <- F - s (c_sr K_sr + c_lr K_lr). With orbitals (nbf x nocc) the K come from
// build_from_occ and s = scale x occ_factor; otherwise from build(D) and s = scale.
// A failing build's error is returned before F changes.
void subtract_rsh_exchange(DfK& sr, DfK& lr, const Mat& density, const Mat* c_occ, Mat& f,
                           double occ_factor, double c_sr, double c_lr, double scale);

}  // namespace quelix::jk
