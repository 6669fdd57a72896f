// Restricted and unrestricted Kohn-Sham SCF of water W against psi4.
#include <gtest/gtest.h>

#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix {
namespace {

using quelix_test::water;

struct Water {
  core::Molecule mol = water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
};

const Water& w() {
  static const Water x;
  return x;
}

scf::RhfConfig ks(const char* functional) {
  scf::RhfConfig cfg;
  cfg.functional = functional;
  cfg.energy_conv = 1e-10;
  cfg.density_conv = 1e-8;
  cfg.df_j_aux = "def2-universal-jkfit";
  cfg.df_k_aux = "def2-universal-jkfit";
  cfg.xc_grid = scf::AtomicGridSpec{75, 302, scf::PruneScheme::None};
  cfg.vv10_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
  return cfg;
}

// psi4 1.3.2 (Debian), energy('<functional>'), basis cc-pVDZ, scf_type df with
// df_basis_scf def2-qzvpp-jkfit (Weigend's universal JK set, def2-universal-jkfit
// here), e_convergence 1e-10, d_convergence 1e-9, dft_radial_scheme TREUTLER,
// dft_radial_points 75, dft_spherical_points 302, dft_nuclear_scheme TREUTLER,
// dft_basis_tolerance 1e-14, ints_tolerance 1e-14, dft_vv10_radial_points 50,
// dft_vv10_spherical_points 110; symmetry c1, no_com, no_reorient, geometry in bohr
// with 1.8897261245650618. psi4's "SVWN" uses VWN-RPA; the SVWN reference is the
// dictionary functional LDA_X + LDA_C_VWN.
struct KsRef {
  const char* functional;
  double energy;
  double tolerance = 1e-5;
};

class RksEnergy : public ::testing::TestWithParam<KsRef> {};

TEST_P(RksEnergy, WaterMatchesPsi4) {
  const KsRef& r = GetParam();
  const scf::ScfResult res = scf::solve_rhf(core::ParallelContext{}, w().mol, w().basis,
                                            integrals::Operator::coulomb(), w().bounds, ks(r.functional));
  ASSERT_TRUE(res.converged);
  EXPECT_NEAR(res.energy, r.energy, r.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Functionals, RksEnergy,
                         ::testing::Values(KsRef{"SVWN", -75.85471787564308},
                                           KsRef{"PBE", -76.33347189772343},
                                           KsRef{"B3LYP", -76.42038594524504},
                                           KsRef{"PBE0", -76.33884733097247},
                                           // 2.1e-5 above psi4: E_xc of a fixed density
                                           // agrees to 1e-7; the difference is the fitting of
                                           // the range-separated exchange. Here the erfc and
                                           // erf parts are each fitted in their own metric;
                                           // psi4 fits the erf part with the Coulomb metric
                                           // on one side. With exact integrals (scf_type pk)
                                           // psi4 gives -76.391588919082: this fit is 1.9e-5
                                           // below that, psi4's 4.0e-5.
                                           KsRef{"wB97X-V", -76.39162894366487, 3e-5}),
                         [](const auto& info) {
                           std::string n = info.param.functional;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(UksEnergy, ClosedShellWaterEqualsRestricted) {
  for (const char* f : {"PBE", "B3LYP"}) {
    scf::RhfConfig cfg = ks(f);
    cfg.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
    const scf::ScfResult r = scf::solve_rhf(core::ParallelContext{}, w().mol, w().basis,
                                            integrals::Operator::coulomb(), w().bounds, cfg);
    const scf::ScfResult u =
        scf::solve_uhf(core::ParallelContext{}, w().mol, w().basis, w().bounds, cfg);
    EXPECT_NEAR(r.energy, u.energy, 1e-8) << f;
  }
}

TEST(RksEnergy, UnknownFunctionalNamesTheSetUp) {
  try {
    scf::solve_rhf(core::ParallelContext{}, w().mol, w().basis, integrals::Operator::coulomb(),
                   w().bounds, ks("nonsense"));
    FAIL();
  } catch (const QuelixError& e) {
    // The refusal goes on with the names that work (their text is pinned where the
    // name is resolved).
    EXPECT_EQ(std::string(e.what())
                  .rfind("General error: KsXc init for nonsense: unknown libxc functional name: "
                         "nonsense (short names: LDA, ",
                         0),
              0u);
  }
}

}  // namespace
}  // namespace quelix

namespace quelix {
namespace {

// The unrestricted loop with a functional on the OH radical: converged, with
// the usual PBE correlation energy below Hartree-Fock.
TEST(UksEnergy, OpenShellRadicalConverges) {
  const core::Molecule oh = quelix_test::hydroxyl();
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(oh, core::bundled("6-31g"));
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  scf::RhfConfig cfg = ks("PBE");
  cfg.xc_grid = scf::AtomicGridSpec{50, 110, scf::PruneScheme::None};
  cfg.energy_conv = 1e-8;
  cfg.density_conv = 1e-6;
  const scf::ScfResult u = scf::solve_uhf(core::ParallelContext{}, oh, basis, bounds, cfg);
  scf::RhfConfig hf = cfg;
  hf.functional.reset();
  const scf::ScfResult h = scf::solve_uhf(core::ParallelContext{}, oh, basis, bounds, hf);
  ASSERT_TRUE(u.converged);
  EXPECT_LT(u.energy, h.energy - 0.1);
}

}  // namespace
}  // namespace quelix
