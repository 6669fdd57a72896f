#pragma once
// The lowest excitations of a response problem that is available only as products
// with trial vectors, by Davidson's method: a symmetric matrix (the Tamm–Dancoff A,
// or A - B of a stability test) and the Casida pair (A + B, A - B) in the
// symmetric form of its reduced problem. The matrices of order u are never formed;
// each iteration multiplies the new trial vectors only, and the reduced problems
// are solved in the subspace they span.
//
// Vectors are rows: a block of k trial vectors is a k x u matrix. Every step
// takes a fixed order whatever the number of threads, so the roots do not depend
// on it when the products do not.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::tddft {

// Rows of the product of the operator with the rows of the argument.
using BlockProduct = std::function<Mat(const Mat&)>;
// The rows of (A + B) x and of (A - B) x.
using CasidaProduct = std::function<std::pair<Mat, Mat>(const Mat&)>;

struct DavidsonSettings {
  std::size_t n_roots = 1;
  // Unit vectors on the smallest diagonal elements to start from; 0: twice the
  // roots, at least four more than them (at most u).
  std::size_t n_guess = 0;
  // Every root's residual norm at or below this ends the iteration. A Ritz value's
  // error is of the order of the square of its residual over the gap to the rest of
  // the spectrum, so 1e-7 leaves the excitation energies well within 1e-10.
  double residual_tol = 1e-7;
  std::size_t max_iterations = 100;
  // Largest subspace before it is collapsed onto the current Ritz vectors; 0: twenty
  // vectors per root, at least 100 (at most u).
  std::size_t max_subspace = 0;
};

// Trial vectors the subspace holds at most under `settings` for a problem of order u
// (each with its products: two rows per vector for davidson_lowest, three for
// davidson_casida).
std::size_t davidson_subspace_limit(const DavidsonSettings& settings, std::size_t u);

struct DavidsonRoots {
  std::vector<double> values;  // ascending: eigenvalues, or the excitation energies omega
  // One row per root: the unit eigenvector, or for the Casida form X + Y, normalised
  // so that (X + Y) . (X - Y) = 1.
  Mat vectors;
  std::size_t iterations = 0;
  bool converged = false;
  // The reduced Casida problem failed: A - B not positive definite on the subspace,
  // or a root omega^2 at or below 1e-20 among the wanted ones (the roots are then empty).
  bool breakdown = false;
  double max_residual = 0.0;
};

// The n_roots lowest eigenpairs of the symmetric operator whose diagonal is `diag`
// (used to choose the guesses and to precondition the corrections).
DavidsonRoots davidson_lowest(const Vec& diag, const BlockProduct& product,
                              const DavidsonSettings& settings);

// The n_roots lowest roots omega of (A - B)(A + B) (X + Y) = omega^2 (X + Y), both
// A + B and A - B symmetric and positive definite; `diag` is the common diagonal of
// their preconditioner (the orbital-energy gaps). A Ritz value omega^2 at or below
// zero, or an A - B that is not positive definite on the subspace, ends the
// iteration with `breakdown` set.
DavidsonRoots davidson_casida(const Vec& diag, const CasidaProduct& product,
                              const DavidsonSettings& settings);

}  // namespace quelix::tddft
