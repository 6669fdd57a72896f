// Smeared charges on and next to a nucleus, very narrow smeared charges, and the
// charges no energy can come from.
#include <cmath>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/external_potential.hpp"
#include "quelix/core/units.hpp"

namespace core = quelix::core;
using core::ExternalPotential;
using core::Molecule;

namespace {

Molecule oxygen_at_origin() {
  Molecule m;
  core::Atom o;
  o.label = "O";
  o.z = 8;
  m.atoms.push_back(o);
  return m;
}

ExternalPotential smeared_at(double z, double width) {
  ExternalPotential p;
  p.smeared_charges.push_back({0.7, {0.0, 0.0, z}, width});
  return p;
}

// erf(r / w) / r in long double: erfl keeps its relative precision at small x, so
// this is an independent reference wherever r > 0.
double reference_potential(double r, double w) {
  const long double x = static_cast<long double>(r) / w;
  return static_cast<double>(std::erf(x) / static_cast<long double>(r));
}

}  // namespace

// The site at 0, 1e-9, 1e-6 and 1e-3 Angstrom from an oxygen nucleus (width 0.8
// bohr): the energy is finite and matches erf(r/w)/r (at r = 0 its limit
// 2 / (w sqrt(pi))); the nuclear gradient and the site gradient match central
// differences of the energy and are opposite.
TEST(ExternalPotentialLimits, SmearedChargeThroughANucleusIsContinuous) {
  const Molecule mol = oxygen_at_origin();
  const double w = 0.8;
  const double h = 2e-5;  // bohr: truncation and rounding of the difference both < 1e-9
  for (double angstrom : {0.0, 1e-9, 1e-6, 1e-3}) {
    const double z = angstrom * core::kBohrPerAngstrom;
    const double e = core::charge_nuclear_energy(smeared_at(z, w), mol);
    ASSERT_TRUE(std::isfinite(e)) << angstrom;
    const double ref = z == 0.0 ? 8.0 * 0.7 * 2.0 / (w * std::sqrt(M_PI))
                                : 8.0 * 0.7 * reference_potential(z, w);
    EXPECT_NEAR(e, ref, 1e-14 * std::fabs(ref)) << angstrom;

    const double fd_site = (core::charge_nuclear_energy(smeared_at(z + h, w), mol) -
                            core::charge_nuclear_energy(smeared_at(z - h, w), mol)) /
                           (2 * h);
    const quelix::Mat g = core::charge_nuclear_gradient(smeared_at(z, w), mol);
    const auto site = core::smeared_charge_nuclear_site_gradient(smeared_at(z, w), mol);
    EXPECT_NEAR(site[0][2], fd_site, 1e-9) << angstrom;
    EXPECT_NEAR(g(0, 2), -fd_site, 1e-9) << angstrom;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(std::isfinite(g(0, k)));
      EXPECT_EQ(g(0, k), -site[0][static_cast<std::size_t>(k)]);
    }
    EXPECT_EQ(g(0, 0), 0.0);
    EXPECT_EQ(g(0, 1), 0.0);
  }
}

// The series near the site and the closed form further out give one smooth function:
// across the switch (x = r / w = 0.5) the energy and the force agree with the
// long-double reference, and the force with its long-double closed form there.
TEST(ExternalPotentialLimits, SeriesAndClosedFormAgreeWhereTheyMeet) {
  const Molecule mol = oxygen_at_origin();
  const double w = 2.0;
  for (double x : {0.3, 0.4999999, 0.5, 0.5000001, 0.7}) {
    const double r = x * w;
    const double e = core::charge_nuclear_energy(smeared_at(r, w), mol);
    const double ref = 8.0 * 0.7 * reference_potential(r, w);
    EXPECT_NEAR(e, ref, 2e-15 * std::fabs(ref)) << x;
    const long double xl = x, rl = r, wl = w;
    const long double g_ref = 2.0L / (wl * std::sqrt(static_cast<long double>(M_PI))) *
                                  std::exp(-xl * xl) / rl -
                              std::erf(xl) / (rl * rl);
    const double site_ref = static_cast<double>(8.0L * 0.7L * g_ref);
    const auto site = core::smeared_charge_nuclear_site_gradient(smeared_at(r, w), mol);
    EXPECT_NEAR(site[0][2], site_ref, 1e-13 * std::fabs(site_ref)) << x;
  }
}

