// The Coulomb builder screened by the density blocks of its own density: the direct
// Coulomb matrix at the SCF threshold, fewer quartets for a density difference, the
// zero density, accumulation and thread independence.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/pair_screened_j.hpp"
#include "quelix/jk/screening.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

// Checks the density-screened Coulomb builder against the direct one on a water dimer, by quartet
// count and by matrix. Both run through one template that makes a new builder at the same
// threshold and adds into a zero J, so the counts can be compared. The fixture is built once and
// shared, with a full density and a small, local change to it.
constexpr std::uint64_t kBudget = 1ull << 30;
const core::ParallelContext kCtx{};

// Two waters 4 A apart in cc-pVDZ, with a density built from smooth orbitals.
struct Fixture {
  // The initialisers run in declaration order, each using the members above it: the basis reads
  // the molecule, and the bounds read the basis.
  core::Molecule mol = quelix_test::waters({{}, {4, 0.1, 0}});
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  std::size_t n = basis.nbasis;
  Mat density, step;
  Fixture() {
    const auto m = static_cast<Eigen::Index>(n);
    // Ten columns match the ten occupied orbitals of two waters. They are not orthonormal; the
    // tests need only a symmetric density. Columns with i % 3 == 0 do not decay, while at mu = 40
    // and i = 2 the factor is exp(-1.6), about 0.2.
    Mat c(m, 10);
    for (Eigen::Index mu = 0; mu < m; ++mu)
      for (Eigen::Index i = 0; i < 10; ++i) c(mu, i) = std::sin(1.3 * mu + 0.7 * i + 0.2) * std::exp(-0.02 * mu * (i % 3));
    density = c * c.transpose();
    // A small change confined to the first molecule's block, like a late SCF step.
    step = Mat::Zero(m, m);
    // Both molecules carry the same basis, so the first half of the functions belongs to the first
    // one.
    const Eigen::Index half = m / 2;
    step.topLeftCorner(half, half) = 1e-5 * density.topLeftCorner(half, half);
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

struct J {
  Mat j;
  std::uint64_t count = 0;
};

template <class Builder>
J coulomb(const Mat& d) {
  Fixture& f = fx();
  Builder b(kCtx, f.basis, f.bounds, 1e-12, kBudget);
  J out{Mat::Zero(static_cast<Eigen::Index>(f.n), static_cast<Eigen::Index>(f.n)), 0};
  out.count = b.build(d, out.j);
  return out;
}

J pair_j(const Mat& d) { return coulomb<jk::PairScreenedJ>(d); }
J direct_j(const Mat& d) { return coulomb<jk::DirectJ>(d); }

TEST(PairScreenedJ, EqualsTheDirectCoulombMatrix) {
  const J p = pair_j(fx().density), d = direct_j(fx().density);
  // A builder that skipped everything would pass the upper limit on the count, so some work is
  // required too.
  EXPECT_GT(p.count, 0u);
  EXPECT_LE(p.count, d.count);
  EXPECT_LT((p.j - d.j).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(PairScreenedJ, DifferenceDensityKeepsFewerQuartets) {
  const J p = pair_j(fx().step), d = direct_j(fx().step);
  // A quartet whose bra and ket pairs both lie outside the changed block meets only zero density
  // and adds nothing to J. The strict comparison asks the screen to find such savings.
  EXPECT_LT(p.count, d.count);
  EXPECT_LT((p.j - d.j).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(PairScreenedJ, ZeroDensityAddsNothingAndBuildsAdd) {
  Fixture& f = fx();
  jk::PairScreenedJ b(kCtx, f.basis, f.bounds, 1e-12, kBudget);
  const auto m = static_cast<Eigen::Index>(f.n);
  Mat j = Mat::Constant(m, m, 0.25);
  EXPECT_EQ(b.build(Mat::Zero(m, m), j), 0u);
  EXPECT_TRUE((j.array() == 0.25).all());
  b.build(f.density, j);
  // The start value is taken off before comparing with a build into zero, which leaves rounding of
  // the order of 0.25 times the machine precision.
  EXPECT_LT((j - Mat::Constant(m, m, 0.25) - pair_j(f.density).j).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(PairScreenedJ, SameBitsForOneAndEightThreads) {
  const J one = core::pool::with_threads(1, [] { return pair_j(fx().density); });
  const J eight = core::pool::with_threads(8, [] { return pair_j(fx().density); });
  EXPECT_EQ(one.count, eight.count);
  EXPECT_EQ(std::memcmp(one.j.data(), eight.j.data(), sizeof(double) * static_cast<std::size_t>(one.j.size())), 0);
}

}  // namespace
