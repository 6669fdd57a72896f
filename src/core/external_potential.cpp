#include "quelix/core/external_potential.hpp"

#include <cmath>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"

namespace quelix::core {

namespace {

constexpr double kSqrtPi = 1.7724538509055159;

// Chebyshev coefficients c_0 ... c_27 of erfc in t = 2 / (2 + |x|).
constexpr double kErfcCoefficients[28] = {
    -1.3026537197817094,
    .6419697923564902,
    .019476473204185836,
    -.00956151478680863,
    -.000946595344482036,
    .000366839497852761,
    4.2523324806907e-5,
    -2.0278578112534e-5,
    -1.624290004647e-6,
    1.30365583558e-6,
    1.5626441722e-8,
    -8.5238095915e-8,
    6.529054439e-9,
    5.059343495e-9,
    -9.91364156e-10,
    -2.27365122e-10,
    9.6467911e-11,
    2.394038e-12,
    -6.886027e-12,
    8.94487e-13,
    3.13092e-13,
    -1.12708e-13,
    3.81e-16,
    7.106e-15,
    -1.523e-15,
    -9.4e-17,
    1.21e-16,
    -2.8e-17,
};

double erfc_nonneg(double z) {
  const double t = 2.0 / (2.0 + z);
  const double y = 4.0 * t - 2.0;
  double d = 0.0;
  double dd = 0.0;
  for (int j = 27; j >= 1; --j) {
    const double tmp = d;
    d = y * d - dd + kErfcCoefficients[j];
    dd = tmp;
  }
  return t * std::exp(-z * z + 0.5 * (kErfcCoefficients[0] + y * d) - dd);
}

double z_eff(const Atom& atom) {
  return static_cast<double>(atom.z - atom.n_core);
}

struct Separation {
  std::array<double, 3> d;  // R_A - r_c
  double r;
};

Separation separation(const std::array<double, 3>& atom, const std::array<double, 3>& site) {
  Separation s{{atom[0] - site[0], atom[1] - site[1], atom[2] - site[2]}, 0.0};
  s.r = std::sqrt(s.d[0] * s.d[0] + s.d[1] * s.d[1] + s.d[2] * s.d[2]);
  return s;
}

// Below this x = r / width the closed forms lose digits (the smeared potential is
// 0 / 0 at the site and its radial derivative cancels two terms of size 1 / r^2), so
// both come from the Taylor series of erf(x) / x, which needs at most ~12 terms here.
constexpr double kSeriesLimit = 0.5;

// erf(x) / x and (d/dx (erf(x) / x)) / x from
// erf(x) / x = (2 / sqrt(pi)) sum_n (-1)^n x^(2n) / (n! (2n + 1)).
struct ErfOverX {
  double value;
  double derivative_over_x;
};

ErfOverX erf_over_x_series(double x) {
  const double x2 = x * x;
  double value = 1.0;
  double deriv = 0.0;
  double power = 1.0;  // (-1)^n x^(2n) / n!
  for (int n = 1; n < 30; ++n) {
    const double prev = power;
    power *= -x2 / n;
    value += power / (2 * n + 1);
    // d/dx of x^(2n) / x is 2n x^(2n - 2): prev carries x^(2n - 2) / (n - 1)!.
    deriv += (-prev / n) * 2.0 * n / (2 * n + 1);
    if (std::abs(power) < 1e-18 * value) break;
  }
  return {2.0 / kSqrtPi * value, 2.0 / kSqrtPi * deriv};
}

// erf(r / width) / r, finite at r = 0.
double smeared_potential(double r, double width) {
  const double x = r / width;
  if (x < kSeriesLimit) return erf_over_x_series(x).value / width;
  return erf_chebyshev(x) / r;
}

// g(r) / r with g the radial derivative of erf(r / width) / r; finite at r = 0,
// where the force along d = R_A - r_c is g(r) / r * d = 0.
double smeared_radial_derivative_over_r(double r, double width) {
  const double x = r / width;
  if (x < kSeriesLimit) return erf_over_x_series(x).derivative_over_x / (width * width * width);
  return ((2.0 / (width * kSqrtPi)) * std::exp(-x * x) / r - erf_chebyshev(x) / (r * r)) / r;
}

}  // namespace

double smeared_effective_width(double width) {
  if (std::isfinite(width) && width > 0.0 && width < kNarrowestSmearedWidth)
    return kNarrowestSmearedWidth;
  return width;
}

double smeared_site_exponent(double width) {
  const double w = smeared_effective_width(width);
  return 1.0 / (w * w);
}

double erfc_chebyshev(double x) {
  return x >= 0.0 ? erfc_nonneg(x) : 2.0 - erfc_nonneg(-x);
}

double erf_chebyshev(double x) {
  return x >= 0.0 ? 1.0 - erfc_nonneg(x) : -1.0 + erfc_nonneg(-x);
}

void check_external_potential(const ExternalPotential& pot, const Molecule& mol) {
  auto refuse = [](const std::string& what, const std::string& rule, double v) {
    throw QuelixError::general("external potential: " + what + " must be " + rule + " (got " +
                               shortest(v) + ")");
  };
  auto finite3 = [&](const std::string& what, const std::array<double, 3>& v) {
    for (double x : v)
      if (!std::isfinite(x)) refuse(what, "finite", x);
  };
  if (pot.field) {
    finite3("the field", *pot.field);
    // Past this the potential drop across one bohr exceeds a hartree: no molecule keeps a
    // bound electron, and the SCF "converges" to an energy of the field alone.
    for (double x : *pot.field) {
      if (std::abs(x) > kStrongestField)
        refuse("the field", "at most " + shortest(kStrongestField) +
                                " in magnitude per component (hartree / (bohr e))", x);
    }
  }
  for (std::size_t k = 0; k < pot.point_charges.size(); ++k) {
    const PointCharge& c = pot.point_charges[k];
    const std::string name = "point charge " + std::to_string(k);
    if (!std::isfinite(c.charge)) refuse(name + ": the charge", "finite", c.charge);
    finite3(name + ": the position", c.position);
  }
  for (std::size_t k = 0; k < pot.smeared_charges.size(); ++k) {
    const SmearedCharge& c = pot.smeared_charges[k];
    const std::string name = "smeared charge " + std::to_string(k);
    if (!std::isfinite(c.charge)) refuse(name + ": the charge", "finite", c.charge);
    finite3(name + ": the position", c.position);
    // erf(r / w) / r has no meaning for w < 0 (the nuclear term would follow erf of a
    // negative argument while the site shell's exponent 1 / w^2 forgets the sign);
    // w = 0 is the point-charge limit.
    if (!(std::isfinite(c.width) && c.width >= 0.0))
      refuse(name + ": the width", "finite and >= 0 (0 is a point charge)", c.width);
  }
  for (std::size_t k = 0; k < pot.point_charges.size(); ++k) {
    const PointCharge& c = pot.point_charges[k];
    // A zero charge has no interaction, wherever it sits.
    if (c.charge == 0.0) continue;
    for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
      const Atom& atom = mol.atoms[a];
      if (atom.ghost || atom.position != c.position) continue;
      throw QuelixError::general(
          "external potential: point charge " + std::to_string(k) + " (" + shortest(c.charge) +
          " e) sits on the nucleus of atom " + std::to_string(a) + " (" + atom.label +
          "): its interaction energy is infinite (move the charge, or give it a width as a "
          "smeared charge)");
    }
  }
}

