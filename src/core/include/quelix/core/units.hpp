#pragma once
// Energy units beside the hartree.

namespace quelix::core {

// Electronvolts per hartree (CODATA 2018).
inline constexpr double kEvPerHartree = 27.211386245988;

}  // namespace quelix::core
