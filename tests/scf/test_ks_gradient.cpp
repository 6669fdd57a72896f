// Analytic Kohn-Sham gradients: full gradients of converged energies (SCF to 1e-10)
// against central differences (h = 1e-4 bohr) for restricted, unrestricted and
// restricted open-shell references with pure, hybrid and range-separated functionals,
// water against psi4, the refusals and the thread-count independence.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "iodide_fixture.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/optimize.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;
using quelix_test::atom;
using quelix_test::skew_water;

constexpr double kStep = 1e-4;


core::Molecule skew_hydroxyl() {
  core::Molecule m = quelix_test::hydroxyl();
  m.atoms[1].position[0] += 0.2;
  return m;
}

scf::RhfConfig ks(const char* functional) {
  scf::RhfConfig cfg;
  cfg.functional = functional;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  cfg.max_iter = 200;
  cfg.xc_grid = scf::AtomicGridSpec{40, 110, scf::PruneScheme::None};
  return cfg;
}

double energy(const core::Molecule& mol, const std::string& basis, const scf::RhfConfig& cfg,
              scf::Spin spin) {
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled(basis));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const core::ParallelContext ctx{};
  scf::ScfResult r;
  switch (spin) {
    case scf::Spin::Restricted: r = scf::solve_rhf(ctx, mol, pb, op, b, cfg); break;
    case scf::Spin::Unrestricted: r = scf::solve_uhf(ctx, mol, pb, b, cfg); break;
    case scf::Spin::RestrictedOpen: r = scf::solve_rohf(ctx, mol, pb, op, b, cfg); break;
  }
  EXPECT_TRUE(r.converged);
  return r.energy;
}

Mat central_differences(const core::Molecule& mol, const std::string& basis,
                        const scf::RhfConfig& cfg, scf::Spin spin) {
  Mat g = Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  for (std::size_t a = 0; a < mol.atoms.size(); ++a)
    for (std::size_t k = 0; k < 3; ++k) {
      core::Molecule p = mol, m = mol;
      p.atoms[a].position[k] += kStep;
      m.atoms[a].position[k] -= kStep;
      g(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(k)) =
          (energy(p, basis, cfg, spin) - energy(m, basis, cfg, spin)) / (2.0 * kStep);
    }
  return g;
}

struct FdCase {
  const char* name;
  const char* functional;
  bool open_shell;
  scf::Spin spin;
  double tolerance;
};

class KsGradientFd : public ::testing::TestWithParam<FdCase> {};

TEST_P(KsGradientFd, MatchesDifferencesOfConvergedEnergies) {
  const FdCase& c = GetParam();
  const core::Molecule mol = c.open_shell ? skew_hydroxyl() : skew_water();
  scf::RhfConfig cfg = ks(c.functional);
  // One start for every displaced geometry: the restricted open-shell loop otherwise
  // keeps the lower of two starts, whose converged energies can differ by more than a
  // difference quotient resolves.
  if (c.spin == scf::Spin::RestrictedOpen) cfg.sad_guess = false;
  const auto [e, g] = scf::energy_and_gradient(core::ParallelContext{}, mol, "6-31g",
                                               integrals::Operator::coulomb(), cfg, c.spin);
  const Mat fd = central_differences(mol, "6-31g", cfg, c.spin);
  EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), c.tolerance) << "analytic\n" << g << "\ndifferences\n" << fd;
}

