// Lebedev rules: orbit layout, weight sums and exactness up to the rule's degree.
#include <cmath>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/quadrature/lebedev.hpp"

namespace quelix::quadrature {
namespace {

// Double factorial (n)!! for odd n >= -1.
double dfact(int n) {
  // The loop stops before it would multiply by 1, so dfact(-1) and dfact(1) both return the empty
  // product 1, which zero exponents rely on. dfact(5) is 5 * 3 = 15.
  double r = 1.0;
  for (int k = n; k > 1; k -= 2) r *= k;
  return r;
}

// Exact spherical average of x^a y^b z^c (zero unless all even).
double sphere_average(int a, int b, int c) {
  // Reflecting an axis flips the sign of an odd power, so its contributions cancel over the
  // sphere.
  if (a % 2 || b % 2 || c % 2) return 0.0;
  // For x^2 this is 1!! * (-1)!! * (-1)!! / 3!! = 1/3, the average of a squared coordinate on the
  // unit sphere.
  return dfact(a - 1) * dfact(b - 1) * dfact(c - 1) / dfact(a + b + c + 1);
}

double rule_average(const LebedevRule& r, int a, int b, int c) {
  // The weights sum to 1, so the plain weighted sum is already an average and needs no division by
  // 4 pi.
  double s = 0.0;
  for (std::size_t i = 0; i < r.points.size(); ++i)
    s += r.weights[i] * std::pow(r.points[i][0], a) * std::pow(r.points[i][1], b) *
         std::pow(r.points[i][2], c);
  return s;
}

struct Degree {
  std::uint64_t order;
  int degree;
};

TEST(Lebedev, EveryRuleIsExactUpToItsDegree) {
  for (const Degree d : {Degree{6, 3}, Degree{14, 5}, Degree{26, 7}, Degree{50, 11},
                         Degree{110, 17}, Degree{302, 29}}) {
    const LebedevRule r = lebedev(d.order);
    ASSERT_EQ(r.points.size(), d.order);
    ASSERT_EQ(r.weights.size(), d.order);
    double sum = 0.0;
    for (double w : r.weights) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-14) << d.order;
    for (const auto& p : r.points)
      EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0, 1e-14);
    // Odd powers are included too: their exact average is 0, so the points of a rule must cancel
    // in pairs or larger groups.
    for (int a = 0; a <= d.degree; ++a)
      for (int b = 0; a + b <= d.degree; ++b)
        for (int c = 0; a + b + c <= d.degree; ++c)
          EXPECT_NEAR(rule_average(r, a, b, c), sphere_average(a, b, c), 1e-14)
              << d.order << ": " << a << " " << b << " " << c;
  }
}

TEST(Lebedev, Rule302IntegratesX10Y8Z10) {
  const LebedevRule r = lebedev(302);
  // The total degree 28 lies within the rule's 29. The average is only about 1.5e-8, so the
  // absolute 1e-14 above would accept a relative error near 7e-7; the ratio is far stricter.
  const double exact = sphere_average(10, 8, 10);
  EXPECT_NEAR(rule_average(r, 10, 8, 10) / exact, 1.0, 1e-11);
}

TEST(Lebedev, SmallRulesListTheirOrbitsInOrder) {
  const LebedevRule r6 = lebedev(6);
  const std::array<Point3, 6> axes = {Point3{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                      {0, -1, 0},      {0, 0, 1},  {0, 0, -1}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r6.points[i], axes[i]);
    EXPECT_DOUBLE_EQ(r6.weights[i], 1.0 / 6.0);
  }
  // Six axis points come first, then eight cube corners: 6 / 15 + 8 * 0.075 = 1.
  const LebedevRule r14 = lebedev(14);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(r14.weights[i], 1.0 / 15.0);
  const double c = 0.5773502691896257;
  EXPECT_EQ(r14.points[6], (Point3{c, c, c}));
  EXPECT_EQ(r14.points[13], (Point3{-c, -c, -c}));
  for (int i = 6; i < 14; ++i) EXPECT_DOUBLE_EQ(r14.weights[i], 0.075);
  // Indices 0, 6 and 18 start the orbits of 6, 12 and 8 points: 6/21 + 48/105 + 72/280 = 1.
  const LebedevRule r26 = lebedev(26);
  EXPECT_DOUBLE_EQ(r26.weights[0], 1.0 / 21.0);
  EXPECT_DOUBLE_EQ(r26.weights[6], 4.0 / 105.0);
  EXPECT_DOUBLE_EQ(r26.weights[18], 9.0 / 280.0);
}

TEST(Lebedev, UnsupportedOrderIsAnErrorValue) {
  try {
    lebedev(74);
    FAIL();
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::General);
    EXPECT_STREQ(e.what(), "General error: lebedev: unsupported order 74 (try 6, 14, 26, 50, 110, 302)");
  }
}

}  // namespace
}  // namespace quelix::quadrature
