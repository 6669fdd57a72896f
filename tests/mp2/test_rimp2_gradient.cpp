// Analytic RI-MP2 gradients against central differences of the RI-MP2 energy and
// against psi4.

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "mp2_systems.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/mp2/gradient.hpp"
#include "quelix/scf/gradient.hpp"

namespace {

using namespace quelix;
using quelix_test::error_text;

ri::RiMp2Config fc_config(std::uint64_t frozen) {
  ri::RiMp2Config c;
  c.frozen_core = frozen;
  return c;
}

// Total energy, reference plus correlation, with everything rebuilt from the given geometry. The
// basis functions move with the atoms, so reusing a basis or an SCF from another geometry would
// spoil the difference quotient.
double energy_at(const core::Molecule& m, const ri::RiMp2Config& cfg) {
  const core::BasisSet bs = core::bundled("cc-pvdz");
  const core::BasisSet aux = core::bundled("cc-pvdz-ri");
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(m, bs);
  const integrals::PreparedBasis ab = integrals::PreparedBasis::create(m, aux);
  // The screening bounds depend on where the basis functions sit and have to be computed anew for
  // the displaced molecule.
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  scf::RhfConfig rc = quelix_test::tight_scf();
  // Tighter than the fixture's setting because the quotient divides by 2h = 1e-3: an energy error
  // of 1e-11 becomes 1e-8 in the gradient, still below the 1e-7 tolerance.
  rc.density_conv = 1e-10;
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, m, basis,
                                          integrals::Operator::coulomb(), bounds, rc);
  return r.energy + mp2::ri_mp2(m, basis, ab, integrals::Operator::coulomb(), r, cfg).e_corr;
}

// Derivative along axis x (0, 1 or 2) of one atom, in hartree per bohr. The truncation error falls
// with h squared while the numerical noise grows as 1/h, so a smaller step is not automatically
// better.
double central_difference(const core::Molecule& m, std::size_t atom, int x,
                          const ri::RiMp2Config& cfg, double h = 5e-4) {
  core::Molecule p = m, q = m;
  p.atoms[atom].position[x] += h;
  q.atoms[atom].position[x] -= h;
  return (energy_at(p, cfg) - energy_at(q, cfg)) / (2 * h);
}

// psi4 1.3.2 (Debian): central differences (h = 1e-3 bohr) of energy('mp2') with
// mp2_type df, scf_type pk, basis cc-pVDZ, df_basis_mp2 cc-pVDZ-RI, symmetry c1,
// no_com, no_reorient, e_convergence 1e-12, d_convergence 1e-11, on the water of
// mp2_systems.hpp in bohr; freeze_core false, then true. Components O z, H1 y, H1 z.
// (Its analytic DF-MP2 gradient needs a density-fitted SCF reference, so the energy
// was differentiated instead; the truncation error at this h is below 2e-7.)
constexpr double kPsi4Full[3] = {-0.012369609024, -0.001999402876, 0.006184799496};
// The forces balance along z, oxygen against two equal hydrogens: -0.0130556 + 2 * 0.0065278 is
// zero to about 1e-8. The same holds for the row above.
constexpr double kPsi4Frozen[3] = {-0.013055633346, -0.002430343315, 0.006527811713};

