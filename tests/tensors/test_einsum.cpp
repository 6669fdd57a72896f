#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "interrupt_probe.hpp"
#include "internal_error.hpp"

#include "quelix/core/pool.hpp"
#include "quelix/tensors/einsum.hpp"

namespace pool = quelix::core::pool;
namespace qt = quelix::tensors;
using qt::Tensor;
using qt::TensorError;
using qt::TensorView;

namespace {

std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

TensorError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const TensorError& e) {
    return e;
  }
  ADD_FAILURE() << "no TensorError";
  return TensorError::output_reshape(0, 0);
}

// The (naux, o, v) x (naux, o, v) -> (o, v, o, v) contraction over the auxiliary axis.
Tensor ovov(const std::vector<double>& x, const std::vector<double>& y, std::size_t naux,
            std::size_t o, std::size_t v) {
  return qt::einsum_binary(TensorView::row_major(x.data(), {naux, o, v}), {1, 2}, {0},
                           TensorView::row_major(y.data(), {naux, o, v}), {1, 2}, {0},
                           {o, v, o, v});
}

}  // namespace

TEST(Einsum, AuxContractionMatchesNaiveLoopAndThreadCounts) {
  // m = o v = 90 rows, k = 300 (three inner blocks), 2 m k n above 2^22: with 8 pool
  // threads the product runs in row bands, with 1 thread serially.
  const std::size_t naux = 300, o = 6, v = 15;
  const std::vector<double> x = random_values(naux * o * v, 1);
  const std::vector<double> y = random_values(naux * o * v, 2);
  ASSERT_FALSE(
      pool::with_threads(1, [&] { return qt::detail::uses_row_bands(o * v, naux, o * v); }));
  ASSERT_TRUE(
      pool::with_threads(8, [&] { return qt::detail::uses_row_bands(o * v, naux, o * v); }));
  const Tensor one = pool::with_threads(1, [&] { return ovov(x, y, naux, o, v); });
  const Tensor eight = pool::with_threads(8, [&] { return ovov(x, y, naux, o, v); });
  ASSERT_EQ(one.shape, (std::vector<std::size_t>{o, v, o, v}));
  ASSERT_EQ(one.data.size(), o * v * o * v);
  EXPECT_EQ(one.data, eight.data);  // bit for bit
  double worst = 0.0;
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t a = 0; a < v; ++a)
      for (std::size_t j = 0; j < o; ++j)
        for (std::size_t b = 0; b < v; ++b) {
          double ref = 0.0;
          for (std::size_t p = 0; p < naux; ++p)
            ref += x[(p * o + i) * v + a] * y[(p * o + j) * v + b];
          worst = std::max(worst, std::fabs(one.data[((i * v + a) * o + j) * v + b] - ref));
        }
  EXPECT_LT(worst, 1e-12);
}

TEST(Einsum, FullContractionToScalar) {
  const std::vector<double> x = random_values(2 * 3 * 4 * 5, 3);
  const std::vector<double> y = random_values(2 * 3 * 4 * 5, 4);
  const Tensor s =
      qt::einsum_binary(TensorView::row_major(x.data(), {2, 3, 4, 5}), {}, {0, 1, 2, 3},
                        TensorView::row_major(y.data(), {2, 3, 4, 5}), {}, {0, 1, 2, 3}, {});
  ASSERT_TRUE(s.shape.empty());
  ASSERT_EQ(s.data.size(), 1u);
  double ref = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) ref += x[i] * y[i];
  EXPECT_NEAR(s.data[0], ref, 1e-13);
}

