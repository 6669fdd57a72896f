// Shell-pair lists, shell-pair density maxima and the quartet scatter over synthetic
// shell data (no integral engine): a random tensor with the eight-fold symmetry of real
// two-electron integrals stands in for the engine's blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quelix/core/pool.hpp"
#include "quelix/jk/pairs.hpp"
#include "quelix/jk/screening.hpp"

namespace {

using quelix::Mat;
namespace jk = quelix::jk;
namespace pool = quelix::core::pool;

// A bound over an explicit symmetric matrix of Schwarz factors.
class MatrixBound final : public jk::Bound {
 public:
  // Takes the matrix by value and keeps it, so a test may pass a temporary.
  explicit MatrixBound(Mat q) : q_(std::move(q)) {}
  double estimate(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const override {
    return q_(a, b) * q_(c, d);
  }

 private:
  Mat q_;
};

// The diagonal is 1 and neighbours get exp(-0.5), about 0.61. The indices become doubles before
// the subtraction because 0 - 1 in std::size_t would wrap to a huge number.
Mat decaying_q(std::size_t n) {
  Mat q(n, n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b)
      q(a, b) = std::exp(-0.5 * std::abs(static_cast<double>(a) - static_cast<double>(b)));
  return q;
}

struct ShellTable {
  std::vector<std::size_t> offsets, counts;
  std::size_t nbf = 0;
};

// Each offset is the total before its own shell is added: counts {1, 3, 1, 5} give offsets {0, 1,
// 4, 5} and nbf = 10. A shell with count 0 shares its offset with the next one.
ShellTable shells_of(const std::vector<std::size_t>& counts) {
  ShellTable t;
  t.counts = counts;
  for (std::size_t c : counts) {
    t.offsets.push_back(t.nbf);
    t.nbf += c;
  }
  return t;
}

Mat random_symmetric(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) m(i, j) = m(j, i) = u(rng);
  return m;
}

TEST(CanonicalBraPairs, Order) {
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 0}, {1, 0}, {1, 1},
                                                                     {2, 0}, {2, 1}, {2, 2}};
  EXPECT_EQ(jk::canonical_bra_pairs(3), expected);
  EXPECT_TRUE(jk::canonical_bra_pairs(0).empty());
  // Shell i brings i + 1 pairs, so 40 shells give 820.
  EXPECT_EQ(jk::canonical_bra_pairs(40).size(), 40u * 41u / 2u);
}

