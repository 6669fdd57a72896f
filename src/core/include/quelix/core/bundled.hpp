#pragma once
// The built-in basis library: Basis Set Exchange JSON documents carried in the
// library's read-only data, one per name.

#include <span>
#include <string_view>

#include "quelix/core/basis.hpp"

namespace quelix::core {

// The built-in set of that name. ASCII letters are compared without regard to
// case; nothing else is changed (no trimming). The result is named by the
// lower-cased name. Unknown names throw the Basis error
// "unknown bundled basis: <name as given>". Every call reads the document again.
BasisSet bundled(std::string_view name);

// The names `bundled` accepts, lower case, in a fixed order.
std::span<const std::string_view> bundled_names();

}  // namespace quelix::core
