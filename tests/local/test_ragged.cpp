// Pair blocks, the block algebra, the conjugate-gradient solver and the ring
// products on small hand-made pair spaces, against dense evaluations written here.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "quelix/core/pool.hpp"
#include "quelix/local/ragged.hpp"

namespace {

namespace local = quelix::local;
using quelix::Mat;

// A pair space over no occupied and nv virtuals with random couplings; eps picks the kept
// elements. Fock matrices are diagonal (canonical) unless `coupled`.
struct Space {
  std::uint64_t no;
  std::uint64_t nv;
  std::vector<double> eo;
  std::vector<double> ev;
  Mat f_oo;
  Mat f_vv;
  std::vector<Mat> g;  // per ordered pair i*no + j, nv x nv with g[ji] = g[ij]^T
  local::Ragged ragged;
};

// The seed fixes everything, but the Fock couplings are drawn before g from the same generator, so
// one seed gives different integrals with and without `coupled`.
Space make_space(std::uint64_t no, std::uint64_t nv, double eps, bool coupled, unsigned seed) {
  Space s{no, nv, {}, {}, Mat::Zero(no, no), Mat::Zero(nv, nv), {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::uint64_t i = 0; i < no; ++i) s.eo.push_back(-1.0 - 0.3 * i);
  for (std::uint64_t a = 0; a < nv; ++a) s.ev.push_back(0.5 + 0.2 * a);
  for (std::uint64_t i = 0; i < no; ++i) s.f_oo(i, i) = s.eo[i];
  for (std::uint64_t a = 0; a < nv; ++a) s.f_vv(a, a) = s.ev[a];
  if (coupled) {
    // Couplings of at most 0.05 keep the linear operator positive definite, as conjugate gradients
    // need. Its diagonal is at least 0.5 + 0.5 + 1.0 + 1.0 = 3, while for the largest space here,
    // no = 5 and nv = 9, the off-diagonal terms of a row sum to at most 2 * 8 * 0.05 + 2 * 4 *
    // 0.05 = 1.2.
    for (std::uint64_t i = 0; i < no; ++i)
      for (std::uint64_t j = i + 1; j < no; ++j) s.f_oo(i, j) = s.f_oo(j, i) = 0.05 * u(gen);
    for (std::uint64_t a = 0; a < nv; ++a)
      for (std::uint64_t b = a + 1; b < nv; ++b) s.f_vv(a, b) = s.f_vv(b, a) = 0.05 * u(gen);
  }
  s.g.resize(no * no);
  for (std::uint64_t i = 0; i < no; ++i)
    for (std::uint64_t j = i; j < no; ++j) {
      Mat m(nv, nv);
      // A product of three uniform numbers is mostly small, with a few values nearing the limit of
      // 0.1, so a threshold such as 0.02 keeps some elements and drops others.
      for (std::uint64_t a = 0; a < nv; ++a)
        for (std::uint64_t b = 0; b < nv; ++b) m(a, b) = 0.1 * u(gen) * u(gen) * u(gen);
      // g[ii] has to be its own transpose. eval() forms the sum in a temporary, as writing into m
      // while its transpose is being read would mix old and new elements.
      if (i == j) m = 0.5 * (m + m.transpose()).eval();
      s.g[i * no + j] = m;
      s.g[j * no + i] = m.transpose();
    }
  std::vector<std::uint64_t> cand(nv);
  for (std::uint64_t a = 0; a < nv; ++a) cand[a] = a;
  // Ordered pairs are visited in the order i * no + j, and a pair with nothing kept gets no block.
  // A block's position equals its pair index when every pair survives, as at eps = 0; otherwise it
  // must be looked up.
  for (std::uint64_t i = 0; i < no; ++i)
    for (std::uint64_t j = 0; j < no; ++j)
      if (auto b =
              local::pair_block_from_g_cand(i, j, s.g[i * no + j], cand, eps, s.f_vv, s.eo, s.ev))
        s.ragged.blocks.push_back(std::move(*b));
  s.ragged.index();
  return s;
}

TEST(Ragged, BlockKeepsRowsAndColumnsWithAnyLargeCoupling) {
  // g is addressed by position in cand, not by virtual: g(0, 1) couples virtuals 4 and 1.
  Mat g = Mat::Zero(3, 3);
  g(0, 1) = 0.5;   // only g[b,a] side of (1,0) is above
  g(2, 2) = 1e-9;  // below eps
  const std::vector<std::uint64_t> cand = {4, 1, 6};
  const Mat f = Mat::Identity(8, 8);
  const std::vector<double> eo = {-1.0, -2.0};
  const std::vector<double> ev = {0, 1, 2, 3, 4, 5, 6, 7};
  const auto b = local::pair_block_from_g_cand(0, 1, g, cand, 1e-6, f, eo, ev);
  ASSERT_TRUE(b.has_value());
  // Virtual 6 goes because its largest coupling, 1e-9, is under 1e-6; the other two keep the order
  // of cand, which is not sorted.
  EXPECT_EQ(b->rows, (std::vector<std::uint64_t>{4, 1}));
  EXPECT_EQ(b->cols, (std::vector<std::uint64_t>{4, 1}));
  EXPECT_EQ(b->mask, (std::vector<std::uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(b->g(0, 1), 0.5);
  EXPECT_EQ(b->g(1, 0), 0.0);  // retained through g[b,a], stored value g[a,b] = 0
  // ev[4] + ev[4] - eo[0] - eo[1] = 11. The identity passed as the Fock matrix would give 1 + 1 +
  // 1 + 2 = 5, so this shows that the orbital-energy lists are used.
  EXPECT_EQ(b->denom(0, 0), 4.0 + 4.0 + 1.0 + 2.0);
  EXPECT_EQ(b->row_map[1], 1u);
  EXPECT_EQ(b->row_map[6], local::kAbsent);
  // eps = 0 keeps every candidate and element, even exact zeros.
  const auto all = local::pair_block_from_g_cand(0, 1, g, cand, 0.0, f, eo, ev);
  EXPECT_EQ(all->mask, std::vector<std::uint8_t>(9, 1));
  // Nothing above the threshold, NaN threshold, no candidates: no block.
  EXPECT_FALSE(local::pair_block_from_g_cand(0, 1, g, cand, 1.0, f, eo, ev).has_value());
  EXPECT_FALSE(local::pair_block_from_g_cand(0, 1, g, cand, std::nan(""), f, eo, ev).has_value());
  EXPECT_FALSE(local::pair_block_from_g_cand(0, 1, g, {}, 0.0, f, eo, ev).has_value());
  // An empty sum gives -0.0, the true neutral element of floating-point addition: -0.0 + x keeps x
  // even when x is -0.0, while 0.0 + -0.0 loses the sign.
  EXPECT_TRUE(std::signbit(local::dot_blocks({}, {})));
}

// Dense Y_ij = F X_ij + X_ij F - sum_k f_ik X_kj - sum_k X_ik f_kj on full nv x nv blocks.
TEST(Ragged, FockResidualMatchesDenseFormOnAFullSpace) {
  const Space s = make_space(3, 5, 0.0, true, 3);
  ASSERT_EQ(s.ragged.blocks.size(), 9u);
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  local::BlockList x;
  // x[ij] and x[ji] are drawn independently, so a product that swaps a pair or forgets a transpose
  // cannot pass by symmetry.
  for (std::size_t b = 0; b < 9; ++b) x.push_back(Mat::NullaryExpr(5, 5, [&] { return u(gen); }));
  std::uint64_t counter = 0;
  const local::BlockList y = local::matvec_indexed(s.ragged, s.f_oo, x, counter);
  EXPECT_GT(counter, 0u);
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) {
      Mat ref = s.f_vv * x[i * 3 + j] + x[i * 3 + j] * s.f_vv;
      for (std::uint64_t k = 0; k < 3; ++k)
        ref -= s.f_oo(i, k) * x[k * 3 + j] + s.f_oo(k, j) * x[i * 3 + k];
      EXPECT_LT((y[i * 3 + j] - ref).cwiseAbs().maxCoeff(), 1e-13);
    }
}

TEST(Ragged, CanonicalSolveIsOneJacobiStep) {
  const Space s = make_space(2, 4, 1e-3, false, 5);
  // With diagonal Fock matrices the operator is just multiplication by denom, so dividing by it
  // solves the equations outright and the first iteration ends the solve.
  const local::RaggedCgResult r = local::solve_ragged(s.ragged, s.f_oo, 10, 1e-12);
  ASSERT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  for (std::size_t b = 0; b < s.ragged.blocks.size(); ++b) {
    const auto& blk = s.ragged.blocks[b];
    for (Eigen::Index p = 0; p < blk.g.rows(); ++p)
      for (Eigen::Index q = 0; q < blk.g.cols(); ++q) {
        const bool kept = blk.mask[p * blk.g.cols() + q] == 1;
        EXPECT_NEAR(r.x[b](p, q), kept ? -blk.g(p, q) / blk.denom(p, q) : 0.0, 1e-14);
      }
  }
}

TEST(Ragged, CoupledSolveSatisfiesTheEquationsAndLimitsAreReported) {
  const Space s = make_space(3, 6, 1e-3, true, 9);
  const local::RaggedCgResult r = local::solve_ragged(s.ragged, s.f_oo, 200, 1e-12);
  ASSERT_TRUE(r.converged);
  EXPECT_GT(r.iterations, 1u);
  std::uint64_t counter = 0;
  const local::BlockList ax = local::matvec_indexed(s.ragged, s.f_oo, r.x, counter);
  for (std::size_t b = 0; b < ax.size(); ++b) {
    Mat res = ax[b] + s.ragged.blocks[b].g;
    // The equations hold on retained elements only; what the product leaves elsewhere in a block
    // is no residual and is cleared before the check.
    local::apply_pattern(res, s.ragged.blocks[b].mask, s.ragged.blocks[b].cols.size());
    EXPECT_LT(res.cwiseAbs().maxCoeff(), 1e-10);
  }
  const local::RaggedCgResult none = local::solve_ragged(s.ragged, s.f_oo, 0, 1e-12);
  EXPECT_FALSE(none.converged);
  EXPECT_EQ(none.relres, 1.0);
  const local::RaggedCgResult two = local::solve_ragged(s.ragged, s.f_oo, 2, 1e-30);
  EXPECT_FALSE(two.converged);
  EXPECT_EQ(two.iterations, 2u);
  EXPECT_GT(two.relres, 0.0);
  // With no blocks the right-hand side has norm zero; the solver has to report success with relres
  // 0 and not the NaN of 0 / 0.
  local::Ragged empty;
  const local::RaggedCgResult e = local::solve_ragged(empty, s.f_oo, 5, 1e-12);
  EXPECT_TRUE(e.converged);
  EXPECT_EQ(e.iterations, 0u);
  EXPECT_EQ(e.relres, 0.0);
}

// Random blocks of the space's shapes; with `masked`, zero outside the masks.
local::BlockList random_blocks(const local::Ragged& ragged, unsigned seed, bool masked) {
  // The draws do not depend on `masked`, as elements are cleared only after the block is filled.
  // One seed thus gives two lists that agree on every retained element, which the planned-product
  // test relies on.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  local::BlockList x;
  for (const auto& b : ragged.blocks) {
    x.push_back(Mat::NullaryExpr(b.g.rows(), b.g.cols(), [&] { return u(gen); }));
    if (masked) local::apply_pattern(x.back(), b.mask, b.cols.size());
  }
  return x;
}

void expect_identical(const local::BlockList& a, const local::BlockList& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(a[k] == b[k]) << "block " << k;
}

// The planned product makes the indexed product's additions in its order: equal bit for
// bit on masked block lists, with the same work count, on a ragged space whose occupied
// Fock matrix has exact zeros (those couplings are skipped by both).
TEST(Ragged, PlannedFockResidualIsTheIndexedOneOnMaskedBlocks) {
  Space s = make_space(5, 9, 0.02, true, 21);
  // The zeros go in on both sides of the diagonal to keep f_oo symmetric, and before the plan is
  // built from it. The blocks stay valid since make_space builds them without f_oo.
  s.f_oo(0, 3) = s.f_oo(3, 0) = 0.0;
  s.f_oo(1, 4) = s.f_oo(4, 1) = 0.0;
  std::set<std::size_t> shapes;
  for (const auto& b : s.ragged.blocks) shapes.insert(b.rows.size() * 100 + b.cols.size());
  ASSERT_GT(shapes.size(), 3u);  // the blocks differ in shape: a ragged space
  const local::BlockList x = random_blocks(s.ragged, 23, true);
  std::uint64_t indexed_work = 0;
  const local::BlockList ref = local::matvec_indexed(s.ragged, s.f_oo, x, indexed_work);
  const local::FockResidualPlan plan(s.ragged, s.f_oo);
  std::uint64_t planned_work = 0;
  const std::vector<double> packed = plan.pack(x);
  EXPECT_EQ(packed.size(), s.ragged.kept_elements());
  // The packed form has room for retained elements only, so the round trip can give x back because
  // x was masked.
  expect_identical(plan.unpack(packed), x);
  expect_identical(plan.unpack(plan.apply(packed, planned_work)), ref);
  EXPECT_EQ(planned_work, indexed_work);
  // Elements held but not retained are not read: an unmasked list gives the same.
  std::uint64_t unused = 0;
  expect_identical(plan.unpack(plan.apply(plan.pack(random_blocks(s.ragged, 23, false)), unused)),
                   ref);
}

TEST(Ragged, PlannedSolveIsTheIndexedSolveForAnyThreadCount) {
  const Space s = make_space(5, 9, 0.02, true, 29);
  const local::RaggedCgResult indexed = local::solve_ragged_with(
      s.ragged, 200, 1e-12, [&](const local::BlockList& p, std::uint64_t& counter) {
        return local::matvec_indexed(s.ragged, s.f_oo, p, counter);
      });
  ASSERT_TRUE(indexed.converged);
  // Several iterations make the comparison sharper: a rounding difference in one product would
  // carry into the next ones.
  ASSERT_GT(indexed.iterations, 3u);
  for (int threads : {1, 4}) {
    const local::RaggedCgResult planned = quelix::core::pool::with_threads(
        threads, [&] { return local::solve_ragged(s.ragged, s.f_oo, 200, 1e-12); });
    EXPECT_EQ(planned.iterations, indexed.iterations);
    EXPECT_EQ(planned.relres, indexed.relres);
    EXPECT_EQ(planned.work_per_iteration, indexed.work_per_iteration);
    EXPECT_TRUE(planned.converged);
    expect_identical(planned.x, indexed.x);
  }
}

// Dense ring product Z_ij[a,b] = sum_k sum_c X_ik[a,c] Y_kj[c,b] over global virtuals,
// with absent elements read as zero only where the blocks hold the virtual.
TEST(Ragged, RingProductsMatchTheDenseSumOnARaggedSpace) {
  const Space s = make_space(3, 6, 0.02, false, 13);
  const auto& blocks = s.ragged.blocks;
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  local::BlockList x;
  local::BlockList y;
  // Both factors are filled without masking. The reference below likewise reads every element a
  // block holds, whatever its mask says.
  for (const auto& b : blocks) {
    x.push_back(Mat::NullaryExpr(b.g.rows(), b.g.cols(), [&] { return u(gen); }));
    y.push_back(Mat::NullaryExpr(b.g.rows(), b.g.cols(), [&] { return u(gen); }));
  }
  const local::BlockList z = local::ring_product(s.ragged, x, y);
  const local::RingPlan plan(s.ragged, x);
  const local::BlockList zp = local::ring_product_planned(plan, y);
  auto find = [&](std::uint64_t i, std::uint64_t j) -> int {
    for (std::size_t b = 0; b < blocks.size(); ++b)
      if (blocks[b].i == i && blocks[b].j == j) return static_cast<int>(b);
    return -1;
  };
  for (std::size_t t = 0; t < blocks.size(); ++t) {
    const auto& tb = blocks[t];
    Mat ref = Mat::Zero(tb.g.rows(), tb.g.cols());
    for (std::uint64_t k = 0; k < 3; ++k) {
      const int ik = find(tb.i, k);
      const int kj = find(k, tb.j);
      if (ik < 0 || kj < 0) continue;
      const auto& bik = blocks[ik];
      const auto& bkj = blocks[kj];
      for (std::size_t r = 0; r < tb.rows.size(); ++r)
        for (std::size_t c = 0; c < tb.cols.size(); ++c)
          for (std::uint64_t cv = 0; cv < 6; ++cv) {
            // Each block numbers its virtuals in its own way, so positions go through the global
            // number: a from the target's rows to ik, b from its columns to kj, and the summed cv
            // to a column of ik and a row of kj. One absent entry drops the term.
            const auto ra = bik.row_map[tb.rows[r]];
            const auto ca = bik.col_map[cv];
            const auto rb = bkj.row_map[cv];
            const auto cb = bkj.col_map[tb.cols[c]];
            if (ra == local::kAbsent || ca == local::kAbsent || rb == local::kAbsent ||
                cb == local::kAbsent)
              continue;
            ref(r, c) += x[ik](ra, ca) * y[kj](rb, cb);
          }
    }
    // The dense reference adds in its own order and gets a rounding margin, while the planned
    // product has to match the indexed one exactly.
    EXPECT_LT((z[t] - ref).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_EQ((z[t] - zp[t]).cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(Ragged, DenseOccupiedPairGramIndexesEveryPair) {
  // Nine rows and columns for the 3 * 3 ordered pairs; pair (i, j) has slot i * 3 + j, so (2, 1)
  // has slot 7.
  const local::OoGram g = local::OoGram::dense(Mat::Identity(9, 9), 3);
  EXPECT_EQ(g.n_occ, 3u);
  ASSERT_EQ(g.pair_slot.size(), 9u);
  EXPECT_EQ(g.pair_slot[2 * 3 + 1], 7u);
  EXPECT_EQ(g.gram(4, 4), 1.0);
  EXPECT_TRUE(local::OoGram::dense(Mat(0, 0), 0).pair_slot.empty());
}

}  // namespace