TEST(Einsum, PairedContractedGroupsAndPermutedOperands) {
  // a: (4, 3, 6) contracted over [0, 2]; b: (6, 4, 5) contracted over [1, 0]; group
  // sizes 24 both; the flattened indices pair (p, q) of a with (q', p') = ... in list order.
  const std::vector<double> x = random_values(4 * 3 * 6, 5);
  const std::vector<double> y = random_values(6 * 4 * 5, 6);
  const Tensor c =
      qt::einsum_binary(TensorView::row_major(x.data(), {4, 3, 6}), {1}, {0, 2},
                        TensorView::row_major(y.data(), {6, 4, 5}), {2}, {1, 0}, {3, 5});
  // a_contracted [0, 2] flattens (p, s) as p * 6 + s; b_contracted [1, 0] flattens
  // (axis1 = u, axis0 = w) as u * 6 + w; equal flat indices pair p = u and s = w.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 5; ++j) {
      double ref = 0.0;
      for (std::size_t p = 0; p < 4; ++p)
        for (std::size_t s = 0; s < 6; ++s) ref += x[(p * 3 + i) * 6 + s] * y[(s * 4 + p) * 5 + j];
      EXPECT_NEAR(c.data[i * 5 + j], ref, 1e-14);
    }
}

TEST(Einsum, StridedAndTransposedViews) {
  // b used as (contracted, free) = (1, 0): the transposed in-place path; a strided
  // view (every other column of a wider buffer) goes through the copy.
  const std::size_t m = 7, k = 9, n = 5;
  const std::vector<double> wide = random_values(m * 2 * k, 7);
  TensorView a{wide.data(), {m, k}, {static_cast<std::ptrdiff_t>(2 * k), 2}};
  const std::vector<double> bt = random_values(n * k, 8);  // stored (n, k)
  const Tensor c =
      qt::einsum_binary(a, {0}, {1}, TensorView::row_major(bt.data(), {n, k}), {0}, {1}, {m, n});
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double ref = 0.0;
      for (std::size_t q = 0; q < k; ++q) ref += wide[i * 2 * k + 2 * q] * bt[j * k + q];
      EXPECT_NEAR(c.data[i * n + j], ref, 1e-14);
    }
  // A large non-contiguous operand (copied in parallel slabs): (64, 32, 40) read as
  // its axis permutation (2, 0, 1).
  const std::size_t d0 = 64, d1 = 32, d2 = 40;
  const std::vector<double> big = random_values(d0 * d1 * d2, 9);
  const std::vector<double> vec = random_values(d1, 10);
  TensorView perm{big.data(),
                  {d2, d0, d1},
                  {1, static_cast<std::ptrdiff_t>(d1 * d2), static_cast<std::ptrdiff_t>(d2)}};
  const Tensor r = pool::with_threads(4, [&] {
    return qt::einsum_binary(perm, {0, 1}, {2}, TensorView::row_major(vec.data(), {d1}), {}, {0},
                             {d2, d0});
  });
  double worst = 0.0;
  for (std::size_t s = 0; s < d2; ++s)
    for (std::size_t p = 0; p < d0; ++p) {
      double ref = 0.0;
      for (std::size_t q = 0; q < d1; ++q) ref += big[(p * d1 + q) * d2 + s] * vec[q];
      worst = std::max(worst, std::fabs(r.data[s * d0 + p] - ref));
    }
  EXPECT_LT(worst, 1e-13);
}

TEST(Einsum, Errors) {
  const std::vector<double> x = random_values(2 * 3 * 6, 11);
  const std::vector<double> y = random_values(8 * 5, 12);
  TensorError e = error_of([&] {
    qt::einsum_binary(TensorView::row_major(x.data(), {2, 3, 6}), {0}, {1, 2},
                      TensorView::row_major(y.data(), {8, 5}), {1}, {0}, {2, 5});
  });
  EXPECT_EQ(e.kind(), TensorError::Kind::ContractedDimMismatch);
  EXPECT_EQ(e.debug(), "ContractedDimMismatch { left: 18, right: 8 }");
  const std::vector<double> z = random_values(6 * 4, 13);
  e = error_of([&] {
    qt::einsum_binary(TensorView::row_major(x.data(), {2, 3, 6}), {0, 1}, {2},
                      TensorView::row_major(z.data(), {6, 4}), {1}, {0}, {5, 5});
  });
  EXPECT_EQ(e.debug(), "OutputReshape { got: 24, want: 25 }");
  EXPECT_STREQ(e.what(), "OutputReshape { got: 24, want: 25 }");
  // Batch sizes are compared before the contracted sizes.
  const std::vector<double> w = random_values(3 * 4 * 7, 14);
  e = error_of([&] {
    qt::einsum_binary_batched(TensorView::row_major(x.data(), {2, 3, 6}), {0}, {1}, {2},
                              TensorView::row_major(w.data(), {3, 4, 7}), {0}, {2}, {1}, {6}, 1.0);
  });
  EXPECT_EQ(e.debug(), "ContractedDimMismatch { left: 2, right: 3 }");
}

