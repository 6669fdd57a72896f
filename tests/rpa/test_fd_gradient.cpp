// Central-difference gradients of total-energy callables and the optimiser on them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error_text.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/mp2/optimize.hpp"
#include "quelix/rpa/gradient.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/rhf.hpp"

namespace {

using namespace quelix;

// The offsets 0.1 and -0.2 tilt the pair off the z axis, so each Cartesian gradient component is
// nonzero. The separation is therefore not r itself: r = 1.9 gives √(0.01 + 0.04 + 3.61) ≈ 1.913.
core::Molecule two_atoms(double r) {
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.0, 0.0, 0.0}, 1, 0, false},
             core::Atom{"H", {0.1, -0.2, r}, 1, 0, false}};
  return m;
}

// Morse pair energy, analytic gradient known: dE/dr = 2 D a (1 - e) e, e = exp(-a (r - r0)).
double morse(const core::Molecule& m) {
  const auto& p = m.atoms[0].position;
  const auto& q = m.atoms[1].position;
  const double r = std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]);
  // D = 0.17, a = 1.1 and r0 = 1.4: the energy is 0 at the minimum and positive elsewhere.
  const double e = std::exp(-1.1 * (r - 1.4));
  return 0.17 * (1.0 - e) * (1.0 - e);
}

TEST(FdGradient, MatchesAnalyticPairPotential) {
  const core::Molecule m = two_atoms(1.9);
  const Mat g = rpa::central_difference_gradient(m, 1e-4, morse);
  const auto& q = m.atoms[1].position;
  const double r = std::hypot(q[0], q[1], q[2]);
  const double e = std::exp(-1.1 * (r - 1.4));
  // With r ≈ 1.913, e ≈ 0.569 and the radial slope is about 0.0917.
  const double dedr = 2.0 * 0.17 * 1.1 * (1.0 - e) * e;
  for (int x = 0; x < 3; ++x) {
    // Atom 0 sits at the origin, so ∂r/∂q_x is q_x / r; the z component is about 0.0911.
    EXPECT_NEAR(g(1, x), dedr * q[x] / r, 1e-9);
    // The energy depends only on the separation, so moving both atoms together changes nothing and
    // the two rows cancel.
    EXPECT_NEAR(g(0, x), -g(1, x), 1e-12);
  }
  const auto [energy, g2] = rpa::total_fd_gradient(m, 1e-4, morse);
  // Exact comparisons: the energy belongs to the undisplaced geometry, and a deterministic
  // callable gives the same differences again.
  EXPECT_EQ(energy, morse(m));
  EXPECT_EQ(g2, g);
}

TEST(FdGradient, MatchesAnalyticHartreeFock) {
  // H2/cc-pVDZ RHF: central differences of complete SCF runs against the analytic gradient.
  const core::Molecule m = two_atoms(1.5);
  // Basis and Schwarz bounds are rebuilt for each geometry, because the basis functions move with
  // the atoms.
  auto energy = [](const core::Molecule& mm) {
    const auto basis = integrals::PreparedBasis::create(mm, core::bundled("cc-pvdz"));
    const auto bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
    scf::RhfConfig cfg;
    // An energy error δ enters a central difference as up to δ/h: 1e-12 / 5e-4 = 2e-9, well under
    // the 2e-7 tolerance below.
    cfg.energy_conv = 1e-12;
    cfg.density_conv = 1e-10;
    return scf::solve_rhf(core::ParallelContext{}, mm, basis, integrals::Operator::coulomb(),
                          bounds, cfg)
        .energy;
  };
  const auto basis = integrals::PreparedBasis::create(m, core::bundled("cc-pvdz"));
  const auto bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-12;
  // The analytic gradient is first order in the density error, unlike the energy, so the density
  // has to be tight too.
  cfg.density_conv = 1e-10;
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, m, basis,
                                          integrals::Operator::coulomb(), bounds, cfg);
  const Mat analytic = scf::rhf_gradient(m, basis, integrals::Operator::coulomb(), bounds, r, nullptr);
  const Mat fd = rpa::central_difference_gradient(m, 5e-4, energy);
  EXPECT_LT((fd - analytic).cwiseAbs().maxCoeff(), 2e-7);
}

TEST(FdGradient, EdgeCasesAndErrors) {
  // morse reads atoms 0 and 1, so an empty molecule must return before any energy is evaluated.
  EXPECT_EQ(rpa::central_difference_gradient(core::Molecule{}, 1e-3, morse).rows(), 0);
  // NaN compares false with everything, so a test for h <= 0 alone would let it through.
  for (double h : {0.0, -1e-3, std::nan("")})
    EXPECT_NE(quelix_test::error_text([&] { rpa::central_difference_gradient(two_atoms(1.0), h, morse); })
                  .find("step h must be finite and > 0"),
              std::string::npos);
  // The first failing energy ends the gradient with its error.
  int calls = 0;
  const std::string e = quelix_test::error_text([&] {
    // A full gradient of two atoms takes 2 × 6 = 12 energies; a count that stays at 3 shows that
    // none is requested after the failure.
    rpa::central_difference_gradient(two_atoms(1.0), 1e-3, [&](const core::Molecule&) -> double {
      if (++calls == 3) throw QuelixError::general("energy failed");
      return 0.0;
    });
  });
  EXPECT_EQ(e, "General error: energy failed");
  EXPECT_EQ(calls, 3);
}

