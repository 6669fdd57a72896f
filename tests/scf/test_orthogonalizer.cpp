// Canonical orthogonaliser: dropped near-linear dependencies, the threshold setting and
// X^T S X = 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "orthogonalizer.hpp"
#include "env_guard.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
namespace scf = quelix::scf;

using quelix_test::EnvGuard;

// An s function of exponent alpha centred at the point at; the exponent is in inverse square units
// of that length.
struct SGauss {
  double alpha;
  std::array<double, 3> at;
};

// Analytic overlap of normalised s Gaussians: (2 sqrt(ab) / (a + b))^(3/2) exp(-ab/(a+b) R^2).
Mat s_overlap(const std::vector<SGauss>& g) {
  // The diagonal comes out as 1, since a = b and R = 0. Exponents 1.2 and 0.3 on one centre give
  // (2 x 0.6 / 1.5)^1.5 = 0.8^1.5 = 0.716. A repeated function gives two equal rows, hence a
  // singular matrix.
  const Eigen::Index n = static_cast<Eigen::Index>(g.size());
  Mat s(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) {
      const double a = g[i].alpha, b = g[j].alpha;
      double r2 = 0.0;
      for (int x = 0; x < 3; ++x) r2 += (g[i].at[x] - g[j].at[x]) * (g[i].at[x] - g[j].at[x]);
      s(i, j) = std::pow(2.0 * std::sqrt(a * b) / (a + b), 1.5) * std::exp(-a * b / (a + b) * r2);
    }
  return s;
}

