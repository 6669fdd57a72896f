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
    const Energy tight = d.run(with_threshold(1e-11));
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

namespace {

// psi4 1.3.2 dfocc (qc_module occ), energy('ccsd(t)') with scf_type df, cc_type df,
// df_basis_scf def2-qzvpp-jkfit (psi4's file of the def2 universal JK-fitting set),
// df_basis_cc cc-pVDZ-RI, cc-pVDZ, all electrons, e_convergence 1e-12, d_convergence
// 1e-10, r_convergence 1e-10, symmetry c1, no_com, no_reorient, the geometries below in
// bohr (Angstrom x 1.8897261245650618); values read from the variables "SCF TOTAL
// ENERGY", "CCSD CORRELATION ENERGY" and "(T) CORRECTION ENERGY". (psi4's default
// coupled-cluster module, fnocc, gives another fitted formulation: HCN CCSD
// -0.29753365394, 5.4e-7 Eh away; it is not the reference here.)
struct Psi4Case {
  const char* name;
  const char* xyz;
  double scf, ccsd, triples;
};

const Psi4Case kPsi4Cases[] = {
    {"HCN", "3\n\nH 0 0 -1.0655\nC 0 0 0\nN 0 0 1.1532\n", -92.8832107116646,
     -0.29753419370835843, -0.011938491194191514},
    {"formamide",
     "6\n\nC 0 0.417 0\nO 1.212 0.320 0\nN -0.732 -0.720 0\nH -0.440 1.420 0\n"
     "H -1.740 -0.660 0\nH -0.290 -1.630 0\n",
     -168.94167364144715, -0.507729206290918, -0.015353223404117215},
};

// On the same density-fitted reference (SCF energies equal to 1e-8) the default
// threshold gives dfocc's CCSD and (T) to a few 1e-10: the tolerances fail a 1e-8
// regression of either. The spin-orbital driver, a separate formulation, agrees with the
// closed-shell one to 1e-8.
TEST(AmplitudeIteration, DefaultThresholdMatchesPsi4DfoccOnTheSameReference) {
  for (const Psi4Case& c : kPsi4Cases) {
    quelix_test::Mp2System s(quelix::core::Molecule::parse_xyz(c.xyz, 0, 1), "cc-pvdz",
                             "cc-pvdz-ri");
    quelix::scf::RhfConfig cfg = quelix_test::tight_scf();
    cfg.df_j_aux = "def2-universal-jkfit";
    cfg.df_k_aux = "def2-universal-jkfit";
    s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                   Operator::coulomb(), s.bounds, cfg);
    EXPECT_NEAR(s.scf.energy, c.scf, 1e-8) << c.name;
    const CcOptions o;
    const CcResult r =
        quelix::cc::ccsd_closed_shell(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf, o);
    EXPECT_NEAR(r.correlation_energy, c.ccsd, 5e-9) << c.name;
    const double t =
        quelix::cc::ccsd_t_closed_shell(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf, r, o);
    EXPECT_NEAR(t, c.triples, 5e-9) << c.name;
    // The spin-orbital driver, another formulation of the same equations, agrees (on
    // the smaller molecule: its (2nv)^4 blocks are large).
    if (std::string(c.name) == "HCN") {
      const CcResult so = quelix::cc::ccsd(s.mol, s.basis, s.aux, Operator::coulomb(), s.scf, o);
      EXPECT_NEAR(so.correlation_energy, r.correlation_energy, 1e-8) << c.name;
    }
  }
}

}  // namespace
