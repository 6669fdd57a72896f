#include <atomic>
#include <cstddef>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/pool.hpp"
#include "quelix/core/worker_slots.hpp"

namespace core = quelix::core;

// A value made on first use: counts how often it was made and how many borrowers it had.
struct Counted {
  explicit Counted(std::atomic<int>& made) { ++made; }
  int uses = 0;
};

TEST(LazyWorkerSlots, MakesAtMostOneValuePerWorker) {
  constexpr int kThreads = 4;
  core::pool::with_threads(kThreads, [] {
    std::atomic<int> made{0};
    core::LazyWorkerSlots<Counted> slots;
    std::atomic<int> borrows{0};
    core::pool::parallel_for(0, 2000, 1, [&](std::size_t) {
      const auto held = slots.borrow([&] { return Counted(made); });
      ++held->uses;
      ++borrows;
    });
    EXPECT_EQ(borrows.load(), 2000);
    // One per pool worker plus the one of threads outside it, never one per task.
    EXPECT_GE(made.load(), 1);
    EXPECT_LE(made.load(), core::pool::worker_count() + 1);
  });
}

TEST(LazyWorkerSlots, ABorrowNestedOnTheSameThreadGetsItsOwnValue) {
  std::atomic<int> made{0};
  core::LazyWorkerSlots<Counted> slots;
  auto make = [&] { return Counted(made); };
  const Counted* kept = nullptr;
  {
    const auto outer = slots.borrow(make);
    kept = &*outer;
    {
      const auto inner = slots.borrow(make);
      EXPECT_NE(&*outer, &*inner);
      ++inner->uses;
    }
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(outer->uses, 0);
    ++outer->uses;
  }
  // Once the outer borrow has ended, the slot's value is handed out again, not made anew.
  const auto again = slots.borrow(make);
  EXPECT_EQ(&*again, kept);
  EXPECT_EQ(again->uses, 1);
  EXPECT_EQ(made.load(), 2);
}
