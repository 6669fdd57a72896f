// What the restricted, unrestricted and restricted-open loops share, run once
// per spin policy: thread-count independence, level shift and maximum overlap,
// the exchange-builder names; for the open-shell loops their energies against
// psi4, the one-electron limit, the builder paths, the exits and the
// electron-count checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "dense_reference.hpp"
#include "env_guard.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "scf_system.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace scf = quelix::scf;
using quelix_test::ScfSystem;

// Reference energies: psi4 1.3.2 (Debian), scf_type pk, basis cc-pVDZ, symmetry
// c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9, geometries
// in bohr converted from the Angstrom values of the shared molecules with
// 1.8897261245650618; reference rhf (water), uhf (OH doublet), rohf (CH2 triplet).
constexpr double kWaterRhf = -76.026772053394;
constexpr double kOhUhf = -75.393838926556;
constexpr double kCh2Rohf = -38.917773087296;
// The same settings: reference uhf for CH2, whose <S^2> like that of OH is the value
// psi4 prints after the run; reference rohf for O2 (O-O 1.207) and NO (N-O 1.151).
constexpr double kOhS2 = 0.7546034245;
constexpr double kCh2Uhf = -38.922256495866;
constexpr double kCh2S2 = 2.014175284;
// psi4's O2 solution is a saddle point (stability_analysis check: ROHF->ROHF eigenvalues
// -0.005287 twice); the stability follow along its unstable rotation reaches this lower
// restricted open-shell minimum (quelix; lowest orbital-Hessian eigenvalue ~0, the
// rotation the broken symmetry leaves free).
constexpr double kO2RohfPsi4Saddle = -149.608181589162;
constexpr double kO2Rohf = -149.608353160603;
static_assert(kO2Rohf < kO2RohfPsi4Saddle);
constexpr double kNoRohf = -129.253611154209;

core::Molecule oxygen() {
  core::Molecule m;
  m.atoms = {quelix_test::atom("O", 8, 0, 0, 0), quelix_test::atom("O", 8, 0, 0, 1.207)};
  m.multiplicity = 3;
  return m;
}

core::Molecule nitric_oxide() {
  core::Molecule m;
  m.atoms = {quelix_test::atom("N", 7, 0, 0, 0), quelix_test::atom("O", 8, 0, 0, 1.151)};
  m.multiplicity = 2;
  return m;
}

// One open-shell reference energy: the molecule, the energy, <S^2> and its
// tolerance, the electron counts.
struct EnergyCase {
  const char* name;
  core::Molecule (*molecule)();
  double energy, s2, s2_tol;
  Eigen::Index n_alpha, n_beta;
};

using quelix_test::max_abs_diff;

// Every column i solves F c = eps_i S c, and the density is that of the first n
// columns.
void expect_eigen_columns(const Mat& fock, const Mat& mos, const std::vector<double>& eps,
                          const Mat& s, double tol, const char* what) {
  ASSERT_EQ(eps.size(), static_cast<std::size_t>(mos.cols())) << what;
  for (Eigen::Index i = 0; i < mos.cols(); ++i) {
    const Eigen::VectorXd c = mos.col(i);
    const Eigen::VectorXd res = fock * c - eps[static_cast<std::size_t>(i)] * (s * c);
    EXPECT_LT(res.cwiseAbs().maxCoeff(), tol) << what << " column " << i;
  }
}

Mat occupied_density(const Mat& mos, Eigen::Index n) {
  const Mat c = mos.leftCols(n);
  return c * c.transpose();
}

// --- the three policies ----------------------------------------------------------
// Each names its loop's entry (`run` throws where the loop reports a failure,
// `best_effort` returns what it reached), the molecule its reference energy
// belongs to, a small system in STO-3G and how its result describes one
// determinant of n_alpha and n_beta electrons.

struct Rhf {
  static core::Molecule molecule() { return quelix_test::water(); }
  static constexpr double kEnergy = kWaterRhf;
  static constexpr Eigen::Index kAlpha = 5, kBeta = 5;
  static constexpr const char* kFunctionalRefusal =
      "KsXc init for nonsense: unknown libxc functional name: nonsense";