TEST(Einsum, BatchedAndScale) {
  const std::size_t p = 3, m = 4, k = 5, n = 2;
  // a stored (m, p, k), b stored (k, n, p): batch axes 1 and 2.
  const std::vector<double> x = random_values(m * p * k, 15);
  const std::vector<double> y = random_values(k * n * p, 16);
  const Tensor c = qt::einsum_binary_batched(TensorView::row_major(x.data(), {m, p, k}), {1}, {0},
                                             {2}, TensorView::row_major(y.data(), {k, n, p}), {2},
                                             {1}, {0}, {p, m * n}, -0.5);
  for (std::size_t b = 0; b < p; ++b)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double ref = 0.0;
        for (std::size_t q = 0; q < k; ++q) ref += x[(i * p + b) * k + q] * y[(q * n + j) * p + b];
        EXPECT_NEAR(c.data[(b * m + i) * n + j], -0.5 * ref, 1e-14);
      }
  // Without batch axes: einsum_binary, scaled unless the scale is exactly 1.
  const Tensor plain =
      qt::einsum_binary(TensorView::row_major(x.data(), {m, p, k}), {0, 1}, {2},
                        TensorView::row_major(y.data(), {k, n, p}), {1, 2}, {0}, {m * p, n * p});
  const Tensor same = qt::einsum_binary_batched(
      TensorView::row_major(x.data(), {m, p, k}), {}, {0, 1}, {2},
      TensorView::row_major(y.data(), {k, n, p}), {7}, {1, 2}, {0}, {m * p, n * p}, 1.0);
  EXPECT_EQ(plain.data, same.data);
  const Tensor twice = qt::einsum_binary_batched(
      TensorView::row_major(x.data(), {m, p, k}), {}, {0, 1}, {2},
      TensorView::row_major(y.data(), {k, n, p}), {}, {1, 2}, {0}, {m * p, n * p}, 2.0);
  for (std::size_t i = 0; i < plain.data.size(); ++i) EXPECT_EQ(twice.data[i], 2.0 * plain.data[i]);
}

TEST(Einsum, WorkSplit) {
  EXPECT_EQ(qt::detail::band_rows(65, 8), 32u);
  EXPECT_EQ(qt::detail::row_bands(65, 32),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 32}, {32, 65}}));
  EXPECT_EQ(qt::detail::row_bands(70, 32),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 32}, {32, 64}, {64, 70}}));
  EXPECT_EQ(qt::detail::band_rows(100000, 2), 256u);
  EXPECT_EQ(qt::detail::band_rows(2000, 3), 168u);  // ceil(2000 / 12) = 167, made even
  EXPECT_EQ(qt::detail::k_blocks(300),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 128}, {128, 256}, {256, 300}}));
  pool::with_threads(8, [] {
    EXPECT_TRUE(qt::detail::uses_row_bands(65, 1000, 100));
    EXPECT_FALSE(qt::detail::uses_row_bands(65, 10, 10));      // below 2^22 flops
    EXPECT_FALSE(qt::detail::uses_row_bands(32, 10000, 100));  // m <= band
    std::vector<int> on_worker(4, 1);
    pool::parallel_for(0, 4, 1, [&](std::size_t i) {
      on_worker[i] = qt::detail::uses_row_bands(65, 1000, 100) ? 1 : 0;
    });
    for (int b : on_worker) EXPECT_EQ(b, 0);
  });
}

