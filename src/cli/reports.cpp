/*
 * Builds the text reports of RHF, Kohn-Sham, UHF and ROHF runs from a finished ScfResult, and
 * scans a report for numbers that are not finite. The reports share a header, a basis size line
 * and closing lines on iterations, convergence and energy; the open-shell ones add occupations and
 * a spin expectation value. No state is kept between calls. The report functions return strings,
 * and only run_rhf and run_ksdft print.
 */
#include "quelix/cli/reports.hpp"

#include <algorithm>
#include <cctype>

#include "quelix/core/format.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/scf/setup.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::cli {

namespace {

using core::fixed;

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// The three lines every SCF report shares after its multiplicity line.
std::string tail_lines(const scf::ScfResult& result) {
  std::string out;
  out += "  iterations = " + std::to_string(result.iterations) + "\n";
  out += std::string("  converged  = ") + bool_text(result.converged) + "\n";
  // A run that stopped before its first iteration has computed no energy; the 0.0
  // its record holds would read as a result.
  out += result.iterations == 0 ? std::string("  energy     = none (no SCF iteration ran)\n")
                                : "  energy     = " + fixed(result.energy, 10) + " Hartree\n";
  return out;
}

std::string header(std::string_view method, std::string_view basis_name, const Config& config) {
  std::string out(method);
  out += "/";
  out += basis_name;
  out += " on ";
  out += config.molecule.xyz;
  out += "\n";
  return out;
}

std::string nbasis_line(std::size_t nbasis) {
  return "  nbasis     = " + std::to_string(nbasis) + "\n";
}

// The leading `count` columns of `mos`, clipped to what it holds.
Eigen::Index occupied_columns(const Mat& mos, std::int64_t count) {
  // A count of 12 on 10 columns gives 10, and a negative count gives 0, so the caller never asks
  // for columns that do not exist.
  const std::int64_t clipped = std::clamp<std::int64_t>(count, 0, mos.cols());
  return static_cast<Eigen::Index>(clipped);
}

}  // namespace

std::string rhf_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                       const scf::ScfResult& result) {
  return header("RHF", basis_name, config) + nbasis_line(nbasis) + tail_lines(result);
}

std::string ksdft_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                         const scf::ScfResult& result) {
  // With no functional set, "LDA" is both the name shown in the header and the one looked up as a
  // double hybrid below.
  const std::string functional = config.dft.functional.value_or("LDA");
  std::string out =
      header("KS-DFT[" + functional + "]", basis_name, config) + nbasis_line(nbasis) +
      tail_lines(result);
  // The energy of a double hybrid's name is its Kohn-Sham part alone; a reader of the
  // report must not take it for the double hybrid's energy.
  if (const auto dh = dft::double_hybrid_of(functional))
    out += "  note       = " + functional +
           " is a double hybrid: this energy is its Kohn-Sham part without the MP2 share; "
           "method.kind = \"" + dh->kind + "\" adds it\n";
  return out;
}

void run_rhf(const Config& config, std::string_view basis_name, std::size_t nbasis,
             const scf::ScfResult& result) {
  scf::print_stdout(rhf_report(config, basis_name, nbasis, result));
}

void run_ksdft(const Config& config, std::string_view basis_name, std::size_t nbasis,
               const scf::ScfResult& result) {
  scf::print_stdout(ksdft_report(config, basis_name, nbasis, result));
}

