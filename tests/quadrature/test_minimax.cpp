// The stored minimax Laplace rows: their uniform error, the row selection and the
// rescaling of LaplaceQuadrature.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/quadrature/minimax.hpp"

namespace {

namespace quadrature = quelix::quadrature;
using quelix::QuelixError;

using quelix_test::error_text;

double error_at(const quadrature::MinimaxRowView& row, double y) {
  double s = 0.0;
  for (std::size_t j = 0; j < row.exponents.size(); ++j)
    s += row.weights[j] * std::exp(-row.exponents[j] * y);
  return 1.0 / y - s;
}

// Every stored row is the best uniform approximation: on a dense grid its error never
// exceeds the stored level, reaches it (positive) at both ends, and changes sign 2k
// times, as an equioscillating error curve with 2k + 1 extrema must.
TEST(MinimaxTables, RowsEquioscillateAtTheirStoredError) {
  for (std::size_t k : {3u, 5u, 7u}) {
    const auto rows = quadrature::minimax_rows(k);
    ASSERT_EQ(rows.size(), k == 3 ? 5u : 7u);
    double previous_error = 0.0;
    for (const auto& row : rows) {
      ASSERT_EQ(row.exponents.size(), k);
      for (std::size_t j = 1; j < k; ++j) EXPECT_LT(row.exponents[j - 1], row.exponents[j]);
      const int n = 200000;
      double worst = 0.0;
      int sign_changes = 0;
      double last = error_at(row, 1.0);
      for (int i = 0; i <= n; ++i) {
        const double y = std::exp(std::log(row.r_max) * i / n);
        const double e = error_at(row, y);
        worst = std::max(worst, std::abs(e));
        if ((e < 0) != (last < 0)) ++sign_changes;
        last = e;
      }
      // Rounding of the double-precision sum is about 1e-16 absolute.
      const double tol = 1e-9 * row.error + 2e-15;
      EXPECT_LE(worst, row.error + tol) << k << " " << row.r_max;
      EXPECT_NEAR(error_at(row, 1.0), row.error, tol) << k << " " << row.r_max;
      EXPECT_NEAR(error_at(row, row.r_max), row.error, tol) << k << " " << row.r_max;
      EXPECT_EQ(sign_changes, static_cast<int>(2 * k)) << k << " " << row.r_max;
      EXPECT_GT(row.error, previous_error);  // wider ranges are harder
      previous_error = row.error;
    }
  }
}

// Two rows of the published description of the method, computed elsewhere to lower
// precision: ours agree to their digits' accuracy and have the smaller maximum error.
TEST(MinimaxTables, AgreeWithIndependentRows) {
  struct Known {
    std::size_t k;
    double r;
    std::vector<double> t, w;
  };
  const Known known[] = {
      {3, 5, {0.16607313750141492, 0.9784372085453776, 3.0530159808682455},
       {0.4365792105033684, 1.2723305210744182, 3.2151540832501007}},
      {5, 100,
       {0.01255272754046799, 0.08654939487728926, 0.33100124293713873, 1.0393832416814095,
        2.9584699518773347},
       {0.03421030348746315, 0.1302622960820673, 0.404158415645879, 1.1232181675451096,
        3.0638169728620763}},
  };
  for (const Known& kn : known) {
    const quadrature::MinimaxPoints p = quadrature::select_minimax_points(kn.k, kn.r);
    for (std::size_t j = 0; j < kn.k; ++j) {
      EXPECT_NEAR(p.exponents[j], kn.t[j], 1e-6 * kn.t[j]);
      EXPECT_NEAR(p.weights[j], kn.w[j], 1e-6 * kn.w[j]);
    }
  }
}

TEST(MinimaxTables, RowSelectionAndErrors) {
  const auto first = [](std::size_t k, double r) {
    return quadrature::select_minimax_points(k, r).exponents[0];
  };
  const auto rows3 = quadrature::minimax_rows(3);
  EXPECT_EQ(first(3, 1.0), rows3[0].exponents[0]);
  EXPECT_EQ(first(3, 5.0 / 0.99), rows3[0].exponents[0]);
  EXPECT_EQ(first(3, std::nextafter(5.0 / 0.99, 10.0) * (1 + 1e-15)), rows3[1].exponents[0]);
  EXPECT_EQ(first(3, 101.0), rows3[4].exponents[0]);
  EXPECT_EQ(error_text([] { quadrature::select_minimax_points(4, 10.0); }),
            "General error: minimax quadrature: n_quad=4 is not tabulated (supported: 3, 5, 7); "
            "set n_quad to one of them (the nearest is 5)");
  // 0.99 * 1010 is still within the last row; 1011 is not.
  EXPECT_EQ(first(5, 1010.0), quadrature::minimax_rows(5)[6].exponents[0]);
  EXPECT_EQ(error_text([] { quadrature::select_minimax_points(5, 1011.0); }),
            "General error: minimax quadrature: requested R=1011 (ymax/ymin) exceeds the largest "
            "tabulated range R_max=1000 for n_quad=5; the energy-gap spread is too wide for this "
            "quadrature table");
  EXPECT_NE(error_text([] { quadrature::LaplaceQuadrature::create(3, 0.0, 1.0); }), "no error");
  EXPECT_NE(error_text([] {
              quadrature::select_minimax_points(7, std::numeric_limits<double>::quiet_NaN());
            }),
            "no error");
  EXPECT_EQ(quadrature::nearest_supported_n_quad(1), 3u);
  EXPECT_EQ(quadrature::nearest_supported_n_quad(4), 5u);
  EXPECT_EQ(quadrature::nearest_supported_n_quad(9), 7u);
}

TEST(MinimaxTables, QuadratureIsRescaledByTheSmallestDenominator) {
  const auto q = quadrature::LaplaceQuadrature::create(3, 0.5, 2.0);
  const auto row = quadrature::minimax_rows(3)[0];
  ASSERT_EQ(q.n_quad, 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(q.points[j], row.exponents[j] / 0.5);
    EXPECT_EQ(q.weights[j], row.weights[j] / 0.5);
  }
  // 1/x on [0.5, 2] within the row's error scaled by 1/e_min.
  for (double x : {0.5, 0.8, 1.3, 2.0}) {
    double s = 0.0;
    for (std::size_t j = 0; j < 3; ++j) s += q.weights[j] * std::exp(-q.points[j] * x);
    EXPECT_LE(std::abs(1.0 / x - s), row.error / 0.5 * (1 + 1e-9));
  }
}

}  // namespace
