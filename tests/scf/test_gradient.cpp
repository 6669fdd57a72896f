// Analytic Hartree-Fock gradients: each term against central differences of its
// energy at fixed densities, full gradients of converged SCF energies against finite
// differences and psi4, the refusals and the thread-count independence.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/ecp.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/setup.hpp"
#include "quelix/scf/uhf.hpp"
#include "env_guard.hpp"
#include "open_shell_molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;
using quelix_test::atom;
using quelix_test::skew_water;

// Two protons less the charge of 1 leave one electron, hence the doublet. The bond vector (0.1,
// 0.05, 1.05) is parallel to no axis, so x, y and z components of the gradient are all exercised.
core::Molecule h2_cation() {
  core::Molecule m;
  m.atoms = {atom("H", 1, 0, 0, 0), atom("H", 1, 0.1, 0.05, 1.05)};
  m.charge = 1;
  m.multiplicity = 2;
  return m;
}


// A central difference divides the energy error by the step: 1e-12 over h = 5e-4 is 2e-9, while an
// energy good to 1e-8 would give 2e-5 and swamp the 1e-6 tolerance. The density needs a tight
// limit of its own, since the error of the analytic gradient is of first order in the density
// error and that of the energy of second.
scf::RhfConfig tight() {
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-12;
  cfg.density_conv = 1e-10;
  cfg.max_iter = 200;
  return cfg;
}

// The gradient stays an empty matrix when run() is called for the energy alone.
struct Calc {
  scf::ScfResult result;
  Mat gradient;
};

// Energy (and gradient when asked) of one reference at the geometry of `mol`.
Calc run(const core::Molecule& mol, const char* basis_name, scf::Spin spin, bool gradient) {
  // Basis and Schwarz bounds depend on the atom positions, so they are rebuilt in every call;
  // reusing those of another geometry would leave the basis functions behind on the old centres.
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled(basis_name));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const core::ParallelContext ctx{};
  Calc c;
  switch (spin) {
    case scf::Spin::Restricted: c.result = scf::solve_rhf(ctx, mol, pb, op, b, tight()); break;
    case scf::Spin::Unrestricted: c.result = scf::solve_uhf(ctx, mol, pb, b, tight()); break;
    case scf::Spin::RestrictedOpen: c.result = scf::solve_rohf(ctx, mol, pb, op, b, tight()); break;
  }
  // A non-fatal check, because the fatal ASSERT macros of gtest work only in functions returning
  // void. A run that did not converge is therefore still returned to the caller, with the failure
  // recorded.
  EXPECT_TRUE(c.result.converged);
  // The gradient takes the very basis, operator and bounds of the solve, as it is the derivative
  // of that energy and of no other.
  if (gradient) c.gradient = scf::scf_gradient(mol, pb, op, b, c.result, nullptr);
  return c;
}

// Central difference of f over coordinate (atom, axis).
double central(const core::Molecule& mol, std::size_t a, int x, double h,
               const std::function<double(const core::Molecule&)>& f) {
  // Both displaced molecules are copies, so the caller's geometry stays as it is for the next
  // coordinate. Since f sees just the molecule, it has to rebuild whatever depends on positions.
  // The truncation error falls with h squared.
  core::Molecule p = mol, m = mol;
  p.atoms[a].position[static_cast<std::size_t>(x)] += h;
  m.atoms[a].position[static_cast<std::size_t>(x)] -= h;
  return (f(p) - f(m)) / (2 * h);
}

// --- full gradients of converged energies ------------------------------------------

struct FullCase {
  const char* name;
  // A function instead of a molecule: the table holds a plain pointer and the molecule is made
  // inside the test body.
  core::Molecule (*mol)();
  const char* basis;
  scf::Spin spin;
};