TEST(Einsum, ZeroExtents) {
  const std::vector<double> x;
  const std::vector<double> y = random_values(4 * 3, 17);
  // Contraction over an empty axis: zeros of the output shape.
  const Tensor c = qt::einsum_binary(TensorView::row_major(x.data(), {2, 0}), {0}, {1},
                                     TensorView::row_major(x.data(), {0, 3}), {1}, {0}, {2, 3});
  EXPECT_EQ(c.data, std::vector<double>(6, 0.0));
  // An empty free axis: an empty result.
  const Tensor e = qt::einsum_binary(TensorView::row_major(x.data(), {0, 4}), {0}, {1},
                                     TensorView::row_major(y.data(), {4, 3}), {1}, {0}, {0, 3});
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(error_of([&] {
              qt::einsum_binary(TensorView::row_major(x.data(), {0, 4}), {0}, {1},
                                TensorView::row_major(y.data(), {4, 3}), {1}, {0}, {3});
            }).debug(),
            "OutputReshape { got: 0, want: 3 }");
}

TEST(Einsum, BitsIndependentOfThreadCount) {
  // Different pool sizes give different band heights (and 1 thread no bands at all);
  // every row of C is still the same k-blocked product.
  const std::size_t m = 301, k = 200, n = 77;
  const std::vector<double> x = random_values(m * k, 18);
  const std::vector<double> y = random_values(k * n, 19);
  auto run = [&] {
    return qt::einsum_binary(TensorView::row_major(x.data(), {m, k}), {0}, {1},
                             TensorView::row_major(y.data(), {k, n}), {1}, {0}, {m, n});
  };
  const Tensor ref = pool::with_threads(1, run);
  for (int threads : {2, 3, 5, 8}) {
    const Tensor t = pool::with_threads(threads, run);
    EXPECT_EQ(t.data, ref.data) << threads;
  }
}

TEST(Einsum, BrokenAxisListBreaksAnInvariant) {
  const std::vector<double> x(6, 1.0);
  const TensorView v = TensorView::row_major(x.data(), {2, 3});
  EXPECT_INVARIANT_BROKEN(qt::einsum_binary(v, {0}, {0}, v, {1}, {0}, {2, 3}), "axis named twice");
  EXPECT_INVARIANT_BROKEN(qt::einsum_binary(v, {0}, {2}, v, {1}, {0}, {2, 3}), "outside the operand's rank");
  EXPECT_INVARIANT_BROKEN(qt::einsum_binary(v, {0}, {}, v, {1}, {0}, {2, 3}), "axis missing");
}

namespace {

// An interrupt stops a contraction between its blocks: the call throws the interrupt
// error on every path (row bands on the pool, one k-blocked product, batched) and never
// hands back a partly summed product; with the flag lowered the same calls compute.
TEST(Einsum, AnInterruptedContractionThrowsInsteadOfReturning) {
  const std::size_t m = 300, k = 700, n = 260;
  const std::vector<double> x = random_values(m * k, 11), y = random_values(k * n, 12);
  const TensorView a = TensorView::row_major(x.data(), {m, k});
  const TensorView b = TensorView::row_major(y.data(), {k, n});
  const TensorView a3 = TensorView::row_major(x.data(), {3, 100, k});
  const TensorView b3 = TensorView::row_major(y.data(), {3, k, 86});
  const std::vector<std::function<void()>> calls = {
      [&] { (void)qt::einsum_binary(a, {0}, {1}, b, {1}, {0}, {m, n}); },
      [&] { pool::PrivatePool(1).execute([&] { (void)qt::einsum_binary(a, {0}, {1}, b, {1}, {0}, {m, n}); }); },
      [&] {
        (void)qt::einsum_binary_batched(a3, {0}, {1}, {2}, b3, {0}, {2}, {1}, {3, 100, 86}, 1.0);
      },
  };
  for (std::size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(quelix_test::run_interrupted(calls[c], std::chrono::milliseconds(0)), "interrupt");
    EXPECT_EQ(quelix_test::run_interrupted(calls[c], std::chrono::milliseconds(-1)), "result");
  }
}

}  // namespace
