#pragma once
// Closed-shell MP2 amplitudes and the unrelaxed one-particle density from a dressed
// occupied-virtual band.
//
// Flat amplitude layout: nov^2 values with nov = n_act * nvir; element (ia, jb) at
// (i*nvir + a) * nov + j*nvir + b, row-major.

#include <cstdint>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::mp2 {

struct T2AndIntegrals {
  std::vector<double> t2;    // (ia|jb) / (eps_i + eps_j - eps_a - eps_b)
  std::vector<double> ovov;  // (ia|jb) = (B^T B)[ia, jb]
};

// Orbital energies indexed by absolute orbital number (active i at frozen_core + i,
// virtual a at nocc + a); no guard against a vanishing denominator.
T2AndIntegrals compute_t2_and_integrals(const Mat& b_ov, const std::vector<double>& eps,
                                        std::uint64_t n_act, std::uint64_t nvir,
                                        std::uint64_t nocc, std::uint64_t frozen_core);

// P_oo[i,j] = -sum_kab t[ia,kb] (2 t[ja,kb] - t[jb,ka]);
// P_vv[a,b] = +sum_ijc t[ia,jc] (2 t[ib,jc] - t[ic,jb]).
std::pair<Mat, Mat> build_mp2_density(const std::vector<double>& t2, std::uint64_t n_act,
                                      std::uint64_t nvir);

}  // namespace quelix::mp2
