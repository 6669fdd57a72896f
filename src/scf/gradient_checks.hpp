#pragma once
// Checks and phase timing the Hartree-Fock and Kohn-Sham gradient drivers share.

#include <cstddef>
#include <utility>

#include "quelix/core/mat.hpp"
#include "quelix/core/phase_times.hpp"

namespace quelix::scf {

// The density must be the one of the first n columns of c (times `occ`): a smeared or
// otherwise fractional result has an energy-weighted density of its own. General
// error naming `who` otherwise.
void check_integer_occupations(const char* who, const Mat& c, std::size_t n, double occ,
                               const Mat& density);

// f() inside the timing phase `name` (a string literal; QUELIX_SCF_TIMING reports the
// phases of a gradient when its driver ends).
template <class F>
Mat timed(const char* name, F&& f) {
  const core::ScopedPhase phase(name);
  return std::forward<F>(f)();
}

}  // namespace quelix::scf