class FullGradient : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullGradient, MatchesFiniteDifferencesOfTheEnergy) {
  const FullCase& c = GetParam();
  const core::Molecule mol = c.mol();
  // One SCF gives the whole analytic gradient, whereas the differences below take two SCF runs per
  // coordinate: 2 x 3 x 3 = 18 for water.
  const Calc at = run(mol, c.basis, c.spin, true);
  ASSERT_EQ(at.gradient.rows(), static_cast<Eigen::Index>(mol.atoms.size()));
  ASSERT_EQ(at.gradient.cols(), 3);
  // h = 5e-4 bohr: truncation ~1e-8, energy noise (1e-12) / h ~ 2e-9.
  for (std::size_t a = 0; a < mol.atoms.size(); ++a)
    for (int x = 0; x < 3; ++x) {
      // The displaced atom carries its basis functions along, so the quotient contains the
      // response of the basis as well; an analytic gradient without the overlap (energy-weighted
      // density) term would miss it.
      const double fd = central(mol, a, x, 5e-4, [&](const core::Molecule& m) {
        return run(m, c.basis, c.spin, false).result.energy;
      });
      EXPECT_NEAR(at.gradient(static_cast<Eigen::Index>(a), x), fd, 1e-6)
          << c.name << " atom " << a << " axis " << x;
    }
  // Translational invariance.
  for (int x = 0; x < 3; ++x) EXPECT_NEAR(at.gradient.col(x).sum(), 0.0, 1e-8);
}

// The last argument turns the case name into the test name. gtest takes letters, digits and
// underscores there and needs each name to be unique within the suite, so a new case must keep to
// that.
INSTANTIATE_TEST_SUITE_P(
    Hf, FullGradient,
    ::testing::Values(FullCase{"rhf_water_631g", skew_water, "6-31g", scf::Spin::Restricted},
                      FullCase{"uhf_oh_631g", quelix_test::hydroxyl, "6-31g", scf::Spin::Unrestricted},
                      FullCase{"rohf_oh_631g", quelix_test::hydroxyl, "6-31g", scf::Spin::RestrictedOpen},
                      FullCase{"rohf_ch2_631g", quelix_test::methylene, "6-31g", scf::Spin::RestrictedOpen}),
    [](const auto& info) { return std::string(info.param.name); });

// psi4 1.3.2 (Debian), gradient('scf'), scf_type pk, symmetry c1, no_com, no_reorient,
// e_convergence 1e-11, d_convergence 1e-10, geometries in bohr from the Angstrom values
// of the shared test molecules with 1.8897261245650618.
struct Psi4Case {
  const char* name;
  core::Molecule (*mol)();
  scf::Spin spin;
  std::vector<double> gradient;  // row-major natoms x 3
};

class Psi4Gradient : public ::testing::TestWithParam<Psi4Case> {};

TEST_P(Psi4Gradient, CcPvdzMatchesPsi4) {
  const Psi4Case& c = GetParam();
  const Calc at = run(c.mol(), "cc-pvdz", c.spin, true);
  // Fatal, because the loop below indexes both arrays with the same i. The flat comparison also
  // presumes that Mat stores its rows contiguously: element 5 = 1 * 3 + 2 is then z of the second
  // atom, as in the table.
  ASSERT_EQ(static_cast<std::size_t>(at.gradient.size()), c.gradient.size());
  for (std::size_t i = 0; i < c.gradient.size(); ++i)
    EXPECT_NEAR(at.gradient.data()[i], c.gradient[i], 1e-6) << c.name << " element " << i;
}

