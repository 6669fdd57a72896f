#pragma once
// The built-in basis library: Basis Set Exchange JSON documents carried in the
// library's read-only data, one per name.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quelix/core/basis.hpp"

namespace quelix::core {

// The built-in set of that name. ASCII letters are compared without regard to
// case; nothing else is changed (no trimming). The result is named by the
// lower-cased name. Unknown names throw the Basis error
// "unknown bundled basis: <name as given>". Every call reads the document again.
BasisSet bundled(std::string_view name);

// The fitting set every RI method takes when its input names none.
inline constexpr std::string_view kDefaultRiAuxBasis = "cc-pvdz-ri";

// The fitting set an input names, or kDefaultRiAuxBasis.
inline std::string ri_auxbasis_or_default(const std::optional<std::string>& name) {
  return name.value_or(std::string(kDefaultRiAuxBasis));
}

// The names `bundled` accepts, lower case, in a fixed order.
std::span<const std::string_view> bundled_names();

}  // namespace quelix::core