  static scf::RhfConfig tight() {
    scf::RhfConfig cfg = quelix_test::tight();
    cfg.sad_guess = false;  // the core-Hamiltonian start of the reference runs
    return cfg;
  }
  static scf::ScfResult run(const ScfSystem& sys, const scf::RhfConfig& cfg,
                            core::ParallelContext ctx = {}) {
    return scf::solve_rhf(ctx, sys.mol, sys.basis, quelix::integrals::Operator::coulomb(),
                          sys.bounds, cfg);
  }
  static void expect_determinant(const scf::ScfResult& r, const Mat& s, Eigen::Index n_alpha,
                                 Eigen::Index) {
    expect_eigen_columns(r.fock, r.mos, r.eps, s, 1e-8, "closed");
    EXPECT_LT(max_abs_diff(2.0 * occupied_density(r.mos, n_alpha), r.density), 1e-6);
  }
  static void expect_excited_state_stderr(const scf::ScfResult&, const Mat&, const std::string&) {}
};

// What the two open-shell loops have in common: the Kohn-Sham set-up that refuses an
// unknown functional, and the reference convergence settings.
struct OpenShell {
  static constexpr const char* kFunctionalRefusal =
      "KsXcUks init for nonsense: unknown libxc functional name: nonsense";
  static scf::RhfConfig tight() { return quelix_test::tight(); }
};

struct Uhf : OpenShell {
  static core::Molecule molecule() { return quelix_test::hydroxyl(); }
  static constexpr double kEnergy = kOhUhf;
  static constexpr Eigen::Index kAlpha = 5, kBeta = 4;
  static constexpr const char* kLabel = "UHF";
  // The iteration in which plain Roothaan steps from the core start stall.
  static constexpr unsigned kStallIteration = 2;
  static constexpr scf::Spin kSpin = scf::Spin::Unrestricted;
  static std::vector<EnergyCase> energy_cases() {
    return {{"OhDoublet", quelix_test::hydroxyl, kOhUhf, kOhS2, 1e-6, 5, 4},
            {"Ch2Triplet", quelix_test::methylene, kCh2Uhf, kCh2S2, 1e-6, 5, 3},
            // A closed shell leaves the mixed start and returns to RHF.
            {"WaterSinglet", quelix_test::water, kWaterRhf, 0.0, 1e-8, 5, 5}};
  }

  static scf::ScfResult run(const ScfSystem& sys, const scf::RhfConfig& cfg,
                            core::ParallelContext ctx = {}) {
    return scf::solve_uhf(ctx, sys.mol, sys.basis, sys.bounds, cfg);
  }
  static scf::ScfResult best_effort(const ScfSystem& sys, const scf::RhfConfig& cfg) {
    return scf::solve_uhf_fockmod(core::ParallelContext{}, sys.mol, sys.basis, sys.bounds, cfg,
                                  std::nullopt, {});
  }
  static const Mat& beta_mos(const scf::ScfResult& r) { return r.mos_b(); }
  static void expect_determinant(const scf::ScfResult& r, const Mat& s, Eigen::Index n_alpha,
                                 Eigen::Index n_beta) {
    ASSERT_TRUE(r.fock_beta && r.density_beta && r.eps_beta);
    expect_eigen_columns(r.fock, r.mos, r.eps, s, 1e-7, "alpha");
    expect_eigen_columns(*r.fock_beta, r.mos_b(), r.eps_b(), s, 1e-7, "beta");
    EXPECT_LT(max_abs_diff(occupied_density(r.mos, n_alpha), r.density_alpha), 1e-6);
    EXPECT_LT(max_abs_diff(occupied_density(r.mos_b(), n_beta), *r.density_beta), 1e-6);
    EXPECT_LT(max_abs_diff(r.density, r.density_alpha + *r.density_beta), 1e-14);
  }
  // A spin-contaminated determinant is reported with its <S^2>.
  static void expect_excited_state_stderr(const scf::ScfResult& r, const Mat& s,
                                          const std::string& err) {
    const double s2 = scf::expectation_s_squared(r.mos, r.mos_b(), s, 5, 5);
    EXPECT_EQ(err, "UHF warning: spin contamination \u27e8S\u00b2\u27e9 = " + core::fixed(s2, 4) +
                       " (ideal 0.0000)\n");
  }
  // Before any iteration both Fock matrices are the core Hamiltonian.
  static void expect_start_fock(const scf::ScfResult& r, const Mat& h) {
    EXPECT_LT(max_abs_diff(r.fock, h), 1e-14);
    EXPECT_LT(max_abs_diff(*r.fock_beta, h), 1e-14);
    EXPECT_EQ(r.eps, *r.eps_beta);
  }
};

