#pragma once
// Pulay DIIS extrapolation (shared by the SCF, coupled-cluster, Z-vector and
// MP2 solvers) and the SCF DIIS driver with its ADIIS / EDIIS energy stage.
//
// Iterates and errors are dense row-major matrices of any fixed shape per
// history (an amplitude tensor is passed flattened to a matrix). Inner products
// are Frobenius products: the sum of element-wise products.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::scf {

namespace diis {

// Solves the n x n row-major system a x = b (both taken over and changed in
// place) by scaling with the largest |a_ij| (NaN ignored) and Gaussian
// elimination with partial pivoting (first row on ties). Absent when the scale
// is not a finite positive number or a pivot falls below 1e-13 after scaling.
// a must hold n^2 and b n values.
std::optional<std::vector<double>> solve_linear(std::vector<double> a, std::vector<double> b,
                                                std::size_t n);

// Convex-combination weights c (c_i >= 0, sum 1) that minimise
// f(c) = g.c + 1/2 c.H.c, H row-major n x n, by descent in squared variables
// c_i = x_i^2 / sum x^2 from the uniform point (at most 500 accepted steps).
std::vector<double> minimize_on_simplex(const std::vector<double>& g, const std::vector<double>& h);

}  // namespace diis

// A fixed-capacity ring of owned matrices; the oldest slot is overwritten first.
struct RingHistory {
  std::vector<std::optional<Mat>> slots;  // capacity entries
  std::uint64_t capacity = 1;             // at least 1
  std::uint64_t head = 0;                 // slot the next push writes
  std::uint64_t pushed = 0;               // pushes since creation / reset (not capped)

  explicit RingHistory(std::uint64_t cap = 1);
  // Stores the matrix at head and returns that slot.
  std::uint64_t push(Mat matrix);
  // Occupied slots, oldest first.
  std::vector<std::uint64_t> logical_order() const;
  std::uint64_t len() const { return pushed < capacity ? pushed : capacity; }
  // The matrix in an occupied slot (fatal "slot must be occupied" otherwise).
  const Mat& at(std::uint64_t slot) const;
  void clear();
};

// Error inner products indexed by physical slot; entry (a, b) is current only
// while both slots hold the entries it was computed from.
struct GramCache {
  std::vector<double> values;  // dim x dim, row-major, symmetric
  std::uint64_t dim = 1;

  explicit GramCache(std::uint64_t d = 1);
  double get(std::uint64_t a, std::uint64_t b) const { return values[a * dim + b]; }
  // Recomputes row and column `slot` against every slot of `order`.
  void update_slot(std::uint64_t slot, const std::vector<std::uint64_t>& order,
                   const RingHistory& ring);
  void clear();
};

// Pulay DIIS. Used either with step() or with step_pair(), never both.
struct Diis {
  RingHistory vectors;       // iterates (alpha in pair use)
  RingHistory errors;        // errors (alpha in pair use)
  RingHistory vectors_beta;  // beta iterates (pair use only)
  RingHistory errors_beta;   // beta errors (pair use only)
  GramCache gram;            // over errors
  GramCache gram_beta;       // over errors_beta

  // Capacity max(capacity, 1).
  explicit Diis(std::uint64_t capacity);
  std::uint64_t capacity() const { return vectors.capacity; }

  // Records (vector, error) and returns the combination of stored iterates whose
  // coefficients sum to one and minimise the combined error norm, retrying with
  // fewer, newer entries when the system is degenerate and returning the newest
  // iterate when every size fails.
  Mat step(const Mat& vector, const Mat& error);
  // The same for an alpha/beta pair with one shared set of coefficients from the
  // summed alpha and beta error products.
  std::pair<Mat, Mat> step_pair(const Mat& vector_alpha, const Mat& vector_beta,
                                const Mat& error_alpha, const Mat& error_beta);
  // Back to the freshly created state; capacity unchanged.
  void reset();

 private:
  std::optional<std::vector<double>> coefficients(const std::vector<std::uint64_t>& window,
                                                  bool with_beta) const;
};

// Histories of the energy-based stage: the three rings are pushed together, so a
// slot means the same iteration in all three.
struct EnergyDiis {
  RingHistory fock_history;
  RingHistory density_history;
  std::vector<std::optional<double>> energy_history;  // same capacity / head / pushed rule
  DiisKind kind = DiisKind::Adiis;                    // Adiis or Ediis, never Pulay

  explicit EnergyDiis(std::uint64_t capacity, DiisKind kind);
};

// The convergence accelerator of the closed-shell loop.
struct DiisDriver {
  Diis pulay;
  EnergyDiis energy_stage;
  double switch_thresh = 0.0;  // <= 0 disables the energy stage

  // A Pulay driver carries Adiis in its energy stage and switch_thresh 0.
  DiisDriver(DiisKind kind, std::uint64_t capacity, double switch_thresh);

  // `fock` was built from `density`; `error` is its DIIS error matrix, `energy`
  // the total energy of the iteration and err_max the largest |error_ij|.
  // Returns the Fock matrix to diagonalise: the energy-stage combination while
  // err_max >= switch_thresh (or switch_thresh is infinite), the Pulay
  // extrapolation otherwise. Pulay history is recorded on every call.
  Mat step(const Mat& fock, const Mat& error, const Mat& density, double energy, double err_max);
};

}  // namespace quelix::scf
