// Hirshfeld-partitioned RPA polarisabilities on the cube grid: a lone neon atom
// against the molecular tensor, the dynamic form at ω = 0 against the static one,
// the proatom provider, the debug lines and the refusals.

#include <cmath>

#include "../mp2/mp2_systems.hpp"
#include "env_guard.hpp"
#include "error_text.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/rpa/dispersion.hpp"
#include "quelix/rpa/polarizability.hpp"
#include "quelix/scf/uhf.hpp"
#include "rpa_spectrum.hpp"
#include "quelix/props/hirshfeld.hpp"

namespace {

namespace rpa = quelix::rpa;
using quelix::integrals::Operator;
using quelix_test::EnvGuard;
using quelix_test::Mp2System;


TEST(HirshfeldPolarizability, LoneAtomCarriesTheMolecularResponse) {
  const auto& ne = quelix_test::neon_rhf();
  const auto set = quelix::core::bundled("cc-pvdz");
  const auto mol =
      rpa::pdep_polarizability_static(ne.mol, ne.basis, ne.aux, ne.scf, Operator::coulomb(), {});
  const auto atoms = rpa::pdep_polarizability_hirshfeld(ne.mol, ne.basis, set, ne.aux, ne.scf,
                                                        Operator::coulomb(), {}, nullptr);
  ASSERT_EQ(atoms.size(), 1u);
  // Weights are 1 wherever the proatom is above 1e-12; what remains is the error of
  // the 0.2-bohr cube grid on the dipole integrals.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(atoms[0][k][k] / mol.tensor[k][k], 1.0, 5e-3);
}

TEST(HirshfeldPolarizability, WaterStaticDynamicProviderAndDebugLines) {
  const auto& w = quelix_test::water_rhf();
  const auto set = quelix::core::bundled("cc-pvdz");
  EnvGuard spacing("QUELIX_HIRSHFELD_SPACING", "0.3");
  EnvGuard debug("QUELIX_DEBUG_HIRSHFELD", "0");
  testing::internal::CaptureStderr();
  const auto st = rpa::pdep_polarizability_hirshfeld(w.mol, w.basis, set, w.aux, w.scf,
                                                     Operator::coulomb(), {}, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(err.rfind("[hirshfeld] grid ", 0), 0u) << err;
  EXPECT_NE(err.find("(spacing=0.3, margin=6)\n[hirshfeld] atom 0 (Z=8) α_iso = "), std::string::npos)
      << err;
  EXPECT_NE(err.find("[hirshfeld] atom 2 (Z=1) α_iso = "), std::string::npos) << err;
  for (const auto& t : st)
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) EXPECT_EQ(t[k][l], t[l][k]);
  EXPECT_GT(st[0][2][2], st[1][2][2]);
  // The cube grid is not mirror-symmetric: the hydrogens agree to its accuracy.
  EXPECT_NEAR(st[1][2][2], st[2][2][2], 1e-3 * st[1][2][2]);

  // A provider asked once per atom with (Z, 0); an empty answer is the fallback.
  int calls = 0;
  const rpa::ProatomProvider none = [&](std::int32_t z, std::int32_t v) {
    ++calls;
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(z == 8 || z == 1);
    return std::optional<quelix::props::RadialProatom>{};
  };
  EnvGuard quiet("QUELIX_DEBUG_HIRSHFELD", nullptr);
  const auto same = rpa::pdep_polarizability_hirshfeld(w.mol, w.basis, set, w.aux, w.scf,
                                                       Operator::coulomb(), {}, &none);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(same, st);
  // A flat oxygen table pulls charge onto the oxygen and raises its share.
  const rpa::ProatomProvider oxygen = [](std::int32_t z, std::int32_t) {
    std::optional<quelix::props::RadialProatom> p;
    if (z == 8) p = quelix::props::RadialProatom{{0.0, 3.0}, {1.0, 1.0}};
    return p;
  };
  const auto heavy = rpa::pdep_polarizability_hirshfeld(w.mol, w.basis, set, w.aux, w.scf,
                                                        Operator::coulomb(), {}, &oxygen);
  EXPECT_NE(heavy[0][2][2], st[0][2][2]);

  const auto dyn = rpa::pdep_polarizability_hirshfeld_dynamic(
      w.mol, w.basis, set, w.aux, w.scf, Operator::coulomb(), {}, {0.0, 0.5}, nullptr);
  ASSERT_EQ(dyn.size(), 3u);
  for (std::size_t a = 0; a < 3; ++a) {
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l)
        EXPECT_NEAR(dyn[a][0][k][l], st[a][k][l], 1e-12 * (1 + std::abs(st[a][k][l])));
    EXPECT_LT(dyn[a][1][2][2], dyn[a][0][2][2]);
  }
  // The C6 source takes these atoms when asked for the Hirshfeld partition.
  rpa::PdepRpaOptions o;
  o.n_quad = 4;
  const auto pol = rpa::pdep_dynamic_polarizability(w.mol, w.basis, set, w.aux, w.scf,
                                                    Operator::coulomb(), o, true, nullptr);
  const auto direct = rpa::pdep_polarizability_hirshfeld_dynamic(
      w.mol, w.basis, set, w.aux, w.scf, Operator::coulomb(), o, pol.freqs, nullptr);
  EXPECT_EQ(pol.alpha_atomic_dynamic, direct);
}

