// The embedded single point against psi4, the forces on embedding charges and the full
// gradient against finite differences of the energy, the gradient assembly rules, and
// the QM/MM optimiser.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "qmmm_fixtures.hpp"
#include "quelix/core/error.hpp"
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/mm/qmmm_optimize.hpp"

namespace {

namespace mm = quelix::mm;
namespace core = quelix::core;
using quelix::Mat;
using quelix_test::error_text;
using quelix_test::qmmm_atom;

TEST(QmmmSinglePoint, WaterInOnePointChargeMatchesPsi4) {
  auto atoms = quelix_test::water_in_mm_waters(0);
  atoms.push_back(qmmm_atom("X", 0, 0.0, 0.0, 5.0, -0.8));
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  const mm::QmmmRunResult r =
      mm::run_qmmm(core::ParallelContext{}, sys, "cc-pvdz", quelix_test::tight_qmmm_rhf(), nullptr);
  // psi4 1.3.2 (Debian): RHF/cc-pVDZ (puream), scf_type pk, e_convergence 1e-12,
  // d_convergence 1e-10, symmetry c1, no_com, no_reorient, water of the suite in bohr,
  // EXTERN with addCharge(-0.8, 0, 0, 5.0) (bohr).
  EXPECT_NEAR(r.energy, -76.00350053296935, 1e-8);
  EXPECT_TRUE(r.converged);
  ASSERT_EQ(r.forces.size(), 1u);
  // The same psi4 settings at z = 5 +- 1e-3 bohr: F_z = -(E+ - E-) / 2h = 0.008048613871.
  EXPECT_NEAR(r.forces[0][0], 0.0, 1e-10);
  EXPECT_NEAR(r.forces[0][1], 0.0, 1e-10);
  EXPECT_NEAR(r.forces[0][2], 0.008048613871, 1e-8);
  EXPECT_EQ(r.full_gradient.rows(), 4);
  EXPECT_NEAR(r.full_gradient(3, 2), -r.forces[0][2], 1e-15);
  EXPECT_EQ(r.mm.total, 0.0);
  EXPECT_FALSE(r.induced_dipoles);
}

TEST(QmmmSinglePoint, FullGradientMatchesFiniteDifferences) {
  // Point and smeared embedding charges interleaved (the second water's hydrogens smeared).
  auto atoms = quelix_test::water_in_mm_waters(2);
  atoms[7].width = 0.8;
  atoms[8].width = 1.1;
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", quelix_test::tight_qmmm_rhf(), nullptr);
  ASSERT_EQ(r.forces.size(), 6u);
  const double h = 1e-4;
  for (const auto& [i, c] : std::vector<std::pair<std::uint64_t, int>>{
           {1, 1}, {0, 2}, {3, 0}, {4, 2}, {7, 0}, {8, 1}}) {
    const double fd = (quelix_test::qmmm_energy_moved(sys, "sto-3g", i, c, h) - quelix_test::qmmm_energy_moved(sys, "sto-3g", i, c, -h)) / (2 * h);
    EXPECT_NEAR(r.full_gradient(static_cast<Eigen::Index>(i), c), fd, 2e-7) << i << " " << c;
  }
}

TEST(QmmmSinglePoint, KohnShamGradientMatchesFiniteDifferences) {
  // The unrestricted Kohn-Sham loop builds exact four-centre J and K, so its analytic
  // gradient is the derivative of its energy; the embedding charges enter both.
  const auto sys = mm::QmmmSystem::create(quelix_test::water_in_mm_waters(1),
                                          mm::SelectIndices{{0, 1, 2}}, 0, 1);
  mm::QmmmRunOptions o = quelix_test::tight_qmmm_rhf();
  o.method = mm::QmmmMethod::Uks;
  o.xc = "PBE";
  const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", o, nullptr);
  EXPECT_TRUE(r.converged);
  const double h = 1e-4;
  for (const auto& [i, c] : std::vector<std::pair<std::uint64_t, int>>{{0, 2}, {1, 1}, {3, 0}, {4, 2}}) {
    const double fd = (quelix_test::qmmm_energy_moved(sys, "sto-3g", i, c, h, o) -
                       quelix_test::qmmm_energy_moved(sys, "sto-3g", i, c, -h, o)) / (2 * h);
    EXPECT_NEAR(r.full_gradient(static_cast<Eigen::Index>(i), c), fd, 1e-6) << i << " " << c;
  }
  o.xc.reset();
  EXPECT_NE(error_text([&] { (void)mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", o, nullptr); })
                .find("needs a functional"),
            std::string::npos);
}

TEST(QmmmSinglePoint, CutEthaneWithAForceFieldHasTheGradientOfItsEnergy) {
  // A QM methyl capped by a link hydrogen on the cut C-C bond, the MM methyl's charges
  // around it and the force field of the whole molecule: the Lennard-Jones energy is that
  // of the 1-4 pairs (tens of microhartree), and the full gradient over the eight atoms is
  // the derivative of SCF plus force-field energy.
  const auto sys = mm::QmmmSystem::create(quelix_test::ethane_cut(), mm::SelectIndices{{0, 2, 3, 4}}, 0, 1)
                       .with_link_atoms(quelix_test::ethane_bonds(), 1.09 / 1.53)
                       .with_boundary_charges(quelix_test::ethane_bonds(), mm::BoundaryChargeScheme::DeleteHost);
  const mm::MmTopology top = quelix_test::ethane_topology();
  const mm::QmmmRunOptions o = quelix_test::tight_qmmm_rhf();
  const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", o, &top);
  ASSERT_TRUE(r.converged);
  EXPECT_LT(std::abs(r.mm.lj), 1e-3);
  const auto energy = [&](std::uint64_t i, int c, double d) {
    Mat x = sys.positions();
    x(static_cast<Eigen::Index>(i), c) += d;
    const auto m = mm::run_qmmm(core::ParallelContext{}, sys.with_coordinates(x), "sto-3g", o, &top);
    return m.energy + m.mm.total;
  };
  const double h = 1e-4;
  for (const auto& [i, c] : std::vector<std::pair<std::uint64_t, int>>{{0, 0}, {1, 0}, {1, 1}, {2, 2}, {5, 1}}) {
    const double fd = (energy(i, c, h) - energy(i, c, -h)) / (2 * h);
    EXPECT_NEAR(r.full_gradient(static_cast<Eigen::Index>(i), c), fd, 2e-7) << i << " " << c;
  }
  EXPECT_LT(r.full_gradient.cwiseAbs().maxCoeff(), 0.5);
}

TEST(QmmmGradientAssembly, LinkAndMidpointRowsGoToTheirAtoms) {
  // C0 (QM) - C1 (MM host) - C2, C3 (MM neighbours).
  std::vector<mm::QmmmAtom> atoms = {qmmm_atom("C", 6, 0, 0, 0), qmmm_atom("C", 6, 2.9, 0, 0, -0.2),
                                     qmmm_atom("C", 6, 4.0, 2.5, 0, 0.1),
                                     qmmm_atom("C", 6, 4.0, -2.5, 0, 0.1)};
  const std::vector<mm::IndexPair> bonds = {{0, 1}, {1, 2}, {1, 3}};
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0}}, 0, 1)
                       .with_link_atoms(bonds, 0.7)
                       .with_boundary_charges(bonds, mm::BoundaryChargeScheme::RedistributedCharge);
  Mat qm(2, 3);
  qm << 1, 2, 3, 10, 20, 30;
  // Active charges: atoms 2, 3, then two midpoints.
  const std::vector<mm::Vec3> f = {{0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {0, 4, 0}};
  const Mat g = mm::full_gradient(sys, qm, f);
  EXPECT_DOUBLE_EQ(g(0, 0), 1 + 0.3 * 10);
  EXPECT_DOUBLE_EQ(g(1, 1), 0.7 * 20 - 2.0);   // link share, half of the second midpoint
  EXPECT_DOUBLE_EQ(g(2, 0), -1.0);
  EXPECT_DOUBLE_EQ(g(3, 1), -2.0);
  EXPECT_EQ(error_text([&] { (void)mm::full_gradient(sys, qm, {{0, 0, 0}}); }),
            "General error: full_gradient: 1 MM force rows for 4 embedding charges (use "
            "mm_forces() on the same QmmmSystem)");
  EXPECT_EQ(error_text([&] { (void)mm::full_gradient(sys, Mat::Zero(1, 3), f); }),
            "General error: full_gradient: qm_gradient has shape (1, 3), expected (2, 3) = 1 QM "
            "atoms + 1 link atoms");
  EXPECT_EQ(error_text([&] { (void)mm::full_gradient_with_mm(sys, qm, f, Mat::Zero(3, 3)); }),
            "General error: full_gradient_with_mm: mm_gradient shape (3, 3) != (4, 3)");
}

// TIP3P-like force field of the QM water and its MM waters (kcal/mol, Angstrom, degrees).
mm::MmTopology water_topology(const std::vector<mm::QmmmAtom>& atoms) {
  std::vector<double> q;
  std::vector<mm::LjParams> lj;
  std::vector<mm::Bond> bonds;
  std::vector<mm::Angle> angles;
  for (std::uint64_t w = 0; w < atoms.size() / 3; ++w) {
    const std::uint64_t o = 3 * w;
    q.insert(q.end(), {-0.834, 0.417, 0.417});
    lj.insert(lj.end(), {{3.15061, 0.1521}, {0.4, 0.046}, {0.4, 0.046}});
    bonds.push_back({o, o + 1, 553.0, 0.9572});
    bonds.push_back({o, o + 2, 553.0, 0.9572});
    angles.push_back({o + 1, o, o + 2, 100.0, 104.52});
  }
  return mm::MmTopology::from_amber_units(q, lj, bonds, angles, {});
}

TEST(QmmmOptimize, WaterInAShellOfMmWatersConvergesWithBothMotionSettings) {
  const auto atoms = quelix_test::water_in_mm_waters(2);
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  mm::QmmmOptimizeConfig cfg;
  cfg.scf.energy_conv = 1e-9;
  cfg.scf.density_conv = 1e-7;
  // Without a force field only the QM atoms move and the energies are the SCF's.
  cfg.optimizer.max_steps = 3;
  const auto few = mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg);
  EXPECT_EQ(few.energies.size(), few.steps + 1);
  EXPECT_EQ(few.energy, few.energies.back());
  for (std::uint64_t i : sys.mm_indices)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(few.system.atoms[i].position[c], atoms[i].position[c]);

