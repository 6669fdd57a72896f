#pragma once
// The fixed-format standard-output reports of the SCF family of the command
// line: RHF, KS-DFT, UHF and ROHF. Every number is in hartree.
//
// Each report has a function that returns its text (so that the layout can be
// checked on its own) and, for the two printed from the ladder's result, the
// printer the driver calls. The report text ends with a line break.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelix/cli/config.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::cli {

// "RHF/<basis> on <xyz>" and four indented lines: nbasis, iterations,
// converged (true/false), energy with 10 decimals ("none (no SCF iteration ran)"
// when the run stopped before its first iteration).
std::string rhf_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                       const scf::ScfResult& result);

// The RHF report with the header "KS-DFT[<functional>]/<basis> on <xyz>"; the
// functional as written in [dft] functional, "LDA" when unset. For a double hybrid
// a sixth line, "  note       = <functional> is a double hybrid: this energy is its
// Kohn-Sham part without the MP2 share; method.kind = "<kind>" adds it".
std::string ksdft_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                         const scf::ScfResult& result);

// Write the RHF / KS-DFT report on standard output.
void run_rhf(const Config& config, std::string_view basis_name, std::size_t nbasis,
             const scf::ScfResult& result);
void run_ksdft(const Config& config, std::string_view basis_name, std::size_t nbasis,
               const scf::ScfResult& result);

// The check every report passes before it reaches standard output: a number the
// report shows as NaN or an infinity (a word "NaN", "inf" or "-inf", any case) is no
// answer. Returns the refusal ("error: method.kind = "<kind>" computed a
// number that is not finite ("<the report line>"); ...\n") for the first such line,
// nullopt for a report of finite numbers only.
std::optional<std::string> non_finite_report_error(std::string_view kind, std::string_view report);

// Occupations of an open-shell molecule with `nelec` electrons and multiplicity
// `multiplicity`, by integer division truncating towards zero.
struct UhfOccupations {
  std::int64_t nocc_a = 0;  // (nelec + multiplicity - 1) / 2
  std::int64_t nocc_b = 0;  // (nelec - (multiplicity - 1)) / 2
  double ideal_s2 = 0.0;    // S(S + 1) with S = (nocc_a - nocc_b) / 2
};
UhfOccupations uhf_occupations(std::int64_t nelec, std::uint64_t multiplicity);

// <S^2> = ideal + nocc_b - sum_ij O_ij^2 with O = (C_a,occ^T S_ao) C_b,occ over the
// first nocc_a alpha and nocc_b beta columns (counts above the column count are
// clipped, negative counts read as 0); the sum runs over O in row order.
double uhf_spin_expectation(const Mat& mos_alpha, const Mat& mos_beta, const Mat& overlap,
                            std::int64_t nocc_a, std::int64_t nocc_b, double ideal_s2);

// "UHF/<basis> on <xyz>", nbasis, "mult = M (nocc_a=.., nocc_b=..)", iterations,
// converged, energy and "<S^2> = <actual> (ideal <ideal>)" with 6 decimals.
// `result` must be an unrestricted result (beta coefficients present).
std::string uhf_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                       std::int64_t nelec, std::uint64_t multiplicity, const scf::ScfResult& result,
                       const Mat& overlap);

// "ROHF/<basis> on <xyz>", nbasis, "mult = M (nocc_double=.., nocc_open=..)",
// iterations, converged, energy and the exact <S^2> = (m/2)(m/2 + 1), m = M - 1.
std::string rohf_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                        std::int64_t nelec, std::uint64_t multiplicity,
                        const scf::ScfResult& result);

}  // namespace quelix::cli
