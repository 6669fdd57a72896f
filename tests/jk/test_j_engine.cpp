// The Coulomb matrix of the J-engine: equal to the direct four-index Coulomb matrix for
// s, p and d shells and for a real and a random density, difference builds that add up to
// the full one, the zero density, accumulation, thread independence and the bases and
// operators it leaves to the four-index builder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "core_density.hpp"
#include "env_guard.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/jk/j_engine.hpp"
#include "quelix/jk/pair_screened_j.hpp"
#include "quelix/jk/screening.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

// Builds the Coulomb matrix of one density with the J-engine and with another builder, then bounds
// the largest element of their difference. A System holds the molecule, its basis, its Schwarz
// bounds and two symmetric densities; its coulomb method makes a fresh builder for each call and
// lets it add into a zero matrix. Tests that need state across builds, such as the last pair count
// or a J that already holds values, keep one builder themselves. Thread tests compare the raw
// bytes of the result, the others allow for rounding.
constexpr std::uint64_t kBudget = 1ull << 30;
constexpr double kThresh = 1e-14;
// Builders keep a reference to their context, so this one lives at namespace scope and outlives
// them.
const core::ParallelContext kCtx{};

// Members are initialised in the order they are declared: the basis needs the molecule, and the
// bounds need the basis, so this order must stay.
struct System {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;
  Mat real, random;
  System(const std::string& xyz, int charge, const char* basis_name, std::uint64_t nocc)
      : mol(core::Molecule::parse_xyz(xyz, charge, 1)),
        basis(integrals::PreparedBasis::create(mol, core::bundled(basis_name))),
        bounds(jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis)) {
    real = quelix_test::core_density(integrals::overlap(basis), integrals::kinetic(basis) + integrals::nuclear(basis),
                                     nocc);
    const auto n = static_cast<Eigen::Index>(basis.nbasis);
    // The fixed seed repeats the same density on every run. Only the lower triangle is drawn and
    // then mirrored, which keeps the matrix symmetric.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    random = Mat(n, n);
    for (Eigen::Index r = 0; r < n; ++r)
      for (Eigen::Index c = 0; c <= r; ++c) random(r, c) = random(c, r) = u(gen);
  }
  Mat zero() const {
    const auto n = static_cast<Eigen::Index>(basis.nbasis);
    return Mat::Zero(n, n);
  }
  template <class Builder>
  Mat coulomb(const Mat& d, double thresh = kThresh) const {
    // Passing the threshold through lets a test loosen or zero the screen without touching the
    // shared bounds.
    Builder b(kCtx, basis, bounds, thresh, kBudget);
    Mat j = zero();
    b.build(d, j);
    return j;
  }
};

// Water (s, p and d shells in cc-pVDZ) and formaldehyde with two heavy atoms in def2-SVP.
const System& water() {
  // Built on first use and then shared by the tests, which read it through a const reference. Ten
  // electrons fill the 5 orbitals.
  static const System s(quelix_test::water_xyz(), 0, "cc-pvdz", 5);
  return s;
}
const System& formaldehyde() {
  // The 16 electrons fill 8 orbitals. One hydrogen sits 0.1 out of the plane of the other atoms,
  // so no mirror plane makes blocks vanish by symmetry.
  static const System s("4\n\nC 0 0 0\nO 0 0 1.205\nH 0 0.94 -0.59\nH 0.1 -0.94 -0.57\n", 0, "def2-svp", 8);
  return s;
}

double max_diff(const Mat& a, const Mat& b) { return (a - b).cwiseAbs().maxCoeff(); }

TEST(JEngine, EqualsTheDirectCoulombMatrix) {
  for (const System* s : {&water(), &formaldehyde()})
    for (const Mat* d : {&s->real, &s->random}) {
      const Mat direct = s->coulomb<jk::DirectJ>(*d);
      const Mat engine = s->coulomb<jk::JEngine>(*d);
      // Two zero matrices would also agree, so the reference must first be shown to hold real
      // values.
      EXPECT_GT(direct.cwiseAbs().maxCoeff(), 1e-2);
      EXPECT_LT(max_diff(engine, direct), 1e-11);
    }
}

