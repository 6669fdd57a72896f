#pragma once
// Becke partition of space between atoms (fuzzy cells with atomic size
// adjustment) and its derivatives with respect to the nuclear positions.

#include <array>
#include <span>
#include <cstddef>
#include <memory>
#include <vector>

#include "quelix/core/mol.hpp"

namespace quelix::quadrature {

// Partition weight of every atom at `point`: sums to 1, or all 0 where every
// cell product vanishes.
std::vector<double> becke_weights_all(const core::Molecule& mol, const std::array<double, 3>& point);

// The pair data of one molecule's partition (distances R_ij and size adjustments
// a_ij of every ordered pair), computed once and shared by all points of a grid.
// Its weights are those of becke_weights_all, bit for bit.
class BeckePartition {
 public:
  explicit BeckePartition(const core::Molecule& mol);
  std::size_t atoms() const noexcept { return n_; }
  // All partition weights at `point` (as becke_weights_all).
  std::vector<double> weights(const std::array<double, 3>& point) const;
  // The weight of atom `home` alone. A cell product that reaches exactly zero
  // stays zero, so its remaining factors are skipped; a home atom whose product
  // vanishes has weight zero without the other atoms' products.
  double weight_of(const std::array<double, 3>& point, std::size_t home) const;

 private:
  // Cell product P_i of atom i from the point's distances d (start 1, factors in
  // atom order, stopped once it is exactly zero).
  double cell_product(std::size_t i, const double* d) const;
  void distances(const std::array<double, 3>& point, double* d) const;

  std::size_t n_ = 0;
  std::vector<std::array<double, 3>> centres_;
  std::vector<double> rij_;      // n x n, row-major; below 1e-12 marks a coincident pair
  std::vector<double> divisor_;  // R_ij, or 1 where the pair contributes no factor
  std::vector<double> shift_;    // n x n, row-major: a_ij
};

struct BeckeWeightsGrad {
  std::vector<double> weights;
  // derivs[a][B] = d w_a / d R_B with the point fixed.
  std::vector<std::vector<std::array<double, 3>>> derivs;
};

BeckeWeightsGrad becke_weights_and_grad(const core::Molecule& mol,
                                        const std::array<double, 3>& point);

// The weight of one atom at the point and its derivatives d w_atom / d R_B for every
// atom B (derivs holds one entry per atom): the row `atom` of becke_weights_and_grad,
// in the same arithmetic, without the other atoms' rows.
double becke_weight_and_grad(const core::Molecule& mol, const std::array<double, 3>& point,
                             std::size_t atom, std::span<std::array<double, 3>> derivs);

// The same for many points of one molecule: the pair distances and size adjustments are
// computed once, the results are those of becke_weight_and_grad bit for bit.
class BeckeResponse {
 public:
  explicit BeckeResponse(const core::Molecule& mol);
  double weight_and_grad(const std::array<double, 3>& point, std::size_t atom,
                         std::span<std::array<double, 3>> derivs) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace quelix::quadrature
