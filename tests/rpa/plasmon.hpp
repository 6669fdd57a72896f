#pragma once
// The closed-shell direct RPA energy of a dressed RI factor by diagonalisation in
// the pair space, with no frequency integral (the plasmon formula):
// E = ½ Tr(Ω − Δ − 2K), Ω² = Δ^½ (Δ + 4K) Δ^½, K = Bᵀ B.

#include <cmath>
#include <span>

#include "quelix/core/linalg.hpp"
#include "quelix/core/mat.hpp"

namespace quelix_test {

inline double plasmon_energy(const quelix::Mat& b, std::span<const double> occ,
                             std::span<const double> vir) {
  using quelix::Mat;
  const Eigen::Index nov = b.cols();
  Eigen::VectorXd d(nov);
  for (std::size_t i = 0; i < occ.size(); ++i)
    for (std::size_t a = 0; a < vir.size(); ++a) d(static_cast<Eigen::Index>(i * vir.size() + a)) = vir[a] - occ[i];
  const Mat k = b.transpose() * b;
  const Eigen::VectorXd sq = d.cwiseSqrt();
  Mat w = sq.asDiagonal() * (Mat(d.asDiagonal()) + 4 * k) * sq.asDiagonal();
  w = 0.5 * (w + w.transpose()).eval();
  double tr = 0;
  for (const double l : quelix::core::eigh_dc(w, true).values) tr += std::sqrt(l);
  return 0.5 * (tr - d.sum() - 2 * k.trace());
}

}  // namespace quelix_test
