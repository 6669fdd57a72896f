// The ring-amplitude fixed point stops on the interrupt flag with the interrupt
// error, never with a result: given a tolerance it cannot meet and a cap it never
// reaches, the flag is raised by a timer while it iterates.

#include <chrono>

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "interrupt_probe.hpp"
#include "quelix/local/local.hpp"

namespace {

using namespace quelix;
using namespace std::chrono_literals;
using quelix_test::water_rhf;

TEST(LocalInterrupt, RingAmplitudeFixedPointStops) {
  const auto& w = water_rhf();
  local::DrpaAmplitudeOptions o;
  o.eps = 0.0;
  o.fp_rtol = 0.0;  // no residual is below zero
  o.max_iter = 1'000'000'000;
  o.compute_reference = false;
  EXPECT_EQ(quelix_test::run_interrupted(
                [&] {
                  (void)local::amplitude_drpa(w.mol, w.basis, w.aux, integrals::Operator::coulomb(),
                                              w.scf, o);
                },
                300ms),
            "interrupt");
}

}  // namespace
