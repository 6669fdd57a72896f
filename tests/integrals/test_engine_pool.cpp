// The engine pool: sizing, engine choice per thread, identical results for 1 and 8
// threads, refusal and poisoning.

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "internal_error.hpp"

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

namespace pool = core::pool;

// The basis is built once for the whole suite and only read by the tests, while every test creates
// its own pools from it, so no engine state passes from one test to the next.
class EnginePoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pb_ = new PreparedBasis(PreparedBasis::create(testing::water(), testing::cc_pvdz()));
  }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  static PreparedBasis* pb_;
};
PreparedBasis* EnginePoolTest::pb_ = nullptr;

// All quartets (a b|c d), written to disjoint slots of one tensor by tasks over (a, b).
std::vector<double> all_quartets(EnginePool& ep, const PreparedBasis& pb) {
  const std::size_t ns = pb.nshells, n = pb.nbasis;
  std::vector<double> t(n * n * n * n, 0.0);
  // One index stands for the pair (a, b): with ns = 12, ab = 29 gives a = 2 and b = 5. No two
  // tasks share a pair, so the writes to t need no lock.
  pool::parallel_for(0, ns * ns, 1, [&](std::size_t ab) {
    const std::size_t a = ab / ns, b = ab % ns;
    // Held until the task body ends, so one acquisition covers every (c, d) of this pair.
    auto guard = ep.acquire();
    for (std::size_t c = 0; c < ns; ++c)
      for (std::size_t d = 0; d < ns; ++d) {
        auto blk = guard->compute_quartet(pb, a, b, c, d);
        // The slots of an empty block keep the 0.0 that t was filled with.
        if (blk.empty()) continue;
        const std::size_t nb = pb.shell_dims[b], nc = pb.shell_dims[c], nd = pb.shell_dims[d];
        for (std::size_t i = 0; i < pb.shell_dims[a]; ++i)
          for (std::size_t j = 0; j < nb; ++j)
            for (std::size_t k = 0; k < nc; ++k)
              for (std::size_t l = 0; l < nd; ++l)
                t[(((pb.shell_offsets[a] + i) * n + pb.shell_offsets[b] + j) * n + pb.shell_offsets[c] + k) * n +
                  pb.shell_offsets[d] + l] = blk[((i * nb + j) * nc + k) * nd + l];
      }
  });
  return t;
}

TEST_F(EnginePoolTest, EightWorkersPlusCaller) {
  pool::with_threads(8, [&] {
    EnginePool ep = EnginePool::create(Operator::coulomb(), *pb_, kDefaultPrecision);
    // One engine for each of the 8 workers plus one, at the last index, for a thread outside the
    // pool.
    EXPECT_EQ(ep.size(), 9u);
    EXPECT_EQ(ep.index_for_current_thread(), 8u);  // the caller, outside any task
    std::atomic<int> mismatches{0};
    pool::parallel_for(0, 64, 1, [&](std::size_t) {
      // Tasks run concurrently, so they count into an atomic and the check is made once, after the
      // loop has joined.
      if (ep.index_for_current_thread() != static_cast<std::size_t>(pool::worker_index())) ++mismatches;
    });
    EXPECT_EQ(mismatches.load(), 0);
  });
  pool::with_threads(1, [&] {
    EnginePool ep = EnginePool::create(Operator::coulomb(), *pb_, kDefaultPrecision);
    EXPECT_EQ(ep.size(), 2u);
  });
}

TEST_F(EnginePoolTest, OneAndEightThreadsGiveIdenticalBlocks) {
  // Two terms with different weights make each block a sum, so the comparison also covers how the
  // terms are accumulated.
  const Operator op = Operator::composite({{1.0, OperatorKind::Coulomb, 0.0}, {-0.5, OperatorKind::ErfCoulomb, 0.3}});
  std::vector<double> r1, r8;
  pool::with_threads(1, [&] {
    EnginePool ep = EnginePool::create(op, *pb_, kDefaultPrecision);
    r1 = all_quartets(ep, *pb_);
  });
  pool::with_threads(8, [&] {
    EnginePool ep = EnginePool::create(op, *pb_, kDefaultPrecision);
    r8 = all_quartets(ep, *pb_);
  });
  // Must stop the test on failure, because memcmp below reads r1.size() values from both arrays.
  ASSERT_EQ(r1.size(), r8.size());
  // Compares bits, not values: even 0.0 against -0.0 would fail.
  EXPECT_EQ(std::memcmp(r1.data(), r8.data(), r1.size() * sizeof(double)), 0);
  // A pool sized on 2 threads serves tasks of an 8-thread pool (sharing its last engine).
  std::vector<double> shared;
  EnginePool small = pool::with_threads(2, [&] { return EnginePool::create(op, *pb_, kDefaultPrecision); });
  EXPECT_EQ(small.size(), 3u);
  pool::with_threads(8, [&] { shared = all_quartets(small, *pb_); });
  EXPECT_EQ(std::memcmp(r1.data(), shared.data(), r1.size() * sizeof(double)), 0);
}

TEST_F(EnginePoolTest, RefusedOperator) {
  try {
    // The refusal has to come from create itself; FAIL is reached only if it returns.
    EnginePool::create(Operator::terf(0.4, 1.0), *pb_, kDefaultPrecision);
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_STREQ(e.what(), "libint error: operator Terf not supported for libint2 engines");
  }
}

TEST_F(EnginePoolTest, FailureWhileHoldingPoisonsTheEngine) {
  const std::string text = quelix::testing::invariant_text([&] {
    EnginePool ep = EnginePool::create(Operator::coulomb(), *pb_, kDefaultPrecision);
    try {
      // Unwinding destroys g before the handler is entered, so the engine is released while the
      // exception is in flight.
      auto g = ep.acquire();
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
    // Same thread, hence the same engine as before; this acquire has to report the poisoning.
    ep.acquire();
  });
  EXPECT_NE(text.find("poisoned"), std::string::npos) << text;
}

}  // namespace
}  // namespace quelix::integrals
