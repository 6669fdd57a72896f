#pragma once
// The cube-grid settings of the Hirshfeld polarisabilities; the proatoms and weights
// are those of the electrostatic Hirshfeld partition (quelix/props/hirshfeld.hpp).

#include <cmath>
#include <cstdint>
#include <optional>

#include "quelix/core/config.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/props/proatom.hpp"
#include "quelix/rpa/polarizability.hpp"

namespace quelix::rpa::hirshfeld {

inline double spacing() { return core::positive_f64("QUELIX_HIRSHFELD_SPACING", 0.2); }
inline double margin() { return core::positive_f64("QUELIX_HIRSHFELD_MARGIN", 6.0); }

}  // namespace quelix::rpa::hirshfeld
