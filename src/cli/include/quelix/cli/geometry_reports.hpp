#pragma once
// Reports of the command's optimisation and frequency tasks (standard output).

#include <string>
#include <string_view>

#include "quelix/scf/frequencies.hpp"
#include "quelix/scf/optimize.hpp"

namespace quelix::cli {

// "\nFinal Optimized Geometry (Bohr):\n", one line per atom, then `header` and the
// converged / steps / final E lines.
std::string optimize_report(const scf::ScfOptimizeResult& r, std::string_view header);

// "Harmonic frequencies/<basis> on <xyz>", energy, gradient count, linearity,
// asymmetry, the mode table and the projected translation/rotation list.
std::string frequencies_report(const scf::FrequencyResult& r, std::string_view basis_name,
                               std::string_view xyz);

}  // namespace quelix::cli
