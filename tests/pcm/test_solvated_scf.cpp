// SCF runs in a continuum: the COSMO solvation energy of water against NWChem, the
// conductor limit in which COSMO and IEF-PCM SCF energies agree, and the open-shell
// loops with a solvent.

#include <gtest/gtest.h>

#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/scf/uhf.hpp"
#include "water.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace pcm = quelix::pcm;
namespace scf = quelix::scf;
using quelix_test::ScfSystem;

const ScfSystem& water_dz() {
  static const ScfSystem s(quelix_test::water_molecule(), "cc-pvdz");
  return s;
}

double gas_energy() {
  static const double e = water_dz().rhf().energy;
  return e;
}

// NWChem 7.0.2: water at water_molecule()'s geometry (bohr), cc-pVDZ (spherical),
// cosmo { dielec 78.39; radius 1.7784 1.404 1.404 (the COSMO radii x 1.17, Angstrom);
// minbem 4; maxbem 4 } (York-Karplus surface, 832 points, screening (eps - 1)/eps):
// electrostatic solvation energy -0.0096805744 hartree (-6.07 kcal/mol). The models
// differ in their surfaces and in the dielectric scaling (eps - 1)/(eps + 1/2) here:
// agreement to 5 per cent is what to expect (quelix: -0.0094768 hartree).
TEST(SolvatedScf, CosmoWaterSolvationEnergyOfNwchemSize) {
  scf::RhfConfig cfg;
  cfg.cosmo = pcm::CosmoConfig{78.39};
  const scf::ScfResult r = water_dz().rhf(cfg);
  ASSERT_TRUE(r.converged);
  const double de = r.energy - gas_energy();
  EXPECT_NEAR(de / -0.0096805744, 1.0, 0.05) << de;
}

// In the conductor limit IEF-PCM solves COSMO's equation on the same surface.
TEST(SolvatedScf, ConductorLimitCosmoEqualsPcm) {
  scf::RhfConfig c;
  c.cosmo = pcm::CosmoConfig{1e8};
  const scf::ScfResult rc = water_dz().rhf(c);
  scf::RhfConfig p;
  p.pcm = pcm::PcmConfig{1e8, 1.17, 110, pcm::SMatrixKind::GaussianSmeared};
  const scf::ScfResult rp = water_dz().rhf(p);
  ASSERT_TRUE(rc.converged && rp.converged);
  EXPECT_LT(rc.energy, gas_energy());
  EXPECT_NEAR(rp.energy, rc.energy, 1e-7);
}

TEST(SolvatedScf, OpenShellLoopsTakeTheSolvent) {
  core::Molecule oh;
  oh.atoms.push_back({"O", {0.0, 0.0, 0.0}, 8, 0, false});
  oh.atoms.push_back({"H", {0.0, 0.0, 1.83}, 1, 0, false});
  oh.multiplicity = 2;
  const ScfSystem sys(oh, "sto-3g");
  scf::RhfConfig cfg;
  cfg.sad_guess = false;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  const double gas = scf::solve_uhf(core::ParallelContext{}, sys.mol, sys.basis, sys.bounds, cfg).energy;
  cfg.cosmo = pcm::CosmoConfig{78.39};
  const double wet = scf::solve_uhf(core::ParallelContext{}, sys.mol, sys.basis, sys.bounds, cfg).energy;
  EXPECT_LT(wet, gas);
  EXPECT_GT(wet, gas - 0.02);
}

}  // namespace
