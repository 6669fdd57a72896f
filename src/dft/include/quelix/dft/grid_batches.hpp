#pragma once
// Spatially compact batches of an integration grid, each with the basis
// functions that are significant on it. The grid work of a Kohn-Sham iteration
// then multiplies only nsig x nsig sub-blocks of the density matrix with the
// values of those functions, batch by batch, instead of dense products over
// the whole basis and grid.
//
// The batches depend only on the grid, the basis and the batch size, never on
// the number of threads: sums that follow batch order are reproducible.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::dft {

// Values below this (basis functions and their gradients) are left out.
inline constexpr double kBasisScreenThreshold = 1e-12;
// Largest number of points of one batch.
inline constexpr std::size_t kMaxBatchPoints = 128;

struct GridBatch {
  std::size_t begin = 0, end = 0;       // range of GridBatches::points
  std::vector<std::uint32_t> shells;     // significant shells, ascending
  std::vector<std::uint32_t> functions;  // their functions, ascending
};

struct GridBatches {
  // The grid's points with nonzero weight, regrouped batch by batch.
  std::vector<quadrature::GridPoint> points;
  // Index in the input grid of each of `points`.
  std::vector<std::size_t> source;
  std::vector<GridBatch> batches;
  std::size_t nbf = 0;

  std::span<const quadrature::GridPoint> points_of(const GridBatch& b) const {
    return {points.data() + b.begin, b.end - b.begin};
  }
  // Elements of the values and gradients of all batches together (4 per
  // function and point).
  std::uint64_t screened_elements() const noexcept;
};

// Splits the points (of all atoms together) by recursive bisection along the
// longest side of their bounding box until at most max_points remain, then keeps
// the shells whose extent reaches the batch's bounding sphere.
GridBatches make_grid_batches(std::span<const quadrature::GridPoint> grid,
                              std::span<const integrals::LocatedShell> shells,
                              std::size_t max_points = kMaxBatchPoints,
                              double threshold = kBasisScreenThreshold);

// Values and gradients of the batch's significant functions on its points
// (nbf of the result = number of significant functions).
integrals::ao_grid::AoValues eval_batch(const GridBatches& g, const GridBatch& b,
                                        std::span<const integrals::LocatedShell> shells);

// Drops the functions (rows of `v`, entries of `f`) whose values and gradients stay
// below `threshold` on every point of the batch: the shell extents are a bound, the
// evaluated values say which functions matter.
void drop_insignificant(integrals::ao_grid::AoValues& v, std::vector<std::uint32_t>& f,
                        double threshold = kBasisScreenThreshold);

// The rows mu (ascending, into `keep`) of nplanes planes of nbf x n values, stored
// plane after plane at `planes`, of which some plane reaches the threshold in
// magnitude at some point.
void significant_rows(const double* planes, std::size_t nplanes, std::size_t nbf, std::size_t n,
                      double threshold, std::vector<std::size_t>& keep);

// The values and gradients of the batch's functions that are significant on its
// points, with their function indices: eval_batch followed by drop_insignificant,
// evaluated in reused per-thread storage so that only the kept rows are allocated.
struct SignificantValues {
  integrals::ao_grid::AoValues values;
  std::vector<std::uint32_t> functions;
};
SignificantValues significant_batch_values(const GridBatches& g, const GridBatch& b,
                                           std::span<const integrals::LocatedShell> shells,
                                           double threshold = kBasisScreenThreshold);


// The sub-block D[f, f] of the batch's functions f.
Mat gather_block(const Mat& d, std::span<const std::uint32_t> f);
// acc[f, f] += v.
void scatter_add(Mat& acc, const Mat& v, std::span<const std::uint32_t> f);

}  // namespace quelix::dft
