#pragma once
// Reader of Basis Set Exchange JSON documents (schema "complete").

#include <string>
#include <string_view>

#include "quelix/core/basis.hpp"

namespace quelix::core {

// Reads one document into a BasisSet. The set is named by the document's
// "name", or by `name` when the document has none. Shell blocks with several
// columns or several angular momenta are split into one Shell per column, every
// column is normalised, and only shells with l >= 2 of blocks marked
// "gto_spherical" are pure. Throws a Basis QuelixError on the first problem;
// JSON problems (syntax, wrong types, missing or repeated keys, trailing text)
// read "BSE JSON: <problem> at line L column C".
BasisSet parse_bse_json(std::string_view text, std::string_view name);

}  // namespace quelix::core
