/*
 * Checks how ParallelContext divides work between ranks and how one process-wide flag, INTERRUPT,
 * stops work. The flag can be set directly, by SIGINT or by the test hook, and the next check or
 * poll then throws. Tests that set it run in a child process and report through its exit code, so
 * the flag stays clear for the other tests.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"

namespace core = quelix::core;
using core::ParallelContext;

TEST(ParallelContext, AuxBand) {
  using Band = std::pair<std::uint64_t, std::uint64_t>;
  // Bands are half-open and contiguous, and the remainder goes to the first ranks: 10 over 3 gives
  // 4, 3 and 3.
  EXPECT_EQ((ParallelContext{0, 3}.aux_band(10)), Band(0, 4));
  EXPECT_EQ((ParallelContext{1, 3}.aux_band(10)), Band(4, 7));
  EXPECT_EQ((ParallelContext{2, 3}.aux_band(10)), Band(7, 10));
  EXPECT_EQ((ParallelContext{0, 4}.aux_band(2)), Band(0, 1));
  EXPECT_EQ((ParallelContext{1, 4}.aux_band(2)), Band(1, 2));
  // With more ranks than items the later bands are empty but still valid, starting and ending at
  // 2.
  EXPECT_EQ((ParallelContext{2, 4}.aux_band(2)), Band(2, 2));
  EXPECT_EQ((ParallelContext{3, 4}.aux_band(2)), Band(2, 2));
  // A size of 0 is treated as 1, which avoids a division by zero.
  EXPECT_EQ((ParallelContext{0, 0}.aux_band(5)), Band(0, 5));
  EXPECT_EQ((ParallelContext{}.aux_band(7)), Band(0, 7));
}

TEST(ParallelContext, Stripe) {
  const std::vector<int> items{10, 11, 12, 13, 14, 15, 16};
  // Rank 1 of 3 takes the indices 1 and 4, those with index % 3 == 1.
  EXPECT_EQ((ParallelContext{1, 3}.stripe(items)), (std::vector<int>{11, 14}));
  EXPECT_EQ((ParallelContext{0, 1}.stripe(items)), items);
  EXPECT_EQ((ParallelContext{0, 3}.stripe(items)), (std::vector<int>{10, 13, 16}));
}

// The flag is never cleared, so everything that sets it runs in a child process.
TEST(Interrupt, FlagMakesEveryLaterCheckFail) {
  // This style starts the test program again for the child, so the lines before EXPECT_EXIT run
  // there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_NO_THROW(ParallelContext{}.check_interrupted());
  auto child = [] {
    core::INTERRUPT.exchange(true);
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
      try {
        ParallelContext{static_cast<std::uint64_t>(i), 2}.check_interrupted();
      } catch (const quelix::QuelixError& e) {
        if (e.kind() == quelix::ErrorKind::Interrupted &&
            std::string(e.what()) == "libint error: Interrupted by user")
          ++failures;
      }
    }
    // _Exit leaves at once, without atexit handlers or static destructors.
    std::_Exit(failures == 2 ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Interrupt, SigintSetsFlagAndWritesBanner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    if (!core::install_interrupt_handler()) std::_Exit(2);
    ::kill(::getpid(), SIGINT);
    // Waits about two seconds at least before giving up, since another thread may handle the
    // signal.
    for (int i = 0; i < 2000 && !core::INTERRUPT.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::_Exit(core::INTERRUPT.load() ? 0 : 3);
  };
  // The text is a regular expression matched against the child's stderr, hence the escaped
  // brackets and dots.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0),
              "\n\\[Quelix\\] Interrupt signal caught! Bailing out of kernels\\.\\.\\.\n");
}

// The hook raises the flag just after its k-th poll has read it: that poll passes, the
// next one fails.
TEST(Interrupt, HookRaisesTheFlagAfterTheKthPoll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    core::testing::raise_interrupt_at_poll(3);
    int passed = 0;
    try {
      for (int i = 0; i < 10; ++i) {
        core::poll_interrupt();
        ++passed;
      }
    } catch (const quelix::QuelixError& e) {
      if (e.kind() != quelix::ErrorKind::Interrupted) std::_Exit(1);
    }
    // Polls 1 to 3 pass and the fourth throws without being counted. Had the hook done nothing,
    // all ten would pass and the code would be 2.
    std::_Exit(passed == 3 && core::testing::polls_counted() == 3 ? 0 : 2);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Counting raises nothing, and a disarmed hook counts nothing.
TEST(Interrupt, CountingPollsRaisesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    core::testing::count_polls();
    for (int i = 0; i < 7; ++i) core::poll_interrupt();
    if (core::testing::polls_counted() != 7 || core::INTERRUPT.load()) std::_Exit(1);
    // Position 0 disarms the hook and leaves the count at 0, so seven further polls must not move
    // it.
    core::testing::raise_interrupt_at_poll(0);
    for (int i = 0; i < 7; ++i) core::poll_interrupt();
    std::_Exit(core::testing::polls_counted() == 0 && !core::INTERRUPT.load() ? 0 : 2);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}
