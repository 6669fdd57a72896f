// The symmetric path of the four-index J/K builders (symmetric densities: one of each
// pair of transposed updates, completed as H + H^T) against the plain contraction of
// the full tensor and against the general path (QUELIX_JK_SYMMETRIC=0), for water in
// def2-SVP with pure and with Cartesian d shells; non-symmetric densities keep the
// general path; the symmetry test of the densities.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "same_bits.hpp"
#include "env_guard.hpp"
#include "eri_tensor.hpp"
#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/jk.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
using quelix_test::EnvGuard;

constexpr std::uint64_t kBudget = 1ull << 30;
const core::ParallelContext kCtx{};

core::BasisSet cartesian(core::BasisSet set) {
  for (auto& [z, shells] : set.shells)
    for (core::Shell& sh : shells) sh.pure = false;
  return set;
}

// Water in def2-SVP (s, p and five-function d shells) or with six-function d shells.
struct System {
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;
  quelix_test::EriTensor eri;
  std::size_t n;
  Mat da, db;  // two made-up symmetric densities C C^T (through a product, as in the SCF)

  explicit System(const core::BasisSet& set)
      : basis(integrals::PreparedBasis::create(quelix_test::water(), set)),
        bounds(jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis)),
        eri(quelix_test::EriTensor::compute(basis)),
        n(basis.nbasis) {
    const auto m = static_cast<Eigen::Index>(n);
    Mat ca(m, 5), cb(m, 4);
    for (Eigen::Index mu = 0; mu < m; ++mu) {
      for (Eigen::Index i = 0; i < 5; ++i) ca(mu, i) = std::sin(1.3 * mu + 0.7 * i + 0.2) / (1.0 + 0.1 * mu);
      for (Eigen::Index i = 0; i < 4; ++i) cb(mu, i) = std::cos(0.9 * mu - 0.5 * i) / (1.0 + 0.05 * mu);
    }
    da = ca * ca.transpose();
    db = cb * cb.transpose();
  }
};

System& pure_d() {
  static System s(core::bundled("def2-svp"));
  return s;
}
System& cartesian_d() {
  static System s(cartesian(core::bundled("def2-svp")));
  return s;
}

Mat zeros(std::size_t n) { return Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)); }

using quelix_test::same_bits;

bool exactly_symmetric(const Mat& m) { return same_bits(m, Mat(m.transpose())); }

double max_diff(const Mat& a, const Mat& b) { return (a - b).cwiseAbs().maxCoeff(); }

// Uhf: J of da + db, K of da and K of db; the others: J and K of da (kb stays zero).
enum class Route { Combined, Separate, OneShot, Uhf };

struct Result {
  Mat j, k, kb;
};

Result run(const System& s, Route route, const Mat& da, const Mat& db) {
  Result out{zeros(s.n), zeros(s.n), zeros(s.n)};
  switch (route) {
    case Route::Combined:
      jk::DirectJK(kCtx, s.basis, s.bounds, 1e-14, kBudget).build(da, out.j, out.k);
      break;
    case Route::Separate:
      jk::DirectJ(kCtx, s.basis, s.bounds, 1e-14, kBudget).build(da, out.j);
      jk::DirectK(kCtx, s.basis, s.bounds, 1e-14, kBudget).build(da, out.k);
      break;
    case Route::OneShot:
      jk::build_jk(kCtx, s.basis, s.bounds, da, out.j, 1e-14, out.k);
      break;
    case Route::Uhf: {
      const Mat total = da + db;
      jk::DirectJK(kCtx, s.basis, s.bounds, 1e-14, kBudget).build_uhf(total, da, db, out.j, out.k, out.kb);
      break;
    }
  }
  return out;
}

Result general(const System& s, Route route, const Mat& da, const Mat& db) {
  EnvGuard off("QUELIX_JK_SYMMETRIC", "0");
  return run(s, route, da, db);
}

// The plain contraction of the full tensor.
Result reference(const System& s, Route route, const Mat& da, const Mat& db) {
  Result out{zeros(s.n), zeros(s.n), zeros(s.n)};
  if (route == Route::Uhf) {
    s.eri.contract(da, out.j, out.k);
    s.eri.contract(db, out.j, out.kb);
  } else {
    s.eri.contract(da, out.j, out.k);
  }
  return out;
}

constexpr Route kRoutes[] = {Route::Combined, Route::Separate, Route::OneShot, Route::Uhf};

TEST(SymmetricJK, MatchesTheTensorAndTheGeneralPath) {
  for (System* s : {&pure_d(), &cartesian_d()}) {
    ASSERT_EQ(s->n, s == &pure_d() ? 24u : 25u);
    for (Route r : kRoutes) {
      const Result sym = run(*s, r, s->da, s->db);
      const Result gen = general(*s, r, s->da, s->db);
      const Result ref = reference(*s, r, s->da, s->db);
      EXPECT_GT(ref.k.cwiseAbs().maxCoeff(), 0.1);
      for (auto [got, want, plain] : {std::tuple{&sym.j, &ref.j, &gen.j}, std::tuple{&sym.k, &ref.k, &gen.k},
                                      std::tuple{&sym.kb, &ref.kb, &gen.kb}}) {
        EXPECT_LT(max_diff(*got, *want), 1e-10) << static_cast<int>(r) << " n=" << s->n;
        EXPECT_LT(max_diff(*got, *plain), 1e-12) << static_cast<int>(r) << " n=" << s->n;
        EXPECT_TRUE(exactly_symmetric(*got)) << static_cast<int>(r) << " n=" << s->n;
      }
      // The general path sums K(mu,lam) and K(lam,mu) in different orders.
      EXPECT_FALSE(exactly_symmetric(gen.k)) << static_cast<int>(r);
    }
  }
}