// Each column of a reference gradient sums to zero by translational invariance, a quick test for a
// mistyped entry: for the z column of water, 1.496244212692e-02 - 2 * 7.481221063417e-03 vanishes
// to within 1e-13.
INSTANTIATE_TEST_SUITE_P(
    Psi4, Psi4Gradient,
    ::testing::Values(
        Psi4Case{"rhf_water", quelix_test::water, scf::Spin::Restricted,
                 {0.0, 0.0, 1.496244212692e-02, 0.0, 1.044635965498e-02, -7.481221063417e-03, 0.0, -1.044635965498e-02, -7.481221063417e-03}},
        Psi4Case{"uhf_hydroxyl", quelix_test::hydroxyl, scf::Spin::Unrestricted,
                 {0.0, 0.0, -1.268664238538e-02, 0.0, 0.0, 1.268664238538e-02}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a single electron there is no beta density, and exchange cancels the electron's Coulomb
// repulsion with itself, so both open-shell methods describe the same state and must give the same
// energy and forces through different code.
TEST(HfGradient, RestrictedAndUnrestrictedOpenShellAgreeForOneElectron) {
  const Calc u = run(h2_cation(), "cc-pvdz", scf::Spin::Unrestricted, true);
  const Calc r = run(h2_cation(), "cc-pvdz", scf::Spin::RestrictedOpen, true);
  EXPECT_NEAR(u.result.energy, r.result.energy, 1e-9);
  EXPECT_LT((u.gradient - r.gradient).cwiseAbs().maxCoeff(), 1e-7);
  // Without this lower bound two zero matrices would pass the comparison above.
  EXPECT_GT(u.gradient.cwiseAbs().maxCoeff(), 1e-3);
}

TEST(HfGradient, OneAndEightThreadsGiveTheSameBits) {
  const core::Molecule mol = skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  // Solved once, outside the two pools, so that both gradients start from identical densities and
  // a difference can come from the gradient code alone.
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, tight());
  const Mat g1 = core::pool::with_threads(1, [&] { return scf::rhf_gradient(mol, pb, op, b, r, nullptr); });
  const Mat g8 = core::pool::with_threads(8, [&] { return scf::rhf_gradient(mol, pb, op, b, r, nullptr); });
  ASSERT_EQ(g1.size(), g8.size());
  // Compared with no tolerance: floating-point addition is not associative, so equality holds only
  // if the partial sums are combined in an order that does not depend on the number of threads.
  for (Eigen::Index i = 0; i < g1.size(); ++i) EXPECT_EQ(g1.data()[i], g8.data()[i]) << i;
}

// The direct gradient with the derivative integrals of s, p and d shells contracted by the
// own code and from the library's derivative blocks (QUELIX_OWN_ERI=0) at the same converged
// densities: restricted water in cc-pVDZ and unrestricted hydroxyl in def2-SVP (every class
// of s, p and d shells on distinct centres). The two routes round differently only.
TEST(HfGradient, OwnDerivativeContractionEqualsTheLibraryBlocks) {
  for (const scf::Spin spin : {scf::Spin::Restricted, scf::Spin::Unrestricted}) {
    const bool closed = spin == scf::Spin::Restricted;
    const core::Molecule mol = closed ? skew_water() : quelix_test::hydroxyl();
    const integrals::PreparedBasis pb =
        integrals::PreparedBasis::create(mol, core::bundled(closed ? "cc-pvdz" : "def2-svp"));
    const integrals::Operator op = integrals::Operator::coulomb();
    const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
    const core::ParallelContext ctx{};
    const scf::ScfResult r =
        closed ? scf::solve_rhf(ctx, mol, pb, op, b, tight()) : scf::solve_uhf(ctx, mol, pb, b, tight());
    const Mat own = scf::scf_gradient(mol, pb, op, b, r, nullptr);
    // Declared outside the block so that the result outlives the guard. The braces end the
    // override before the comparison and before the next pass of the loop, whose SCF and first
    // gradient are meant to run without it.
    Mat lib;
    {
      quelix_test::EnvGuard off("QUELIX_OWN_ERI", "0");
      lib = scf::scf_gradient(mol, pb, op, b, r, nullptr);
    }
    // Both gradients come from the same density r, so SCF convergence error cancels and the limit
    // can be 1e-11, far below the 1e-6 used against finite differences.
    EXPECT_LT((own - lib).cwiseAbs().maxCoeff(), 1e-11) << (closed ? "rhf" : "uhf");
    EXPECT_GT(own.cwiseAbs().maxCoeff(), 1e-3);
  }
}

TEST(HfGradient, RefusesGhostAtomsAndFractionalOccupations) {
  core::Molecule mol = quelix_test::water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("sto-3g"));
  const integrals::Operator op = integrals::Operator::coulomb();
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, mol, pb, op, b, tight());

  // Just the molecule handed to the gradient is changed; basis and SCF result still belong to the
  // real water, so the refusal has to come from the atom's ghost flag.
  core::Molecule ghost = mol;
  ghost.atoms[2].ghost = true;
  try {
    (void)scf::rhf_gradient(ghost, pb, op, b, r, nullptr);
    // Reached only when the call did not throw; FAIL records the message and leaves the test. An
    // exception of another type is not caught here and fails the test too.
    FAIL() << "ghost atom accepted";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Libint);
    EXPECT_NE(std::string(e.what()).find("rhf_gradient is not implemented for molecules containing ghost atoms"), std::string::npos);
  }

  // The orbitals are left untouched and the density alone is altered, so the two no longer agree
  // on which orbitals are filled.
  scf::ScfResult smeared = r;
  const Mat c = r.mos;
  // Half an electron pair moved from the HOMO to the LUMO.
  smeared.density -= 0.5 * c.col(4) * c.col(4).transpose();
  // Water has ten electrons, so columns 0 to 4 are doubly occupied and column 5 is the lowest
  // empty one. The weights 2 and 0 become 1.5 and 0.5: the electron count is still ten, and a
  // check of the trace with the overlap alone would not notice the change.
  smeared.density += 0.5 * c.col(5) * c.col(5).transpose();
  try {
    (void)scf::rhf_gradient(mol, pb, op, b, smeared, nullptr);
    FAIL() << "fractional occupations accepted";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_NE(std::string(e.what()).find("integer occupations"), std::string::npos);
  }
}