// The open-shell loops use exact four-centre J and K: the analytic gradient is the
// derivative of the energy to 1e-6. Range-separated exchange is density-fitted in every
// loop; with a long-range part (CAM-B3LYP, which this table held at 5e-6 while the
// gradient took exact integrals) the gradient is refused (test_fitted_gradient.cpp).
INSTANTIATE_TEST_SUITE_P(
    References, KsGradientFd,
    ::testing::Values(FdCase{"UksPbe", "PBE", true, scf::Spin::Unrestricted, 1e-6},
                      FdCase{"UksB3lyp", "B3LYP", true, scf::Spin::Unrestricted, 1e-6},
                      FdCase{"UksTpssX", "MGGA_X_TPSS", true, scf::Spin::Unrestricted, 1e-6},
                      FdCase{"RoksB3lyp", "B3LYP", true, scf::Spin::RestrictedOpen, 1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

// The closed-shell driver on the exact-integral energy: the unrestricted loop's
// solution of closed-shell water taken as a restricted result, against differences of
// that loop's energies.
class RksGradientExact : public ::testing::TestWithParam<const char*> {};

TEST_P(RksGradientExact, MatchesDifferencesOfExactEnergies) {
  const core::Molecule mol = skew_water();
  const scf::RhfConfig cfg = ks(GetParam());
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const scf::ScfResult u = scf::solve_uhf(core::ParallelContext{}, mol, pb, b, cfg);
  scf::ScfResult r;
  r.spin = scf::Spin::Restricted;
  r.density = u.density_alpha + *u.density_beta;
  r.density_alpha = u.density_alpha;
  r.mos = u.mos;
  r.eps = u.eps;
  r.energy = u.energy;
  r.converged = true;
  // The restricted loop would have fitted J: this result's J and K were exact.
  scf::KsGradientSettings s = scf::KsGradientSettings::from_config(cfg);
  s.exact_two_electron = true;
  const Mat g = scf::ks_gradient_closed(mol, pb, op, b, s, r, nullptr);
  const Mat fd = central_differences(mol, "6-31g", cfg, scf::Spin::Unrestricted);
  EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-6) << "analytic\n" << g << "\ndifferences\n" << fd;
}

INSTANTIATE_TEST_SUITE_P(Functionals, RksGradientExact,
                         ::testing::Values("SVWN", "PBE", "B3LYP", "MGGA_X_TPSS"));

// The restricted loop fits J and K with the universal JK set, and so does its
// gradient: the derivative of the fitted energy to 1e-6 (it differed by 1.0e-5 Eh/bohr
// for PBE and 8.5e-6 for B3LYP while the gradient took exact integrals).
TEST(KsGradient, RestrictedFittedGradientIsTheDerivativeOfTheFittedEnergy) {
  const core::Molecule mol = skew_water();
  for (const char* f : {"PBE", "B3LYP"}) {
    const scf::RhfConfig cfg = ks(f);
    const auto [e, g] = scf::energy_and_gradient(core::ParallelContext{}, mol, "6-31g",
                                                 integrals::Operator::coulomb(), cfg, scf::Spin::Restricted);
    const Mat fd = central_differences(mol, "6-31g", cfg, scf::Spin::Restricted);
    EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-6) << f;
  }
}

// A pure functional's fitted Coulomb gradient reads the gamma_P = (P|mu nu) D_mu nu the
// SCF's fitted J kept for its final density instead of recomputing the three-centre
// integrals, and must give the gradient of the recomputed route. A kept gamma that
// belongs to another density, fitting basis or size is not read: each case below
// corrupts it (doubled), which is visible only when read.
TEST(KsGradient, FittedCoulombReadsTheScfGammaOnlyWhereItBelongs) {
  const core::Molecule mol = skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  scf::RhfConfig cfg = ks("PBE");
  cfg.df_j_aux = "def2-universal-jkfit";
  const auto s = scf::KsGradientSettings::from_config(cfg);
  const core::ParallelContext ctx{};
  for (const scf::Spin spin : {scf::Spin::Restricted, scf::Spin::Unrestricted}) {
    const scf::ScfResult r = spin == scf::Spin::Restricted
                                 ? scf::solve_rhf(ctx, mol, pb, op, b, cfg)
                                 : scf::solve_uhf(ctx, mol, pb, b, cfg);
    ASSERT_TRUE(r.converged);
    ASSERT_TRUE(r.coulomb_fit.has_value());
    EXPECT_EQ(r.coulomb_fit->aux, "def2-universal-jkfit");
    const Mat g = scf::ks_gradient(mol, pb, op, b, s, r, nullptr);
    scf::ScfResult bare = r;
    bare.coulomb_fit.reset();
    const Mat recomputed = scf::ks_gradient(mol, pb, op, b, s, bare, nullptr);
    EXPECT_LT((g - recomputed).cwiseAbs().maxCoeff(), 1e-12) << scf::spin_name(spin);

    struct Case {
      const char* name;
      void (*spoil)(scf::CoulombFit&);
      bool read;
    };
    const Case cases[] = {
        {"belongs", [](scf::CoulombFit&) {}, true},
        {"other density", [](scf::CoulombFit& f) { f.density_fingerprint ^= 1; }, false},
        {"other basis", [](scf::CoulombFit& f) { f.aux = "def2-svp-jkfit"; }, false},
        {"other size", [](scf::CoulombFit& f) { f.gamma.pop_back(); }, false},
    };
    for (const Case& c : cases) {
      scf::ScfResult spoilt = r;
      for (double& x : spoilt.coulomb_fit->gamma) x *= 2.0;
      c.spoil(*spoilt.coulomb_fit);
      const double moved =
          (scf::ks_gradient(mol, pb, op, b, s, spoilt, nullptr) - recomputed).cwiseAbs().maxCoeff();
      if (c.read)
        EXPECT_GT(moved, 1e-3) << c.name;
      else
        EXPECT_LT(moved, 1e-12) << c.name;
    }
  }
}

// A hybrid fits J and K in one basis; a run that keeps its raw three-index store hands
// it to the gradient, whose first pass then reads the SCF's integrals: the same gradient
// as recomputing them. A store whose values are doubled moves the gradient only where it
// belongs to the gradient's fit (its basis name).
TEST(KsGradient, FittedGradientReadsTheKeptStoreOnlyOfItsOwnFit) {
  const core::Molecule mol = skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  scf::RhfConfig cfg = ks("B3LYP");
  const auto s = scf::KsGradientSettings::from_config(cfg);
  const scf::ScfResult plain = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
  ASSERT_TRUE(plain.coulomb_fit.has_value());
  EXPECT_EQ(plain.coulomb_fit->store, nullptr);  // not asked for
  cfg.keep_fitting_store = true;
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
  ASSERT_TRUE(r.coulomb_fit.has_value());
  ASSERT_NE(r.coulomb_fit->store, nullptr);
  const Mat g = scf::ks_gradient(mol, pb, op, b, s, r, nullptr);
  scf::ScfResult bare = r;
  bare.coulomb_fit.reset();
  const Mat recomputed = scf::ks_gradient(mol, pb, op, b, s, bare, nullptr);
  EXPECT_LT((g - recomputed).cwiseAbs().maxCoeff(), 1e-12);

  const integrals::PreparedBasis aux =
      integrals::PreparedBasis::create(mol, core::bundled(r.coulomb_fit->aux));
  const auto n = static_cast<Eigen::Index>(aux.nbasis);
  auto doubled = std::make_shared<integrals::ThreeIndexSource>(
      integrals::ThreeIndexSource::build_dressed(*r.coulomb_fit->store, 2.0 * Mat::Identity(n, n),
                                                 std::uint64_t{1} << 30));
  for (const bool own_basis : {true, false}) {
    scf::ScfResult spoilt = r;
    spoilt.coulomb_fit->store = doubled;
    if (!own_basis) spoilt.coulomb_fit->aux = "def2-svp-jkfit";
    const double moved =
        (scf::ks_gradient(mol, pb, op, b, s, spoilt, nullptr) - recomputed).cwiseAbs().maxCoeff();
    if (own_basis)
      EXPECT_GT(moved, 1e-3);
    else
      EXPECT_LT(moved, 1e-12);
  }
}

TEST(KsGradient, RefusesGhostsAndPrunedGrids) {
  core::Molecule mol = skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const scf::RhfConfig cfg = ks("PBE");
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
  scf::KsGradientSettings s = scf::KsGradientSettings::from_config(cfg);
  s.xc_grid.prune = scf::PruneScheme::Regions;
  try {
    scf::ks_gradient(mol, pb, op, b, s, r, nullptr);
    FAIL() << "pruned grid accepted";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message().rfind("xc gradient: DFT grid pruning is not supported", 0), 0u) << e.message();
  }
  s = scf::KsGradientSettings::from_config(cfg);
  s.functional = "nonsense";
  try {
    scf::ks_gradient(mol, pb, op, b, s, r, nullptr);
    FAIL() << "unknown functional accepted";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.message().rfind("libxc: ", 0), 0u) << e.message();
    EXPECT_EQ(e.message().find("UnknownName"), std::string::npos) << e.message();
  }
  mol.atoms[2].ghost = true;
  EXPECT_THROW(scf::ks_gradient(mol, pb, op, b, scf::KsGradientSettings::from_config(cfg), r, nullptr),
               quelix::QuelixError);
}