// Splits each line into words and compares them whole with "nan" and "inf", ignoring case and one
// leading sign. "-nan" is therefore caught, while "nan.xyz" or "RHF/inf" passes, because dots and
// slashes belong to the word. The first hit ends the scan and its trimmed line is quoted in the
// error; nullopt means no such word was found.
std::optional<std::string> non_finite_report_error(std::string_view kind, std::string_view report) {
  const auto is_word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '+' ||
           c == '-' || c == '/';
  };
  std::size_t line_start = 0;
  while (line_start < report.size()) {
    std::size_t line_end = report.find('\n', line_start);
    // A last line without a newline is still scanned, up to the end of the report.
    if (line_end == std::string_view::npos) line_end = report.size();
    const std::string_view line = report.substr(line_start, line_end - line_start);
    for (std::size_t i = 0; i < line.size();) {
      if (!is_word_char(line[i])) {
        ++i;
        continue;
      }
      // line[i] is already a word character, so j ends beyond i and the loop always advances.
      std::size_t j = i;
      while (j < line.size() && is_word_char(line[j])) ++j;
      std::string word(line.substr(i, j - i));
      if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.erase(0, 1);
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (word == "nan" || word == "inf") {
        return "error: method.kind = \"" + std::string(kind) +
               "\" computed a number that is not finite (\"" + std::string(core::trim(line)) +
               "\"); no report is printed: the settings or the molecule make the result "
               "meaningless\n";
      }
      i = j;
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

// Splits the electrons so that nocc_a - nocc_b is multiplicity - 1. Nine electrons with
// multiplicity 2 give 5 and 4, s = 0.5 and an ideal value of 0.75. The divisions are integer ones,
// so nelec and multiplicity - 1 must be both even or both odd for the two counts to add up to
// nelec.
UhfOccupations uhf_occupations(std::int64_t nelec, std::uint64_t multiplicity) {
  // The cast keeps the arithmetic signed: one electron with multiplicity 4 gives nocc_b = -1
  // instead of a huge unsigned number.
  const auto m = static_cast<std::int64_t>(multiplicity);
  UhfOccupations occ;
  occ.nocc_a = (nelec + m - 1) / 2;
  occ.nocc_b = (nelec - (m - 1)) / 2;
  const double s = static_cast<double>(occ.nocc_a - occ.nocc_b) / 2.0;
  occ.ideal_s2 = s * (s + 1.0);
  return occ;
}

// Starts from the ideal value, adds the beta count and subtracts the overlap sum of the occupied
// alpha and beta orbitals. When that sum equals nocc_b the result is exactly ideal_s2; a smaller
// sum raises it, which shows as spin contamination.
double uhf_spin_expectation(const Mat& mos_alpha, const Mat& mos_beta, const Mat& overlap,
                            std::int64_t nocc_a, std::int64_t nocc_b, double ideal_s2) {
  const Eigen::Index na = occupied_columns(mos_alpha, nocc_a);
  const Eigen::Index nb = occupied_columns(mos_beta, nocc_b);
  const double sum =
      scf::occupied_overlap_sum(mos_alpha, mos_beta, overlap, static_cast<std::size_t>(na),
                                static_cast<std::size_t>(nb));
  // A negative nocc_b counts as zero, matching the zero columns passed to the sum.
  return ideal_s2 + static_cast<double>(std::max<std::int64_t>(nocc_b, 0)) - sum;
}

std::string uhf_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                       std::int64_t nelec, std::uint64_t multiplicity, const scf::ScfResult& result,
                       const Mat& overlap) {
  const UhfOccupations occ = uhf_occupations(nelec, multiplicity);
  const double s2 = uhf_spin_expectation(result.mos, result.mos_b(), overlap, occ.nocc_a,
                                         occ.nocc_b, occ.ideal_s2);
  std::string out = header("UHF", basis_name, config) + nbasis_line(nbasis);
  out += "  mult       = " + std::to_string(multiplicity) +
         " (nocc_a=" + std::to_string(occ.nocc_a) + ", nocc_b=" + std::to_string(occ.nocc_b) +
         ")\n";
  out += tail_lines(result);
  out += "  <S^2>      = " + fixed(s2, 6) + " (ideal " + fixed(occ.ideal_s2, 6) + ")\n";
  return out;
}

// Needs no orbitals for the spin value, which follows from the multiplicity alone. Eight electrons
// with multiplicity 3 give m = 2 open shells, 3 doubly occupied orbitals and 1 * (1 + 1) = 2 for
// the spin expectation.
std::string rohf_report(const Config& config, std::string_view basis_name, std::size_t nbasis,
                        std::int64_t nelec, std::uint64_t multiplicity,
                        const scf::ScfResult& result) {
  const auto m = static_cast<std::int64_t>(multiplicity) - 1;
  const std::int64_t nocc_double = (nelec - m) / 2;
  const double half = static_cast<double>(m) / 2.0;
  const double s2 = half * (half + 1.0);
  std::string out = header("ROHF", basis_name, config) + nbasis_line(nbasis);
  out += "  mult       = " + std::to_string(multiplicity) +
         " (nocc_double=" + std::to_string(nocc_double) + ", nocc_open=" + std::to_string(m) +
         ")\n";
  out += tail_lines(result);
  out += "  <S^2>      = " + fixed(s2, 6) + " (exact by construction)\n";
  return out;
}

}  // namespace quelix::cli
