#pragma once
// The RPA dielectric matrix in the auxiliary basis at an imaginary frequency iω,
// ε(iω) = I + B̃ B̃ᵀ with B̃_P,ia = B_P,ia s_ia(ω): applied to blocks of vectors or
// projected on a basis. Single-threaded around BLAS; callers choose the threads.

#include <span>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::rpa {

// One spin of an open-shell reference: its factor and orbital energies.
struct SpinChannel {
  const Mat& b;  // naux x nocc*nvir, column i*nvir + a
  std::span<const double> eps_occ;
  std::span<const double> eps_vir;
};

// The largest gap of one spin's pair that counts as degenerate.
inline constexpr double kDegenerateGap = 1e-12;

// Pairs of one spin whose gap is at most kDegenerateGap (they scale by 0).
std::size_t gapless_pairs(std::span<const double> eps_occ, std::span<const double> eps_vir);

// s_ia = √(4Δ/(Δ² + ω²)) (closed shell) or √(2Δ/(Δ² + ω²)) (one spin; 0 where
// Δ ≤ kDegenerateGap).
std::vector<double> scale_vector(std::span<const double> eps_occ, std::span<const double> eps_vir,
                                 double omega, bool open_shell);

// ε(iω) X without forming ε.
Mat dielectric_apply(const Mat& x, const Mat& b, std::span<const double> eps_occ,
                     std::span<const double> eps_vir, double omega);
Mat dielectric_apply_unrestricted(const Mat& x, const SpinChannel& alpha, const SpinChannel& beta,
                                  double omega);

// I_m + (Vᵀ B S)(Vᵀ B S)ᵀ.
Mat dielectric_matrix(const Mat& v, const Mat& b, std::span<const double> eps_occ,
                      std::span<const double> eps_vir, double omega);
Mat dielectric_matrix_with_scale(const Mat& v, const Mat& b, std::span<const double> s);
Mat dielectric_matrix_from_projection(const Mat& p, std::span<const double> s);
void dielectric_matrix_from_projection_into(const Mat& p, std::span<const double> s,
                                            Mat& rhs_scaled, Mat& out);
// The same over column panels of the width of `rhs_scaled_panel`.
void dielectric_matrix_from_projection_into_panelled(const Mat& p, std::span<const double> s,
                                                     Mat& rhs_scaled_panel, Mat& out);
Mat dielectric_matrix_unrestricted(const Mat& v, const SpinChannel& alpha, const SpinChannel& beta,
                                   double omega);

// A Aᵀ with both triangles filled.
Mat syrk_aat(const Mat& a);
// c += A Aᵀ on the upper triangle only; the caller mirrors.
void syrk_aat_accumulate_into(const Mat& a, Mat& c);
void syrk_aat_into(const Mat& a, Mat& c);

}  // namespace quelix::rpa