// --- terms at fixed densities --------------------------------------------------------

// A symmetric, geometry-independent "density" with every element non-zero.
Mat fixed_matrix(std::size_t n, double seed) {
  // The matrix need not be idempotent or hold the right number of electrons: each term is
  // differentiated at fixed D and W, for which an arbitrary symmetric matrix will do. Different
  // seeds give unrelated matrices; seed 0.7 starts with 0.3 * cos(0.7) = 0.229 at (0, 0).
  Mat m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j)
      m(i, j) = 0.3 * std::cos(seed * (i + 1) * (j + 1)) / (1.0 + 0.1 * (i + j));
  // The formula is symmetric on paper, but seed * (i + 1) * (j + 1) is rounded from left to right
  // and may differ in the last bit from its mirror element. The average makes the symmetry exact.
  return 0.5 * (m + m.transpose());
}

// The two matrices have no fixed meaning. The overlap case reads the second as energy-weighted
// density, the unrestricted cases read the pair as alpha and beta densities, and others ignore the
// second. Both functions of one case must read them alike.
struct TermCase {
  const char* name;
  // Analytic term at `mol` and the energy whose derivative it is, both for fixed D, W.
  std::function<Mat(const core::Molecule&, const integrals::PreparedBasis&, const Mat&, const Mat&)> grad;
  std::function<double(const core::Molecule&, const integrals::PreparedBasis&, const Mat&, const Mat&)> energy;
  double tol;
};

// Field, point charges and smeared charges are all set, so one case covers the three kinds of
// source. The function-local static is built once on first use and lives to the end of the
// program, which keeps the address passed to the gradient valid.
const core::ExternalPotential& sample_potential() {
  static const core::ExternalPotential p = [] {
    core::ExternalPotential e;
    e.field = std::array<double, 3>{0.01, -0.02, 0.015};
    e.point_charges = {{0.4, {2.0, 1.5, -1.0}}, {-0.3, {-2.5, 0.5, 2.0}}};
    e.smeared_charges = {{0.5, {1.0, -2.0, 1.5}, 0.8}};
    return e;
  }();
  return p;
}

double nuclear_energy(const core::Molecule& mol) { return scf::nuclear_repulsion(mol); }