struct Rohf : OpenShell {
  static core::Molecule molecule() { return quelix_test::methylene(); }
  static constexpr double kEnergy = kCh2Rohf;
  static constexpr Eigen::Index kAlpha = 5, kBeta = 3;
  static constexpr const char* kLabel = "ROHF";
  static constexpr unsigned kStallIteration = 3;
  static constexpr scf::Spin kSpin = scf::Spin::RestrictedOpen;
  // Common orbitals: <S^2> is exactly S(S+1).
  static std::vector<EnergyCase> energy_cases() {
    return {{"Ch2Triplet", quelix_test::methylene, kCh2Rohf, 2.0, 1e-10, 5, 3},
            {"O2Triplet", oxygen, kO2Rohf, 2.0, 1e-10, 9, 7},
            {"NoDoublet", nitric_oxide, kNoRohf, 0.75, 1e-10, 8, 7},
            // A closed shell runs through the same path as RHF.
            {"WaterSinglet", quelix_test::water, kWaterRhf, 0.0, 1e-10, 5, 5}};
  }

  static scf::ScfResult run(const ScfSystem& sys, const scf::RhfConfig& cfg,
                            core::ParallelContext ctx = {}) {
    return scf::solve_rohf(ctx, sys.mol, sys.basis, quelix::integrals::Operator::coulomb(),
                           sys.bounds, cfg);
  }
  static scf::ScfResult best_effort(const ScfSystem& sys, const scf::RhfConfig& cfg) {
    return scf::solve_rohf_best_effort(core::ParallelContext{}, sys.mol, sys.basis,
                                       quelix::integrals::Operator::coulomb(), sys.bounds, cfg);
  }
  // Common orbitals: the beta electrons occupy the first columns of the same set.
  static const Mat& beta_mos(const scf::ScfResult& r) { return r.mos; }
  static void expect_determinant(const scf::ScfResult& r, const Mat& s, Eigen::Index n_alpha,
                                 Eigen::Index n_beta) {
    EXPECT_FALSE(r.eps_beta || r.mos_beta || r.fock_beta);
    ASSERT_TRUE(r.density_beta.has_value());
    expect_eigen_columns(r.fock, r.mos, r.eps, s, 1e-7, "common");
    EXPECT_LT(max_abs_diff(*r.density_beta, occupied_density(r.mos, n_beta)), 1e-10);
    EXPECT_LT(max_abs_diff(r.density_alpha, occupied_density(r.mos, n_alpha)), 1e-10);
    EXPECT_LT(max_abs_diff(r.density, r.density_alpha + *r.density_beta), 1e-14);
  }
  static void expect_excited_state_stderr(const scf::ScfResult&, const Mat&, const std::string&) {}
  // Before any iteration no Fock matrix has been built: the diagonalised zero matrix.
  static void expect_start_fock(const scf::ScfResult& r, const Mat&) {
    EXPECT_TRUE(r.fock.isZero());
    for (double e : r.eps) EXPECT_EQ(e, 0.0);
  }
};

template <class Policy>
const ScfSystem& reference_system() {
  static const ScfSystem s(Policy::molecule(), "cc-pvdz");
  return s;
}
template <class Policy>
const ScfSystem& small_system() {
  static const ScfSystem s(Policy::molecule(), "sto-3g");
  return s;
}

