#pragma once
// Whether a functional name resolves to a meta-GGA: the SCF loops then default
// the level shift to 0.5 hartree and take no second-order steps.

#include <optional>
#include <string>

namespace quelix::scf {

// False for no name and for a name that does not resolve to a functional;
// true when a component of the resolved definition is of the meta-GGA family
// (the SCAN and r2SCAN aliases, and the libxc names MGGA_X/C_SCAN, _TPSS, _R2SCAN).
bool xc_is_metagga(const std::optional<std::string>& functional);

}  // namespace quelix::scf