// The ECP derivative term enters the Kohn-Sham gradients too: hydrogen iodide with the
// def2-SVP iodine core potential, z components against differences of the
// unrestricted (exact-integral) energies. The term is 0.028 Eh/bohr here.
TEST(KsGradient, EcpTermOfAnUnrestrictedReference) {
  core::Molecule mol = quelix_test::hydrogen_iodide();
  const core::BasisSet set = quelix_test::def2_svp_hi();
  mol.apply_ecp(set);
  const scf::RhfConfig cfg = ks("PBE");
  const integrals::Operator op = integrals::Operator::coulomb();
  auto solve = [&](const core::Molecule& m, scf::ScfResult* out) {
    const integrals::PreparedBasis pb = integrals::PreparedBasis::create(m, set);
    const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
    const scf::ScfResult r = scf::solve_uhf(core::ParallelContext{}, m, pb, b, cfg);
    if (out != nullptr) {
      *out = r;
      return scf::ks_gradient(m, pb, op, b, scf::KsGradientSettings::from_config(cfg), r, nullptr)(1, 2);
    }
    return r.energy;
  };
  scf::ScfResult r;
  const double g = solve(mol, &r);
  core::Molecule p = mol, m = mol;
  p.atoms[1].position[2] += kStep;
  m.atoms[1].position[2] -= kStep;
  EXPECT_NEAR(g, (solve(p, nullptr) - solve(m, nullptr)) / (2.0 * kStep), 1e-6);
}