// The error a run throws; a run that returns is a test failure.
template <class Policy>
QuelixError error_of(const ScfSystem& sys, const scf::RhfConfig& cfg) {
  try {
    Policy::run(sys, cfg);
  } catch (const QuelixError& e) {
    return e;
  }
  ADD_FAILURE() << "the run was expected to fail";
  return QuelixError::general("");
}

class PolicyName {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, Rhf>) return "Rhf";
    if (std::is_same_v<T, Uhf>) return "Uhf";
    return "Rohf";
  }
};

// --- every policy -------------------------------------------------------------------

template <class Policy>
class SpinPolicy : public ::testing::Test {};
using AllPolicies = ::testing::Types<Rhf, Uhf, Rohf>;
TYPED_TEST_SUITE(SpinPolicy, AllPolicies, PolicyName);

TYPED_TEST(SpinPolicy, SameResultForOneAndEightThreads) {
  const ScfSystem& sys = reference_system<TypeParam>();
  const scf::RhfConfig cfg = TypeParam::tight();
  const scf::ScfResult one = core::pool::with_threads(1, [&] { return TypeParam::run(sys, cfg); });
  const scf::ScfResult eight =
      core::pool::with_threads(8, [&] { return TypeParam::run(sys, cfg); });
  EXPECT_EQ(one.energy, eight.energy);
  EXPECT_EQ(one.iterations, eight.iterations);
  EXPECT_TRUE(one.density == eight.density);
  EXPECT_TRUE(one.density_alpha == eight.density_alpha);
  ASSERT_EQ(one.density_beta.has_value(), eight.density_beta.has_value());
  if (one.density_beta) {
    EXPECT_TRUE(*one.density_beta == *eight.density_beta);
  }
  EXPECT_TRUE(one.fock == eight.fock);
}

// A history larger than the run can fill changes nothing, and a huge one allocates
// nothing it cannot use (10^9 slots once meant a 10^18-entry Gram matrix).
TYPED_TEST(SpinPolicy, DiisSizeBeyondTheIterationLimitIsTheSameRun) {
  const ScfSystem& sys = reference_system<TypeParam>();
  scf::RhfConfig cfg = TypeParam::tight();
  cfg.max_iter = 60;
  cfg.diis_size = 60;
  const scf::ScfResult full = TypeParam::run(sys, cfg);
  cfg.diis_size = 1000000000;
  const scf::ScfResult huge = TypeParam::run(sys, cfg);
  EXPECT_EQ(full.energy, huge.energy);
  EXPECT_EQ(full.iterations, huge.iterations);
  EXPECT_TRUE(full.density == huge.density);
}

TYPED_TEST(SpinPolicy, LevelShiftReachesTheSameState) {
  scf::RhfConfig cfg = TypeParam::tight();
  cfg.level_shift = 0.3;
  cfg.max_iter = 200;
  const scf::ScfResult r = TypeParam::run(reference_system<TypeParam>(), cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, TypeParam::kEnergy, 1e-8);
}

TYPED_TEST(SpinPolicy, MaximumOverlapKeepsTheGroundStateAndItsColumns) {
  const ScfSystem& sys = reference_system<TypeParam>();
  scf::RhfConfig cfg = TypeParam::tight();
  cfg.mom_after_iter = 2;
  const scf::ScfResult r = TypeParam::run(sys, cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, TypeParam::kEnergy, 1e-8);
  // The occupied columns are those the densities were built from, and every
  // orbital energy belongs to its column.
  TypeParam::expect_determinant(r, sys.s, TypeParam::kAlpha, TypeParam::kBeta);
}

