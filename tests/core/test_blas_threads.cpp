#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/pool.hpp"
#include "env_guard.hpp"

namespace core = quelix::core;

namespace {

using quelix_test::EnvGuard;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

TEST(InitThreading, EdgeTable) {
  struct Case {
    const char* value;  // nullptr: unset
    int threads;
    const char* after;  // the variable afterwards
  };
  const Case cases[] = {
      {nullptr, 1, "1"}, {" 8 ", 8, " 8 "}, {"0", 1, "0"}, {"-2", 1, "1"},
      {"many", 1, "1"},  {"+3", 3, "+3"},   {"", 1, "1"},  {"99999999999999999999999", 1, "1"},
  };
  for (const Case& c : cases) {
    EnvGuard guard("OPENBLAS_NUM_THREADS", c.value);
    core::detail::blas_set_threads(5);
    core::init_threading();
    EXPECT_EQ(core::blas_threads_now(), c.threads) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(env("OPENBLAS_NUM_THREADS"), std::optional<std::string>(c.after))
        << (c.value ? c.value : "<unset>");
  }
  core::detail::blas_set_threads(1);
}

TEST(WithBlasThreads, ScopedAndRestored) {
  core::detail::blas_set_threads(1);
  int inside = core::with_blas_threads(4, [] { return core::blas_threads_now(); });
  EXPECT_EQ(inside, 4);
  EXPECT_EQ(core::blas_threads_now(), 1);

  // n = 0 runs with one thread.
  core::detail::blas_set_threads(3);
  EXPECT_EQ(core::with_blas_threads(0, [] { return core::blas_threads_now(); }), 1);
  EXPECT_EQ(core::blas_threads_now(), 3);

  // Nested scopes restore in reverse order.
  core::with_blas_threads(2, [] {
    core::with_blas_threads(6, [] { EXPECT_EQ(core::blas_threads_now(), 6); });
    EXPECT_EQ(core::blas_threads_now(), 2);
  });
  EXPECT_EQ(core::blas_threads_now(), 3);

  // A body that throws still restores the count.
  EXPECT_THROW(core::with_blas_threads(5, []() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_EQ(core::blas_threads_now(), 3);
  core::detail::blas_set_threads(1);
}

TEST(OptInBlasThreads, FromEnvironmentAndOnPoolWorkers) {
  {
    EnvGuard guard("QUELIX_BLAS_THREADS", nullptr);
    EXPECT_EQ(core::opt_in_blas_threads(), 1u);
  }
  EnvGuard guard("QUELIX_BLAS_THREADS", "16");
  EXPECT_EQ(core::opt_in_blas_threads(), 16u);
  {
    EnvGuard zero("QUELIX_BLAS_THREADS", "0");
    EXPECT_EQ(core::opt_in_blas_threads(), 1u);
  }
  // Inside pool tasks dense calls stay single-threaded.
  std::vector<std::uint64_t> seen(64, 0);
  core::pool::with_threads(4, [&] {
    core::pool::parallel_for(0, seen.size(), 1,
                             [&](std::size_t i) { seen[i] = core::opt_in_blas_threads(); });
  });
  for (std::uint64_t s : seen) EXPECT_EQ(s, 1u);
}

// Small dense steps stay on one thread whatever the setting; from the threshold order on
// they take the setting.
TEST(OptInBlasThreads, SmallOrdersStayOnOneThread) {
  EnvGuard guard("QUELIX_BLAS_THREADS", "8");
  EXPECT_EQ(core::opt_in_blas_threads_for(0), 1u);
  EXPECT_EQ(core::opt_in_blas_threads_for(86), 1u);
  EXPECT_EQ(core::opt_in_blas_threads_for(core::kThreadedBlasMinOrder - 1), 1u);
  EXPECT_EQ(core::opt_in_blas_threads_for(core::kThreadedBlasMinOrder), 8u);
  EXPECT_EQ(core::opt_in_blas_threads_for(4000), 8u);
}

// Pool tasks asking for one BLAS thread at the same time: none of them may see the
// count put back while it still runs, and the last one restores what the first found.
TEST(WithBlasThreads, ConcurrentOneThreadScopesStayLoweredUntilTheLastEnds) {
  core::detail::blas_set_threads(4);
  std::atomic<int> wrong{0};
  core::pool::with_threads(8, [&] {
    core::pool::parallel_for(0, 256, 1, [&](std::size_t) {
      core::with_blas_threads(1, [&] {
        for (int r = 0; r < 50; ++r) {
          if (core::blas_threads_now() != 1) wrong.fetch_add(1);
          std::this_thread::yield();
        }
      });
    });
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(core::blas_threads_now(), 4);
  // A raised scope afterwards works as before.
  EXPECT_EQ(core::with_blas_threads(3, [] { return core::blas_threads_now(); }), 3);
  EXPECT_EQ(core::blas_threads_now(), 4);

  // A raised scope inside this thread's own one-thread scope still raises, and the
  // lowering is undone afterwards.
  core::with_blas_threads(1, [] {
    EXPECT_EQ(core::with_blas_threads(2, [] { return core::blas_threads_now(); }), 2);
    EXPECT_EQ(core::blas_threads_now(), 1);
  });
  EXPECT_EQ(core::blas_threads_now(), 4);
  core::detail::blas_set_threads(1);
}
