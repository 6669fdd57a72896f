#pragma once
// Small QM/MM structures of the embedding tests: a QM water with MM waters around it
// (TIP3P-like charges), and the atom builder they use. Positions in bohr.

#include <cstdint>
#include <vector>

#include "quelix/mm/mm_forcefield.hpp"
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/mm/qmmm_system.hpp"
#include "molecules.hpp"

namespace quelix_test {

inline quelix::mm::QmmmAtom qmmm_atom(const char* symbol, int z, double x, double y, double zc,
                                      double q = 0.0, double width = 0.0, double alpha = 0.0) {
  return quelix::mm::QmmmAtom{symbol, {x, y, zc}, q, width, alpha, z};
}

// QM water (atoms 0-2) at the suite's water geometry, then `n_mm` MM waters (O, H, H with
// charges -0.834, 0.417, 0.417) placed around it at about 5.5 bohr.
inline std::vector<quelix::mm::QmmmAtom> water_in_mm_waters(int n_mm) {
  std::vector<quelix::mm::QmmmAtom> a;
  for (const quelix::core::Atom& q : water().atoms) {
    a.push_back(qmmm_atom(q.label.c_str(), q.z, q.position[0], q.position[1], q.position[2]));
  }
  const double centres[4][3] = {{5.6, 0.3, 0.2}, {-5.4, -0.2, 0.5}, {0.2, 5.5, -0.4}, {0.1, -5.6, 0.6}};
  for (int k = 0; k < n_mm; ++k) {
    const double* c = centres[k];
    a.push_back(qmmm_atom("O", 8, c[0], c[1], c[2], -0.834));
    a.push_back(qmmm_atom("H", 1, c[0] + 1.43, c[1] + 0.2, c[2] + 1.1, 0.417));
    a.push_back(qmmm_atom("H", 1, c[0] - 0.3, c[1] + 1.5, c[2] - 1.0, 0.417));
  }
  return a;
}

// Staggered ethane (bohr) cut across its C-C bond: C0 and its hydrogens 2-4 form the QM
// methyl, C1 and its hydrogens 5-7 the MM one; the MM hydrogens carry 0.06 and C1 -0.18.
inline std::vector<quelix::mm::QmmmAtom> ethane_cut() {
  constexpr double b = 1.8897261245650618;
  const double xyz[8][3] = {{0.0, 0.0, 0.0},         {1.53, 0.0, 0.0},        {-0.363, 1.027, 0.0},
                            {-0.363, -0.513, 0.889}, {-0.363, -0.513, -0.889}, {1.893, -1.027, 0.0},
                            {1.893, 0.513, 0.889},   {1.893, 0.513, -0.889}};
  std::vector<quelix::mm::QmmmAtom> a;
  for (int i = 0; i < 8; ++i) {
    const bool carbon = i < 2;
    const double q = i == 1 ? -0.18 : (i >= 5 ? 0.06 : 0.0);
    a.push_back(qmmm_atom(carbon ? "C" : "H", carbon ? 6 : 1, xyz[i][0] * b, xyz[i][1] * b,
                          xyz[i][2] * b, q));
  }
  return a;
}

inline const std::vector<quelix::mm::IndexPair>& ethane_bonds() {
  static const std::vector<quelix::mm::IndexPair> bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4},
                                                          {1, 5}, {1, 6}, {1, 7}};
  return bonds;
}

// An AMBER-like force field of ethane (C sigma 3.40 A, epsilon 0.086 kcal/mol; H 2.65 A,
// 0.0157 kcal/mol; C-C 310 kcal/mol/A^2 at 1.526 A, C-H 340 at 1.09, H-C-C 50 at 109.5,
// H-C-H 35 at 109.5 degrees, H-C-C-H 0.15 kcal/mol, n = 3).
inline quelix::mm::MmTopology ethane_topology() {
  namespace mm = quelix::mm;
  std::vector<double> q = {0.0, -0.18, 0.0, 0.0, 0.0, 0.06, 0.06, 0.06};
  std::vector<mm::LjParams> lj;
  for (int i = 0; i < 8; ++i) lj.push_back(i < 2 ? mm::LjParams{3.40, 0.086} : mm::LjParams{2.65, 0.0157});
  std::vector<mm::Bond> bonds;
  for (const auto& [i, j] : ethane_bonds()) bonds.push_back({i, j, i == 0 && j == 1 ? 310.0 : 340.0, i == 0 && j == 1 ? 1.526 : 1.09});
  std::vector<mm::Angle> angles;
  for (std::uint64_t h : {2, 3, 4}) angles.push_back({h, 0, 1, 50.0, 109.5});
  for (std::uint64_t h : {5, 6, 7}) angles.push_back({0, 1, h, 50.0, 109.5});
  angles.push_back({2, 0, 3, 35.0, 109.5});
  angles.push_back({2, 0, 4, 35.0, 109.5});
  angles.push_back({3, 0, 4, 35.0, 109.5});
  angles.push_back({5, 1, 6, 35.0, 109.5});
  angles.push_back({5, 1, 7, 35.0, 109.5});
  angles.push_back({6, 1, 7, 35.0, 109.5});
  std::vector<mm::Torsion> torsions;
  for (std::uint64_t h : {2, 3, 4})
    for (std::uint64_t k : {5, 6, 7}) torsions.push_back({h, 0, 1, k, 3, 0.15, 0.0});
  return mm::MmTopology::from_amber_units(q, lj, bonds, angles, torsions);
}

// Restricted Hartree-Fock from the core guess, converged tightly enough for finite
// differences of the energy and for the peer references.
inline quelix::mm::QmmmRunOptions tight_qmmm_rhf() {
  quelix::mm::QmmmRunOptions o;
  o.scf.energy_conv = 1e-12;
  o.scf.density_conv = 1e-10;
  o.scf.sad_guess = false;
  return o;
}

// The embedded energy (tight RHF unless `options` say otherwise) with atom `i` of `s`
// moved by `d` bohr along axis `c`.
inline double qmmm_energy_moved(const quelix::mm::QmmmSystem& s, const char* basis,
                                std::uint64_t i, int c, double d,
                                const quelix::mm::QmmmRunOptions& options = tight_qmmm_rhf()) {
  quelix::Mat x = s.positions();
  x(static_cast<Eigen::Index>(i), c) += d;
  return quelix::mm::run_qmmm(quelix::core::ParallelContext{}, s.with_coordinates(x), basis,
                              options, nullptr)
      .energy;
}

}  // namespace quelix_test
