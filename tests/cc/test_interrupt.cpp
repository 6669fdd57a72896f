// An interrupt raised while a coupled-cluster iteration runs ends it with the
// interrupt error, never with a result. The iterations are given a threshold they
// cannot meet and an iteration cap they never reach, so they run until the flag
// stops them.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "interrupt_probe.hpp"
#include "quelix/cc/cc.hpp"

namespace {

using namespace std::chrono_literals;
using quelix::cc::CcOptions;
using quelix::cc::LadderVariant;
using quelix::integrals::Operator;

CcOptions endless() {
  CcOptions o;
  o.e_conv = 0.0;  // no energy change is below zero: never converged
  o.max_iter = 1'000'000'000;
  return o;
}

struct Loop {
  const char* name;
  std::function<void()> run;
};

TEST(CcInterrupt, EveryAmplitudeIterationStops) {
  const auto& w = quelix_test::water_rhf();  // the reference is built before any flag
  const std::vector<Loop> loops = {
      {"spin-orbital CCD",
       [&] { (void)quelix::cc::ccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, endless()); }},
      {"closed-shell CCSD",
       [&] {
         (void)quelix::cc::ccsd_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                             endless());
       }},
      {"spin-orbital CCSD",
       [&] { (void)quelix::cc::ccsd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, endless()); }},
      {"LinLCCD Hh",
       [&] {
         (void)quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, endless(),
                                   LadderVariant::Hh);
       }},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    EXPECT_EQ(quelix_test::run_interrupted(loop.run, 150ms), "interrupt");
    // Raised before the first iteration: the first iteration's check fails.
    EXPECT_EQ(quelix_test::run_interrupted(loop.run, 0ms), "interrupt");
  }
}

TEST(CcInterrupt, TriplesCorrectionStops) {
  const auto& w = quelix_test::water_rhf();
  const quelix::cc::CcResult r =
      quelix::cc::ccsd_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, CcOptions{});
  EXPECT_EQ(quelix_test::run_interrupted(
                [&] {
                  (void)quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(),
                                                        w.scf, r, CcOptions{});
                },
                0ms),
            "interrupt");
}

}  // namespace
