#pragma once
// The untruncated RI direct-RPA energy: the full auxiliary-space dielectric matrix
// at every node, to check the eigenpotential truncation.

#include <span>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::rpa {

double ri_drpa_energy(const ri::RpaIntermediates& ri, std::span<const double> eps_occ,
                      std::span<const double> eps_vir, std::span<const double> freqs,
                      std::span<const double> weights);
std::vector<double> ri_drpa_eigenvalues(const Mat& b, std::span<const double> eps_occ,
                                        std::span<const double> eps_vir, double omega);

}  // namespace quelix::rpa