// Hydrogen fluoride in 6-31G from the core-Hamiltonian guess: with the
// maximum-overlap method from iteration 1 on, the occupied sets of the first
// update are kept and the run converges to an excited determinant far above
// the ground state, whose occupied orbitals are not the lowest ones.
TYPED_TEST(SpinPolicy, MaximumOverlapExcitedStateKeepsItsOccupation) {
  static const ScfSystem hf(core::Molecule::parse_xyz("2\n\nH 0 0 0\nF 0 0 0.917\n", 0, 1),
                            "6-31g");
  const scf::ScfResult ground = TypeParam::run(hf, TypeParam::tight());
  ASSERT_TRUE(ground.converged);
  scf::RhfConfig cfg = TypeParam::tight();
  cfg.mom_after_iter = 1;
  testing::internal::CaptureStderr();
  const scf::ScfResult r = TypeParam::run(hf, cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.energy, ground.energy + 0.5);
  const double highest_occ = *std::max_element(r.eps.begin(), r.eps.begin() + 5);
  const double lowest_virt = *std::min_element(r.eps.begin() + 5, r.eps.end());
  EXPECT_LT(lowest_virt, highest_occ);
  TypeParam::expect_determinant(r, hf.s, 5, 5);
  TypeParam::expect_excited_state_stderr(r, hf.s, err);
}

TYPED_TEST(SpinPolicy, ExchangeBuilderNamesAndFunctionalsAreChecked) {
  const ScfSystem& sys = small_system<TypeParam>();
  // Names differ from the accepted ones only in case or are another method's.
  for (const char* name : {"LinK", "jk", "Direct"}) {
    scf::RhfConfig cfg = TypeParam::tight();
    cfg.k_builder = name;
    const QuelixError e = error_of<TypeParam>(sys, cfg);
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_EQ(std::string(e.what()), std::string("General error: unknown k_builder '") + name +
                                         "': valid options are 'direct', 'link', 'cosx'");
  }
  scf::RhfConfig cfg = TypeParam::tight();
  cfg.functional = "nonsense";
  const QuelixError e = error_of<TypeParam>(sys, cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
  EXPECT_NE(std::string(e.what()).find(TypeParam::kFunctionalRefusal), std::string::npos)
      << e.what();

  // The direct builder's own name, with the guess setting of the closed-shell loop.
  cfg = TypeParam::tight();
  cfg.k_builder = "direct";
  cfg.sad_guess = true;
  EXPECT_TRUE(TypeParam::run(sys, cfg).converged);
}

// --- the open-shell policies ----------------------------------------------------------

template <class Policy>
class OpenShellPolicy : public ::testing::Test {};
using OpenShellPolicies = ::testing::Types<Uhf, Rohf>;
TYPED_TEST_SUITE(OpenShellPolicy, OpenShellPolicies, PolicyName);

TYPED_TEST(OpenShellPolicy, CcPvdzEnergiesMatchPsi4) {
  for (const EnergyCase& c : TypeParam::energy_cases()) {
    SCOPED_TRACE(c.name);
    const ScfSystem sys(c.molecule(), "cc-pvdz");
    const scf::ScfResult r = TypeParam::run(sys, TypeParam::tight());
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.exit_reason, scf::ScfExit::Converged);
    EXPECT_EQ(r.spin, TypeParam::kSpin);
    EXPECT_NEAR(r.energy, c.energy, 1e-8);
    EXPECT_NEAR(scf::expectation_s_squared(r.mos, TypeParam::beta_mos(r), sys.s,
                                           static_cast<std::size_t>(c.n_alpha),
                                           static_cast<std::size_t>(c.n_beta)),
                c.s2, c.s2_tol);
    TypeParam::expect_determinant(r, sys.s, c.n_alpha, c.n_beta);
    EXPECT_GT(r.computed_quartets, 0u);
  }
}

TYPED_TEST(OpenShellPolicy, OneElectronDoubletIsTheLowestCoreLevel) {
  // One electron feels no two-electron term (J = K for its own density), so
  // the energy is the lowest eigenvalue of the core Hamiltonian; no beta
  // electron, so the beta density is zero and <S^2> = 3/4.
  core::Molecule h;
  h.atoms = {quelix_test::atom("H", 1, 0, 0, 0)};
  h.multiplicity = 2;
  const ScfSystem sys(h, "cc-pvdz");
  const scf::ScfResult r = TypeParam::run(sys, TypeParam::tight());
  const Mat hc =
      quelix::integrals::hcore_ecp_with_external(sys.basis, sys.mol, sys.basis.basis_set, nullptr);
  EXPECT_NEAR(r.energy, quelix_test::generalized_eigenvalues(hc, sys.s)(0), 1e-10);
  ASSERT_TRUE(r.density_beta.has_value());
  EXPECT_TRUE(r.density_beta->isZero());
  EXPECT_EQ(scf::expectation_s_squared(r.mos, TypeParam::beta_mos(r), sys.s, 1, 0), 0.75);
  TypeParam::expect_determinant(r, sys.s, 1, 0);
}