  // With the force field (whose Lennard-Jones keeps the QM hydrogens off the MM charges)
  // both settings reach the thresholds.
  cfg.optimizer.max_steps = 300;
  cfg.mm_topology = water_topology(atoms);
  const auto fixed = mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg);
  EXPECT_TRUE(fixed.converged);
  EXPECT_LT(fixed.energy, fixed.energies.front());
  for (std::uint64_t i : sys.mm_indices)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(fixed.system.atoms[i].position[c], atoms[i].position[c]);
  cfg.move_mm = mm::MoveMmAll{};
  const auto all = mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg);
  EXPECT_TRUE(all.converged);
  EXPECT_LT(all.energy, fixed.energy);  // more freedom, lower minimum
  EXPECT_NE(all.system.atoms[3].position[0], atoms[3].position[0]);
}

TEST(QmmmOptimize, PolarisableSitesTakePartInEveryStep) {
  // A site with a charge and a site without one beside the QM water: the optimiser's
  // first energy is the single point's, induced dipoles included, for either damping.
  auto atoms = quelix_test::water_in_mm_waters(0);
  atoms.push_back(qmmm_atom("O", 8, 5.2, 0.4, 0.3, -0.5, 0.0, 5.0));
  atoms.push_back(qmmm_atom("X", 0, -4.8, 0.6, 1.0, 0.0, 0.0, 3.0));
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  for (const std::optional<double> thole : {std::optional<double>{}, std::optional<double>{0.0}}) {
    mm::QmmmRunOptions single = quelix_test::tight_qmmm_rhf();
    single.thole_a = thole;
    const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", single, nullptr);
    ASSERT_TRUE(r.induced_dipoles);
    mm::QmmmOptimizeConfig cfg;
    cfg.scf = single.scf;
    cfg.thole_a = thole;
    cfg.optimizer.max_steps = 4;
    const auto opt = mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg);
    EXPECT_NEAR(opt.energies.front(), r.energy, 1e-11);
    EXPECT_LT(opt.energy, opt.energies.front());
  }
  // Without the sites the energy differs by about the polarisation energy.
  std::vector<mm::QmmmAtom> bare = atoms;
  for (auto& a : bare) a.alpha = 0.0;
  const auto plain = mm::QmmmSystem::create(bare, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  const auto p = mm::run_qmmm(core::ParallelContext{}, plain, "sto-3g", quelix_test::tight_qmmm_rhf(), nullptr);
  const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", quelix_test::tight_qmmm_rhf(), nullptr);
  EXPECT_GT(p.energy - r.energy, 1e-4);
}

