// The libxc handle: parameters, length checks and chunked parallel evaluation.
#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/functionals.hpp"

namespace quelix::dft {
namespace {

// A functional without external parameters refuses any attempt to set them, and one that has them
// takes only a full list: here 18 values with _omega at index 17.
TEST(Libxc, ExternalParameters) {
  XcFunctional pbe = XcFunctional::create("gga_c_pbe", 1);
  XcFunctional lda = XcFunctional::create("lda_c_vwn", 1);
  EXPECT_TRUE(lda.ext_param_names().empty());
  try {
    lda.set_ext_params({1.0});
    // FAIL() records the failure and returns from the test, so a call that does not throw cannot
    // pass unnoticed.
    FAIL();
  } catch (const LibxcError& e) {
    EXPECT_STREQ(e.what(), "General error: this functional exposes no external parameters");
  }
  XcFunctional wb = XcFunctional::create("hyb_gga_xc_wb97x_v", 1);
  ASSERT_EQ(wb.ext_param_names().size(), 18u);
  EXPECT_EQ(wb.ext_param_names()[17], "_omega");
  try {
    wb.set_ext_params(std::vector<double>(17, 0.1));
    FAIL();
  } catch (const LibxcError& e) {
    EXPECT_EQ(e.debug_form(), "ExtParamCount { expected: 18, got: 17 }");
  }
  // The refused list of 17 must leave no trace: the functional still reports no parameters set.
  EXPECT_FALSE(wb.ext_params().has_value());
}

// 50 000 points are split into 32 chunks on private functionals; the outputs
// equal one call on the caller's thread bit for bit.
TEST(Libxc, ChunkedEvaluationEqualsSerial) {
  const std::size_t n = 50000;
  std::vector<double> rho(n), sigma(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The periods 977 and 13 share no factor, so a (rho, sigma) pair repeats only after 12701
    // points, and a chunk written to the wrong offset shows up. Every 13th sigma is zero, while
    // rho never falls below 1e-6.
    rho[i] = 1e-6 + 0.5 * static_cast<double>(i % 977) / 977.0;
    sigma[i] = 0.3 * rho[i] * rho[i] * static_cast<double>(i % 13);
  }
  const XcDef lv = xc_def_from_name("wB97X-L-V");
  const XcFunctional& f = lv.components[0];
  std::vector<double> e1(n), v1(n), s1(n), e8(n), v8(n), s8(n);
  f.eval_gga_unpolarized(rho, sigma, e8, v8, s8);
  core::pool::with_threads(1, [&] { f.eval_gga_unpolarized(rho, sigma, e1, v1, s1); });
  // Equality is exact, without a tolerance, so results must not depend on where the chunks are
  // cut.
  EXPECT_EQ(e1, e8);
  EXPECT_EQ(v1, v8);
  EXPECT_EQ(s1, s8);
  // A smaller evaluation (one libxc call) agrees point by point.
  std::vector<double> es(100), vs(100), ss(100);
  f.eval_gga_unpolarized(std::span(rho).first(100), std::span(sigma).first(100), es, vs, ss);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(es[i], e8[i]);
}

TEST(Libxc, BufferLengthsAreChecked) {
  const XcFunctional f = XcFunctional::create("lda_x", 2);
  // exc holds 3 points, so two spins need 6 values in rho and in vrho; only rho, with 7, is wrong.
  std::vector<double> rho(7), exc(3), vrho(6);
  try {
    f.eval_lda_polarized(rho, exc, vrho);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_NE(e.text().find("polarized rho buffer must be 2 * npts"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelix::dft