TEST(JEngine, AtTheScfThresholdTheEnergyMatchesThePairScreenedBuilder) {
  const System& s = formaldehyde();
  const Mat engine = s.coulomb<jk::JEngine>(s.real, 1e-12);
  const Mat pair = s.coulomb<jk::PairScreenedJ>(s.real, 1e-12);
  // The Coulomb energy is half the sum of J times D over the elements, so half the sum of the
  // difference times D is the energy error. Errors of opposite sign may cancel here, hence the
  // separate bound on each element below.
  EXPECT_LT(std::abs(0.5 * (engine - pair).cwiseProduct(s.real).sum()), 1e-10);
  EXPECT_LT(max_diff(engine, pair), 1e-10);
}

TEST(JEngine, DifferenceBuildsAddUpToTheFullBuild) {
  const System& s = water();
  jk::JEngine b(kCtx, s.basis, s.bounds, kThresh, kBudget);
  // J is linear in the density, so J(real) + J(late - real) must give J(late). The step between
  // the two densities is 1e-4 times the random matrix.
  const Mat late = s.real + 1e-4 * s.random;
  Mat full = s.zero(), stepped = s.zero();
  b.build(late, full);
  b.build(s.real, stepped);
  // The count belongs to the latest build and must be read before the next one replaces it.
  const std::uint64_t first = b.last_pair_count();
  b.build(late - s.real, stepped);
  EXPECT_LT(b.last_pair_count(), first);  // a small change skips pairs
  EXPECT_LT(max_diff(stepped, full), 1e-11);
}

TEST(JEngine, AZeroThresholdKeepsEveryPair) {
  const System& s = water();
  const Mat direct = s.coulomb<jk::DirectJ>(s.random, 0.0);
  EXPECT_LT(max_diff(s.coulomb<jk::JEngine>(s.random, 0.0), direct), 1e-11);
}

// Density blocks spread over many orders of magnitude: many pairs of Hermite pairs pass
// the screen from one side only, and each is still evaluated once for both potentials.
TEST(JEngine, AGradedDensityEqualsTheDirectCoulombMatrixOnAnyThreadCount) {
  for (const System* s : {&water(), &formaldehyde()}) {
    Mat graded = s->real;
    // The factor depends on r + c alone, so the density stays symmetric. It falls from 1 at r + c
    // = 0 to exp(-24), about 4e-11, at r + c = 40.
    for (Eigen::Index r = 0; r < graded.rows(); ++r)
      for (Eigen::Index c = 0; c < graded.cols(); ++c) graded(r, c) *= std::exp(-0.6 * static_cast<double>(r + c));
    const Mat direct = s->coulomb<jk::DirectJ>(graded);
    const Mat one = core::pool::with_threads(1, [&] { return s->coulomb<jk::JEngine>(graded, 1e-12); });
    const Mat eight = core::pool::with_threads(8, [&] { return s->coulomb<jk::JEngine>(graded, 1e-12); });
    EXPECT_GT(direct.cwiseAbs().maxCoeff(), 1e-2);
    EXPECT_LT(max_diff(one, direct), 1e-11);
    // Comparing bytes is stricter than comparing values, since it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), sizeof(double) * static_cast<std::size_t>(one.size())), 0);
  }
}