TEST(FdGradient, OptimiserFindsThePairMinimum) {
  scf::OptimizeConfig settings;
  // Near the minimum the slope is 2 D a² Δr ≈ 0.41 Δr, so a gradient of 1e-6 means Δr ≈ 2.4e-6,
  // inside the 1e-5 asked of the distance below.
  settings.g_max_thresh = 1e-6;
  settings.g_rms_thresh = 1e-6;
  settings.e_conv = 1e-10;
  ::testing::internal::CaptureStdout();
  const auto r = rpa::optimize_geometry_fd(two_atoms(1.9), 1e-4, settings, morse);
  // The correlated optimisers' table, not the SCF optimiser's.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind(mp2::kCorrelatedStepHeader, 0), 0u);
  EXPECT_TRUE(r.converged);
  // The optimiser may move both atoms, so the bond length is taken from their difference, not from
  // the origin.
  const auto& q = r.molecule.atoms[1].position;
  const auto& p = r.molecule.atoms[0].position;
  EXPECT_NEAR(std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]), 1.4, 1e-5);
  EXPECT_NEAR(r.energy, 0.0, 1e-10);
}

}  // namespace

namespace {

using namespace quelix;

// Here r is the bond length itself, and by symmetry the x and y gradient components vanish.
core::Molecule h2(double r) {
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.0, 0.0, 0.0}, 1, 0, false}, core::Atom{"H", {0.0, 0.0, r}, 1, 0, false}};
  return m;
}

TEST(RpaGradient, CentralDifferencesOfTheTotalEnergy) {
  const core::BasisSet basis = core::bundled("sto-3g"), aux = core::bundled("cc-pvdz-ri");
  const auto op = integrals::Operator::coulomb();
  rpa::PdepRpaOptions o;
  o.keep_freq_eigenvalues = true;
  const core::Molecule m = h2(1.4);
  const double h = 5e-4;
  const auto [e, g] = rpa::total_rpa_gradient(m, basis, aux, op, o, h);
  EXPECT_EQ(e, rpa::rpa_correlation_energy(m, basis, aux, op, o));
  // Moving atom 1 by ±h along z gives bond lengths of 1.4005 and 1.3995, the same geometries as
  // the gradient's own, so both sides share the truncation error.
  const double plain = (rpa::rpa_correlation_energy(h2(1.4 + h), basis, aux, op, o) -
                        rpa::rpa_correlation_energy(h2(1.4 - h), basis, aux, op, o)) /
                       (2 * h);
  EXPECT_NEAR(g(1, 2), plain, 1e-9);
  // Atom 0 is displaced in separate calculations, so the rows cancel only up to numerical noise
  // divided by 2h = 1e-3.
  EXPECT_NEAR(g(0, 2), -g(1, 2), 1e-7);
  for (int a = 0; a < 2; ++a)
    for (int x = 0; x < 2; ++x) EXPECT_NEAR(g(a, x), 0.0, 1e-7);
}

TEST(RpaGradient, OnlyTheDenseResponseIsDifferentiated) {
  const core::BasisSet basis = core::bundled("sto-3g"), aux = core::bundled("cc-pvdz-ri");
  const auto op = integrals::Operator::coulomb();
  rpa::PdepRpaOptions o;
  o.chi0_sparsity = rpa::Chi0BoysScreened{1e-4, std::numeric_limits<double>::infinity()};
  const std::string sparse =
      "General error: rpa_correlation_gradient: only Chi0Sparsity::Dense is supported (BoysScreened "
      "gradient requires re-derivation of the Z-vector in the sparse representation; deferred)";
  EXPECT_EQ(quelix_test::error_text([&] { rpa::rpa_correlation_gradient(h2(1.4), basis, aux, op, o, 5e-4); }),
            sparse);
  // Auto is refused like the screened form, not resolved to dense for a small molecule; the
  // optimiser reports the gradient's own message.
  o.chi0_sparsity = rpa::Chi0Auto{};
  scf::OptimizeConfig settings;
  EXPECT_EQ(quelix_test::error_text(
                [&] { rpa::optimize_geometry_rpa(h2(1.4), basis, aux, op, o, 5e-4, settings); }),
            sparse);
  // The backend is tested first.
  o.chi0_backend = rpa::Chi0Laplace{8};
  // The sparsity is still Auto here, so both settings are unsupported and the message shows which
  // check comes first.
  EXPECT_EQ(quelix_test::error_text([&] { rpa::rpa_correlation_gradient(h2(1.4), basis, aux, op, o, 5e-4); }),
            "General error: rpa_correlation_gradient: only Chi0Backend::Dense is supported (Laplace "
            "path is energy-only)");
}

}  // namespace
