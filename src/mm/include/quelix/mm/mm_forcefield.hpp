#pragma once
// An explicit-parameter molecular-mechanics force field of the AMBER functional form:
// harmonic bonds and angles (k (x - x0)^2, no factor 1/2), periodic torsions
// k (1 + cos(n phi - phase)), Lennard-Jones pairs with Lorentz-Berthelot mixing and bare
// Coulomb pairs, with the 1-2/1-3 exclusions and scaled 1-4 pairs derived from the bonds.
// Hartree, bohr and radians inside; from_amber_units converts kcal/mol, Angstrom and
// degrees once.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/mm/qmmm_system.hpp"

namespace quelix::mm {

struct LjParams {
  double sigma = 0.0;    // bohr
  double epsilon = 0.0;  // hartree
};

struct Bond {
  std::uint64_t i = 0, j = 0;
  double k = 0.0;   // hartree / bohr^2
  double r0 = 0.0;  // bohr
};

struct Angle {
  std::uint64_t i = 0, j = 0, k = 0;  // j is the apex
  double k_theta = 0.0;               // hartree / rad^2
  double theta0 = 0.0;                // rad
};

struct Torsion {
  std::uint64_t i = 0, j = 0, k = 0, l = 0;
  std::uint32_t periodicity = 1;
  double k_phi = 0.0;  // hartree
  double phase = 0.0;  // rad
};

struct MmTopology {
  std::vector<double> charges;  // one per atom: its length is the atom count
  std::vector<LjParams> lj;
  std::vector<Bond> bonds;
  std::vector<Angle> angles;
  std::vector<Torsion> torsions;
  std::set<IndexPair> excluded;  // one or two bonds apart (smaller index first)
  std::set<IndexPair> one_four;  // exactly three bonds apart, not excluded
  double lj_14_scale = 0.5;
  double coulomb_14_scale = 0.8333333333333334;

  // Validates every index and periodicity (General "MmTopology::new: ...").
  static MmTopology create(std::vector<double> charges, std::vector<LjParams> lj,
                           std::vector<Bond> bonds, std::vector<Angle> angles,
                           std::vector<Torsion> torsions);
  // The same from (sigma A, epsilon kcal/mol), (k kcal/mol/A^2, r0 A), (k kcal/mol/rad^2,
  // theta0 degrees), (k_phi kcal/mol, phase degrees).
  static MmTopology from_amber_units(std::vector<double> charges, std::vector<LjParams> lj,
                                     std::vector<Bond> bonds, std::vector<Angle> angles,
                                     std::vector<Torsion> torsions);

  std::size_t natoms() const noexcept { return charges.size(); }
};

struct MmEnergy {
  double bond = 0.0;
  double angle = 0.0;
  double torsion = 0.0;
  double lj = 0.0;
  double coulomb = 0.0;
  double total = 0.0;
  Mat gradient;  // natoms x 3, dE/dR
};

// Energy and gradient at `coords` (natoms x 3, bohr). A straight angle and a torsion
// with a collinear triple add their energy but no gradient.
// Error: General "coords shape (r, c) != (n, 3) matching the topology's n atoms".
MmEnergy mm_energy_gradient(const MmTopology& top, const Mat& coords);

struct QmMmLj {
  Mat qm_gradient;
  double energy = 0.0;
  Mat mm_gradient;
};

// Lennard-Jones between every atom of one set and every atom of the other. `pair_scale`
// (n_qm x n_mm), when given, multiplies each pair: 0 leaves the pair out, the 1-4 factor
// scales it; absent, every pair counts in full.
QmMmLj qm_mm_lj_energy_gradient(const std::vector<LjParams>& qm_lj, const Mat& qm_coords,
                                const std::vector<LjParams>& mm_lj, const Mat& mm_coords,
                                const Mat* pair_scale = nullptr);

// The force-field part of a QM/MM energy: bonded terms with at least one MM atom, MM-MM
// pairs (topology charges) and QM-MM Lennard-Jones. Every pair term, QM-MM pairs across
// a cut bond included, takes its exclusions and 1-4 scaling from the complete bond graph.
// Gradient over every atom of the full structure.
MmEnergy qmmm_mm_terms(const QmmmSystem& system, const MmTopology& top, const Mat& coords_full);

}  // namespace quelix::mm
