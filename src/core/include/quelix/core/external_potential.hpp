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

// Narrower than this (bohr), a smeared charge is computed with this width: it is then
// its point-charge limit far below double precision (the difference goes as
// width^2), while the normalisation of a narrower site shell (width^(-3/2)) would
// leave the range of doubles.
inline constexpr double kNarrowestSmearedWidth = 1e-30;

// The width a smeared charge is computed with: max(width, kNarrowestSmearedWidth)
// for a finite width > 0; any other width unchanged (check_external_potential
// refuses it).
double smeared_effective_width(double width);

// The site exponent 1 / w^2 of the effective width.
double smeared_site_exponent(double width);

// The strongest uniform field component accepted, hartree / (bohr e) (5.14e11 V/m).
inline constexpr double kStrongestField = 1.0;

struct ExternalPotential {
  std::optional<std::array<double, 3>> field;  // uniform electric field F
  std::vector<PointCharge> point_charges;
  std::vector<SmearedCharge> smeared_charges;
};

// erf and erfc from one Chebyshev expansion (about 1e-16 relative). Every term of an
// external potential uses this erf so that energies and gradients agree to the last digits.
double erfc_chebyshev(double x);
double erf_chebyshev(double x);

// Refuses what no energy can come from, before any work: a non-finite charge,
// position or field component, a field component stronger than kStrongestField, a
// smeared-charge width that is not finite or is
// negative (0 is the point-charge limit), and a non-zero point charge at the position
// of a nucleus (its energy is infinite; a smeared charge there is finite, a zero
// charge has no interaction). General errors naming the charge (0-based, in list
// order) and the atom.
void check_external_potential(const ExternalPotential& pot, const Molecule& mol);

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