// x may have fewer columns than rows, so the identity takes its size from the product. At least
// one column must be kept: maxCoeff needs a nonempty matrix.
void expect_orthonormal(const Mat& x, const Mat& s) {
  const Mat i = x.transpose() * s * x;
  EXPECT_LT((i - Mat::Identity(i.rows(), i.cols())).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(CanonicalOrthogonalizer, DuplicatedFunctionLosesOneDirection) {
  // The column counts below hold for the default threshold, so a setting from the surrounding
  // environment must not reach this test.
  EnvGuard env("QUELIX_LINDEP_THRESH", nullptr);
  // Two s functions on each of three centres, and the first one repeated.
  std::vector<SGauss> g = {{1.2, {0, 0, 0}},   {0.3, {0, 0, 0}}, {1.0, {0, 1.4, 0}},
                           {0.25, {0, 1.4, 0}}, {0.8, {1.1, 0, 0.5}}, {0.2, {1.1, 0, 0.5}}};
  const Mat s_plain = s_overlap(g);
  const Mat x_plain = scf::canonical_orthogonalizer(s_plain);
  EXPECT_EQ(x_plain.cols(), 6);
  expect_orthonormal(x_plain, s_plain);

  // Functions 0 and 6 are now the same, so their difference has norm zero: S (e0 - e6) = 0. That
  // one direction must go, leaving 6 columns for 7 rows.
  g.push_back(g.front());
  const Mat s = s_overlap(g);
  const Mat x = scf::canonical_orthogonalizer(s);
  EXPECT_EQ(x.rows(), 7);
  EXPECT_EQ(x.cols(), 6);
  expect_orthonormal(x, s);
  // The kept space still spans the duplicated function: its projection is complete.
  Eigen::VectorXd e0 = Eigen::VectorXd::Zero(7);
  // c holds the overlaps of function 0 with the orthonormal kept vectors, so its squared norm is
  // the part of the function they reproduce. The function itself has norm 1; anything less would
  // mean that the dropped direction carried some of it.
  e0(0) = 1.0;
  const Eigen::VectorXd c = x.transpose() * s * e0;
  EXPECT_NEAR(c.squaredNorm(), 1.0, 1e-10);
}

// Overlap matrix of a prepared basis from the one-electron engine.
Mat engine_overlap(const quelix::integrals::PreparedBasis& basis) {
  namespace integrals = quelix::integrals;
  integrals::Engine e = integrals::Engine::new_1e(integrals::OneElectronOp::Overlap, basis,
                                                  integrals::kDefaultPrecision);
  const Eigen::Index n = static_cast<Eigen::Index>(basis.nbasis);
  Mat s = Mat::Zero(n, n);
  for (std::size_t a = 0; a < basis.nshells; ++a)
    for (std::size_t b = 0; b < basis.nshells; ++b) {
      // The block is stored row by row, shell a first: in a pair of p shells, element (1, 2) sits
      // at 1 x 3 + 2 = 5. Both orders of each pair are computed, so no symmetry is assumed.
      auto blk = e.compute_1e_block(basis, a, b);
      for (std::size_t p = 0; p < basis.shell_dims[a]; ++p)
        for (std::size_t q = 0; q < basis.shell_dims[b]; ++q)
          s(basis.shell_offsets[a] + p, basis.shell_offsets[b] + q) = blk[p * basis.shell_dims[b] + q];
    }
  return s;
}

TEST(CanonicalOrthogonalizer, WaterBasisWithDuplicatedShell) {
  EnvGuard env("QUELIX_LINDEP_THRESH", nullptr);
  namespace core = quelix::core;
  core::Molecule m = quelix_test::water();
  core::BasisSet set = core::bundled("6-31g");
  // Built before the set is changed below, so it keeps the undoubled count to compare with.
  const auto plain = quelix::integrals::PreparedBasis::create(m, set);
  const Mat s_plain = engine_overlap(plain);
  const Mat x_plain = scf::canonical_orthogonalizer(s_plain);
  EXPECT_EQ(x_plain.cols(), static_cast<Eigen::Index>(plain.nbasis));
  expect_orthonormal(x_plain, s_plain);

  // The outer p shell of oxygen twice: three exactly dependent functions.
  std::vector<core::Shell>& o = set.shells.at(8);
  // Searching from the back finds the last p shell in the list. The iterator is checked before
  // use, and must not be used after push_back, which may move the elements; push_back itself
  // accepts a reference into its own vector.
  const auto outer_p = std::find_if(o.rbegin(), o.rend(), [](const core::Shell& sh) { return sh.l == 1; });
  ASSERT_NE(outer_p, o.rend());
  o.push_back(*outer_p);
  const auto dup = quelix::integrals::PreparedBasis::create(m, set);
  // Water has one oxygen and a p shell has three functions, so the copy adds exactly three.
  // Without this check a copy lost on the way would let the column count below pass for nothing.
  ASSERT_EQ(dup.nbasis, plain.nbasis + 3);
  const Mat s = engine_overlap(dup);
  const Mat x = scf::canonical_orthogonalizer(s);
  EXPECT_EQ(x.cols(), static_cast<Eigen::Index>(plain.nbasis));
  expect_orthonormal(x, s);
}

TEST(CanonicalOrthogonalizer, ThresholdRule) {
  EnvGuard env("QUELIX_LINDEP_THRESH", nullptr);
  // A diagonal overlap has exact eigenvalues: 1e-7 is dropped, 1e-6 (equal to the
  // threshold) is kept; columns follow ascending eigenvalues.
  Mat s = Mat::Zero(4, 4);
  // The kept eigenvalues in ascending order are 1e-6, 0.5 and 2, from rows 2, 3 and 0. Each column
  // is its unit vector over the square root of its eigenvalue, so x(2, 0) is 1000 in size; an
  // eigenvector's sign is arbitrary, hence the absolute values.
  s(0, 0) = 2.0;
  s(1, 1) = 1e-7;
  s(2, 2) = 1e-6;
  s(3, 3) = 0.5;
  const Mat x = scf::canonical_orthogonalizer(s);
  ASSERT_EQ(x.cols(), 3);
  EXPECT_NEAR(std::abs(x(2, 0)), 1.0 / std::sqrt(1e-6), 1e-6);
  EXPECT_NEAR(std::abs(x(3, 1)), 1.0 / std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(std::abs(x(0, 2)), 1.0 / std::sqrt(2.0), 1e-12);
  // An empty overlap and one with no direction above the threshold both give zero columns instead
  // of an error.
  EXPECT_EQ(scf::canonical_orthogonalizer(Mat::Zero(0, 0)).cols(), 0);
  EXPECT_EQ(scf::canonical_orthogonalizer(Mat::Zero(3, 3)).cols(), 0);
}

TEST(CanonicalOrthogonalizer, ThresholdSetting) {
  // Eigenvalues 1, 1e-4 and 1e-7 tell the thresholds apart by count: 1e-3 keeps one, the default
  // 1e-6 two, 1e-8 all three. A rejected value must therefore give two columns.
  Mat s = Mat::Zero(3, 3);
  s(0, 0) = 1.0;
  s(1, 1) = 1e-4;
  s(2, 2) = 1e-7;
  struct Case {
    const char* value;
    Eigen::Index columns;
    // The whole of stderr expected for the value; empty where the setting is accepted, as with the
    // blanks around 1e-3.
    const char* line;
  };
  const Case cases[] = {
      {" 1e-3 ", 1, ""},
      {"1e-8", 3, ""},
      {"abc", 2, "[config] QUELIX_LINDEP_THRESH: invalid float literal; using default 0.000001\n"},
      {"   ", 2,
       "[config] QUELIX_LINDEP_THRESH: cannot parse float from empty string; using default 0.000001\n"},
      {"0", 2, "[config] QUELIX_LINDEP_THRESH: must be finite > 0; using default 0.000001\n"},
      {"-1e-3", 2, "[config] QUELIX_LINDEP_THRESH: must be finite > 0; using default 0.000001\n"},
      {"inf", 2, "[config] QUELIX_LINDEP_THRESH: must be finite > 0; using default 0.000001\n"},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass, and the setting must be read again on each call for the next
    // value to count. "0", "-1e-3" and "inf" share one message yet each must print it, so a report
    // for one bad value must not silence another.
    EnvGuard env("QUELIX_LINDEP_THRESH", c.value);
    testing::internal::CaptureStderr();
    const Mat x = scf::canonical_orthogonalizer(s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x.cols(), c.columns) << '"' << c.value << '"';
    EXPECT_EQ(err, c.line) << '"' << c.value << '"';
  }
}

TEST(CanonicalOrthogonalizer, ABadSettingIsReportedOncePerProcess) {
  // Every SCF diagonalises an overlap (water's RHF with the atomic-density start runs
  // three: the molecule and its two free elements); the line is printed once.
  Mat s = Mat::Identity(2, 2);
  // This value must differ from the bad ones in the test above: tests may share a process, and a
  // value already reported there would print nothing here.
  EnvGuard env("QUELIX_LINDEP_THRESH", "once-per-process");
  testing::internal::CaptureStderr();
  // Staying silent must not change the result: the second and third calls still fall back to the
  // default and keep both columns.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(scf::canonical_orthogonalizer(s).cols(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] QUELIX_LINDEP_THRESH: invalid float literal; using default 0.000001\n");
}

}  // namespace
