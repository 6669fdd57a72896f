// C6 coefficients: the free-atom single-pole model against its own C6, the
// many-body screening of a dimer against the 2 x 2 closed form, the RPA source of
// water against the sum over its direct-RPA spectrum, and the refusals.

#include <cmath>
#include <numbers>

#include "../mp2/mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/rpa/dispersion.hpp"
#include "quelix/rpa/quadrature.hpp"
#include "rpa_spectrum.hpp"

namespace {

namespace rpa = quelix::rpa;
using quelix::integrals::Operator;
using rpa::Tensor3;

constexpr Tensor3 kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

Tensor3 scaled(const Tensor3& t, double s) {
  Tensor3 out = t;
  for (auto& row : out)
    for (double& v : row) v *= s;
  return out;
}

TEST(Dispersion, FreeAtomModelReproducesItsOwnC6) {
  // A single pole α(iω) = α0/(1 + (ω/ω0)²) with ω0 = (4/3) C6/α0² integrates to
  // (3/π) ∫ α² dω = (3/4) ω0 α0² = C6 exactly; the quadrature must recover it.
  const auto rule = rpa::gauss_legendre_nodes(40, 0.5);
  struct Case {
    std::uint32_t z;
    double c6;
  };
  for (const Case c : {Case{18, 64.3}, Case{1, 6.5}, Case{54, 302.0}}) {
    const auto pol = rpa::ts_dynamic_polarizability({c.z}, {1.0}, {kIdentity}, rule.nodes, rule.weights);
    const auto r = rpa::casimir_polder_c6(pol);
    EXPECT_NEAR(r.c6_iso(0, 0), c.c6, 1e-4 * c.c6) << c.z;
    EXPECT_NEAR(r.c6_molecular, c.c6, 1e-4 * c.c6) << c.z;
    EXPECT_NEAR(r.c6_aniso[0][0][1][1], c.c6, 1e-4 * c.c6);
    EXPECT_EQ(r.c6_aniso[0][0][0][1], 0.0);
  }
  // Hydrogen: α = 4.5, ω = (4/3)·6.5/4.5²; a volume ratio cancels in ω, 0 clamps α.
  const auto p = rpa::ts_atom_params({1, 1, 1}, {1.0, 0.8, 0.0});
  EXPECT_DOUBLE_EQ(p[0].first, 4.5);
  EXPECT_NEAR(p[0].second, 4.0 / 3.0 * 6.5 / (4.5 * 4.5), 1e-15);
  EXPECT_NEAR(p[1].first, 3.6, 1e-15);
  EXPECT_NEAR(p[1].second, p[0].second, 1e-14);
  EXPECT_EQ(p[2].first, 1e-8);
  EXPECT_EQ(p[2].second, 0.0);
  const auto at_pole = rpa::ts_dynamic_polarizability({1}, {1.0}, {scaled(kIdentity, 7.0)},
                                                      {p[0].second}, {1.0});
  EXPECT_NEAR(at_pole.alpha_atomic_dynamic[0][0][2][2], 2.25, 1e-14);
  // A zero reference tensor gives the identity shape; an anisotropic one keeps trace 3.
  Tensor3 aniso{{{2, 0, 0}, {0, 2, 0}, {0, 0, 5}}};
  const auto shaped = rpa::ts_dynamic_polarizability({1, 1}, {1.0, 1.0}, {Tensor3{}, aniso}, {0.0}, {1.0});
  EXPECT_EQ(shaped.alpha_atomic_dynamic[0][0], scaled(kIdentity, 4.5));
  EXPECT_NEAR(shaped.alpha_atomic_dynamic[1][0][2][2], 4.5 * 5.0 / 3.0, 1e-14);
  EXPECT_NEAR(shaped.alpha_molecular_dynamic[0][0][0], 4.5 + 4.5 * 2.0 / 3.0, 1e-14);
  EXPECT_FALSE(rpa::ts_free_atom(0));
  EXPECT_FALSE(rpa::ts_free_atom(55));
  const auto empty = rpa::ts_dynamic_polarizability({1}, {1.0}, {kIdentity}, {}, {});
  EXPECT_TRUE(empty.alpha_atomic_dynamic[0].empty());
  EXPECT_EQ(rpa::casimir_polder_c6(empty).c6_molecular, 0.0);
}

TEST(Dispersion, HeavyElementsAreRefusedNotSubstituted) {
  const std::string text = quelix_test::error_text(
      [] { rpa::ts_atom_params({1, 54, 55}, {1.0, 1.0, 1.0}); });
  EXPECT_EQ(text.rfind("General error: TS dispersion: no free-atom reference for atom 2 (Z=55); ", 0),
            0u)
      << text;
}

TEST(Dispersion, ScreenedDimerFollowsTheClosedForm) {
  // Two equal isotropic atoms on the z axis: along each principal direction the
  // coupled 2 x 2 problem [[1/α, t], [t, 1/α]] has block-row sums α/(1 + α t).
  const double alpha = 11.1, r = 7.0;
  const std::vector<std::array<double, 3>> pos{{0, 0, 0}, {0, 0, r}};
  const std::vector<std::vector<Tensor3>> ts{{scaled(kIdentity, alpha)}, {scaled(kIdentity, alpha)}};
  const auto screened = rpa::mbd_screen(ts, pos, {0.0});
  const double sigma = std::cbrt(alpha * std::sqrt(2.0 / std::numbers::pi) / 3.0);
  const double zeta = r / std::sqrt(2.0 * sigma * sigma);
  const double f1 = std::erf(zeta) - 2.0 / std::sqrt(std::numbers::pi) * zeta * std::exp(-zeta * zeta);
  const double f2 = 4.0 / (3.0 * std::sqrt(std::numbers::pi)) * std::pow(zeta, 3) * std::exp(-zeta * zeta);
  const double t_zz = (3.0 * f2 - 2.0 * f1) / (r * r * r);
  const double t_xx = f1 / (r * r * r);
  for (int a = 0; a < 2; ++a) {
    // The library erf and the rational form differ by up to 1.5e-7.
    EXPECT_NEAR(screened[a][0][2][2], alpha / (1.0 + alpha * t_zz), 1e-5);
    EXPECT_NEAR(screened[a][0][0][0], alpha / (1.0 + alpha * t_xx), 1e-5);
    EXPECT_NEAR(screened[a][0][0][1], 0.0, 1e-14);
  }
  // One atom: the screened tensor is ᾱ I whatever the anisotropy.
  Tensor3 aniso{{{2, 1, 0}, {1, 2, 0}, {0, 0, 5}}};
  const auto single = rpa::mbd_screen({{aniso}}, {{0, 0, 0}}, {0.3});
  EXPECT_NEAR(single[0][0][0][0], 3.0, 1e-14);
  EXPECT_NEAR(single[0][0][0][1], 0.0, 1e-14);
  // Coincident atoms are not coupled; the coupling matrix is symmetric.
  const quelix::Mat t = rpa::dipole_coupling_tensor({{0, 0, 0}, {0, 0, 0}, {1, 2, 3}}, {1.0, 1.0, 1.5});
  EXPECT_EQ(t.block(0, 3, 3, 3).norm(), 0.0);
  EXPECT_EQ((t - t.transpose()).norm(), 0.0);
  // The record: molecular tensor = sum of the screened atoms.
  const auto rule = rpa::gauss_legendre_nodes(8, 0.5);
  const auto mbd = rpa::mbd_dynamic_polarizability(pos, {18, 18}, {1.0, 1.0}, {kIdentity, kIdentity},
                                                   rule.nodes, rule.weights);
  for (std::size_t k = 0; k < rule.nodes.size(); ++k)
    EXPECT_EQ(mbd.alpha_molecular_dynamic[k][2][2],
              mbd.alpha_atomic_dynamic[0][k][2][2] + mbd.alpha_atomic_dynamic[1][k][2][2]);
}

TEST(Dispersion, NonInvertibleCouplingIsRefusedAtItsNode) {
  // A corrupted polarisability at the second node leaves C without a usable
  // inverse there; no identity or other substitute is returned.
  const Tensor3 nan = scaled(kIdentity, std::nan(""));
  const std::string text = quelix_test::error_text([&] {
    rpa::mbd_screen({{kIdentity, nan}, {kIdentity, nan}}, {{0, 0, 0}, {0, 0, 4.0}}, {0.0, 0.25});
  });
  EXPECT_EQ(text.rfind("LAPACK error: MBD screening: coupled matrix C = A⁻¹ + T singular at "
                       "frequency index 1 (ω=0.25, 2 atoms): ",
                       0),
            0u)
      << text;
}

TEST(Dispersion, CasimirPolderOfKnownTensors) {
  rpa::DynamicPolarizability pol;
  pol.freqs = {0.1, 0.7};
  pol.weights = {0.3, 0.9};
  pol.alpha_atomic_dynamic = {{scaled(kIdentity, 2.0), scaled(kIdentity, 1.0)},
                              {scaled(kIdentity, 2.0), scaled(kIdentity, 1.0)}};
  const auto r = rpa::casimir_polder_c6(pol);
  const double expect = 3.0 / std::numbers::pi * (0.3 * 4.0 + 0.9 * 1.0);
  EXPECT_NEAR(r.c6_iso(0, 1), expect, 1e-14);
  EXPECT_NEAR(r.c6_aniso[0][1][2][2], expect, 1e-14);
  EXPECT_EQ(r.c6_aniso[0][1][0][2], 0.0);
  // No molecular list: the sum of all pairs.
  EXPECT_NEAR(r.c6_molecular, 4.0 * expect, 1e-13);
  EXPECT_EQ(r.polarizability.freqs, pol.freqs);
}

TEST(Dispersion, RpaSourceOfWaterMatchesTheSumOverStates) {
  const auto& w = quelix_test::water_rhf();
  const quelix::core::BasisSet set = quelix::core::bundled("cc-pvdz");
  rpa::PdepRpaOptions o;
  o.n_quad = 40;
  o.u0 = 0.5;
  o.quadrature = rpa::QuadratureScheme::GaussLegendre;
  const auto pol =
      rpa::pdep_dynamic_polarizability(w.mol, w.basis, set, w.aux, w.scf, Operator::coulomb(), o, false);
  ASSERT_EQ(pol.freqs.size(), 40u);
  ASSERT_EQ(pol.alpha_atomic_dynamic.size(), 3u);
  const auto c6 = rpa::casimir_polder_c6(pol);
  const double sos = quelix_test::sum_over_states_c6(quelix_test::spectrum(w));
  EXPECT_NEAR(c6.c6_molecular, sos, 1e-4 * sos);
  // Oxygen dominates the pair coefficients; the hydrogens are mirror images.
  EXPECT_GT(c6.c6_iso(0, 0), c6.c6_iso(1, 1));
  EXPECT_NEAR(c6.c6_iso(1, 1), c6.c6_iso(2, 2), 1e-8);
  EXPECT_NEAR(c6.c6_iso(0, 1), c6.c6_iso(1, 0), 1e-10);
}

TEST(Dispersion, OpenShellHirshfeldRequestTakesBeckeAtomsWithAWarning) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  const quelix::core::BasisSet set = quelix::core::bundled("cc-pvdz");
  rpa::PdepRpaOptions o;
  o.n_quad = 2;
  testing::internal::CaptureStderr();
  const auto pol =
      rpa::pdep_dynamic_polarizability(oh.mol, oh.basis, set, oh.aux, oh.scf, Operator::coulomb(), o, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: the Hirshfeld partition needs a closed-shell reference; the "
                     "Unrestricted reference takes Becke atoms"),
            std::string::npos)
      << err;
  const auto becke = rpa::pdep_polarizability_becke_dynamic(oh.mol, oh.basis, set, oh.aux, oh.scf,
                                                            Operator::coulomb(), o, pol.freqs);
  EXPECT_EQ(pol.alpha_atomic_dynamic, becke);
  // Open shell, static: the one-frequency Becke form, and the molecule at ω = 0.
  const auto st = rpa::pdep_polarizability_becke(oh.mol, oh.basis, set, oh.aux, oh.scf,
                                                 Operator::coulomb(), o);
  const auto at0 = rpa::pdep_polarizability_becke_dynamic(oh.mol, oh.basis, set, oh.aux, oh.scf,
                                                          Operator::coulomb(), o, {0.0});
  EXPECT_EQ(st[1], at0[1][0]);
  const auto mol_static =
      rpa::pdep_polarizability_static(oh.mol, oh.basis, oh.aux, oh.scf, Operator::coulomb(), o);
  const auto mol_dyn = rpa::molecular_dynamic_polarizability(oh.mol, oh.basis, oh.aux, oh.scf,
                                                             Operator::coulomb(), o, {0.0});
  EXPECT_NEAR(mol_dyn[0][2][2], mol_static.tensor[2][2], 1e-10 * mol_static.tensor[2][2]);
}

}  // namespace
