#pragma once
// Small QM/MM structures of the embedding tests: a QM water with MM waters around it
// (TIP3P-like charges), and the atom builder they use. Positions in bohr.

#include <cstdint>
#include <vector>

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
