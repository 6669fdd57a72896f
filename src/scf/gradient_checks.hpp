#pragma once
// Checks and phase timing the Hartree-Fock and Kohn-Sham gradient drivers share.

#include <cstddef>
#include <utility>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

// The density must be the one of the first n columns of c (times `occ`): a smeared or
// otherwise fractional result has an energy-weighted density of its own. General
// error naming `who` otherwise.
void check_integer_occupations(const char* who, const Mat& c, std::size_t n, double occ,
                               const Mat& density);

// Throws the refusal of a gradient of `mol` with ghost atoms (ghost_gradient_problem of
// validate.hpp; `kohn_sham` for the Kohn-Sham drivers).
void refuse_ghosts(const core::Molecule& mol, Spin reference, bool kohn_sham);

// The doubly occupied count of a closed-shell result of `mol`, whose density is checked
// to be that of those orbitals (check_integer_occupations naming `who`).
std::size_t checked_closed_count(const char* who, const core::Molecule& mol,
                                 const ScfResult& result);

// The alpha and beta occupied counts of an unrestricted result of `mol`, each spin's
// density checked likewise (beta where the result has beta orbitals).
std::pair<std::size_t, std::size_t> checked_unrestricted_counts(const char* who,
                                                                const core::Molecule& mol,
                                                                const ScfResult& result);

// f() inside the timing phase `name` (a string literal; QUELIX_SCF_TIMING reports the
// phases of a gradient when its driver ends).
template <class F>
Mat timed(const char* name, F&& f) {
  const core::ScopedPhase phase(name);
  return std::forward<F>(f)();
}

}  // namespace quelix::scf
