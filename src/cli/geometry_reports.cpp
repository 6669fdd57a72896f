/*
 * Formats the results of a geometry optimization and of a harmonic frequency run as plain text.
 * Both functions only read their result struct and return the whole report as one string, leaving
 * the printing to the caller.
 */
#include "quelix/cli/geometry_reports.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/format.hpp"

namespace quelix::cli {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// The header is inserted verbatim between the geometry and the summary, so it must bring its own
// line breaks. Atoms are numbered from 0.
std::string optimize_report(const scf::ScfOptimizeResult& r, std::string_view header) {
  std::string out = "\nFinal Optimized Geometry (Bohr):\n";
  for (std::size_t i = 0; i < r.molecule.atoms.size(); ++i) {
    const auto& a = r.molecule.atoms[i];
    out += fmt::format("  {:>2} {:<2} {:>12} {:>12} {:>12}\n", i, a.label,
                       core::fixed(a.position[0], 8), core::fixed(a.position[1], 8),
                       core::fixed(a.position[2], 8));
  }
  out += header;
  out += fmt::format("  converged  = {}\n", flag(r.converged));
  out += fmt::format("  steps      = {}\n", r.steps);
  out += "  final E    = " + core::fixed(r.energy, 10) + " Hartree\n";
  return out;
}

std::string frequencies_report(const scf::FrequencyResult& r, std::string_view basis_name,
                               std::string_view xyz) {
  std::string out = fmt::format("Harmonic frequencies/{} on {}\n", basis_name, xyz);
  out += "  energy            = " + core::fixed(r.energy, 10) + " Hartree\n";
  out += fmt::format("  gradient evals    = {}\n", r.n_gradient_evaluations);
  out += fmt::format("  linear molecule   = {}\n", flag(r.is_linear));
  out += "  Hessian asymmetry = " + core::exp_fixed(r.asymmetry, 3) + " Hartree/Bohr^2\n";
  out += "\n  mode   frequency (cm^-1)\n";
  for (std::size_t i = 0; i < r.frequencies.size(); ++i) {
    const double f = r.frequencies[i];
    // Modes are numbered from 1. A negative value stands for an imaginary frequency, so -120.5
    // keeps its sign and gets the mark.
    out += fmt::format("  {:>4}   {:>16}{}\n", i + 1, core::fixed(f, 2), f < 0.0 ? "  (imaginary)" : "");
  }
  out += "\n  projected trans/rot (should be ~0): [";
  for (std::size_t i = 0; i < r.trans_rot_frequencies.size(); ++i) {
    if (i) out += ", ";
    // Scaling by 100 rounds to two decimals before printing: 0.0349 becomes 3.49, then 3, then
    // 0.03.
    out += core::debug_float(std::round(r.trans_rot_frequencies[i] * 100.0) / 100.0);
  }
  out += "]\n";
  return out;
}

}  // namespace quelix::cli
