// The superposition-of-atomic-densities guess: free-atom multiplicities, the
// non-iterative atomic density, the block bookkeeping of the superposition and
// the errors of the atomic calculations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/rhf.hpp"
#include "sad.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/uhf.hpp"
#include "env_guard.hpp"
#include "dense_reference.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

using quelix_test::EnvGuard;

const core::BasisSet& basis_named(const std::string& name) {
  static std::vector<std::pair<std::string, core::BasisSet>> cache;
  for (const auto& [n, b] : cache)
    if (n == name) return b;
  cache.emplace_back(name, core::bundled(name));
  return cache.back().second;
}

// Overlap of the free atom of element z in the set.
Mat atom_overlap(std::int32_t z, const core::BasisSet& set) {
  const core::Molecule atom = scf::free_atom_molecule(z, set);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(atom, set);
  return integrals::overlap(b);
}

// Occupations of D in the metric S: the eigenvalues of S^1/2 D S^1/2, descending.
std::vector<double> natural_occupations(const Mat& d, const Mat& s) {
  const quelix_test::EigenPairs es = quelix_test::symmetric_eigen(s);
  const Eigen::MatrixXd half =
      es.vectors * es.values.cwiseSqrt().asDiagonal() * es.vectors.transpose();
  const Eigen::MatrixXd m = half * d * half;
  const Eigen::VectorXd em = quelix_test::symmetric_eigenvalues(0.5 * (m + m.transpose()));
  std::vector<double> v(em.data(), em.data() + em.size());
  std::sort(v.rbegin(), v.rend());
  return v;
}

std::string general_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General) << e.what();
    return e.message();
  }
  ADD_FAILURE() << "expected a General error";
  return {};
}

// --- free-atom multiplicities ---------------------------------------------------

struct MultCase {
  std::int32_t z;
  std::uint64_t mult;
};

TEST(FreeAtomMultiplicity, TableAndParityRule) {
  const MultCase cases[] = {
      {1, 2},  {2, 1},  {3, 2},  {4, 1},  {5, 2},  {6, 3},  {7, 4},  {8, 3},  {9, 2},
      {10, 1}, {14, 3}, {15, 4}, {16, 3}, {17, 2}, {20, 1}, {21, 2}, {22, 1}, {24, 1},
      {25, 2}, {26, 1}, {29, 2}, {30, 1}, {32, 3}, {33, 4}, {34, 3}, {35, 2}, {36, 1},
      {39, 2}, {47, 2}, {49, 2}, {50, 1}, {51, 4}, {52, 3}, {53, 2}, {54, 1},
  };
  for (const MultCase& c : cases) EXPECT_EQ(scf::free_atom_multiplicity(c.z), c.mult) << c.z;
}

TEST(FreeAtom, ConfigurationOfTheAtomicScf) {
  const scf::RhfConfig singlet = scf::free_atom_config(1);
  const scf::RhfConfig triplet = scf::free_atom_config(3);
  EXPECT_EQ(singlet.mom_after_iter, 0u);
  EXPECT_EQ(triplet.mom_after_iter, 5u);
  for (const scf::RhfConfig* c : {&singlet, &triplet}) {
    EXPECT_EQ(c->max_iter, 200u);
    EXPECT_EQ(c->energy_conv, 1e-3);
    EXPECT_EQ(c->density_conv, 1e-6);
    EXPECT_EQ(c->df_j_aux, std::optional<std::string>("def2-universal-jkfit"));
    EXPECT_EQ(c->df_k_aux, std::optional<std::string>("def2-universal-jkfit"));
    EXPECT_FALSE(c->sad_guess);
    EXPECT_FALSE(c->functional.has_value());
    EXPECT_FALSE(c->initial_density.has_value());
  }
}

TEST(FreeAtom, UnknownElementIsRefused) {
  const core::BasisSet& set = basis_named("cc-pvdz");
  EXPECT_EQ(general_error_of([&] { scf::free_atom_density(0, set); }), "unknown Z=0");
  EXPECT_EQ(general_error_of([&] { scf::atomic_hcore_density(119, set); }), "unknown Z=119");
}

// psi4 1.3.2 (Debian): Ne atom at the origin, reference rhf, basis cc-pVDZ,
// scf_type df, df_basis_scf def2-qzvpp-jkfit (the source of the built-in
// def2-universal-jkfit), symmetry c1, no_com, no_reorient, e_convergence 1e-11,
// d_convergence 1e-9.
constexpr double kNeonDfRhf = -128.488756188990;

