// Site bases of embedding environments.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/site_basis.hpp"

namespace quelix::integrals {
namespace {

// Builds site bases from lists of positions and exponents and checks the shells, charges and
// integrals that come out, then the refusal of bad input. Shells are shared by exponent, so the
// basis set can hold fewer entries than there are sites, while the site order is kept. The error
// test turns an exception into its text, so kind and wording are checked in one pass.
TEST(SiteBasis, SharedExponentsAndTables) {
  const Site sites[] = {{{0, 0, 0}, 2.0}, {{1, 0, 0}, 0.5}, {{0, 2, 0}, 2.0}};
  const SiteBasis sb = SiteBasis::create(sites, 0);
  EXPECT_EQ(sb.prepared.basis_set.name, "site-basis");
  // Two distinct exponents among three sites give two entries, keyed from 1000 upwards.
  EXPECT_EQ(sb.prepared.basis_set.shells.size(), 2u);
  EXPECT_EQ(sb.prepared.basis_set.shells.count(1000), 1u);
  EXPECT_EQ(sb.prepared.basis_set.shells.count(1001), 1u);
  EXPECT_EQ(sb.prepared.nshells, 3u);
  EXPECT_EQ(sb.site_shell, (std::vector<std::size_t>{0, 1, 2}));
  for (const CAtom& a : sb.prepared.atoms) EXPECT_EQ(a.charge, 0.0);
  EXPECT_EQ(sb.zetas, (std::vector<double>{2.0, 0.5, 2.0}));
  // Integral over all space of a normalised s Gaussian: (2 zeta/pi)^(3/4) * (pi/zeta)^(3/2) = (2
  // pi/zeta)^(3/4).
  EXPECT_DOUBLE_EQ(sb.site_integrals[1], std::pow(2 * M_PI / 0.5, 0.75));

  const Site one[] = {{{0, 0, 0}, 1.0}};
  EXPECT_EQ(SiteBasis::create(one, 0).site_integrals[0], 3.9685778240728022);
  const SiteBasis p = SiteBasis::create(one, 1);
  EXPECT_EQ(p.prepared.nbasis, 3u);
  EXPECT_TRUE(p.prepared.shell_pure[0]);
}

TEST(SiteBasis, Errors) {
  auto message = [](std::vector<Site> sites) {
    try {
      SiteBasis::create(sites, 0);
    } catch (const QuelixError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::General);
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({}), "General error: SiteBasis::new: sites must be non-empty");
  const struct {
    double zeta;
    const char* text;
  } cases[] = {
      {0.0, "0"}, {-1.0, "-1"}, {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    // The good first site shows that the reported index counts from zero.
    EXPECT_EQ(message({{{0, 0, 0}, 1.0}, {{0, 0, 1}, c.zeta}}),
              std::string("General error: SiteBasis::new: site 1 has non-positive or non-finite zeta = ") +
                  c.text);
  }
  // The smallest positive double is still a valid exponent: the bound is zero itself.
  EXPECT_NO_THROW(SiteBasis::create(std::vector<Site>{{{0, 0, 0}, 5e-324}}, 0));
}

}  // namespace
}  // namespace quelix::integrals