// Closed shell: D.J/2 - kx D.K/4. Spin densities: D.J/2 - kx (Da.Ka + Db.Kb)/2 with D = Da + Db.
// They agree for Da = Db = D/2: K is linear, so each spin product is D.K/4, their sum D.K/2, and
// half of that D.K/4 again.
double two_electron_energy(const integrals::PreparedBasis& pb, const Mat& d,
                           const integrals::Operator& op, double kx, const Mat* da, const Mat* db) {
  const jk::SchwarzBounds b = jk::SchwarzBounds::compute(op, pb);
  const auto n = static_cast<Eigen::Index>(pb.nbasis);
  auto jk_of = [&](const Mat& p, Mat& j, Mat& k) {
    // The operator is not an argument here; it reaches the build through the bounds, which were
    // computed for it. Bounds of another operator would give the energy of that one.
    jk::build_jk(core::ParallelContext{}, pb, b, p, j, 0.0, k);
  };
  // A null da selects the closed-shell formula, and db is then ignored. Otherwise both pointers
  // must be set, and d is not read: the total density is formed from the two spin parts.
  if (!da) {
    Mat j = Mat::Zero(n, n), k = Mat::Zero(n, n);
    jk_of(d, j, k);
    return 0.5 * d.cwiseProduct(j).sum() - 0.25 * kx * d.cwiseProduct(k).sum();
  }
  // One j is handed to both builds below and has to end up as the Coulomb matrix of the total
  // density. This relies on the build adding to its targets, hence the zero start; the exchange
  // matrices stay separate, as exchange acts between equal spins.
  Mat j = Mat::Zero(n, n), ka = Mat::Zero(n, n), kb = Mat::Zero(n, n);
  jk_of(*da, j, ka);
  jk_of(*db, j, kb);
  const Mat t = *da + *db;
  return 0.5 * t.cwiseProduct(j).sum() -
         0.5 * kx * (da->cwiseProduct(ka).sum() + db->cwiseProduct(kb).sum());
}

