// Deterministic banded reduction: band sizing, the band byte setting, and the fixed
// summation order for any band width and thread count.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/jk/reduce.hpp"
#include "env_guard.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace pool = quelix::core::pool;
namespace jk = quelix::jk;

using quelix_test::EnvGuard;

// Partial of item t: values whose sums round differently in different orders.
Mat partial_for(std::uint64_t t, Eigen::Index n) {
  // The seed depends on t alone, so item t yields the same matrix on any thread and in any call,
  // and a test can rebuild it for its reference sum.
  std::mt19937_64 rng(1000 + t);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat p(n, n);
  // The scale cycles with t from 1e-3 (t = 0) to 1e3 (t = 6) and starts again at t = 7, so
  // neighbouring partials differ in magnitude and a changed order shows in the last bits.
  const double scale = std::pow(10.0, static_cast<double>(t % 7) - 3.0);
  for (Eigen::Index i = 0; i < p.size(); ++i) p.data()[i] = u(rng) * scale;
  return p;
}

TEST(BandWidth, CountsWholeMatrices) {
  struct Case {
    std::uint64_t nbf, bytes, expected;
  };
  // The width is the budget divided by 8 * nbf^2 bytes, rounded down, and at least 1. For nbf 1000
  // a matrix takes 8000000 bytes, and 536870912 / 8000000 = 67.1 gives 67.
  const Case cases[] = {
      {10, 800, 1},        // exactly one 10x10 matrix
      {10, 799, 1},        // less than one: still 1
      {10, 0, 1},          // no budget: still 1
      {10, 8000, 10},
      {10, 8799, 10},
      {0, 80, 10},         // nbf 0 counts as 1: 8 bytes per matrix
      {1, 7, 1},
      {1000, 536870912, 67},
  };
  for (const Case& c : cases) EXPECT_EQ(jk::band_width(c.nbf, c.bytes), c.expected) << c.nbf << " " << c.bytes;
}

TEST(ResolveBandBytes, UnsetUsesQuarterOfBudgetCapped) {
  EnvGuard env("QUELIX_REDUCE_BAND_BYTES", nullptr);
  EXPECT_EQ(jk::resolve_band_bytes(1073741824ull), 268435456ull);
  // A quarter would be 1073741824; the cap of 536870912 applies instead.
  EXPECT_EQ(jk::resolve_band_bytes(4294967296ull), 536870912ull);
  // 2 / 4 rounds down to 0, which is raised to 1 so that the band size stays positive.
  EXPECT_EQ(jk::resolve_band_bytes(2), 1ull);
}

TEST(ResolveBandBytes, EnvironmentValues) {
  struct Case {
    const char* value;
    std::uint64_t expected;
    const char* line;  // expected standard-error text, empty for none
  };
  const Case cases[] = {
      {" 1048576 ", 1048576, ""},
      {"+4096", 4096, ""},
      {"99999999999", 99999999999ull, ""},  // far above the budget: used unchanged
      {"0", 536870912,
       "[config] QUELIX_REDUCE_BAND_BYTES: must be > 0; using default 536870912\n"},
      {"", 536870912,
       "[config] QUELIX_REDUCE_BAND_BYTES: cannot parse integer from empty string; using default "
       "536870912\n"},
      {"12x", 536870912,
       "[config] QUELIX_REDUCE_BAND_BYTES: invalid digit found in string; using default "
       "536870912\n"},
  };
  for (const Case& c : cases) {
    EnvGuard env("QUELIX_REDUCE_BAND_BYTES", c.value);
    testing::internal::CaptureStderr();
    // A quarter of this budget would be 256, so the expected 536870912 shows that a rejected value
    // falls back to the fixed default and not to a share of the budget.
    const std::uint64_t got = jk::resolve_band_bytes(1024);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected) << '"' << c.value << '"';
    EXPECT_EQ(err, c.line) << '"' << c.value << '"';
  }
}