TEST(JEngine, ZeroDensityAddsNothingAndBuildsAdd) {
  const System& s = water();
  jk::JEngine b(kCtx, s.basis, s.bounds, kThresh, kBudget);
  const auto n = static_cast<Eigen::Index>(s.basis.nbasis);
  Mat j = Mat::Constant(n, n, 0.25);
  EXPECT_EQ(b.build(s.zero(), j), 0u);
  EXPECT_EQ(b.last_pair_count(), 0u);
  EXPECT_TRUE((j.array() == 0.25).all());
  b.build(s.real, j);
  // Adding to 0.25 and subtracting it again rounds the small elements, so this allows 1e-13
  // instead of asking for equality.
  EXPECT_LT(max_diff(j - Mat::Constant(n, n, 0.25), s.coulomb<jk::JEngine>(s.real)), 1e-13);
}

TEST(JEngine, ANonFiniteDensityReachesJ) {
  const System& s = water();
  Mat d = s.real;
  // Every ordered comparison with NaN is false, so a screen that keeps a pair only when its bound
  // exceeds the threshold would drop this block and hide the bad density behind a finite J.
  d(3, 5) = d(5, 3) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(s.coulomb<jk::JEngine>(d).array().isNaN().any());
}

TEST(JEngine, SameBitsForOneAndEightThreads) {
  const System& s = formaldehyde();
  const Mat one = core::pool::with_threads(1, [&] { return s.coulomb<jk::JEngine>(s.random, 1e-12); });
  const Mat eight = core::pool::with_threads(8, [&] { return s.coulomb<jk::JEngine>(s.random, 1e-12); });
  EXPECT_EQ(std::memcmp(one.data(), eight.data(), sizeof(double) * static_cast<std::size_t>(one.size())), 0);
}

TEST(JEngine, ParticipantsSumToTheSingleBuild) {
  const System& s = water();
  Mat sum = s.zero();
  for (std::uint64_t rank = 0; rank < 3; ++rank) {
    // Declared before the builder that refers to it, so it is destroyed after it.
    const core::ParallelContext ctx{rank, 3};
    jk::JEngine b(ctx, s.basis, s.bounds, kThresh, kBudget);
    // All three ranks add into the same matrix, which takes the place of a reduction. A pair
    // handled by two ranks or by none would show up in the sum.
    b.build(s.real, sum);
  }
  EXPECT_LT(max_diff(sum, s.coulomb<jk::JEngine>(s.real)), 1e-12);
}

TEST(JEngine, CoversPlainCoulombUpToDShells) {
  const System& s = water();
  EXPECT_TRUE(jk::JEngine::supports(s.basis, integrals::Operator::coulomb()));
  EXPECT_FALSE(jk::JEngine::supports(s.basis, integrals::Operator::erf_coulomb(0.4)));
  // The triple-zeta set puts f functions on oxygen, one step beyond what the engine covers.
  const integrals::PreparedBasis tz = integrals::PreparedBasis::create(s.mol, core::bundled("cc-pvtz"));
  EXPECT_FALSE(jk::JEngine::supports(tz, integrals::Operator::coulomb()));
  const jk::SchwarzBounds tz_bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), tz);
  // Beyond d the four-index builder serves, and a switched-off engine leaves it too.
  const auto tz_builder =
      jk::build_pluggable_coulomb(kCtx, tz, 1e-12, tz_bounds, integrals::Operator::coulomb(), kBudget);
  EXPECT_NE(dynamic_cast<jk::PairScreenedJ*>(tz_builder.get()), nullptr);
  EXPECT_NE(dynamic_cast<jk::JEngine*>(jk::build_pluggable_coulomb(kCtx, s.basis, 1e-12, s.bounds,
                                                                   integrals::Operator::coulomb(), kBudget)
                                           .get()),
            nullptr);
  // The guard comes after the check that expects the engine, because the setting holds from here
  // to the end of the test.
  const quelix_test::EnvGuard off("QUELIX_J_ENGINE", "0");
  EXPECT_NE(dynamic_cast<jk::PairScreenedJ*>(jk::build_pluggable_coulomb(kCtx, s.basis, 1e-12, s.bounds,
                                                                         integrals::Operator::coulomb(), kBudget)
                                                 .get()),
            nullptr);
}

}  // namespace