TEST(SignificantPairs, StrictSymmetricLists) {
  const MatrixBound bound(decaying_q(6));
  // q_max = 1; q(i,k) = exp(-|i-k|/2): threshold exp(-1) keeps |i-k| < 2 only (strict).
  const auto sp = jk::SignificantPairs::build(bound, 6, std::exp(-1.0));
  // Stops the test here on a wrong size, since the lines below index into the lists.
  ASSERT_EQ(sp.partners.size(), 6u);
  EXPECT_EQ(sp.partners[0], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(sp.partners[3], (std::vector<std::size_t>{2, 3, 4}));
  // Each k listed for i must list i in turn.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k : sp.partners[i])
      EXPECT_NE(std::find(sp.partners[k].begin(), sp.partners[k].end(), i), sp.partners[k].end());
  EXPECT_EQ(sp.threshold, std::exp(-1.0));

  EXPECT_TRUE(jk::SignificantPairs::build(bound, 0, 1e-12).partners.empty());
}

TEST(DensityPairs, ZeroDensityAndStrictThreshold) {
  const ShellTable t = shells_of({1, 3, 1, 5});
  const MatrixBound bound(Mat::Constant(4, 4, 2.0));  // R(s) = 2 for every shell
  const Mat zero = Mat::Zero(t.nbf, t.nbf);
  // Even at a zero threshold nothing is kept, because 0 < 0 is false.
  const auto none = jk::DensityPairs::build(zero, bound, t.offsets, t.counts, 0.0);
  for (const auto& list : none.partners) EXPECT_TRUE(list.empty());

  Mat d = Mat::Zero(t.nbf, t.nbf);
  d(0, 1) = d(1, 0) = 0.25;  // shells 0 and 1: D_max * R * R = 1
  // The values 0.25 and 2 are exact in binary, so the product is exactly 1 and 1 < 1 drops the
  // pair. A test with <= would keep it.
  const auto at_one = jk::DensityPairs::build(d, bound, t.offsets, t.counts, 1.0);
  EXPECT_TRUE(at_one.partners[0].empty());
  const auto below = jk::DensityPairs::build(d, bound, t.offsets, t.counts, 0.999);
  EXPECT_EQ(below.partners[0], (std::vector<std::size_t>{1}));
  EXPECT_EQ(below.partners[1], (std::vector<std::size_t>{0}));
}

TEST(DensityPairs, SerialAndParallelPathsAgree) {
  // 40 shells take the serial path, 70 go through the pool; both against a direct
  // evaluation of the rule, and the same lists for 1 and 8 threads.
  for (std::size_t ns : {std::size_t{40}, std::size_t{70}}) {
    std::vector<std::size_t> counts;
    // Sizes cycle through 1, 2 and 3, giving 79 functions for 40 shells and 139 for 70.
    for (std::size_t s = 0; s < ns; ++s) counts.push_back(1 + s % 3);
    const ShellTable t = shells_of(counts);
    const Mat q = decaying_q(ns);
    const MatrixBound bound(q);
    Mat d = random_symmetric(t.nbf, 7);
    // The decay makes the lists partial. Every element is at most 1 in size, and at a distance of
    // 15 the factor exp(-3) is about 0.0498, already below the threshold of 0.05.
    for (std::size_t mu = 0; mu < t.nbf; ++mu)
      for (std::size_t nu = 0; nu < t.nbf; ++nu)
        d(mu, nu) *= std::exp(-0.2 * std::abs(static_cast<double>(mu) - static_cast<double>(nu)));
    const double thr = 0.05;
    const auto one = pool::with_threads(1, [&] { return jk::DensityPairs::build(d, bound, t.offsets, t.counts, thr); });
    const auto many = pool::with_threads(8, [&] { return jk::DensityPairs::build(d, bound, t.offsets, t.counts, thr); });
    EXPECT_EQ(one.partners, many.partners);
    const Mat dmax = jk::build_d_max_shell(t.offsets, t.counts, d);
    std::size_t kept = 0;
    for (std::size_t a = 0; a < ns; ++a) {
      std::vector<std::size_t> expected;
      // The row maximum of q is the R of a shell. Here it is 1 from the diagonal, so the density
      // block alone decides.
      for (std::size_t b = 0; b < ns; ++b)
        if (thr < dmax(a, b) * q.row(a).maxCoeff() * q.row(b).maxCoeff()) expected.push_back(b);
      EXPECT_EQ(many.partners[a], expected) << a;
      kept += expected.size();
    }
    EXPECT_GT(kept, ns);           // the lists are not trivially empty ...
    EXPECT_LT(kept, ns * ns / 2);  // ... nor full
  }
}

TEST(DensityMaxima, BlockMaximaAndSpinSum) {
  // The empty middle shell starts at offset 2, the same as the last shell, so a loop that read
  // even one element for it would pick up a neighbour's value.
  const ShellTable t = shells_of({2, 0, 1});
  Mat a(3, 3), b(3, 3);
  a << 1, -4, 2,  //
      -4, 3, -0.5,  //
      2, -0.5, 0.1;
  b << 0.5, 1, -1,  //
      1, 0, 2,  //
      -1, 2, 0.2;
  const Mat d = jk::build_d_max_shell(t.offsets, t.counts, a);
  // The maximum is over magnitudes: the element -4 wins over the 3.
  EXPECT_EQ(d(0, 0), 4.0);
  EXPECT_EQ(d(0, 2), 2.0);
  EXPECT_EQ(d(2, 2), 0.1);
  EXPECT_EQ(d(0, 1), 0.0);  // empty shell
  EXPECT_EQ(d(1, 1), 0.0);
  const Mat s = jk::build_d_max_shell_spin_sum(t.offsets, t.counts, a, b);
  EXPECT_EQ(s(0, 0), 5.0);                     // |-4| + |1|
  // Magnitudes are added element by element before the maximum is taken. Adding the two block
  // maxima instead would give 2 + 2 = 4, and adding signed values would give at most 1.5.
  EXPECT_EQ(s(0, 2), 3.0);                     // max(2+1, 0.5+2)
  EXPECT_DOUBLE_EQ(s(2, 2), 0.30000000000000004);
}

TEST(DensityBoundTest, Variants) {
  Mat d(3, 3);
  d << 1, 2, 3,  //
      4, 5, 6,  //
      7, 8, 9;
  EXPECT_EQ(jk::DensityBound::constant(0.5).at(2, 1, 0, 0), 0.5);
  // (ij|kl) = (1,0|2,2): all pairs d(1,0)=4, d(2,2)=9, d(1,2)=6, d(0,2)=3.
  EXPECT_EQ(jk::DensityBound::all_pairs(d).at(1, 0, 2, 2), 9.0);
  // Exchange couples i and j with k and l, so d(1,0) = 4 and d(2,2) = 9 do not count here, and
  // d(1,2) = 6 is the largest left.
  EXPECT_EQ(jk::DensityBound::exchange_pairs(d).at(1, 0, 2, 2), 6.0);
  Mat n = d;
  // The NaN replaces the winning element, so the bound must fall back to d(0,2) = 3.
  n(1, 2) = NAN;
  EXPECT_EQ(jk::DensityBound::exchange_pairs(n).at(1, 0, 2, 2), 3.0);
  // Coulomb only: d(1,0)=4 and d(2,2)=9; d(0,1)=2 and d(1,1)=5; a NaN is passed over.
  EXPECT_EQ(jk::DensityBound::coulomb_pairs(d).at(1, 0, 2, 2), 9.0);
  EXPECT_EQ(jk::DensityBound::coulomb_pairs(d).at(0, 1, 1, 1), 5.0);
  n(0, 1) = NAN;
  // With d(0,1) passed over, only d(0,0) = 1 is left.
  EXPECT_EQ(jk::DensityBound::coulomb_pairs(n).at(0, 1, 0, 0), 1.0);
}

// ---- the scatter over a synthetic eight-fold symmetric tensor ------------------------

struct Tensor {
  std::size_t n;
  std::vector<double> v;
  // The last index runs fastest, the same layout as idx in symmetric_tensor, which fills the
  // values.
  double operator()(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    return v[((a * n + b) * n + c) * n + d];
  }
};

Tensor symmetric_tensor(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Tensor t{n, std::vector<double>(n * n * n * n, 0.0)};
  auto idx = [n](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    return ((a * n + b) * n + c) * n + d;
  };
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b <= a; ++b)
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t d = 0; d <= c; ++d) {
          // Pairs are numbered a(a+1)/2 + b, and a bra numbered below its ket is skipped. For
          // example (10|20) has 1 < 3 and gets its value when (20|10) is drawn. So each symmetry
          // class takes one random number.
          if (a * (a + 1) / 2 + b < c * (c + 1) / 2 + d) continue;
          const double x = u(rng);
          // With equal indices some of the eight places coincide. The value is assigned, not
          // added, so writing it twice changes nothing.
          for (auto [p, q, r, s] : {std::array<std::size_t, 4>{a, b, c, d}, {b, a, c, d}, {a, b, d, c},
                                    {b, a, d, c}, {c, d, a, b}, {d, c, a, b}, {c, d, b, a}, {d, c, b, a}})
            t.v[idx(p, q, r, s)] = x;
        }
  return t;
}

