// The three Kohn-Sham loops on a closed shell: restricted, unrestricted and
// restricted-open solutions of water are one determinant, so with the same grid and
// the same Coulomb and exchange builders the three energies agree.
#include <gtest/gtest.h>

#include <string>

#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix {
namespace {

struct Sto3gWater {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("sto-3g"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
};

const Sto3gWater& sys() {
  static const Sto3gWater x;
  return x;
}

scf::RhfConfig settings(const char* functional) {
  scf::RhfConfig cfg;
  cfg.functional = functional;
  cfg.energy_conv = 1e-11;
  cfg.density_conv = 1e-9;
  cfg.xc_grid = scf::AtomicGridSpec{40, 110, scf::PruneScheme::None};
  cfg.vv10_grid = scf::AtomicGridSpec{30, 50, scf::PruneScheme::None};
  return cfg;
}

struct Energies {
  double rks, uks, roks;
};

Energies three_loops(const scf::RhfConfig& cfg) {
  const core::ParallelContext ctx{};
  const integrals::Operator op = integrals::Operator::coulomb();
  const scf::ScfResult r = scf::solve_rhf(ctx, sys().mol, sys().basis, op, sys().bounds, cfg);
  const scf::ScfResult u = scf::solve_uhf(ctx, sys().mol, sys().basis, sys().bounds, cfg);
  const scf::ScfResult o = scf::solve_rohf(ctx, sys().mol, sys().basis, op, sys().bounds, cfg);
  EXPECT_TRUE(r.converged && u.converged && o.converged);
  return {r.energy, u.energy, o.energy};
}

// Every family the evaluation has: local, gradient, kinetic-energy density, global
// hybrid, range-separated hybrid (short- and long-range exact exchange), and a VV10
// non-local term. The closed-shell loop fits J (and, with exact
// exchange, K) with the universal set unless told otherwise and the open-shell loops
// fit only with named sets, so the sets are named here: then all three loops build
// the same Coulomb and exchange matrices on the same grid.
class KsSpinRoutes : public ::testing::TestWithParam<const char*> {};

TEST_P(KsSpinRoutes, AgreeOnAClosedShell) {
  scf::RhfConfig cfg = settings(GetParam());
  cfg.df_j_aux = "def2-universal-jkfit";
  cfg.df_k_aux = "def2-universal-jkfit";
  const Energies e = three_loops(cfg);
  EXPECT_NEAR(e.uks, e.rks, 1e-8);
  EXPECT_NEAR(e.roks, e.rks, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Functionals, KsSpinRoutes,
                         ::testing::Values("SVWN", "PBE", "SCAN", "B3LYP", "hyb_gga_xc_cam_b3lyp",
                                           "GGA_XC_VV10"),
                         [](const auto& info) { return std::string(info.param); });

// Without named sets the closed-shell loop's energy carries the fitting error of J
// and the open-shell loops' energies do not; the unrestricted one is the exact-integral
// energy on the grid. Reference: psi4 1.3.2, water of molecules.hpp in bohr
// (1.8897261245650618), PBE/STO-3G, scf_type pk, dft_radial_points 75,
// dft_spherical_points 110, dft_radial_scheme TREUTLER, dft_nuclear_scheme TREUTLER,
// dft_basis_tolerance 1e-14, e_convergence 1e-10, d_convergence 1e-9:
// -75.2255302106 for RKS and UKS alike (BECKE partition: -75.2255268745). Measured
// here -75.2255287 (the partitions differ in their size adjustment), and the fitted
// restricted energy -75.2259679; psi4 with scf_type df and df_basis_scf
// def2-qzvpp-jkfit (the universal set) gives -75.2259694199 for RKS and UKS alike
// (BECKE: -75.2259660838), the same 4.39e-4 below its exact-integral energy.
TEST(KsSpinRoutes, ExactUnrestrictedEnergyMatchesPsi4AndTheFittedOneDiffers) {
  scf::RhfConfig cfg = settings("PBE");
  cfg.xc_grid = scf::AtomicGridSpec{75, 110, scf::PruneScheme::None};
  const core::ParallelContext ctx{};
  const scf::ScfResult u = scf::solve_uhf(ctx, sys().mol, sys().basis, sys().bounds, cfg);
  EXPECT_NEAR(u.energy, -75.2255302106, 3e-6);
  const scf::ScfResult r = scf::solve_rhf(ctx, sys().mol, sys().basis,
                                          integrals::Operator::coulomb(), sys().bounds, cfg);
  EXPECT_NEAR(r.energy - u.energy, -4.39e-4, 1e-5);
  EXPECT_NEAR(r.energy, -75.2259694199, 3e-6);
}

}  // namespace
}  // namespace quelix
