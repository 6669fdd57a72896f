#pragma once
// The static dielectric operator from screened per-orbital factors, summed over the
// orbitals in a fixed order so that the result does not depend on the thread count.

#include <span>

#include "quelix/core/mat.hpp"
#include "quelix/rpa/screen.hpp"

namespace quelix::rpa {

Mat dielectric_apply_screened(const Mat& x, const ScreenedBov& f, std::span<const double> eps_vir,
                              double omega);
// I + ½(A + Aᵀ), A = Σ_i (E_i V)ᵀ C_i D_i C_iᵀ (E_i V).
Mat dielectric_matrix_screened(const Mat& v, const ScreenedBov& f, std::span<const double> eps_vir,
                               double omega);

}  // namespace quelix::rpa