TEST(GroupedSum, NoItemsLeavesAccumulatorAlone) {
  // The non-zero start makes an accumulator that was reset to zero fail the comparison.
  Mat acc = Mat::Constant(3, 3, 2.5);
  bool called = false;
  jk::grouped_deterministic_sum(acc, 0, 3, 1 << 20, [&](std::uint64_t) {
    called = true;
    return Mat(Mat::Zero(3, 3));
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(acc, Mat::Constant(3, 3, 2.5));
}

TEST(GroupedSum, SameBitsForEveryBandWidthAndThreadCount) {
  const Eigen::Index n = 13;
  const std::uint64_t items = 23;
  // The reference: partials added in item order on top of a non-zero accumulator.
  Mat start = partial_for(999, n);
  // The start value is the first term of the chain: summing the partials separately and adding
  // that total to it could round differently.
  Mat expected = start;
  for (std::uint64_t t = 0; t < items; ++t) expected += partial_for(t, n);

  const std::uint64_t per = static_cast<std::uint64_t>(n * n * 8);
  // With 23 items these budgets give bands of 1, 1, 2, 7, 23 and 23 items. Widths 2 and 7 leave a
  // shorter last band (1 and 2 items), and the largest budget has room for more items than exist.
  for (std::uint64_t band : {std::uint64_t{0}, per, 2 * per, 7 * per, items * per, 1000 * per}) {
    for (int threads : {1, 8}) {
      Mat acc = start;
      pool::with_threads(threads, [&] {
        jk::grouped_deterministic_sum(acc, items, static_cast<std::uint64_t>(n), band,
                                       [&](std::uint64_t t) { return partial_for(t, n); });
      });
      // Comparing bytes allows no tolerance and even tells -0.0 from 0.0.
      EXPECT_EQ(0, std::memcmp(acc.data(), expected.data(), sizeof(double) * acc.size()))
          << "band bytes " << band << ", threads " << threads;
    }
  }
}

TEST(GroupedSum, ErrorInThirdBandKeepsEarlierBands) {
  const Eigen::Index n = 4;
  const std::uint64_t per = static_cast<std::uint64_t>(n * n * 8);
  // The counters are atomic because items of one band may run at the same time.
  std::vector<std::atomic<int>> calls(8);
  Mat acc = Mat::Zero(n, n);
  try {
    // Bands of two items: {0,1} {2,3} {4,5} {6,7}; item 5 fails.
    jk::grouped_deterministic_sum(acc, 8, static_cast<std::uint64_t>(n), 2 * per,
                                   [&](std::uint64_t t) -> Mat {
                                     // Counting comes before the throw, so a failing item is
                                     // recorded as called too.
                                     calls[t]++;
                                     if (t == 5) throw QuelixError::general("item 5 failed");
                                     return Mat::Constant(n, n, static_cast<double>(t + 1));
                                   });
    FAIL() << "the item error must be returned";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.display(), "General error: item 5 failed");
  }
  // Items 0 to 3 add 1 + 2 + 3 + 4 = 10. Item 4 would add 5, but it shares its band with the
  // failing item, so nothing of it may reach the accumulator.
  EXPECT_EQ(acc, Mat::Constant(n, n, 1.0 + 2.0 + 3.0 + 4.0));
  // The band {6,7} must not start once an earlier band has failed.
  EXPECT_EQ(calls[6].load(), 0);
  EXPECT_EQ(calls[7].load(), 0);
}

TEST(GroupedSum, LeadingBlockPartials) {
  Mat acc = Mat::Constant(5, 5, 1.0);
  jk::grouped_deterministic_sum(acc, 3, 5, 1 << 20, [&](std::uint64_t t) {
    const Eigen::Index m = static_cast<Eigen::Index>(t) + 2;  // 2x2, 3x3, 4x4
    return Mat(Mat::Constant(m, m, 1.0));
  });
  Mat expected = Mat::Constant(5, 5, 1.0);
  // The blocks overlap at the top left: the inner 2x2 ends at 4, the rim around it at 3, the next
  // at 2, and the last row and column keep 1.
  expected.topLeftCorner(4, 4).array() += 1.0;
  expected.topLeftCorner(3, 3).array() += 1.0;
  expected.topLeftCorner(2, 2).array() += 1.0;
  EXPECT_EQ(acc, expected);
}

TEST(GroupedSumSized, BandsFollowItemSizes) {
  // Sizes 3, 3, 5, 1, 1, 9 against a budget of 6: bands {0,1} {2,3} {4} {5}.
  const std::vector<std::uint64_t> sizes = {3, 3, 5, 1, 1, 9};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bands;
  // A band closes when the next size would exceed the budget: 3 + 3 = 6 still fits, while 1 + 9
  // does not. Size 9 is over the budget by itself and still gets a band. The end index is
  // exclusive.
  jk::detail::for_each_band(sizes.size(), 6, [&](std::uint64_t t) { return sizes[t]; },
                             [&](std::uint64_t s, std::uint64_t e) { bands.emplace_back(s, e); });
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, 2}, {2, 4}, {4, 5}, {5, 6}};
  EXPECT_EQ(bands, expected);

  const Eigen::Index n = 9;
  Mat expected_sum = Mat::Zero(n, n);
  for (std::uint64_t t = 0; t < 20; ++t) expected_sum += partial_for(t, n);
  // At 648 bytes per item (9 * 9 * 8), the budgets give bands of one item, of three (1944 bytes),
  // and one band of all 20.
  for (std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{2000}, std::uint64_t{1} << 30}) {
    Mat acc = Mat::Zero(n, n);
    pool::with_threads(8, [&] {
      jk::grouped_deterministic_sum_sized(acc, 20, budget, [&](std::uint64_t) { return 648; },
                                           [&](std::uint64_t t) { return partial_for(t, n); });
    });
    EXPECT_EQ(0, std::memcmp(acc.data(), expected_sum.data(), sizeof(double) * acc.size())) << budget;
  }
}

TEST(AddInOrder, ParallelRowsMatchSerialOrder) {
  // Large enough to go through the pool.
  const Eigen::Index n = 300;
  std::vector<Mat> parts;
  // The sizes fall from 300 to 140 in steps of 40, so lower rows receive fewer parts than upper
  // ones.
  for (std::uint64_t t = 0; t < 5; ++t) parts.push_back(partial_for(t, n - 40 * static_cast<Eigen::Index>(t)));
  Mat expected = partial_for(77, n);
  // Copied before the serial loop below changes expected, so both sums start from the same bits.
  Mat acc = expected;
  for (const Mat& p : parts) expected.topLeftCorner(p.rows(), p.cols()) += p;
  std::vector<const Mat*> views;
  // The pointers are taken only after parts is complete, since a growing vector would move its
  // matrices and leave them dangling.
  for (const Mat& p : parts) views.push_back(&p);
  pool::with_threads(8, [&] { jk::add_in_order(acc, views); });
  EXPECT_EQ(0, std::memcmp(acc.data(), expected.data(), sizeof(double) * acc.size()));
}

}  // namespace
