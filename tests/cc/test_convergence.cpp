// The energy threshold of the amplitude iteration, honoured by every driver: a loose
// threshold stops earlier, the default one lands within 1e-8 Eh of a tight run, and
// a threshold that cannot be met ends in the driver's non-convergence error.

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"

namespace {

using quelix::cc::CcOptions;
using quelix::cc::CcResult;
using quelix::cc::LadderVariant;
using quelix::integrals::Operator;

struct Energy {
  double value = 0.0;
  std::uint64_t iterations = 0;
};

struct Driver {
  const char* name;
  std::function<Energy(const CcOptions&)> run;
  const char* stalled;  // the message when the threshold is never met in 3 iterations
};

CcResult closed_shell(const CcOptions& o) {
  const auto& w = quelix_test::water_rhf();
  return quelix::cc::ccsd_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
}

std::vector<Driver> drivers() {
  const auto of = [](const CcResult& r) { return Energy{r.correlation_energy, r.iterations}; };
  return {
      {"spin-orbital CCD",
       [of](const CcOptions& o) {
         const auto& w = quelix_test::water_rhf();
         return of(quelix::cc::ccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o));
       },
       "Convergence error: spin-orbital CCD did not converge"},
      {"closed-shell CCSD", [of](const CcOptions& o) { return of(closed_shell(o)); },
       "Convergence error: closed-shell CCSD did not converge"},
      {"spin-orbital CCSD",
       [of](const CcOptions& o) {
         const auto& w = quelix_test::water_rhf();
         return of(quelix::cc::ccsd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o));
       },
       "Convergence error: spin-orbital CCSD did not converge"},
      // (T) on the amplitudes of a closed-shell CCSD run at that threshold.
      {"closed-shell CCSD(T) reference",
       [](const CcOptions& o) {
         const auto& w = quelix_test::water_rhf();
         const CcResult r = closed_shell(o);
         return Energy{quelix::cc::ccsd_t_closed_shell(w.mol, w.basis, w.aux, Operator::coulomb(),
                                                       w.scf, r, o),
                       r.iterations};
       },
       "Convergence error: closed-shell CCSD did not converge"},
      {"LinLCCD Hh",
       [of](const CcOptions& o) {
         const auto& w = quelix_test::water_rhf();
         return of(quelix::cc::linlccd(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o,
                                       LadderVariant::Hh));
       },
       "Convergence error: LinLCCD Hh did not converge in 3 iterations"},
  };
}

CcOptions with_threshold(double e_conv) {
  CcOptions o;
  o.e_conv = e_conv;
  o.max_iter = 100;
  return o;
}

TEST(AmplitudeIteration, EveryDriverHonoursTheEnergyThreshold) {
  for (const Driver& d : drivers()) {
    const Energy loose = d.run(with_threshold(1e-3));
    const Energy standard = d.run(CcOptions{});
    const Energy tight = d.run(with_threshold(1e-12));
    EXPECT_LT(loose.iterations, standard.iterations) << d.name;
    EXPECT_LT(standard.iterations, tight.iterations) << d.name;
    // The default threshold (1e-8) gives the energy to 1e-8 Eh.
    EXPECT_NEAR(standard.value, tight.value, 1e-8) << d.name;
    EXPECT_NEAR(loose.value, tight.value, 1e-3) << d.name;

    CcOptions never = with_threshold(0.0);
    never.max_iter = 3;
    std::string msg = "(no error)";
    try {
      d.run(never);
    } catch (const quelix::QuelixError& e) {
      msg = e.what();
    }
    EXPECT_EQ(msg, d.stalled) << d.name;
  }
}

}  // namespace
