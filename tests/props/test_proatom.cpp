// Free-atom radial densities: the interpolating look-up and the spherical average of a
// free atom's density (normalisation, the s-shell identity, clipping, refusals).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/props/proatom.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace props = quelix::props;

TEST(RadialProatom, LookUp) {
  const props::RadialProatom empty;
  EXPECT_EQ(empty.at(0.0), 0.0);
  const props::RadialProatom two{{1.0, 3.0}, {4.0, 2.0}};
  EXPECT_EQ(two.at(0.5), 4.0);
  EXPECT_EQ(two.at(1.0), 4.0);
  EXPECT_DOUBLE_EQ(two.at(2.5), 2.5);
  EXPECT_EQ(two.at(3.0), 0.0);  // cut off at the last point
  EXPECT_EQ(two.at(7.0), 0.0);
  const props::RadialProatom many{{0.0, 1.0, 2.0, 3.0, 4.0}, {5.0, 4.0, 3.0, 2.0, 1.0}};
  EXPECT_DOUBLE_EQ(many.at(2.25), 2.75);
  EXPECT_DOUBLE_EQ(many.at(0.5), 4.5);
}

// Helium in cc-pVDZ with two electrons in the normalised first s function: the average
// is 2 phi(r)^2, and 4 pi r^2 rho integrates to 2.
TEST(Proatom, HeliumSDensityIsNormalised) {
  const core::BasisSet basis = core::bundled("cc-pvdz");
  std::vector<double> r;
  for (int i = 0; i <= 3000; ++i) r.push_back(0.005 * i);
  // The first cc-pVDZ He function is a contracted s normalised to 1 on its own.
  Mat d = Mat::Zero(5, 5);
  d(0, 0) = 2.0;
  const props::RadialProatom p = props::spherically_averaged_proatom(2, basis, d, r);
  ASSERT_EQ(p.r.size(), r.size());
  double n = 0.0;
  for (std::size_t i = 1; i < r.size(); ++i) {
    const double f0 = 4.0 * M_PI * r[i - 1] * r[i - 1] * p.rho[i - 1];
    const double f1 = 4.0 * M_PI * r[i] * r[i] * p.rho[i];
    n += 0.5 * (f0 + f1) * (r[i] - r[i - 1]);
  }
  EXPECT_NEAR(n, 2.0, 1e-5);
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LE(p.rho[i], p.rho[i - 1] + 1e-15);
  // Negative populations never give a negative table entry.
  const props::RadialProatom neg = props::spherically_averaged_proatom(2, basis, -d, {0.5, 1.0});
  EXPECT_EQ(neg.rho, (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(props::spherically_averaged_proatom(2, basis, d, {}).r.empty());
}

TEST(Proatom, ElementWithoutFunctionsIsRefused) {
  try {
    props::spherically_averaged_proatom(0, core::bundled("sto-3g"), Mat::Zero(1, 1), {1.0});
    FAIL() << "no error";
  } catch (const QuelixError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("General error: proatom chi eval: ", 0), 0u) << e.what();
  }
}

}  // namespace
