// The three-centre one-electron kernel against the nuclear-attraction engine and an
// analytic s-s value, its refusals and block layout; the COSX pair bounds and the
// A matrix of one point with and without screening.

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/cosx_a.hpp"
#include "quelix/integrals/cosx_screen.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/md3c1e.hpp"
#include "test_basis_fixtures.hpp"
#include "molecules.hpp"

namespace quelix::integrals {
namespace {

using testing::cc_pvdz;
using testing::make_shell;
using testing::water;
using Point = std::array<double, 3>;

// cc-pVDZ with a pure f shell on O and a Cartesian d shell on H.
core::BasisSet dz_with_f() {
  core::BasisSet b = cc_pvdz();
  // The new shells go behind the existing ones of their element, so the oxygen shells keep their
  // indices and shell 5 is still the d shell used in RefusalsAndEmptyRequests.
  b.shells[8].push_back(make_shell(3, {1.428}, {1.0}, true));
  b.shells[1].push_back(make_shell(2, {1.057}, {1.0}, false));
  return b;
}

std::vector<Point> sample_points() {
  std::vector<Point> p;
  // The 13 points follow a curve with z from -1.1 to 3.1, so they lie at varied distances from the
  // atoms and off the symmetry elements for the most part.
  for (int k = 0; k < 13; ++k)
    p.push_back({0.3 * std::sin(1.7 * k), 1.9 * std::cos(0.9 * k), -1.1 + 0.35 * k});
  // For a product of two shells on this atom the distance to the point is zero, which tests the
  // Boys function at T = 0.
  p.push_back(quelix_test::water().atoms[0].position);  // on the oxygen nucleus
  p.push_back({9.0, -7.0, 12.0});                            // far: T >= 35
  return p;
}

// The basis is built once for the suite and shared by its tests, which must only read it: a change
// made in one test would be seen by those that run later.
class Md3c1eWater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new PreparedBasis(PreparedBasis::create(water(), dz_with_f())); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  static PreparedBasis* pb_;
};
PreparedBasis* Md3c1eWater::pb_ = nullptr;

TEST_F(Md3c1eWater, EqualsTheNuclearAttractionMatrix) {
  const Md3c1e k = Md3c1e::create(*pb_);
  Engine nuc = Engine::new_1e(OneElectronOp::Nuclear, *pb_, kDefaultPrecision);
  const std::vector<Point> pts = sample_points();
  Md3c1eScratch scratch;
  std::vector<CosxAMatrix> ref;
  // Null bounds and a threshold of 0 switch screening off, so each reference matrix is complete.
  // The references are computed once and serve both kernel variants.
  for (const Point& p : pts) ref.push_back(a_matrix_at_point_with(nuc, *pb_, p, nullptr, 0.0));
  for (bool portable : {false, true}) {
    // The portable kernel is forced on a copy made for this pass, so k itself keeps its default
    // choice of kernel.
    Md3c1e kk = k;
    if (portable) kk.force_portable_kernel();
    for (std::size_t i = 0; i < pb_->nshells; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        const ShellData& a = kk.shells()[i];
        const ShellData& b = kk.shells()[j];
        // Three extra elements holding -7.0 follow the block and reveal a write past its end.
        std::vector<double> out(a.nfunc * b.nfunc * pts.size() + 3, -7.0);
        kk.pair_block(i, j, pts, scratch, out);
        for (std::size_t fi = 0; fi < a.nfunc; ++fi)
          for (std::size_t fj = 0; fj < b.nfunc; ++fj)
            for (std::size_t g = 0; g < pts.size(); ++g) {
              // The kernel's block is indexed within the shell pair, the matrix by basis function,
              // so each shell's first function has to be added.
              const double want = ref[g].a(static_cast<Eigen::Index>(a.first + fi),
                                           static_cast<Eigen::Index>(b.first + fj));
              // The point index runs fastest. With 15 points and b.nfunc = 3, functions fi = 1 and
              // fj = 2 start at (1 * 3 + 2) * 15 = 75.
              ASSERT_NEAR(out[(fi * b.nfunc + fj) * pts.size() + g], want, 1e-10)
                  << "pair " << i << "," << j << " f " << fi << "," << fj << " point " << g;
            }
        // Past the block nothing is written.
        for (std::size_t t = a.nfunc * b.nfunc * pts.size(); t < out.size(); ++t) EXPECT_EQ(out[t], -7.0);
      }
  }
}

TEST_F(Md3c1eWater, RefusalsAndEmptyRequests) {
  const Md3c1e k = Md3c1e::create(*pb_);
  Md3c1eScratch scratch;
  std::vector<double> none;
  // No points means no output, so even an empty buffer is large enough and must not be refused.
  EXPECT_NO_THROW(k.pair_block(0, 0, {}, scratch, none));
  const std::vector<Point> pts = sample_points();
  // One element short of the d-d block: 15 points * 5 * 5 = 375 are needed and 374 are given, and
  // the message must name both numbers.
  std::vector<double> small(pts.size() * 5 * 5 - 1);
  try {
    k.pair_block(5, 5, pts, scratch, small);
    ADD_FAILURE();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(), ("General error: md3c1e::pair_block: out has " + std::to_string(small.size()) +
                            " elements, need " + std::to_string(small.size() + 1))
                               .c_str());
  }
  const std::size_t ns = pb_->nshells;
  try {
    // ns is the first index beyond the last shell. Such a shell has no function count to size the
    // buffer by, so the index has to be refused first.
    k.pair_block(ns, 0, pts, scratch, small);
    ADD_FAILURE();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(), ("General error: md3c1e::pair_block: shell index out of range (" +
                            std::to_string(ns) + ", 0) for " + std::to_string(ns) + " shells")
                               .c_str());
  }
}

