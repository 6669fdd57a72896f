#pragma once
// Small molecules and basis sets for the integral tests, built by hand.
// Exponents and contraction coefficients are copied from psi4's basis library
// (/usr/share/psi4/basis/cc-pvdz.gbs, 6-31g.gbs, cc-pvtz.gbs for the f shell).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/basis.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "molecules.hpp"

namespace quelix::integrals::testing {

inline core::Shell make_shell(std::int32_t l, std::vector<double> exps, std::vector<double> coefs,
                              bool pure) {
  core::Shell s;
  s.l = l;
  s.exponents = std::move(exps);
  s.coefficients = std::move(coefs);
  s.pure = pure;
  core::normalise_contraction(s.exponents, s.coefficients, l);
  return s;
}

// cc-pVDZ for H and O (pure d).
inline core::BasisSet cc_pvdz() {
  core::BasisSet b;
  b.name = "cc-pvdz";
  b.shells[1] = {
      make_shell(0, {13.01, 1.962, 0.4446}, {0.019685, 0.137977, 0.478148}, false),
      make_shell(0, {0.1220}, {1.0}, false),
      make_shell(1, {0.7270}, {1.0}, false),
  };
  const std::vector<double> os = {11720.0, 1759.0, 400.8, 113.7, 37.03, 13.27, 5.025, 1.013};
  b.shells[8] = {
      make_shell(0, os, {0.00071, 0.00547, 0.027837, 0.1048, 0.283062, 0.448719, 0.270952, 0.015458},
                 false),
      make_shell(0, os,
                 {-0.00016, -0.001263, -0.006267, -0.025716, -0.070924, -0.165411, -0.116955, 0.557368},
                 false),
      make_shell(0, {0.3023}, {1.0}, false),
      make_shell(1, {17.70, 3.854, 1.046}, {0.043018, 0.228913, 0.508728}, false),
      make_shell(1, {0.2753}, {1.0}, false),
      make_shell(2, {1.185}, {1.0}, true),
  };
  return b;
}

// 6-31G for H and O (no polarisation functions; sp shells split into s and p).
inline core::BasisSet six_31g() {
  core::BasisSet b;
  b.name = "6-31g";
  b.shells[1] = {
      make_shell(0, {18.7311370, 2.8253937, 0.6401217}, {0.03349460, 0.23472695, 0.81375733}, false),
      make_shell(0, {0.1612778}, {1.0}, false),
  };
  b.shells[8] = {
      make_shell(0, {5484.67170, 825.234950, 188.046960, 52.9645000, 16.8975700, 5.79963530},
                 {0.00183110, 0.01395010, 0.06844510, 0.23271430, 0.47019300, 0.35852090}, false),
      make_shell(0, {15.5396160, 3.59993360, 1.01376180}, {-0.1107775, -0.1480263, 1.1307670}, false),
      make_shell(1, {15.5396160, 3.59993360, 1.01376180}, {0.0708743, 0.3397528, 0.7271586}, false),
      make_shell(0, {0.2700058}, {1.0}, false),
      make_shell(1, {0.2700058}, {1.0}, false),
  };
  return b;
}

// cc-pVDZ plus the cc-pVTZ f shell of oxygen (pure), a Cartesian d shell and a pure p
// shell on H, so that f functions, Cartesian d and solid-harmonic p are all exercised.
inline core::BasisSet cc_pvdz_plus_f() {
  core::BasisSet b = cc_pvdz();
  b.name = "cc-pvdz+f";
  b.shells[8].push_back(make_shell(3, {1.428}, {1.0}, true));
  b.shells[1].push_back(make_shell(2, {1.057}, {1.0}, false));
  b.shells[1].push_back(make_shell(1, {0.31}, {1.0}, true));
  return b;
}

using quelix_test::water;

// Formaldehyde with one H moved off the molecular plane: four distinct centres, s, p and
// d shells on C and O in def2-SVP.
inline core::Molecule formaldehyde() {
  core::Molecule m;
  m.atoms = {quelix_test::atom("C", 6, 0.0, 0.0, -0.5297), quelix_test::atom("O", 8, 0.0, 0.0, 0.6741),
             quelix_test::atom("H", 1, 0.0, 0.9370, -1.1164),
             quelix_test::atom("H", 1, 0.1, -0.9370, -1.1164)};
  return m;
}

// A distorted water (no symmetry) for derivative checks.
inline core::Molecule bent_water() {
  core::Molecule m = water();
  m.atoms[0].position = {0.05, -0.11, 0.23};
  m.atoms[1].position = {0.17, 1.45, -0.81};
  m.atoms[2].position = {-0.09, -1.38, -0.95};
  return m;
}

// Water with an orbital and an auxiliary basis from the built-in library, built
// once per test suite (build in SetUpTestSuite, release in TearDownTestSuite).
class WaterWithAux : public ::testing::Test {
 protected:
  static void build(const char* orbital, const char* auxiliary) {
    mol_ = new core::Molecule(water());
    obs_ = new PreparedBasis(PreparedBasis::create(*mol_, core::bundled(orbital)));
    aux_ = new PreparedBasis(PreparedBasis::create(*mol_, core::bundled(auxiliary)));
  }
  static void release() {
    delete aux_;
    delete obs_;
    delete mol_;
    aux_ = obs_ = nullptr;
    mol_ = nullptr;
  }
  static inline core::Molecule* mol_ = nullptr;
  static inline PreparedBasis* obs_ = nullptr;
  static inline PreparedBasis* aux_ = nullptr;
};

}  // namespace quelix::integrals::testing
