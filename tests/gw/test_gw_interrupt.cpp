// The outer evGW/evGW0 sweeps and the quasiparticle solves stop on the interrupt
// flag with the interrupt error, and a threshold that could never be met is refused
// before any work.

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "../mp2/mp2_systems.hpp"
#include "interrupt_probe.hpp"
#include "quelix/core/error.hpp"
#include "quelix/gw/gw.hpp"

namespace {

namespace gw = quelix::gw;
namespace rpa = quelix::rpa;
using namespace std::chrono_literals;
using quelix::Mat;
using quelix::integrals::Operator;
using quelix_test::water_rhf;

// Shared by the direct screening run and the run_gw calls, so they work with the same settings.
rpa::PdepRpaOptions screening_options() {
  rpa::PdepRpaOptions o;
  o.n_quad = 20;
  o.u0 = 0.5;
  o.trunc_thresh = 1e-4;
  o.eigensolver_conv_thresh = 1e-6;
  o.keep_inverse_dielectric = true;
  o.keep_freq_eigenvalues = true;
  return o;
}

// An outer loop that is never converged (threshold 0) and never reaches its cap.
gw::GwOptions endless(gw::GwMethod method) {
  gw::GwOptions o;
  o.method = method;
  // The upper end is excluded: MOs 4 and 5, the HOMO and LUMO of water with its five occupied
  // orbitals. The direct calls below pass the same 4 and 6.
  o.qp_mos = std::pair<std::size_t, std::size_t>{4, 6};
  // Zero is the smallest value the threshold check lets through.
  o.ev_conv_thresh = 0.0;
  o.max_ev_iter = 100'000'000;
  return o;
}

TEST(GwInterrupt, OuterSweepsAndQuasiparticleSolvesStop) {
  const auto& w = water_rhf();
  // The tensor and the screening are computed once, outside the closures, so the first two loops
  // start directly in the sweeps or solves under test.
  const auto mob =
      gw::build_full_b(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, 0, std::nullopt);
  const auto pdep =
      rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, screening_options());
  const Mat v = gw::redress_with_check(mob.metric_inv_sqrt, pdep.eigenpotentials).first;
  struct Loop {
    const char* name;
    std::chrono::milliseconds delay;
    std::function<void()> run;
  };
  // The closures hold references to the locals above and must run before the test returns. G0W0
  // has no outer sweeps for the zero threshold to prolong, and it gets no delay.
  const std::vector<Loop> loops = {
      {"evGW0 sweeps", 150ms,
       [&] { (void)gw::run_evgw0(mob, v, pdep, 4, 6, endless(gw::GwMethod::EvGw0), std::nullopt); }},
      {"G0W0 quasiparticle solves", 0ms,
       [&] { (void)gw::run_g0w0(mob, v, pdep, 4, 6, endless(gw::GwMethod::G0W0), std::nullopt); }},
      {"evGW sweeps through run_gw", 0ms,
       [&] {
         (void)gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, screening_options(),
                          endless(gw::GwMethod::EvGw), std::nullopt);
       }},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    // A sweep that ignored the flag would carry on towards its cap of 100,000,000, so a lost check
    // shows up as a hang rather than a quick failure.
    EXPECT_EQ(quelix_test::run_interrupted(loop.run, loop.delay), "interrupt");
  }
}

TEST(GwInterrupt, ThresholdThatCanNeverBeMetIsRefused) {
  const auto& w = water_rhf();
  // NaN needs its own case: every ordered comparison with it is false, so a plain test for "less
  // than zero" would let it pass.
  for (const double bad : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    gw::GwOptions o = endless(gw::GwMethod::EvGw);
    o.ev_conv_thresh = bad;
    try {
      (void)gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, screening_options(), o,
                       std::nullopt);
      ADD_FAILURE() << "threshold " << bad << " accepted";
    } catch (const quelix::core::QuelixError& e) {
      // Matches the text up to the offending value, whose formatting is left open.
      EXPECT_NE(std::string(e.what()).find("run_gw: ev_conv_thresh must be a number >= 0; got "),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