std::vector<TermCase> term_cases() {
  using PB = integrals::PreparedBasis;
  std::vector<TermCase> v;
  v.push_back({"overlap",
               [](const core::Molecule& m, const PB& pb, const Mat& d, const Mat& w) {
                 (void)d;
                 // A zero density removes the kinetic and attraction terms but not the nuclear
                 // repulsion, which the second call subtracts. The Mat around the difference
                 // evaluates it at once; a bare Eigen expression would be returned with references
                 // to temporaries that are already gone.
                 return Mat(scf::oneelectron_gradient(m, pb, 0.0 * w, w, nullptr) -
                            scf::oneelectron_gradient(m, pb, 0.0 * w, 0.0 * w, nullptr));
               },
               [](const core::Molecule&, const PB& pb, const Mat&, const Mat& w) {
                 return -w.cwiseProduct(integrals::overlap(pb)).sum();
               },
               1e-7});
  v.push_back({"kinetic_nuclear_repulsion",
               [](const core::Molecule& m, const PB& pb, const Mat& d, const Mat&) {
                 // The zero second matrix switches the overlap term off. The nuclear repulsion
                 // cannot be switched off, so the energy below includes it.
                 return scf::oneelectron_gradient(m, pb, d, 0.0 * d, nullptr);
               },
               [](const core::Molecule& m, const PB& pb, const Mat& d, const Mat&) {
                 return d.cwiseProduct(integrals::kinetic(pb) + integrals::nuclear(pb)).sum() +
                        nuclear_energy(m);
               },
               1e-7});
  v.push_back({"external_charges_and_field",
               [](const core::Molecule& m, const PB& pb, const Mat& d, const Mat&) {
                 // The runs with and without the potential share kinetic, attraction and repulsion
                 // terms, so their difference is the contribution of the potential alone.
                 return Mat(scf::oneelectron_gradient(m, pb, d, 0.0 * d, &sample_potential()) -
                            scf::oneelectron_gradient(m, pb, d, 0.0 * d, nullptr));
               },
               [](const core::Molecule& m, const PB& pb, const Mat& d, const Mat&) {
                 const core::ExternalPotential& p = sample_potential();
                 // The same subtraction for the energy: removing the kinetic and nuclear matrices
                 // leaves the part of the core Hamiltonian due to the external sources.
                 const Mat h = integrals::hcore_with_external(pb, &p) - integrals::kinetic(pb) -
                               integrals::nuclear(pb);
                 // Besides the electrons, the nuclei also feel the charges and the field. Those
                 // two energies do not depend on D, but they change when an atom is displaced, so
                 // the differences need them.
                 return d.cwiseProduct(h).sum() + core::charge_nuclear_energy(p, m) +
                        [&] {
                          double e = 0.0;  // nuclei in the field: -sum Z F.R
                          for (const auto& a : m.atoms)
                            for (std::size_t x = 0; x < 3; ++x)
                              e -= (a.z - a.n_core) * (*p.field)[x] * a.position[x];
                          return e;
                        }();
               },
               1e-7});
  v.push_back({"coulomb_exchange",
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat&) {
                 const auto op = integrals::Operator::coulomb();
                 return scf::twoelectron_gradient(pb, op, jk::SchwarzBounds::compute(op, pb), d);
               },
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat&) {
                 return two_electron_energy(pb, d, integrals::Operator::coulomb(), 1.0, nullptr, nullptr);
               },
               1e-7});
  v.push_back({"unrestricted_coulomb_exchange",
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat& w) {
                 const auto op = integrals::Operator::coulomb();
                 // Here d is the alpha and w the beta density. The total is passed separately and
                 // must be their sum.
                 return scf::twoelectron_gradient_uhf(pb, op, jk::SchwarzBounds::compute(op, pb), d + w, d, w);
               },
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat& w) {
                 return two_electron_energy(pb, d + w, integrals::Operator::coulomb(), 1.0, &d, &w);
               },
               1e-7});
  v.push_back({"erf_exchange_scaled",
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat&) {
                 // The range parameter 0.4 has to match that of the energy below. The factor 0.3
                 // scales the exchange alone; the Coulomb part enters at full weight, and with the
                 // erf operator too.
                 const auto op = integrals::Operator::erf_coulomb(0.4);
                 return scf::twoelectron_gradient_scaled_k(pb, op, jk::SchwarzBounds::compute(op, pb), d, 0.3,
                                                           d.cwiseAbs().maxCoeff());
               },
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat&) {
                 return two_electron_energy(pb, d, integrals::Operator::erf_coulomb(0.4), 0.3, nullptr, nullptr);
               },
               1e-7});
  v.push_back({"erfc_exchange_only_unrestricted",
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat& w) {
                 const auto op = integrals::Operator::erfc_coulomb(0.4);
                 return scf::twoelectron_k_gradient_uhf(pb, op, jk::SchwarzBounds::compute(op, pb), d, w, 0.7);
               },
               [](const core::Molecule&, const PB& pb, const Mat& d, const Mat& w) {
                 const auto op = integrals::Operator::erfc_coulomb(0.4);
                 // The two calls differ only in the exchange factor, so the Coulomb parts cancel
                 // and -0.7 (Da.Ka + Db.Kb)/2 remains, the energy that belongs to an exchange-only
                 // gradient.
                 return two_electron_energy(pb, d + w, op, 0.7, &d, &w) -
                        two_electron_energy(pb, d + w, op, 0.0, &d, &w);
               },
               1e-7});
  return v;
}

class FixedDensityTerm : public ::testing::TestWithParam<TermCase> {};

