#pragma once
// What the canonical and the amplitude-threshold LinLCCD tests share: the fitted MP2
// energy of water that the drivers-only variant reaches, and tight iteration settings.

#include "quelix/cc/cc.hpp"

namespace quelix_test {

// psi4 1.3.2 dfmp2 on the exact (scf_type pk) SCF of water/cc-pVDZ at the geometry of
// mp2_water in bohr, df_basis_mp2 cc-pVDZ-RI, all electrons, e/d_convergence 1e-10:
// MP2 correlation energy.
inline constexpr double kPsi4DfMp2ExactScf = -0.20398838283384152;

inline quelix::cc::CcOptions tight_cc() {
  quelix::cc::CcOptions o;
  o.e_conv = 1e-12;
  o.max_iter = 100;
  return o;
}

}  // namespace quelix_test