// Narrower than kNarrowestSmearedWidth a smeared charge is computed with that width
// (its point-charge limit to far below double precision); widths the site basis
// refuses pass through unchanged.
TEST(ExternalPotentialLimits, NarrowWidthsReachThePointChargeLimit) {
  EXPECT_EQ(core::smeared_effective_width(1e-200), core::kNarrowestSmearedWidth);
  EXPECT_EQ(core::smeared_effective_width(0.5), 0.5);
  EXPECT_EQ(core::smeared_site_exponent(1e-200), 1e60);
  EXPECT_TRUE(std::isinf(core::smeared_site_exponent(0.0)));
  EXPECT_TRUE(std::isnan(core::smeared_site_exponent(std::nan(""))));

  const Molecule mol = oxygen_at_origin();
  ExternalPotential point;
  point.point_charges.push_back({0.7, {0.0, 0.0, 1.3}});
  const double e_point = core::charge_nuclear_energy(point, mol);
  for (double w : {1e-3, 1e-30, 1e-200}) {
    EXPECT_DOUBLE_EQ(core::charge_nuclear_energy(smeared_at(1.3, w), mol), e_point) << w;
    const auto site = core::smeared_charge_nuclear_site_gradient(smeared_at(1.3, w), mol);
    EXPECT_NEAR(site[0][2], -(8.0 * 0.7) / (1.3 * 1.3), 1e-14) << w;
  }
}

TEST(ExternalPotentialLimits, ChargesNoEnergyCanComeFromAreRefused) {
  Molecule mol = oxygen_at_origin();
  core::Atom h;
  h.label = "H";
  h.z = 1;
  h.position = {0.0, 1.5, 0.0};
  mol.atoms.push_back(h);
  struct Case {
    ExternalPotential pot;
    std::string text;
  };
  const double nan = std::nan("");
  const double inf = INFINITY;
  std::vector<Case> cases;
  {
    ExternalPotential p;
    p.point_charges.push_back({-0.3, {5.0, 0.0, 0.0}});
    p.point_charges.push_back({0.5, {0.0, 1.5, 0.0}});
    cases.push_back({p,
                     "external potential: point charge 1 (0.5 e) sits on the nucleus of atom 1 "
                     "(H): its interaction energy is infinite (move the charge, or give it a "
                     "width as a smeared charge)"});
  }
  {
    ExternalPotential p;
    p.point_charges.push_back({nan, {5.0, 0.0, 0.0}});
    cases.push_back({p, "external potential: point charge 0: the charge must be finite (got NaN)"});
  }
  {
    ExternalPotential p;
    p.point_charges.push_back({1.0, {5.0, inf, 0.0}});
    cases.push_back(
        {p, "external potential: point charge 0: the position must be finite (got inf)"});
  }
  {
    ExternalPotential p;
    p.smeared_charges.push_back({1.0, {5.0, 0.0, 0.0}, 1.0});
    p.smeared_charges.push_back({-inf, {5.0, 0.0, 0.0}, 1.0});
    cases.push_back(
        {p, "external potential: smeared charge 1: the charge must be finite (got -inf)"});
  }
  {
    ExternalPotential p;
    p.smeared_charges.push_back({1.0, {nan, 0.0, 0.0}, 1.0});
    cases.push_back(
        {p, "external potential: smeared charge 0: the position must be finite (got NaN)"});
  }
  {
    ExternalPotential p;
    p.field = std::array<double, 3>{0.0, 0.0, nan};
    cases.push_back({p, "external potential: the field must be finite (got NaN)"});
  }
  // A field that ionises any molecule gave a "converged" -1.9e10 Eh for H2 at 1e10.
  {
    ExternalPotential p;
    p.field = std::array<double, 3>{0.0, -1.5, 0.0};
    cases.push_back({p, "external potential: the field must be at most 1 in magnitude per "
                        "component (hartree / (bohr e)) (got -1.5)"});
  }
  // A negative width has no erf(r / w) / r (its site exponent 1 / w^2 would hide the sign).
  for (const auto& [w, shown] : {std::pair{-0.5, "-0.5"}, std::pair{nan, "NaN"},
                                 std::pair{inf, "inf"}, std::pair{-inf, "-inf"}}) {
    ExternalPotential p;
    p.smeared_charges.push_back({0.4, {0.0, 0.0, 5.0}, w});
    cases.push_back({p, std::string("external potential: smeared charge 0: the width must be "
                                    "finite and >= 0 (0 is a point charge) (got ") +
                            shown + ")"});
  }
  for (const Case& c : cases) {
    try {
      core::check_external_potential(c.pot, mol);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const core::QuelixError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::General);
      EXPECT_EQ(e.message(), c.text);
    }
  }
  // A zero point charge on a nucleus has no interaction: no energy and no force.
  ExternalPotential zero;
  zero.point_charges.push_back({0.0, {0.0, 1.5, 0.0}});
  zero.point_charges.push_back({-0.0, {0.0, 0.0, 0.0}});
  EXPECT_NO_THROW(core::check_external_potential(zero, mol));
  EXPECT_EQ(core::charge_nuclear_energy(zero, mol), 0.0);
  EXPECT_TRUE(core::charge_nuclear_gradient(zero, mol).isZero(0.0));
  // A smeared charge on a nucleus, and any charge on a ghost, are fine.
  ExternalPotential ok;
  ok.smeared_charges.push_back({0.5, {0.0, 1.5, 0.0}, 0.3});
  mol.atoms[1].ghost = true;
  ok.point_charges.push_back({0.5, {0.0, 1.5, 0.0}});
  EXPECT_NO_THROW(core::check_external_potential(ok, mol));
}