TEST(Md3c1e, TwoSPrimitivesAnalytic) {
  // Unnormalised input coefficient 1 on each primitive: the kernel's coefficients are
  // the primitive normalisers.
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.0, 0.0, 0.0}, 1, 0, false}, core::Atom{"H", {0.0, 0.0, 1.4}, 1, 0, false}};
  core::BasisSet b;
  b.name = "one-s";
  // The shell is filled in by hand to keep its coefficient at exactly 1, as the analytic value
  // below supplies the normaliser itself.
  core::Shell s;
  s.l = 0;
  s.exponents = {0.9};
  s.coefficients = {1.0};
  b.shells[1] = {s};
  const PreparedBasis pb = PreparedBasis::create(m, b);
  const Md3c1e k = Md3c1e::create(pb);
  const double a = 0.9, p = 2 * a, c = std::pow(2 * a / M_PI, 0.75);
  // Gaussian product factor for two equal exponents 1.4 bohr apart: exp(-0.45 * 1.96), about
  // 0.414.
  const double K = std::exp(-(a * a / p) * 1.4 * 1.4);
  // Equal exponents put the product centre halfway, at z = 0.7. The first point lies on it, so T =
  // 0 and the Boys function is 1.
  const std::vector<Point> pts = {{0.0, 0.0, 0.7}, {0.3, -0.2, 2.0}};
  Md3c1eScratch scratch;
  std::vector<double> out(2);
  k.pair_block(1, 0, pts, scratch, out);
  // The expected value is positive: the kernel returns the plain 1/r integral without the minus
  // sign of the electron's charge.
  EXPECT_NEAR(out[0], 2 * M_PI / p * c * c * K, 1e-14);
  // The second point is (0.3, -0.2, 1.3) away from the product centre, which gives T = 1.8 * 1.82
  // = 3.276 and calls for the full erf form of the Boys function.
  const double T = p * (0.09 + 0.04 + 1.3 * 1.3);
  EXPECT_NEAR(out[1], 2 * M_PI / p * c * c * K * 0.5 * std::sqrt(M_PI / T) * std::erf(std::sqrt(T)), 1e-14);
  double f[1];
  boys_tabulated(0, 40.0, f);
  // At T = 40 the error function differs from 1 by less than double precision can show, so the
  // asymptotic form is expected to the last bit.
  EXPECT_EQ(f[0], 0.5 * std::sqrt(M_PI / 40.0));
}

TEST(Md3c1e, ShellsItRefuses) {
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.0, 0.0, 0.0}, 1, 0, false}};
  auto basis_with = [](core::Shell extra) {
    core::BasisSet b;
    b.name = "x";
    // The plain s shell comes first, so the shell under test has index 1, the number that the
    // expected messages name.
    b.shells[1] = {make_shell(0, {1.0}, {1.0}, false), extra};
    return b;
  };
  struct Case {
    core::Shell shell;
    std::string text;
  } cases[] = {
      {make_shell(5, {1.0}, {1.0}, true), "basis error: md3c1e: shell 1 has l=5 (supported 0..=4)"},
      {make_shell(1, {1.0}, {1.0}, true),
       "basis error: md3c1e: shell 1 is a pure p shell; unsupported (libint2 orders pure p as "
       "y,z,x and quelix never constructs one)"},
  };
  for (const Case& c : cases) {
    // Preparing the basis stands outside the try block because it has to succeed; the refusal must
    // come from the kernel's own creation.
    const PreparedBasis pb = PreparedBasis::create(m, basis_with(c.shell));
    try {
      Md3c1e::create(pb);
      ADD_FAILURE() << c.text;
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  const PreparedBasis h = PreparedBasis::create(m, basis_with(make_shell(5, {1.0}, {1.0}, true)));
  try {
    // The pair bounds check the angular momentum themselves and report it under their own name, so
    // they refuse the basis without a kernel being created.
    PairBounds::build(h);
    ADD_FAILURE();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(), "basis error: cosx_screen: shell 1 has l=5 (supported 0..=4)");
  }
  const PreparedBasis g = PreparedBasis::create(m, basis_with(make_shell(4, {1.0}, {1.0}, true)));
  // l = 4 is the top of the supported range, so a pure g shell must still be accepted.
  EXPECT_NO_THROW(Md3c1e::create(g));
}