TEST(QmmmOptimize, RefusalsAndAnUnconvergedStep) {
  const auto sys = mm::QmmmSystem::create(quelix_test::water_in_mm_waters(1),
                                          mm::SelectIndices{{0, 1, 2}}, 0, 1);
  mm::QmmmOptimizeConfig cfg;
  cfg.move_mm = mm::MoveMmAll{};
  cfg.scf.polarizable = quelix::pcm::PolarizableSites{};
  EXPECT_NE(error_text([&] { (void)mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg); })
                .find("requires mm_topology"),
            std::string::npos);
  cfg.move_mm = mm::MoveMmNone{};
  EXPECT_NE(error_text([&] { (void)mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg); })
                .find("cfg.scf.polarizable must be empty"),
            std::string::npos);
  cfg.scf.polarizable.reset();
  cfg.mm_topology = water_topology(quelix_test::water_in_mm_waters(1));
  cfg.move_mm = mm::MoveMmWithinRadius{-1.0};
  EXPECT_EQ(error_text([&] { (void)mm::optimize_qmmm(core::ParallelContext{}, sys, "no-such-basis", cfg); }),
            "General error: optimize_qmmm: MoveMm::WithinRadius radius must be finite and >= 0, "
            "got -1");
  cfg.move_mm = mm::MoveMmNone{};
  cfg.scf.level_shift = std::nan("");
  EXPECT_EQ(error_text([&] { (void)mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg); }),
            "General error: optimize_qmmm: level_shift = NaN: must be a finite value >= 0");
  mm::QmmmRunOptions single;
  single.scf.energy_conv = -1e-6;
  EXPECT_EQ(error_text([&] { (void)mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", single, nullptr); }),
            "General error: run_qmmm: energy_conv = -0.000001: must be a finite value >= 0");
  cfg.scf.level_shift = 0.0;
  cfg.move_mm = mm::MoveMmResidues{{1}};
  EXPECT_NE(error_text([&] { (void)mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg); })
                .find("MoveMm::Residues requires system.residue_ids"),
            std::string::npos);
  // A closed-shell SCF that stops short of convergence ends the optimisation.
  cfg.move_mm = mm::MoveMmNone{};
  cfg.scf.max_iter = 2;
  try {
    (void)mm::optimize_qmmm(core::ParallelContext{}, sys, "sto-3g", cfg);
    ADD_FAILURE() << "an unconverged step was accepted";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
  }
}

}  // namespace