TEST(FreeAtom, NeonRunsTheFittedClosedShellLoop) {
  const core::BasisSet& set = basis_named("cc-pvdz");
  const core::Molecule atom = scf::free_atom_molecule(10, set);
  ASSERT_EQ(atom.multiplicity, 1u);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(atom, set);
  const jk::SchwarzBounds bounds =
      jk::SchwarzBounds::compute(integrals::Operator::coulomb(), b);
  const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, atom, b,
                                          integrals::Operator::coulomb(), bounds,
                                          scf::free_atom_config(1));
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kNeonDfRhf, 1e-6);
  // free_atom_density runs this calculation on its one-thread pool.
  const Mat d = scf::free_atom_density(10, set);
  EXPECT_LT((d - r.density).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_NEAR((d * integrals::overlap(b)).trace(), 10.0, 1e-10);
}

// --- the non-iterative atomic density --------------------------------------------

// Independent construction: the generalised eigenproblem G c = e S c solved by
// Eigen, the lowest orbitals filled as the density prescribes.
struct GwhReference {
  Mat s, g, d;
};

GwhReference gwh_reference(std::int32_t z, const core::BasisSet& set, std::int32_t n_docc,
                           std::int32_t n_unp) {
  const core::Molecule atom = scf::free_atom_molecule(z, set);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(atom, set);
  GwhReference r;
  r.s = integrals::overlap(b);
  const Mat h = integrals::hcore_ecp(b, atom, set);
  const Eigen::Index n = r.s.rows();
  r.g = 0.875 * r.s.array() *
        (h.diagonal().replicate(1, n) + h.diagonal().transpose().replicate(n, 1)).array();
  r.g.diagonal() = h.diagonal();
  const quelix_test::EigenPairs ges = quelix_test::generalized_eigen(r.g, r.s);
  const Eigen::MatrixXd c = ges.vectors;
  const Eigen::VectorXd e = ges.values;
  r.d = 2.0 * c.leftCols(n_docc) * c.leftCols(n_docc).transpose();
  if (n_unp > 0) {
    Eigen::Index end = n_docc;
    while (end < e.size() && std::abs(e(end) - e(n_docc)) <= 1e-4) ++end;
    const double share = static_cast<double>(n_unp) / static_cast<double>(end - n_docc);
    for (Eigen::Index k = n_docc; k < end; ++k) r.d += share * c.col(k) * c.col(k).transpose();
  }
  return r;
}

struct GwhCase {
  const char* name;
  std::int32_t z;
  const char* basis;
  std::int32_t nelec;   // electrons outside an ECP core
  std::int32_t n_docc;  // doubly occupied orbitals
  std::int32_t n_unp;   // unpaired electrons
};

class AtomicHcoreDensity : public ::testing::TestWithParam<GwhCase> {};