TYPED_TEST(OpenShellPolicy, SeparateBuildersAndIncrementalBuildsGiveTheSameEnergy) {
  const ScfSystem& sys = reference_system<TypeParam>();
  const double combined = TypeParam::run(sys, TypeParam::tight()).energy;
  EXPECT_NEAR(combined, TypeParam::kEnergy, 1e-8);
  {
    quelix_test::EnvGuard off("QUELIX_SCF_COMBINED_JK", "0");
    EXPECT_NEAR(TypeParam::run(sys, TypeParam::tight()).energy, combined, 1e-9);
  }
  {
    quelix_test::EnvGuard inc("QUELIX_SCF_UHF_INCREMENTAL", "1");
    EXPECT_NEAR(TypeParam::run(sys, TypeParam::tight()).energy, combined, 1e-9);
  }
}

TYPED_TEST(OpenShellPolicy, NoIterationIsMaxIterValueAndConvergenceError) {
  const ScfSystem& sys = small_system<TypeParam>();
  scf::RhfConfig cfg = TypeParam::tight();
  cfg.max_iter = 0;
  cfg.sad_guess = false;  // the core start: no Fock build before the loop
  const scf::ScfResult r = TypeParam::best_effort(sys, cfg);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.computed_quartets, 0u);
  EXPECT_FALSE(r.induced_dipoles.has_value());
  const Mat h =
      quelix::integrals::hcore_ecp_with_external(sys.basis, sys.mol, sys.basis.basis_set, nullptr);
  TypeParam::expect_start_fock(r, h);
  // The starting densities hold the electrons of each spin.
  ASSERT_TRUE(r.density_beta.has_value());
  EXPECT_NEAR((r.density_alpha * sys.s).trace(), static_cast<double>(TypeParam::kAlpha), 1e-10);
  EXPECT_NEAR((*r.density_beta * sys.s).trace(), static_cast<double>(TypeParam::kBeta), 1e-10);

  const QuelixError e = error_of<TypeParam>(sys, cfg);
  EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
  EXPECT_EQ(std::string(e.what()),
            "SCF did not converge after 0 iterations (last energy: 0.0000000000)");
}

// The error one loop throws; a loop that returns is a test failure.
template <class Policy>
QuelixError loop_error_of(const ScfSystem& sys, const scf::RhfConfig& cfg) {
  try {
    Policy::best_effort(sys, cfg);
  } catch (const QuelixError& e) {
    return e;
  }
  ADD_FAILURE() << "the loop was expected to fail";
  return QuelixError::general("");
}

// "SCF did not converge after {n} iterations (last energy: {e})" as (n, e).
std::pair<std::uint64_t, double> convergence_fields(const QuelixError& e) {
  const std::string text = e.what();
  const std::string head = "SCF did not converge after ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  const std::size_t n_end = text.find(' ', head.size());
  const std::size_t e_at = text.find("last energy: ") + 13;
  return {std::stoull(text.substr(head.size(), n_end - head.size())),
          std::stod(text.substr(e_at))};
}

