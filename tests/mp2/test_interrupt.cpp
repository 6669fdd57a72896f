// The orbital-response solve stops on the interrupt flag with the interrupt error,
// never with a result (the flag raised before it starts).

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "interrupt_probe.hpp"
#include "mp2_systems.hpp"
#include "quelix/mp2/zvector.hpp"

namespace {

using namespace quelix;
using namespace std::chrono_literals;
using quelix_test::water_rhf;

TEST(Mp2Interrupt, IterativeSolvesStop) {
  const auto& w = water_rhf();
  const std::vector<quelix_test::InterruptCase> loops = {
      {"orbital-response solve", 0ms,
       [&] {
         const Mat rhs = Mat::Constant(19, 5, 0.1);
         (void)mp2::solve_zvector(w.scf.mos_r(), w.scf.eps_r(), rhs, 5, w.basis, w.bounds,
                                  1ull << 30);
       }},
  };
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    EXPECT_EQ(quelix_test::run_interrupted(loop.run, loop.delay), "interrupt");
  }
}

}  // namespace
