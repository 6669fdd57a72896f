#pragma once
// Fermi-Dirac occupations of a set of orbital energies at a smearing width.

#include <vector>

#include "quelix/core/mat.hpp"

namespace quelix::scf {

struct FermiOccupations {
  std::vector<double> occupations;  // per spin orbital, in [0, 1], in the order of the energies
  double mu = 0.0;                  // chemical potential, hartree
  double entropy = 0.0;             // electronic entropy in units of k_B, times the degeneracy
};

// Finds mu by bisection so that spin_degeneracy * sum_i f_i = n_electrons, with
// f_i = 1 / (exp((eps_i - mu) / sigma) + 1). The energies may come in any order;
// occupation i belongs to eps[i], so a caller that permutes orbitals must pass
// the energies in the same permuted order. The bisection runs down to the
// resolution of mu, so the occupations hold the electron count for any sigma > 0:
// where sigma is too narrow for the Fermi function to resolve orbitals around mu,
// they take the step limit (degenerate orbitals share equally), and across a gap
// wider than the smearing mu is the middle of the range that holds the count.
// Errors (General): sigma <= 0 or NaN, spin_degeneracy <= 0, no energies, a
// per-spin target outside [0, n], and occupations that miss the target by more
// than 1e-10 per spin (NaN energies, a width no bracket holds).
FermiOccupations solve_fermi_level(const std::vector<double>& eps, double n_electrons, double sigma,
                                   double spin_degeneracy);

// D = degeneracy * sum_i occupations[i] c_i c_i^T over the columns c_i of c:
// occupation i belongs to column i (one occupation per column required).
Mat density_from_occupations(const Mat& c, const std::vector<double>& occupations,
                             double degeneracy);

}  // namespace quelix::scf
