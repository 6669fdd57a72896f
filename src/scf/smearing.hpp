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
// the energies in the same permuted order. Errors (General): sigma <= 0,
// spin_degeneracy <= 0, no energies, a per-spin target outside [0, n].
FermiOccupations solve_fermi_level(const std::vector<double>& eps, double n_electrons, double sigma,
                                   double spin_degeneracy);

// D = degeneracy * sum_i occupations[i] c_i c_i^T over the columns c_i of c:
// occupation i belongs to column i (one occupation per column required).
Mat density_from_occupations(const Mat& c, const std::vector<double>& occupations,
                             double degeneracy);

}  // namespace quelix::scf
