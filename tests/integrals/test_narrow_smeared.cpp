// The attraction to a smeared charge tends to that of a point charge as the width
// shrinks, however narrow the charge: the difference goes as width^2 down to the
// precision of the integrals, with no width where it grows again.
#include <gtest/gtest.h>

#include <cmath>

#include "quelix/core/external_potential.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "molecules.hpp"
#include "test_basis_fixtures.hpp"

namespace qi = quelix::integrals;
namespace qc = quelix::core;
using quelix::Mat;

TEST(NarrowSmearedCharges, AttractionTendsToThePointChargeAsWidthSquared) {
  const auto pb = qi::PreparedBasis::create(quelix_test::water(), qi::testing::cc_pvdz());
  // One charge near the hydrogens, one on the oxygen nucleus (a site among the
  // tightest basis functions).
  for (const std::array<double, 3>& at :
       {std::array<double, 3>{0.5, 0.3, 1.2}, quelix_test::water().atoms[0].position}) {
    qc::ExternalPotential point;
    point.point_charges.push_back({0.7, at});
    const Mat m_point = qi::nuclear_with_external(pb, point) - qi::nuclear(pb);
    auto gap = [&](double w) {
      const std::vector<qc::SmearedCharge> s{{0.7, at, w}};
      return (qi::smeared_attraction(pb, s) - m_point).cwiseAbs().maxCoeff();
    };
    // (erf(r/w) - 1) / r integrated against a smooth density gives -pi w^2 rho.
    const double c = gap(1e-3) / 1e-6;
    EXPECT_GT(c, 1e-3);
    EXPECT_NEAR(gap(1e-4) / 1e-8, c, 0.05 * c);
    for (double w : {1e-5, 1e-6, 1e-8, 1e-12, 1e-30, 1e-60, 1e-200}) {
      EXPECT_LT(gap(w), 1.05 * c * w * w + 1e-11) << w;
    }
  }
}