double charge_nuclear_energy(const ExternalPotential& pot, const Molecule& mol) {
  double energy = 0.0;
  for (const Atom& atom : mol.atoms) {
    if (atom.ghost) continue;
    const double z = z_eff(atom);
    for (const PointCharge& c : pot.point_charges) {
      if (c.charge == 0.0) continue;  // no interaction, also on a nucleus (r = 0)
      energy += z * c.charge / separation(atom.position, c.position).r;
    }
    for (const SmearedCharge& c : pot.smeared_charges) {
      const double r = separation(atom.position, c.position).r;
      energy += z * c.charge * smeared_potential(r, smeared_effective_width(c.width));
    }
  }
  return energy;
}

Mat field_nuclear_gradient(const ExternalPotential& pot, const Molecule& mol) {
  Mat g = Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  if (!pot.field) return g;
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    if (mol.atoms[a].ghost) continue;
    const double z = z_eff(mol.atoms[a]);
    for (int k = 0; k < 3; ++k) g(static_cast<Eigen::Index>(a), k) = -z * (*pot.field)[k];
  }
  return g;
}

Mat charge_nuclear_gradient(const ExternalPotential& pot, const Molecule& mol) {
  Mat g = Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    const Atom& atom = mol.atoms[a];
    if (atom.ghost) continue;
    const double z = z_eff(atom);
    const auto row = static_cast<Eigen::Index>(a);
    for (const PointCharge& c : pot.point_charges) {
      if (c.charge == 0.0) continue;  // no interaction, also on a nucleus (r = 0)
      const Separation s = separation(atom.position, c.position);
      const double f = -z * c.charge / (s.r * s.r * s.r);
      for (int k = 0; k < 3; ++k) g(row, k) += f * s.d[k];
    }
    for (const SmearedCharge& c : pot.smeared_charges) {
      const Separation s = separation(atom.position, c.position);
      const double w = smeared_effective_width(c.width);
      const double f = z * c.charge * smeared_radial_derivative_over_r(s.r, w);
      for (int k = 0; k < 3; ++k) g(row, k) += f * s.d[k];
    }
  }
  return g;
}

std::vector<std::array<double, 3>> smeared_charge_nuclear_site_gradient(
    const ExternalPotential& pot, const Molecule& mol) {
  std::vector<std::array<double, 3>> out;
  out.reserve(pot.smeared_charges.size());
  for (const SmearedCharge& c : pot.smeared_charges) {
    std::array<double, 3> g{};
    for (const Atom& atom : mol.atoms) {
      if (atom.ghost) continue;
      const Separation s = separation(atom.position, c.position);
      const double w = smeared_effective_width(c.width);
      const double f = z_eff(atom) * c.charge * smeared_radial_derivative_over_r(s.r, w);
      for (int k = 0; k < 3; ++k) g[k] -= f * s.d[k];
    }
    out.push_back(g);
  }
  return out;
}

}  // namespace quelix::core