// The proatom density of the partition at distance r from a lone atom.
double free_density(const quelix::core::Atom& atom, const rpa::ProatomProvider* provider, double r) {
  quelix::core::Molecule mol;
  mol.atoms.push_back(atom);
  return quelix::props::proatom_densities(mol, quelix::props::resolve_proatoms(mol, provider),
                                       {{r + atom.position[0], atom.position[1], atom.position[2]}})(0, 0);
}

TEST(HirshfeldPolarizability, FreeAtomDensities) {
  // Hydrogen: R = 0.25 Å, ρ(0) = ζ³/π; argon uses 0.71 Å, potassium the 1.00 Å default.
  const double zeta_h = 1.0 / (0.25 * 1.8897259886);
  EXPECT_DOUBLE_EQ(free_density({"H", {}, 1, 0, false}, nullptr, 0.0),
                   zeta_h * zeta_h * zeta_h / 3.141592653589793);
  EXPECT_EQ(quelix::props::slater_proatom_radius(18), 0.71 * 1.8897259886);
  EXPECT_EQ(quelix::props::slater_proatom_radius(19), 1.8897259886);
  EXPECT_EQ(quelix::props::slater_proatom_radius(0), 1.8897259886);
  // An iodine with a 46-electron core potential holds its 7 valence electrons.
  const double zeta = 1.0 / 1.8897259886;
  EXPECT_DOUBLE_EQ(free_density({"I", {}, 53, 46, false}, nullptr, 0.0),
                   zeta * zeta * zeta * 7.0 / 3.141592653589793);
  EXPECT_EQ(free_density({"He", {}, 2, 0, true}, nullptr, 0.0), 0.0);
  const rpa::ProatomProvider table = [](std::int32_t, std::int32_t) {
    return std::optional<quelix::props::RadialProatom>(quelix::props::RadialProatom{{0.0, 2.0}, {4.0, 0.0}});
  };
  EXPECT_DOUBLE_EQ(free_density({"O", {}, 8, 0, false}, &table, 1.0), 2.0);
}

TEST(HirshfeldPolarizability, GhostAtomTakesNoShare) {
  // Water with a ghost neon 4 bohr below the oxygen: its basis functions take part in
  // the response, but it has no electrons and so no proatom and no tensor.
  auto mol = quelix_test::mp2_water();
  mol.atoms.push_back(quelix::core::Atom{"Ne", {0.0, 0.0, -4.0}, 10, 0, true});
  Mp2System s(mol, "cc-pvdz", "cc-pvdz-ri");
  s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                 Operator::coulomb(), s.bounds, quelix_test::tight_scf());
  EnvGuard spacing("QUELIX_HIRSHFELD_SPACING", "0.35");
  const auto t = rpa::pdep_polarizability_hirshfeld(s.mol, s.basis, quelix::core::bundled("cc-pvdz"),
                                                    s.aux, s.scf, Operator::coulomb(), {}, nullptr);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[3], rpa::Tensor3{});
  EXPECT_GT(t[0][2][2], 0.0);
}

TEST(HirshfeldPolarizability, Refusals) {
  const auto& w = quelix_test::water_rhf();
  const auto set = quelix::core::bundled("cc-pvdz");
  const auto uhf = quelix::scf::solve_uhf(quelix::core::ParallelContext{}, w.mol, w.basis, w.bounds,
                                          quelix_test::tight_scf());
  EXPECT_EQ(quelix_test::error_text([&] {
              rpa::pdep_polarizability_hirshfeld(w.mol, w.basis, set, w.aux, uhf,
                                                 Operator::coulomb(), {}, nullptr);
            }),
            "General error: pdep_polarizability_hirshfeld: only closed-shell (Restricted) "
            "supported");
  rpa::PdepRpaOptions o;
  o.memory_budget = 1000;
  const std::string text = quelix_test::error_text([&] {
    rpa::pdep_polarizability_hirshfeld_dynamic(w.mol, w.basis, set, w.aux, w.scf,
                                               Operator::coulomb(), o, {0.0}, nullptr);
  });
  EXPECT_EQ(text.rfind("General error: pdep_polarizability_hirshfeld_dynamic (natoms=3, nbf=24, npts=", 0),
            0u)
      << text;
  EXPECT_NE(text.find("naux=84, nfreq=1)"), std::string::npos) << text;
  // A spacing so fine that the point count overflows is refused before any allocation.
  EnvGuard tiny("QUELIX_HIRSHFELD_SPACING", "1e-300");
  const std::string huge = quelix_test::error_text([&] {
    rpa::pdep_polarizability_hirshfeld(w.mol, w.basis, set, w.aux, w.scf, Operator::coulomb(), {},
                                       nullptr);
  });
  EXPECT_NE(huge.find("overflows the point count"), std::string::npos) << huge;
}

}  // namespace