TEST_P(AtomicHcoreDensity, MatchesTheGeneralisedEigenproblem) {
  const GwhCase& p = GetParam();
  const core::BasisSet& set = basis_named(p.basis);
  const Mat d = scf::atomic_hcore_density(p.z, set);
  const GwhReference ref = gwh_reference(p.z, set, p.n_docc, p.n_unp);
  EXPECT_NEAR((d * ref.s).trace(), p.nelec, 1e-10);
  EXPECT_LT((d - d.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  if (p.n_unp == 0) {
    EXPECT_LT((d - ref.d).cwiseAbs().maxCoeff(), 1e-8);
    return;
  }
  // With an open shell that a degenerate level splits between doubly and singly
  // occupied orbitals, which partners are which is the eigensolver's choice:
  // compare what does not depend on it. D is made of eigenvectors of G in the
  // S metric (G D S = S D G) and has the reference's occupations.
  const Mat comm = ref.g * d * ref.s - ref.s * d * ref.g;
  EXPECT_LT(comm.cwiseAbs().maxCoeff(), 1e-8);
  const std::vector<double> occ = natural_occupations(d, ref.s);
  const std::vector<double> occ_ref = natural_occupations(ref.d, ref.s);
  for (std::size_t k = 0; k < occ.size(); ++k) EXPECT_NEAR(occ[k], occ_ref[k], 1e-8) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Elements, AtomicHcoreDensity,
    ::testing::Values(GwhCase{"OxygenTriplet", 8, "cc-pvdz", 8, 3, 2},
                      GwhCase{"NeonSinglet", 10, "cc-pvdz", 10, 5, 0},
                      GwhCase{"BromineAllElectron", 35, "def2-svp", 35, 17, 1},
                      GwhCase{"IodineWithEcp", 53, "def2-svp", 25, 12, 1},
                      GwhCase{"IronSinglet", 26, "def2-tzvp", 26, 13, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicHcoreDensity, ScandiumSpreadsItsElectronOverADegenerateShell) {
  // Doublet: 20 electrons in 10 doubly occupied orbitals, the 21st spread evenly
  // over the degenerate shell that follows (p: 3, d: 5 orbitals).
  const core::BasisSet& set = basis_named("def2-tzvp");
  const Mat d = scf::atomic_hcore_density(21, set);
  const std::vector<double> occ = natural_occupations(d, atom_overlap(21, set));
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(occ[k], 2.0, 1e-8) << k;
  int group = 0;
  while (group + 10 < static_cast<int>(occ.size()) && occ[10 + group] > 1e-8) ++group;
  ASSERT_TRUE(group == 3 || group == 5) << group;
  for (int k = 0; k < group; ++k) EXPECT_NEAR(occ[10 + k], 1.0 / group, 1e-8) << k;
  EXPECT_NEAR(std::accumulate(occ.begin(), occ.end(), 0.0), 21.0, 1e-8);
}

// --- the superposition ------------------------------------------------------------

core::Molecule molecule_of(const std::string& xyz, std::int32_t charge = 0,
                           std::uint64_t mult = 1) {
  return core::Molecule::parse_xyz(xyz, charge, mult);
}

TEST(MinaoProjectionGuess, HeavyElementsAndGFunctionsTakeTheNonIterativeDensity) {
  struct Case {
    const char* xyz;
    const char* basis;
    std::int32_t z;
  };
  // Fe lies beyond calcium; oxygen in aug-cc-pVQZ carries g functions.
  const Case cases[] = {{"1\n\nFe 0 0 0\n", "def2-tzvp", 26}, {"1\n\nO 0 0 0\n", "aug-cc-pvqz", 8}};
  for (const Case& c : cases) {
    const core::BasisSet& set = basis_named(c.basis);
    const core::Molecule mol = molecule_of(c.xyz, 0, scf::free_atom_multiplicity(c.z));
    const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, set);
    const Mat d = scf::minao_projection_guess(mol, b, set);
    EXPECT_EQ((d - scf::atomic_hcore_density(c.z, set)).cwiseAbs().maxCoeff(), 0.0) << c.basis;
  }
}

TEST(MinaoProjectionGuess, GhostAtomsKeepZeroBlocksAndBlocksAreShared) {
  // Two iron atoms and a ghost iron: the real atoms carry the same block, the
  // ghost's rows and columns stay zero, and so do the atom-atom blocks.
  const core::BasisSet& set = basis_named("def2-tzvp");
  const core::Molecule mol =
      molecule_of("3\n\nFe 0 0 0\nFe 0 0 2.5\n@Fe 0 2.5 0\n");
  ASSERT_TRUE(mol.atoms[2].ghost);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, set);
  const Mat d = scf::minao_projection_guess(mol, b, set);
  const Eigen::Index n = static_cast<Eigen::Index>(b.nbasis) / 3;
  const Mat atom = scf::atomic_hcore_density(26, set);
  ASSERT_EQ(atom.rows(), n);
  EXPECT_EQ((d.block(0, 0, n, n) - atom).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ((d.block(n, n, n, n) - atom).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(d.block(2 * n, 0, n, 3 * n).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(d.block(0, 2 * n, 3 * n, n).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(d.block(0, n, n, n).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(d.block(n, 0, n, n).cwiseAbs().maxCoeff(), 0.0);
}

TEST(MinaoProjectionGuess, AFailedElementLeavesAZeroBlockAndTracesIt) {
  // The atomic set lacks oxygen, so the oxygen free-atom calculation fails;
  // the iron block is still there.
  const core::BasisSet& full = basis_named("def2-tzvp");
  core::BasisSet no_oxygen = full;
  no_oxygen.shells.erase(8);
  const core::Molecule mol = molecule_of("2\n\nFe 0 0 0\nO 0 0 1.6\n");
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, full);
  const Eigen::Index n_fe = static_cast<Eigen::Index>(scf::atomic_hcore_density(26, full).rows());
  const Eigen::Index nbf = static_cast<Eigen::Index>(b.nbasis);

  for (const char* trace : {"0", "1"}) {
    EnvGuard env("QUELIX_SCF_TRACE", trace);
    ::testing::internal::CaptureStderr();
    const Mat d = scf::minao_projection_guess(mol, b, no_oxygen);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ((d.topLeftCorner(n_fe, n_fe) - scf::atomic_hcore_density(26, full))
                  .cwiseAbs()
                  .maxCoeff(),
              0.0);
    EXPECT_EQ(d.bottomRightCorner(nbf - n_fe, nbf - n_fe).cwiseAbs().maxCoeff(), 0.0);
    if (std::string(trace) == "1") {
      EXPECT_EQ(err.rfind("MINAO: free-atom SCF atomic density failed for O (Z=8): Basis(", 0), 0u)
          << err;
      EXPECT_NE(err.find("; block left zero\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("MINAO:"), std::string::npos) << err;
    }
  }
}

TEST(MinaoProjectionGuess, ABlockThatDoesNotFitIsAnError) {
  // Prepared in def2-TZVP but given the smaller def2-SVP set for the atoms.
  const core::Molecule mol = molecule_of("1\n\nBr 0 0 0\n", 0, 2);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, basis_named("def2-tzvp"));
  const Eigen::Index small = scf::atomic_hcore_density(35, basis_named("def2-svp")).rows();
  const std::string msg =
      general_error_of([&] { scf::minao_projection_guess(mol, b, basis_named("def2-svp")); });
  EXPECT_EQ(msg, "minao_projection_guess: atom 0 (Z=35) block shape (" + std::to_string(small) +
                     ", " + std::to_string(small) + ") \u2260 expected (" +
                     std::to_string(b.nbasis) + "," + std::to_string(b.nbasis) + ")");
}


TEST(MinaoProjectionGuess, DoesNotDependOnTheThreadCount) {
  // Three distinct elements, computed side by side: a free-atom SCF (Ne) next
  // to two non-iterative densities (Fe, Kr). Closed shells only: where a
  // degenerate level is split between doubly and singly occupied orbitals the
  // eigensolver's choice of partners is rounding-sensitive. BLAS runs
  // single-threaded, as the module sets it up at import.
  core::init_threading();
  const core::BasisSet& set = basis_named("def2-tzvp");
  const core::Molecule mol = molecule_of("3\n\nFe 0 0 0\nNe 0 0 3\nKr 0 0 -3\n", 0, 1);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, set);
  const Mat one = core::pool::with_threads(1, [&] { return scf::minao_projection_guess(mol, b, set); });
  const Mat four = core::pool::with_threads(4, [&] { return scf::minao_projection_guess(mol, b, set); });
  EXPECT_EQ((one - four).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_NEAR((one * integrals::overlap(b)).trace(), 72.0, 1e-9);
}

// --- free-atom SCF runs and the superposition of water (fitted Coulomb and exchange) ---

// psi4 1.3.2 (Debian): O atom at the origin, reference uhf, multiplicity 3,
// basis cc-pVDZ, scf_type df, df_basis_scf def2-qzvpp-jkfit (the source of the
// built-in def2-universal-jkfit), symmetry c1, no_com, no_reorient,
// e_convergence 1e-11, d_convergence 1e-9 (SAD and core guesses give the same
// state). Occupied orbital energies alpha -20.70195, -1.40750, -0.69587 (x2),
// -0.59925; beta -20.62297, -1.07140, -0.51254.
constexpr double kOxygenTripletDfUhf = -74.792153287403;

TEST(FreeAtom, OxygenTripletMatchesPsi4) {
  const core::BasisSet& set = basis_named("cc-pvdz");
  const core::Molecule atom = scf::free_atom_molecule(8, set);
  ASSERT_EQ(atom.multiplicity, 3u);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(atom, set);
  const jk::SchwarzBounds bounds =
      jk::SchwarzBounds::compute(integrals::Operator::coulomb(), b);
  const scf::ScfResult r = scf::solve_uhf_fockmod(core::ParallelContext{}, atom, b, bounds,
                                                  scf::free_atom_config(3), std::nullopt, {});
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, kOxygenTripletDfUhf, 1e-6);
  // The same state as psi4: five alpha and three beta electrons, the alpha p
  // shell filled, one beta p orbital occupied.
  const Mat s = integrals::overlap(b);
  EXPECT_NEAR((*r.density_beta * s).trace(), 3.0, 1e-10);
  EXPECT_NEAR((r.density_alpha * s).trace(), 5.0, 1e-10);
  std::vector<double> occ_a(r.eps.begin(), r.eps.begin() + 5);
  std::sort(occ_a.begin(), occ_a.end());
  const double ref_a[] = {-20.70195359, -1.40749883, -0.6958736, -0.6958736, -0.59925076};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(occ_a[k], ref_a[k], 1e-5) << k;
  std::vector<double> occ_b(r.eps_beta->begin(), r.eps_beta->begin() + 3);
  std::sort(occ_b.begin(), occ_b.end());
  const double ref_b[] = {-20.62296655, -1.07139681, -0.51253773};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(occ_b[k], ref_b[k], 1e-5) << k;

  // free_atom_density runs this calculation on its one-thread pool.
  const Mat d = scf::free_atom_density(8, set);
  EXPECT_LT((d - r.density).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(FreeAtom, HydrogenIsItsLowestCoreOrbital) {
  // One electron: fitted Coulomb and exchange cancel on the occupied orbital,
  // so the free-atom density is that of the lowest eigenvector of H c = e S c.
  const core::BasisSet& set = basis_named("cc-pvdz");
  const core::Molecule atom = scf::free_atom_molecule(1, set);
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(atom, set);
  const Mat s = integrals::overlap(b);
  const Mat h = integrals::hcore_ecp(b, atom, set);
  const Eigen::VectorXd c = quelix_test::generalized_eigen(h, s).vectors.col(0);
  const Mat d = scf::free_atom_density(1, set);
  EXPECT_LT((d - c * c.transpose()).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(FreeAtom, InterruptedRunIsReportedForItsElement) {
  core::INTERRUPT.store(true);
  const std::string msg =
      general_error_of([] { scf::free_atom_density(1, basis_named("cc-pvdz")); });
  core::INTERRUPT.store(false);
  EXPECT_EQ(msg, "SAD free-atom SCF failed for H (Z=1): Libint(\"Interrupted by user\")");
}

core::Molecule water(std::int32_t charge = 0) {
  core::Molecule m = quelix_test::charged_water(charge);
  m.multiplicity = charge == 0 ? 1 : 2;
  return m;
}

TEST(MinaoProjectionGuess, WaterCarriesTheFreeAtomBlocksOfTheNeutralAtoms) {
  const core::BasisSet& set = basis_named("cc-pvdz");
  const Mat d_o = scf::free_atom_density(8, set);
  const Mat d_h = scf::free_atom_density(1, set);
  const Eigen::Index no = d_o.rows(), nh = d_h.rows();
  for (std::int32_t charge : {0, 1}) {
    const core::Molecule mol = water(charge);
    const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, set);
    const Mat d = scf::minao_projection_guess(mol, b, set);
    ASSERT_EQ(d.rows(), no + 2 * nh);
    EXPECT_LT((d.block(0, 0, no, no) - d_o).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((d.block(no, no, nh, nh) - d_h).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((d.block(no + nh, no + nh, nh, nh) - d_h).cwiseAbs().maxCoeff(), 1e-12);
    // Charge and multiplicity are not used: the cation (doublet) gets the
    // neutral atoms' 10 electrons too.
    EXPECT_NEAR((d * integrals::overlap(b)).trace(), 10.0, 1e-9) << "charge " << charge;
  }
}

// psi4 1.3.2 (Debian): water as above, reference rhf, basis cc-pVDZ, scf_type pk,
// symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9,
// geometry in bohr converted with 1.8897261245650618.
constexpr double kWaterRhfPk = -76.026772053394;

TEST(MinaoProjectionGuess, WaterConvergesToTheCoreGuessEnergyInFewerIterations) {
  const core::Molecule mol = water();
  const integrals::PreparedBasis b = integrals::PreparedBasis::create(mol, basis_named("cc-pvdz"));
  const jk::SchwarzBounds bounds =
      jk::SchwarzBounds::compute(integrals::Operator::coulomb(), b);
  scf::RhfConfig cfg;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  cfg.sad_guess = false;
  const scf::ScfResult core_run = scf::solve_rhf(core::ParallelContext{}, mol, b,
                                                 integrals::Operator::coulomb(), bounds, cfg);
  cfg.sad_guess = true;
  const scf::ScfResult sad_run = scf::solve_rhf(core::ParallelContext{}, mol, b,
                                                integrals::Operator::coulomb(), bounds, cfg);
  ASSERT_TRUE(core_run.converged);
  ASSERT_TRUE(sad_run.converged);
  EXPECT_NEAR(sad_run.energy, core_run.energy, 1e-9);
  EXPECT_NEAR(sad_run.energy, kWaterRhfPk, 1e-8);
  // Iterations as this build takes them: core guess 14, superposition 13.
  EXPECT_EQ(core_run.iterations, 14u);
  EXPECT_EQ(sad_run.iterations, 13u);
  EXPECT_LT(sad_run.iterations, core_run.iterations);
}

}  // namespace
