// Basis-set records: contraction normalisation, element look-ups and the
// number-list reader of the basis readers.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/basis.hpp"
#include "quelix/core/basis_util.hpp"
#include "quelix/core/error.hpp"

using quelix::ErrorKind;
using quelix::QuelixError;
namespace core = quelix::core;

namespace {

QuelixError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QuelixError& e) {
    return e;
  }
  ADD_FAILURE() << "no QuelixError was thrown";
  return QuelixError::general("<none>");
}

// Norm of sum_i c_i N_i r^l exp(-a_i r^2) with unit-norm primitives, by
// quadrature of the radial integral int r^(2l+2) f(r)^2 dr on r = e^t
// (trapezoid rule, spectrally accurate for this smooth integrand). This does
// not use the closed-form primitive overlap that the normalisation uses.
double radial_norm(const std::vector<double>& a, const std::vector<double>& c, int l) {
  const double p = l + 1.5;
  std::vector<double> n(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    n[i] = 1.0 / std::sqrt(std::tgamma(p) / (2.0 * std::pow(2.0 * a[i], p)));
  }
  const double t0 = std::log(1e-7), t1 = std::log(40.0);
  const int steps = 40000;
  const double h = (t1 - t0) / steps;
  double sum = 0.0;
  for (int k = 0; k <= steps; ++k) {
    const double r = std::exp(t0 + k * h);
    double f = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) f += c[i] * n[i] * std::exp(-a[i] * r * r);
    const double w = (k == 0 || k == steps) ? 0.5 : 1.0;
    sum += w * std::pow(r, 2 * l + 2) * f * f * r;  // dr = r dt
  }
  return sum * h;
}

}  // namespace

TEST(Normalisation, SinglePrimitiveBecomesUnitForAnyL) {
  for (int l = 0; l <= 6; ++l) {
    for (double c0 : {1.0, 0.3, 7.5}) {
      std::vector<double> c = {c0};
      core::normalise_contraction({0.8}, c, l);
      EXPECT_DOUBLE_EQ(c[0], 1.0) << "l=" << l << " c=" << c0;
    }
  }
  std::vector<double> negative = {-2.0};
  core::normalise_contraction({1.3}, negative, 1);
  EXPECT_DOUBLE_EQ(negative[0], -1.0);
}

TEST(Normalisation, EdgeCasesStayUnchanged) {
  // Equal exponents, (0.5, 0.5): S = 1 exactly.
  std::vector<double> half = {0.5, 0.5};
  core::normalise_contraction({2.0, 2.0}, half, 0);
  EXPECT_EQ(half, (std::vector<double>{0.5, 0.5}));
  // All zero: S = 0, stored as given.
  std::vector<double> zero = {0.0, 0.0, 0.0};
  core::normalise_contraction({3.0, 1.0, 0.2}, zero, 2);
  EXPECT_EQ(zero, (std::vector<double>{0.0, 0.0, 0.0}));
  // Not a number: stored as given.
  std::vector<double> nan = {1.0, std::numeric_limits<double>::quiet_NaN()};
  core::normalise_contraction({3.0, 1.0}, nan, 0);
  EXPECT_EQ(nan[0], 1.0);
  EXPECT_TRUE(std::isnan(nan[1]));
  // No primitives at all.
  std::vector<double> empty;
  core::normalise_contraction({}, empty, 0);
  EXPECT_TRUE(empty.empty());
}

TEST(Normalisation, ContractionsHaveUnitNormByQuadrature) {
  struct Case {
    std::vector<double> exponents;
    std::vector<double> coefficients;
    int l;
  };
  // Contraction columns of cc-pVDZ (H s, O s core and valence with its sign
  // change, O p) plus a d and an f column with mixed signs.
  const Case cases[] = {
      {{13.01, 1.962, 0.4446}, {0.019685, 0.137977, 0.478148}, 0},
      {{11720.0, 1759.0, 400.8, 113.7, 37.03, 13.27, 5.025, 1.013},
       {0.00071, 0.00547, 0.027837, 0.1048, 0.283062, 0.448719, 0.270952, 0.015458}, 0},
      {{11720.0, 1759.0, 400.8, 113.7, 37.03, 13.27, 5.025, 1.013},
       {-0.00016, -0.001263, -0.006267, -0.025716, -0.070924, -0.165411, -0.116955, 0.557368}, 0},
      {{17.7, 3.854, 1.046}, {0.043018, 0.228913, 0.508728}, 1},
      {{2.5, 0.9, 0.3}, {0.4, -0.2, 0.7}, 2},
      {{1.7, 0.45}, {1.0, 3.0}, 3},
  };
  for (const Case& c : cases) {
    std::vector<double> coefs = c.coefficients;
    core::normalise_contraction(c.exponents, coefs, c.l);
    EXPECT_NEAR(radial_norm(c.exponents, coefs, c.l), 1.0, 1e-10) << "l=" << c.l;
    // A uniform scale: ratios are kept.
    for (std::size_t i = 1; i < coefs.size(); ++i) {
      EXPECT_NEAR(coefs[i] / coefs[0], c.coefficients[i] / c.coefficients[0], 1e-12);
    }
  }
}

TEST(BasisSetLookups, MissingEntriesAreAbsent) {
  core::BasisSet set;
  set.name = "x";
  core::Shell s;
  s.exponents = {1.0};
  s.coefficients = {1.0};
  set.shells[1] = {s, s};
  ASSERT_NE(set.for_element(1), nullptr);
  EXPECT_EQ(set.for_element(1)->size(), 2u);
  EXPECT_EQ(set.for_element(2), nullptr);
  EXPECT_EQ(set.ecp_for_element(1), nullptr);
  set.ecps[53].n_core = 28;
  ASSERT_NE(set.ecp_for_element(53), nullptr);
  EXPECT_EQ(set.ecp_for_element(53)->n_core, 28);
}

TEST(FloatList, ReadsInOrder) {
  const std::vector<std::string> texts = {"1.0", "-2.5E-1", "+3", ".5", "6.02e23"};
  EXPECT_EQ(core::basis_util::parse_float_list(texts),
            (std::vector<double>{1.0, -0.25, 3.0, 0.5, 6.02e23}));
  EXPECT_TRUE(core::basis_util::parse_float_list(std::vector<std::string>{}).empty());
}

TEST(FloatList, FirstBadEntryFailsTheList) {
  struct Case {
    std::vector<std::string> texts;
    const char* display;
  };
  const Case cases[] = {
      {{"1.0", "0.1543289673D+00", "x"},
       "basis error: bad float \"0.1543289673D+00\": invalid float literal"},
      {{"1.0", ""}, "basis error: bad float \"\": cannot parse float from empty string"},
      {{" 1.0"}, "basis error: bad float \" 1.0\": invalid float literal"},
      {{"1\t"}, "basis error: bad float \"1\\t\": invalid float literal"},
  };
  for (const Case& c : cases) {
    const QuelixError e = error_of([&] { core::basis_util::parse_float_list(c.texts); });
    EXPECT_EQ(e.kind(), ErrorKind::Basis);
    EXPECT_EQ(e.display(), c.display);
  }
}
