#include "quelix/core/external_potential.hpp"

#include <cmath>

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

// Radial derivative of erf(r / width) / r.
double smeared_radial_derivative(double r, double width) {
  const double x = r / width;
  return (2.0 / (width * kSqrtPi)) * std::exp(-x * x) / r - erf_chebyshev(x) / (r * r);
}

}  // namespace

double erfc_chebyshev(double x) {
  return x >= 0.0 ? erfc_nonneg(x) : 2.0 - erfc_nonneg(-x);
}

double erf_chebyshev(double x) {
  return x >= 0.0 ? 1.0 - erfc_nonneg(x) : -1.0 + erfc_nonneg(-x);
}

double charge_nuclear_energy(const ExternalPotential& pot, const Molecule& mol) {
  double energy = 0.0;
  for (const Atom& atom : mol.atoms) {
    if (atom.ghost) continue;
    const double z = z_eff(atom);
    for (const PointCharge& c : pot.point_charges) {
      energy += z * c.charge / separation(atom.position, c.position).r;
    }
    for (const SmearedCharge& c : pot.smeared_charges) {
      const double r = separation(atom.position, c.position).r;
      energy += z * c.charge * erf_chebyshev(r / c.width) / r;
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
      const Separation s = separation(atom.position, c.position);
      const double f = -z * c.charge / (s.r * s.r * s.r);
      for (int k = 0; k < 3; ++k) g(row, k) += f * s.d[k];
    }
    for (const SmearedCharge& c : pot.smeared_charges) {
      const Separation s = separation(atom.position, c.position);
      const double f = z * c.charge * smeared_radial_derivative(s.r, c.width) / s.r;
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
      const double f = z_eff(atom) * c.charge * smeared_radial_derivative(s.r, c.width) / s.r;
      for (int k = 0; k < 3; ++k) g[k] -= f * s.d[k];
    }
    out.push_back(g);
  }
  return out;
}

}  // namespace quelix::core
