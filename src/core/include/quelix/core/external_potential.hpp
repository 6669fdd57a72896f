#pragma once
// External potentials: a uniform electric field, fixed point charges and
// Gaussian-smeared charges, with their purely nuclear terms. Atomic units
// throughout (bohr, elementary charges, hartree, hartree / (bohr e) for the field).

#include <array>
#include <optional>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"

namespace quelix::core {

// Potential charge / r.
struct PointCharge {
  double charge = 0.0;
  std::array<double, 3> position{};  // bohr
};

// Potential charge * erf(r / width) / r.
struct SmearedCharge {
  double charge = 0.0;
  std::array<double, 3> position{};  // bohr
  double width = 1.0;                // bohr
};

struct ExternalPotential {
  std::optional<std::array<double, 3>> field;  // uniform electric field F
  std::vector<PointCharge> point_charges;
  std::vector<SmearedCharge> smeared_charges;
};

// erf and erfc from one Chebyshev expansion (about 1e-16 relative). Every term of an
// external potential uses this erf so that energies and gradients agree to the last digits.
double erfc_chebyshev(double x);
double erf_chebyshev(double x);

// Interaction energy of the nuclei (charge z - n_core; ghosts skipped) with the point
// and smeared charges. The field contributes nothing here.
double charge_nuclear_energy(const ExternalPotential& pot, const Molecule& mol);

// natoms x 3, row-major in atom order: -Z_eff F per non-ghost atom; zeros without a field.
Mat field_nuclear_gradient(const ExternalPotential& pot, const Molecule& mol);

// natoms x 3: gradient of charge_nuclear_energy with respect to the nuclear positions.
Mat charge_nuclear_gradient(const ExternalPotential& pot, const Molecule& mol);

// One entry per smeared charge, in list order: gradient of charge_nuclear_energy's
// smeared part with respect to the site position.
std::vector<std::array<double, 3>> smeared_charge_nuclear_site_gradient(
    const ExternalPotential& pot, const Molecule& mol);

}  // namespace quelix::core
