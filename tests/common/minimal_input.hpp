#pragma once
// The three sections every command input must hold; tests append further sections.

namespace quelix::test {

inline constexpr const char* kMinimalInput =
    "[molecule]\n"
    "xyz = \"water.xyz\"\n"
    "[basis]\n"
    "name = \"sto-3g\"\n"
    "[method]\n"
    "kind = \"rhf\"\n";

}  // namespace quelix::test
