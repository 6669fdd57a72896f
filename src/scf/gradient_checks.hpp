#pragma once
// Checks the Hartree-Fock and Kohn-Sham gradient drivers share.

#include <cstddef>

#include "quelix/core/mat.hpp"

namespace quelix::scf {

// The density must be the one of the first n columns of c (times `occ`): a smeared or
// otherwise fractional result has an energy-weighted density of its own. General
// error naming `who` otherwise.
void check_integer_occupations(const char* who, const Mat& c, std::size_t n, double occ,
                               const Mat& density);

}  // namespace quelix::scf
