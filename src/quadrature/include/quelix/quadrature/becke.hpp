#pragma once
// Becke partition of space between atoms (fuzzy cells with atomic size
// adjustment) and its derivatives with respect to the nuclear positions.

#include <array>
#include <vector>

#include "quelix/core/mol.hpp"

namespace quelix::quadrature {

// Partition weight of every atom at `point`: sums to 1, or all 0 where every
// cell product vanishes.
std::vector<double> becke_weights_all(const core::Molecule& mol, const std::array<double, 3>& point);

struct BeckeWeightsGrad {
  std::vector<double> weights;
  // derivs[a][B] = d w_a / d R_B with the point fixed.
  std::vector<std::vector<std::array<double, 3>>> derivs;
};

BeckeWeightsGrad becke_weights_and_grad(const core::Molecule& mol,
                                        const std::array<double, 3>& point);

}  // namespace quelix::quadrature