TEST_P(FixedDensityTerm, MatchesCentralDifferences) {
  const TermCase& c = GetParam();
  const core::Molecule mol = skew_water();
  const core::BasisSet bs = core::bundled("6-31g");
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, bs);
  // Both matrices are made once and used at every geometry. This works because the number of basis
  // functions depends on the elements and not on the positions.
  const Mat d = fixed_matrix(pb.nbasis, 0.7);
  const Mat w = fixed_matrix(pb.nbasis, 1.3);
  const Mat g = c.grad(mol, pb, d, w);
  double scale = 0.0;
  for (std::size_t a = 0; a < mol.atoms.size(); ++a)
    for (int x = 0; x < 3; ++x) {
      const double fd = central(mol, a, x, 1e-4, [&](const core::Molecule& m) {
        // The basis follows the displaced atom while d and w stay fixed, so the quotient is the
        // derivative of the integrals alone, without any response of the orbitals.
        const integrals::PreparedBasis shifted = integrals::PreparedBasis::create(m, bs);
        return c.energy(m, shifted, d, w);
      });
      const double an = g(static_cast<Eigen::Index>(a), x);
      scale = std::max(scale, std::abs(an));
      EXPECT_NEAR(an, fd, c.tol) << c.name << " atom " << a << " axis " << x;
    }
  // The largest analytic component must be clearly non-zero; otherwise a term that returned zeros
  // for a vanishing energy would pass.
  EXPECT_GT(scale, 1e-3) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Terms, FixedDensityTerm, ::testing::ValuesIn(term_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EcpGradient, MatchesCentralDifferencesOfTheCorePotential) {
  // Hydrogen iodide in def2-SVP (iodine carries a 28-electron core potential).
  const core::BasisSet bs = core::bundled("def2-svp");
  core::Molecule mol;
  mol.atoms = {atom("I", 53, 0.0, 0.0, 0.0), atom("H", 1, 0.1, 0.2, 1.6)};
  // Applied before central() copies the molecule, so both displaced geometries carry the core
  // potential assignment as well.
  mol.apply_ecp(bs);
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, bs);
  const Mat d = fixed_matrix(pb.nbasis, 0.9);
  const Mat g = scf::ecp_gradient(mol, bs, d);
  for (std::size_t a = 0; a < 2; ++a)
    for (int x = 0; x < 3; ++x) {
      const double fd = central(mol, a, x, 1e-4, [&](const core::Molecule& m) {
        // The result is dereferenced without a check, which is valid here because iodine has a
        // core potential in this basis.
        return d.cwiseProduct(*integrals::ecp_potential(m, bs)).sum();
      });
      EXPECT_NEAR(g(static_cast<Eigen::Index>(a), x), fd, 1e-7) << a << " " << x;
    }
  EXPECT_GT(g.cwiseAbs().maxCoeff(), 1e-3);
  // No core potential: zeros.
  const core::Molecule w = quelix_test::water();
  // Needed just for the number of basis functions, which sets the size of the density.
  const integrals::PreparedBasis pw = integrals::PreparedBasis::create(w, core::bundled("sto-3g"));
  EXPECT_EQ(scf::ecp_gradient(w, core::bundled("sto-3g"), fixed_matrix(pw.nbasis, 0.5)).cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace

namespace {

// Atoms and basis stay in place and the charges move, so one prepared basis serves every energy.
// The values are compared with +dE/dR, so despite the name they carry the sign of a gradient and
// not of a force.
TEST(SmearedSiteForces, MatchCentralDifferencesOfTheSitePosition) {
  const core::Molecule mol = skew_water();
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  const Mat d = fixed_matrix(pb.nbasis, 0.4);
  const std::vector<core::SmearedCharge> charges = {{0.5, {1.0, -2.0, 1.5}, 0.8},
                                                    {-0.7, {-1.5, 1.0, -2.0}, 1.2}};
  auto energy = [&](const std::vector<core::SmearedCharge>& q) {
    core::ExternalPotential p;
    p.smeared_charges = q;
    // The charges act on the electrons through the attraction matrix and on the nuclei through the
    // second term; moving a charge changes both.
    return d.cwiseProduct(integrals::smeared_attraction(pb, q)).sum() + core::charge_nuclear_energy(p, mol);
  };
  const auto forces = scf::smeared_site_forces(mol, pb, d, charges);
  ASSERT_EQ(forces.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t x = 0; x < 3; ++x) {
      // Fresh copies for each coordinate, so that exactly one component of one charge is displaced
      // at a time.
      auto p = charges, m = charges;
      p[k].position[x] += 1e-4;
      m[k].position[x] -= 1e-4;
      EXPECT_NEAR(forces[k][x], (energy(p) - energy(m)) / 2e-4, 1e-7) << k << " " << x;
    }
  EXPECT_TRUE(scf::smeared_site_forces(mol, pb, d, {}).empty());
}

}  // namespace