TYPED_TEST(OpenShellPolicy, IterationLimitDivergenceAndStallAreConvergenceErrors) {
  const ScfSystem& sys = small_system<TypeParam>();
  // From the core start, whose first iterations the stall and rise tests count.
  scf::RhfConfig two = TypeParam::tight();
  two.sad_guess = false;
  two.max_iter = 2;
  const scf::ScfResult r2 = TypeParam::best_effort(sys, two);
  EXPECT_EQ(r2.exit_reason, scf::ScfExit::MaxIter);
  EXPECT_EQ(r2.iterations, 2u);
  EXPECT_LT(r2.energy, TypeParam::kEnergy + 2.0);
  if constexpr (std::is_same_v<TypeParam, Uhf>) {
    // The unrestricted loop returns the orbitals its last densities were built from.
    EXPECT_LT(max_abs_diff(r2.density_alpha, occupied_density(r2.mos, TypeParam::kAlpha)), 1e-12);
    EXPECT_LT(max_abs_diff(*r2.density_beta, occupied_density(r2.mos_b(), TypeParam::kBeta)),
              1e-12);
  }
  {
    // The entry runs every start and reports what all of them did: the iterations of
    // every run and the lowest energy any iteration reached, which lies at or below
    // the core start's.
    const QuelixError e = error_of<TypeParam>(sys, two);
    EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
    const auto [n, energy] = convergence_fields(e);
    EXPECT_GT(n, 2u);
    EXPECT_EQ(n % 2, 0u);  // two iterations a run
    EXPECT_LE(energy, r2.energy + 1e-10);
  }
  {
    // With a huge negative tolerance every iteration counts as a rise; the third
    // ends the loop, reporting the energy of the second.
    scf::RhfConfig cfg = TypeParam::tight();
    cfg.sad_guess = false;
    cfg.divergence_tol = -1e9;
    const QuelixError e = loop_error_of<TypeParam>(sys, cfg);
    EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
    EXPECT_EQ(std::string(e.what()), "SCF did not converge after 3 iterations (last energy: " +
                                         core::fixed(r2.energy, 10) + ")");
    // The entry: every start diverges the same way.
    const QuelixError all = error_of<TypeParam>(sys, cfg);
    EXPECT_EQ(all.kind(), quelix::ErrorKind::ScfConvergence);
    const auto [n, energy] = convergence_fields(all);
    EXPECT_GE(n, 3u);
    EXPECT_LE(energy, r2.energy + 1e-10);
  }
  {
    // Plain Roothaan steps (a history of one) with a window of one stall as soon
    // as the error fails to drop by 10%; the loop reports the energy of the
    // iteration before.
    const ScfSystem& dz = reference_system<TypeParam>();
    scf::RhfConfig cfg = TypeParam::tight();
    cfg.sad_guess = false;
    cfg.diis_size = 1;
    cfg.stall_window = 1;
    cfg.max_iter = 200;
    const unsigned k = TypeParam::kStallIteration;
    scf::RhfConfig before = TypeParam::tight();
    before.sad_guess = false;
    before.max_iter = k - 1;
    const QuelixError e = loop_error_of<TypeParam>(dz, cfg);
    EXPECT_EQ(e.kind(), quelix::ErrorKind::ScfConvergence);
    EXPECT_EQ(std::string(e.what()),
              "SCF did not converge after " + std::to_string(k) + " iterations (last energy: " +
                  core::fixed(TypeParam::best_effort(dz, before).energy, 10) + ")");
  }
}

TYPED_TEST(OpenShellPolicy, ElectronCountsAreChecked) {
  const core::Molecule base = TypeParam::molecule();
  const std::uint64_t nelec = static_cast<std::uint64_t>(TypeParam::kAlpha + TypeParam::kBeta);
  const std::string label = TypeParam::kLabel;
  struct Case {
    std::uint64_t multiplicity;
    std::string message;
  };
  const Case cases[] = {
      {0, "General error: " + label + ": multiplicity must be >= 1"},
      // The wrong parity, and the right parity beyond every unpaired electron.
      {2 - nelec % 2, "General error: " + label + ": incompatible nelec=" + std::to_string(nelec) +
                          " and multiplicity=" + std::to_string(2 - nelec % 2)},
      {nelec + 3, "General error: " + label + ": incompatible nelec=" + std::to_string(nelec) +
                      " and multiplicity=" + std::to_string(nelec + 3)},
  };
  for (const Case& c : cases) {
    core::Molecule m = base;
    m.multiplicity = c.multiplicity;
    const ScfSystem sys(m, "sto-3g");
    EXPECT_EQ(std::string(error_of<TypeParam>(sys, TypeParam::tight()).what()), c.message);
  }
}

}  // namespace