TEST_F(Md3c1eWater, PairBoundsHoldAndScreeningOnlyZeroesPairs) {
  const PairBounds bounds = PairBounds::build(*pb_);
  const std::size_t ns = pb_->nshells, npairs = ns * (ns + 1) / 2;
  // Pair f owns the terms from offsets[f] up to but not including offsets[f + 1]. This takes one
  // entry more than there are pairs, and the last entry equals the number of terms.
  ASSERT_EQ(bounds.offsets.size(), npairs + 1);
  ASSERT_EQ(bounds.coarse.size(), npairs);
  EXPECT_EQ(bounds.offsets.back(), bounds.terms.size());
  Engine nuc = Engine::new_1e(OneElectronOp::Nuclear, *pb_, kDefaultPrecision);
  std::vector<Point> pts = sample_points();
  pts.push_back({0.0, 0.3, 25.0});
  for (const Point& r : pts) {
    const CosxAMatrix full = a_matrix_at_point_with(nuc, *pb_, r, nullptr, 0.0);
    EXPECT_EQ(full.evaluated, npairs);
    EXPECT_EQ(full.visited, npairs);
    // The symmetry is exact, so checking the pairs with j <= i below covers the whole matrix.
    EXPECT_TRUE(full.a == full.a.transpose());
    // Each pair's largest |A| lies below its coarse bound and below its term sum.
    for (std::size_t i = 0; i < ns; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double amax = 0.0;
        for (std::size_t a = 0; a < pb_->shell_dims[i]; ++a)
          for (std::size_t b = 0; b < pb_->shell_dims[j]; ++b)
            amax = std::max(amax, std::abs(full.a(static_cast<Eigen::Index>(pb_->shell_offsets[i] + a),
                                                  static_cast<Eigen::Index>(pb_->shell_offsets[j] + b))));
        const std::size_t f = PairBounds::pair_index(i, j);
        const Coarse& c = bounds.coarse[f];
        // The near bound is compared without any distance, so it must hold wherever the point
        // lies, also on a nucleus.
        EXPECT_LE(amax, c.near);
        double sum = 0.0;
        for (std::uint32_t t = bounds.offsets[f]; t < bounds.offsets[f + 1]; ++t) {
          const PrimTerm& term = bounds.terms[t];
          // Each term bounds one primitive pair at its distance from the point. The size of a sum
          // is at most the sum of the sizes, so adding the terms bounds the whole block.
          sum += term.at(std::hypot(r[0] - term.center[0], r[1] - term.center[1], r[2] - term.center[2]));
        }
        EXPECT_LE(amax, sum) << i << "," << j;
      }
    const CosxAMatrix screened = a_matrix_at_point_with(nuc, *pb_, r, &bounds, 1e-6);
    // Visited counts the pairs looked at, including those then skipped; evaluated counts only the
    // computed ones.
    EXPECT_EQ(screened.visited, npairs);
    EXPECT_LE(screened.evaluated, npairs);
    for (Eigen::Index x = 0; x < full.a.rows(); ++x)
      for (Eigen::Index y = 0; y < full.a.cols(); ++y)
        if (screened.a(x, y) != 0.0) {
          // Screening may drop a pair but not alter it, so what is left must equal the full matrix
          // bit for bit. The next check limits each dropped element to the threshold.
          EXPECT_EQ(screened.a(x, y), full.a(x, y));
        }
    EXPECT_LT((screened.a - full.a).cwiseAbs().maxCoeff(), 1e-6);
  }
  // A far point skips pairs.
  EXPECT_LT(a_matrix_at_point_with(nuc, *pb_, {0.0, 0.3, 1000.0}, &bounds, 1e-4).evaluated, npairs);
}

TEST(PairBounds, OneSShell) {
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.1, 0.2, 0.3}, 1, 0, false}};
  core::BasisSet b;
  b.name = "s";
  // The middle primitive has coefficient 0 and adds nothing to the shell, which leaves two of
  // three primitives on each side.
  b.shells[1] = {make_shell(0, {3.0, 0.5, 0.1}, {0.2, 0.0, 0.7}, false)};
  const PreparedBasis pb = PreparedBasis::create(m, b);
  const PairBounds bounds = PairBounds::build(pb);
  // A zero coefficient drops its primitive pairs: 2 x 2 terms remain.
  EXPECT_EQ(bounds.offsets, (std::vector<std::uint32_t>{0, 4}));
  ASSERT_EQ(bounds.coarse.size(), 1u);
  // Both shells of the only pair sit on the same atom, so the centres of all its primitive
  // products coincide and the radius around them is exactly 0.
  EXPECT_EQ(bounds.coarse[0].radius, 0.0);
  EXPECT_EQ(bounds.coarse[0].center, (std::array<double, 3>{0.1, 0.2, 0.3}));
  // Terms are ordered by falling w0 + w1, so the largest contributions come first; equal
  // neighbours are allowed.
  for (std::size_t t = 1; t < bounds.terms.size(); ++t)
    EXPECT_GE(bounds.terms[t - 1].w0 + bounds.terms[t - 1].w1, bounds.terms[t].w0 + bounds.terms[t].w1);
}

}  // namespace
}  // namespace quelix::integrals