// Densities that are not symmetric (beyond rounding) give the general path's bits, and
// those are still the tensor's J and K of the density as it stands.
TEST(SymmetricJK, NonSymmetricDensitiesKeepTheGeneralPath) {
  System& s = pure_d();
  const auto m = static_cast<Eigen::Index>(s.n);
  Mat skew = s.da;
  for (Eigen::Index a = 0; a < m; ++a)
    for (Eigen::Index b = 0; b < m; ++b) skew(a, b) += 0.01 * std::cos(0.9 * a - 0.4 * b);
  // Just beyond the tolerance of 1e-14 max(1, max |D|).
  Mat near = s.da;
  near(3, 1) += 3e-14 * std::max(1.0, s.da.cwiseAbs().maxCoeff());
  for (Route r : kRoutes) {
    for (const Mat* d : {&skew, &near}) {
      // Uhf: only the beta density is not symmetric.
      const Mat& da = r == Route::Uhf ? s.da : *d;
      const Mat& db = r == Route::Uhf ? *d : s.db;
      const Result on = run(s, r, da, db);
      const Result off = general(s, r, da, db);
      EXPECT_TRUE(same_bits(on.j, off.j)) << static_cast<int>(r);
      EXPECT_TRUE(same_bits(on.k, off.k)) << static_cast<int>(r);
      EXPECT_TRUE(same_bits(on.kb, off.kb)) << static_cast<int>(r);
    }
    const Result got = run(s, r, r == Route::Uhf ? s.da : skew, r == Route::Uhf ? skew : s.db);
    const Result ref = reference(s, r, r == Route::Uhf ? s.da : skew, r == Route::Uhf ? skew : s.db);
    EXPECT_LT(max_diff(got.j, ref.j), 1e-10) << static_cast<int>(r);
    EXPECT_LT(max_diff(got.k, ref.k), 1e-10) << static_cast<int>(r);
    EXPECT_LT(max_diff(got.kb, ref.kb), 1e-10) << static_cast<int>(r);
  }
  // Within the tolerance the density counts as symmetric: the results are exactly so.
  Mat close = s.da;
  close(3, 1) += 5e-15 * std::max(1.0, s.da.cwiseAbs().maxCoeff());
  const Result sym = run(s, Route::Combined, close, s.db);
  EXPECT_TRUE(exactly_symmetric(sym.j));
  EXPECT_TRUE(exactly_symmetric(sym.k));
  EXPECT_LT(max_diff(sym.k, general(s, Route::Combined, close, s.db).k), 1e-12);
}

TEST(SymmetricCopy, ToleranceNanAndLeadingBlock) {
  const Mat base = pure_d().da.topLeftCorner(6, 6);
  struct Case {
    double scale;  // of the whole matrix
    double skew;   // added to entry (2, 1), in units of max(1, max |D|)
    bool symmetric;
  };
  for (const Case& c : {Case{1.0, 0.0, true}, Case{1.0, 0.5e-14, true}, Case{1.0, 2e-14, false},
                        Case{1e-3, 0.5e-14, true}, Case{1e-3, 2e-14, false}, Case{1e3, 0.5e-14, true},
                        Case{1e3, 2e-14, false}}) {
    Mat d = c.scale * base;
    d(2, 1) += c.skew * std::max(1.0, d.cwiseAbs().maxCoeff());
    const std::optional<Mat> copy = jk::detail::symmetric_copy(d, 6);
    ASSERT_EQ(copy.has_value(), c.symmetric) << c.scale << " " << c.skew;
    if (!copy) continue;
    EXPECT_TRUE(exactly_symmetric(*copy));
    EXPECT_EQ((*copy)(2, 1), 0.5 * (d(2, 1) + d(1, 2)));
    EXPECT_EQ((*copy)(4, 4), d(4, 4));
  }
  Mat nan = base;
  nan(5, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(jk::detail::symmetric_copy(nan, 6).has_value());
  // Only the leading block counts, and the copy is that block.
  Mat wide = Mat::Zero(8, 8);
  wide.topLeftCorner(6, 6) = base;
  wide(7, 0) = 1.0;
  const std::optional<Mat> lead = jk::detail::symmetric_copy(wide, 6);
  ASSERT_TRUE(lead.has_value());
  EXPECT_EQ(lead->rows(), 6);
  EXPECT_TRUE(same_bits(*lead, Mat(0.5 * (base + base.transpose()))));
}

TEST(SymmetricCopy, HalfIsAddedAsHPlusHTranspose) {
  Mat h(2, 2);
  h << 1.0, 2.0, 3.0, 4.0;
  Mat dst = Mat::Constant(3, 3, 0.5);
  jk::detail::add_symmetrised(dst, h);
  Mat want = Mat::Constant(3, 3, 0.5);
  want.topLeftCorner(2, 2) += h + h.transpose();
  EXPECT_TRUE(same_bits(dst, want));
}

}  // namespace
