#pragma once
// Reader of orbital basis sets in the Gaussian-94 text format: element blocks
// ("H 0"), shell headers ("S 3 1.00") with their primitive lines, and "****"
// lines closing each block. Effective core potentials are not part of it.

#include <string>
#include <string_view>

#include "quelix/core/basis.hpp"

namespace quelix::core {

// Reads the file at `path` as UTF-8 text and parses it with parse_g94. The
// set's name is `path` exactly as given; it holds no ECP.
// A file that cannot be read gives General "cannot read basis file {path:?}: {io}".
BasisSet load_g94(const std::string& path);

// Parses Gaussian-94 basis text into a set named `name`. S, P and SP shells are
// Cartesian, D, F and G shells spherical; an SP shell gives an s shell and then a
// p shell; every column is normalised (normalise_contraction). Failures are
// Basis errors; the first one ends the read.
BasisSet parse_g94(std::string_view text, std::string name);

}  // namespace quelix::core