TEST(RiMp2Gradient, MatchesCentralDifferencesAndPsi4) {
  const core::Molecule m = quelix_test::mp2_water();
  // Both cases are needed: with a frozen core the energy also depends on rotations between frozen
  // and active occupied orbitals, which adds a response contribution that vanishes when nothing is
  // frozen.
  for (std::uint64_t frozen : {0u, 1u}) {
    const ri::RiMp2Config cfg = fc_config(frozen);
    const auto r = mp2::rimp2_energy_and_gradient(m, core::bundled("cc-pvdz"),
                                                  core::bundled("cc-pvdz-ri"),
                                                  integrals::Operator::coulomb(), cfg, nullptr);
    // The relaxed density comes from an iterative solve; a gradient from an unfinished one would
    // be off without looking wrong.
    EXPECT_TRUE(r.zvector_converged);
    // Atom and axis of the components, in the order of the reference arrays: oxygen z, first
    // hydrogen y, first hydrogen z.
    const std::pair<std::size_t, int> comps[3] = {{0, 2}, {1, 1}, {1, 2}};
    for (int k = 0; k < 3; ++k) {
      const auto [atom, x] = comps[k];
      const double analytic = r.gradient(static_cast<Eigen::Index>(atom), x);
      EXPECT_NEAR(analytic, central_difference(m, atom, x, cfg), 1e-7);
      // Looser than the check above because the psi4 numbers used h = 1e-3, twice the step here,
      // which makes their truncation error about four times as large.
      EXPECT_NEAR(analytic, (frozen == 0 ? kPsi4Full : kPsi4Frozen)[k], 1e-6);
    }
    // Translational invariance, and the mirror image of the two hydrogens.
    EXPECT_LT(r.gradient.colwise().sum().cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_NEAR(r.gradient(1, 1), -r.gradient(2, 1), 1e-9);
  }
}

// With both correlation matrices zero, what remains must be the Hartree-Fock gradient. This
// separates errors in the shared derivative terms from errors in the MP2 densities.
TEST(RiMp2Gradient, ZeroCorrelationPiecesGiveTheHartreeFockGradient) {
  const auto& w = quelix_test::water_rhf();
  const Eigen::Index n = w.scf.mos_r().cols();
  const Mat zero = Mat::Zero(n, n);
  const Mat g = mp2::mp2_relaxed_lagrangian_gradient(w.mol, w.basis, integrals::Operator::coulomb(),
                                                     w.bounds, w.scf, zero, zero, nullptr);
  const Mat hf = scf::rhf_gradient(w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, w.scf,
                                   nullptr);
  EXPECT_LT((g - hf).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(RiMp2Gradient, RefusesSettingsTheGradientWouldIgnore) {
  const auto& w = quelix_test::water_rhf();
  ri::RiMp2Config with_op;
  // The override equals the operator passed as argument and is still refused: what counts is that
  // the field is set, not its value.
  with_op.op = integrals::Operator::coulomb();
  ri::RiMp2Config with_kappa;
  with_kappa.kappa = 1.0;
  ri::RiMp2Config all_frozen;
  all_frozen.frozen_core = 5;
  for (const auto& [cfg, text] :
       {std::pair{with_op, "operator override"}, {with_kappa, "regulariser kappa"},
        {all_frozen, "frozen_core = 5 freezes all 5 occupied orbitals"}}) {
    const std::string e = error_text([&] {
      mp2::rimp2_gradient_analytical(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                     w.bounds, w.scf, cfg, nullptr);
    });
    EXPECT_NE(e.find(text), std::string::npos) << e;
  }
}

// Hydrogen iodide in def2-SVP (iodine with its 28-electron core potential): the
// effective-core-potential derivative is part of the gradient.
TEST(RiMp2Gradient, CorePotentialMoleculeMatchesCentralDifferences) {
  core::Molecule m;
  m.atoms = {core::Atom{"I", {0.0, 0.0, 0.0}, 53, 0, false},
             core::Atom{"H", {0.0, 0.3, 3.1}, 1, 0, false}};
  const core::BasisSet bs = core::bundled("def2-svp");
  const core::BasisSet aux = core::bundled("def2-svp-rifit");
  ri::RiMp2Config cfg;
  // Iodine keeps 53 - 28 = 25 electrons and hydrogen adds one, so there are 13 occupied orbitals;
  // freezing 4 leaves 9 to correlate.
  cfg.frozen_core = 4;
  const auto r = mp2::rimp2_energy_and_gradient(m, bs, aux, integrals::Operator::coulomb(), cfg,
                                                nullptr);
  // Takes the molecule by value because applying the core potential modifies it; the displaced
  // geometries of the caller stay as they were.
  auto energy = [&](core::Molecule mm) {
    // Has to come before the SCF, which must see the reduced electron count and the core
    // potential.
    mm.apply_ecp(bs);
    const auto basis = integrals::PreparedBasis::create(mm, bs);
    const auto ab = integrals::PreparedBasis::create(mm, aux);
    const auto bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
    scf::RhfConfig rc = quelix_test::tight_scf();
    rc.density_conv = 1e-10;
    const scf::ScfResult ref = scf::solve_rhf(core::ParallelContext{}, mm, basis,
                                              integrals::Operator::coulomb(), bounds, rc);
    return ref.energy + mp2::ri_mp2(mm, basis, ab, integrals::Operator::coulomb(), ref, cfg).e_corr;
  };
  const double h = 5e-4;
  // Both atoms lie in the plane x = 0, so the x component vanishes by symmetry and only y and z
  // are worth differentiating.
  for (int x : {1, 2}) {
    core::Molecule p = m, q = m;
    p.atoms[1].position[x] += h;
    q.atoms[1].position[x] -= h;
    EXPECT_NEAR(r.gradient(1, x), (energy(p) - energy(q)) / (2 * h), 1e-6) << x;
  }
  // Moving the whole molecule leaves the energy unchanged, so the columns sum to zero over the
  // atoms. A missing core-potential term on one centre would break this.
  EXPECT_LT(r.gradient.colwise().sum().cwiseAbs().maxCoeff(), 1e-8);
}

TEST(RiMp2Gradient, ThreadCountDoesNotChangeBits) {
  const auto& w = quelix_test::water_rhf();
  ri::RiMp2Config cfg;
  // The return type is deduced as a matrix by value, so the gradient outlives the temporary result
  // it is taken from.
  auto run = [&] {
    return mp2::rimp2_gradient_analytical(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                          w.bounds, w.scf, cfg, nullptr)
        .gradient;
  };
  const Mat many = run();
  const Mat one = core::pool::with_threads(1, run);
  EXPECT_EQ(many, one);
}

TEST(RiMp2Gradient, PointChargeTermsMatchCentralDifferences) {
  // Water beside a point charge of -0.5 e: the nuclei and electrons feel it, and the
  // gradient includes both.
  core::ExternalPotential ext;
  ext.point_charges = {core::PointCharge{-0.5, {0.0, 3.0, 4.0}}};
  const core::Molecule m = quelix_test::mp2_water();
  const core::BasisSet bs = core::bundled("cc-pvdz");
  const core::BasisSet aux = core::bundled("cc-pvdz-ri");
  ri::RiMp2Config cfg;
  // Differentiates the energy reported by the gradient driver itself, with the same external
  // potential, so the charge enters both sides of the comparison.
  auto energy = [&](const core::Molecule& mm) {
    return mp2::rimp2_energy_and_gradient(mm, bs, aux, integrals::Operator::coulomb(), cfg, &ext)
        .energy;
  };
  const auto r = mp2::rimp2_energy_and_gradient(m, bs, aux, integrals::Operator::coulomb(), cfg, &ext);
  const double h = 5e-4;
  core::Molecule p = m, q = m;
  p.atoms[1].position[1] += h;
  q.atoms[1].position[1] -= h;
  // No sum over atoms is tested here: the charge stays fixed in space, so the atomic forces need
  // not cancel.
  EXPECT_NEAR(r.gradient(1, 1), (energy(p) - energy(q)) / (2 * h), 1e-6);
}

}  // namespace