// The loops put the function of shell i slowest and that of shell l fastest, which is the element
// order that the scatter has to follow.
std::vector<double> block_of(const Tensor& t, const ShellTable& sh, std::size_t i, std::size_t j,
                             std::size_t k, std::size_t l) {
  std::vector<double> out;
  for (std::size_t a = 0; a < sh.counts[i]; ++a)
    for (std::size_t b = 0; b < sh.counts[j]; ++b)
      for (std::size_t c = 0; c < sh.counts[k]; ++c)
        for (std::size_t d = 0; d < sh.counts[l]; ++d)
          out.push_back(t(sh.offsets[i] + a, sh.offsets[j] + b, sh.offsets[k] + c, sh.offsets[l] + d));
  return out;
}

TEST(ScatterBlock, UniqueQuartetsRebuildTheFullSums) {
  const ShellTable sh = shells_of({1, 3, 1, 6, 3, 1});
  const std::size_t n = sh.nbf;
  const Tensor eri = symmetric_tensor(n, 3);
  // A non-symmetric density tells J and K index orders apart.
  Mat dens(n, n);
  {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (Eigen::Index t = 0; t < dens.size(); ++t) dens.data()[t] = u(rng);
  }
  // The two spins differ by a transpose as well as by scale, so swapped spins or swapped density
  // indices would show. Their sum is not dens, which tells the two sources of density apart.
  Mat da = 0.3 * dens, db = 0.7 * dens.transpose();
  Mat j_ref = Mat::Zero(n, n), k_ref = Mat::Zero(n, n), ka_ref = Mat::Zero(n, n), kb_ref = Mat::Zero(n, n);
  for (std::size_t m = 0; m < n; ++m)
    for (std::size_t v = 0; v < n; ++v)
      for (std::size_t l = 0; l < n; ++l)
        for (std::size_t s = 0; s < n; ++s) {
          // The reference visits all n^4 index combinations without using symmetry: J contracts
          // the ket pair with the density, K the second index of each pair.
          j_ref(m, v) += eri(m, v, l, s) * dens(l, s);
          k_ref(m, l) += eri(m, v, l, s) * dens(v, s);
          ka_ref(m, l) += eri(m, v, l, s) * da(v, s);
          kb_ref(m, l) += eri(m, v, l, s) * db(v, s);
        }

  jk::JkMode both = jk::JkMode::both(n);
  jk::JkMode jo = jk::JkMode::j_only(n);
  jk::JkMode ko = jk::JkMode::k_only(n);
  jk::JkMode uhf = jk::JkMode::new_uhf(n, da, db);
  const std::size_t ns = sh.counts.size();
  // Visits each unique quartet once. For bra (2,1) the kets with k = 2 stop at (2,1); the quartet
  // of (2,1) and (2,2) comes later, with (2,2) as the bra. A second visit would count its
  // contribution twice.
  for (auto [i, j] : jk::canonical_bra_pairs(ns)) {
    for (std::size_t k = 0; k <= i; ++k) {
      for (std::size_t l = 0; l <= (k == i ? j : k); ++l) {
        const std::vector<double> blk = block_of(eri, sh, i, j, k, l);
        for (jk::JkMode* mode : {&both, &jo, &ko, &uhf})
          jk::scatter_block(blk, sh.counts, sh.offsets, dens, i, j, k, l, *mode);
      }
    }
  }
  // The scatter adds the same terms in another order than the reference, so the two agree only to
  // rounding.
  EXPECT_LT((both.j - j_ref).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((both.k - k_ref).cwiseAbs().maxCoeff(), 1e-12);
  // The modes receive the same blocks in the same order, so exact equality is expected: leaving
  // out J or K must not change the other.
  EXPECT_EQ(jo.j, both.j);
  EXPECT_EQ(ko.k, both.k);
  // J in the two-spin mode comes from the dens argument, not from da + db, or this equality would
  // fail.
  EXPECT_EQ(uhf.j, both.j);
  EXPECT_LT((uhf.k - ka_ref).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((uhf.k_beta - kb_ref).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ScatterBlock, DiagonalBraWithOffDiagonalKet) {
  // Bra (1,1), ket (2,0) of single functions: permutations 1, 3, 5 and 7 only.
  const ShellTable sh = shells_of({1, 1, 1});
  Mat d(3, 3);
  d << 1, 2, 3,  //
      4, 5, 6,  //
      7, 8, 9;
  jk::JkMode mode = jk::JkMode::both(3);
  const std::vector<double> blk = {2.0};
  // With i == j, swapping the bra gives the same integral again, so four of the eight permutations
  // are duplicates and must be left out. The ket (2,0) ranks above the bra (1,1), an order that
  // the canonical loop above does not produce.
  jk::scatter_block(blk, sh.counts, sh.offsets, d, 1, 1, 2, 0, mode);
  Mat j = Mat::Zero(3, 3), k = Mat::Zero(3, 3);
  // (11|20), (11|02), (20|11), (02|11)
  j(1, 1) += d(2, 0) * 2 + d(0, 2) * 2;
  // With d(1,1) = 5 and an integral of 2 this is 10, and j(1,1) above is 7 * 2 + 3 * 2 = 20. Using
  // the duplicates as well would double these.
  j(2, 0) += d(1, 1) * 2;
  j(0, 2) += d(1, 1) * 2;
  k(1, 2) += d(1, 0) * 2;
  k(1, 0) += d(1, 2) * 2;
  k(2, 1) += d(0, 1) * 2;
  k(0, 1) += d(2, 1) * 2;
  // Small whole numbers are exact in a double, so no tolerance is needed.
  EXPECT_EQ(mode.j, j);
  EXPECT_EQ(mode.k, k);
}

}  // namespace
