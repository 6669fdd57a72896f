#pragma once
// A plausible closed-shell density for builder tests: the nocc lowest orbitals of
// the core Hamiltonian in the symmetrically orthogonalised basis, D = 2 C_occ C_occ^T.
// The builders below the SCF are tested with it, so it is formed here from the
// shared eigensolver rather than from the SCF guess.

#include <cmath>
#include <cstdint>

#include "quelix/core/linalg.hpp"
#include "quelix/core/mat.hpp"

namespace quelix_test {

inline quelix::Mat core_density(const quelix::Mat& s, const quelix::Mat& h, std::uint64_t nocc) {
  using quelix::Mat;
  const quelix::core::Eigh se = quelix::core::eigh_dc(s, true);
  Mat x = se.vectors;
  for (Eigen::Index c = 0; c < x.cols(); ++c)
    x.col(c) *= 1.0 / std::sqrt(se.values[static_cast<std::size_t>(c)]);
  const Mat hp = x.transpose() * h * x;
  const quelix::core::Eigh he = quelix::core::eigh_dc(hp, true);
  const Mat c_occ = x * he.vectors.leftCols(static_cast<Eigen::Index>(nocc));
  return 2.0 * c_occ * c_occ.transpose();
}

}  // namespace quelix_test
