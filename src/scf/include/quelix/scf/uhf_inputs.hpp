#pragma once
// What a caller hands the unrestricted loop besides the molecule and its settings: the
// orbitals it starts from and a change to its Fock matrices. The loop (below the
// atomic-density guess) and its entries (above it) share these.

#include <functional>

#include "quelix/core/mat.hpp"

namespace quelix::scf {

// Called once per iteration with (F_alpha, F_beta) after the exchange-correlation
// term and before the environment terms; what it leaves in the matrices is
// extrapolated, diagonalised and returned, but never enters the energy.
using FockModifier = std::function<void(Mat& f_alpha, Mat& f_beta)>;

// Starting MO coefficients of both spins, each nbf x nbf.
struct UhfGuess {
  Mat alpha;
  Mat beta;
};

}  // namespace quelix::scf