TEST(KsGradient, ByNameUsesTheDefaultGrids) {
  const core::Molecule mol = skew_water();
  const core::BasisSet set = core::bundled("6-31g");
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, set);
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  scf::RhfConfig cfg = ks("PBE");
  cfg.xc_grid.reset();
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
  const Mat by_name = scf::ks_gradient_closed(mol, pb, set, op, b, "PBE", r, nullptr);
  const Mat by_cfg = scf::ks_gradient(mol, pb, op, b, scf::KsGradientSettings::from_config(cfg), r, nullptr);
  EXPECT_EQ((by_name - by_cfg).cwiseAbs().maxCoeff(), 0.0);
}

TEST(KsGradient, ThreadCountDoesNotChangeTheBits) {
  const core::Molecule mol = skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  // Each route of the fitted first pass: the SCF's gamma (PBE), its kept store (B3LYP
  // with the store), and recomputed integrals (no hand-over).
  for (const char* xc : {"B3LYP", "PBE"}) {
    for (const bool keep : {false, true}) {
      scf::RhfConfig cfg = ks(xc);
      cfg.keep_fitting_store = keep;
      const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, cfg);
      scf::ScfResult bare = r;
      bare.coulomb_fit.reset();
      const auto s = scf::KsGradientSettings::from_config(cfg);
      const std::array<const scf::ScfResult*, 2> routes{&r, &bare};
      for (const scf::ScfResult* ref : routes) {
        const Mat g1 =
            core::pool::with_threads(1, [&] { return scf::ks_gradient(mol, pb, op, b, s, *ref, nullptr); });
        const Mat g8 =
            core::pool::with_threads(8, [&] { return scf::ks_gradient(mol, pb, op, b, s, *ref, nullptr); });
        EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0)
            << xc << (keep ? " store kept" : "") << (ref == &bare ? " recomputed" : "");
      }
    }
  }
}

}  // namespace
namespace {
// psi4 1.3.2 (Debian), gradient('<functional>') of water W (the shared water of
// molecules.hpp, given in bohr with 1.8897261245650618), basis cc-pVDZ (puream),
// scf_type pk (exact integrals), e_convergence 1e-10, d_convergence 1e-10,
// dft_radial_scheme TREUTLER, dft_radial_points 75, dft_spherical_points 302,
// dft_nuclear_scheme TREUTLER, dft_basis_tolerance 1e-14, ints_tolerance 1e-14;
// symmetry c1, no_com, no_reorient.
struct Psi4Gradient {
  const char* functional;
  double o_z, h_y, h_z;  // O (0, 0, o_z); H1 (0, -h_y, h_z); H2 (0, h_y, h_z)
};

// The unrestricted loop uses exact integrals; psi4's gradient carries no grid weight
// response, which accounts for the 1.8e-5 left on the oxygen z component. The
// restricted loop fits J and K (universal JK set), and its gradient is that of the
// fitted energy, while psi4 ran exact integrals.
double c_tol(scf::Spin spin) { return spin == scf::Spin::Restricted ? 1.5e-5 : 2.5e-5; }

class KsGradientPsi4 : public ::testing::TestWithParam<Psi4Gradient> {};

TEST_P(KsGradientPsi4, WaterMatches) {
  const Psi4Gradient& p = GetParam();
  scf::RhfConfig cfg = ks(p.functional);
  cfg.xc_grid = scf::AtomicGridSpec{75, 302, scf::PruneScheme::None};
  const Mat ref = (Mat(3, 3) << 0, 0, p.o_z, 0, -p.h_y, p.h_z, 0, p.h_y, p.h_z).finished();
  for (scf::Spin spin : {scf::Spin::Restricted, scf::Spin::Unrestricted}) {
    const auto [e, g] = scf::energy_and_gradient(core::ParallelContext{}, quelix_test::water(), "cc-pvdz",
                                                 integrals::Operator::coulomb(), cfg, spin);
    EXPECT_LT((g - ref).cwiseAbs().maxCoeff(), c_tol(spin)) << g;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Functionals, KsGradientPsi4,
    ::testing::Values(Psi4Gradient{"PBE", -0.025769286862621144, 0.011704767869364141, 0.012895778051384282},
                      Psi4Gradient{"B3LYP", -0.015386326878482737, 0.0066124141393257285, 0.0077033623841726295}),
    [](const auto& info) { return std::string(info.param.functional); });

}  // namespace
