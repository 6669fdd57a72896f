// Operator parameters outside what the kernels evaluate are the caller's mistake: every
// engine constructor that reads them refuses them with a General error (never a broken
// invariant or a block of NaN or zeros), and the flat interface answers with null.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Water in cc-pVDZ, built once.
const PreparedBasis& water_dz() {
  static const PreparedBasis pb = PreparedBasis::create(testing::water(), testing::cc_pvdz());
  return pb;
}

// The display text of the error `build` throws; "no error" when it returns.
template <class F>
std::string refusal(F&& build) {
  try {
    build();
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::General) << e.display();
    return e.display();
  }
  return "no error";
}

struct BadCase {
  const char* name;
  Operator op;
  const char* text;
};

Operator with_component(double coeff, OperatorKind kind, double omega) {
  return Operator::composite({{1.0, OperatorKind::Coulomb, 0.0}, {coeff, kind, omega}});
}

TEST(OperatorParameters, EveryConstructorRefusesWhatNoKernelEvaluates) {
  const PreparedBasis& pb = water_dz();
  const BadCase cases[] = {
      // A switching distance of zero given alone asks for an infinite steepness.
      {"terf from r0 = 0", Operator::terf_from_distance(0.0),
       "General error: Terf operator: omega must be finite and within [1e-100, 1e100] (got inf; "
       "r0 = 0.0)"},
      {"terfc nan", Operator::terfc(kNan, 1.0),
       "General error: Terfc operator: omega must be finite and within [1e-100, 1e100] (got NaN; "
       "r0 = 1.0)"},
      {"terfc omega 1e300", Operator::terfc(1e300, 2.0),
       "General error: Terfc operator: omega must be finite and within [1e-100, 1e100] (got "
       "1e300; r0 = 2.0)"},
      {"terfc omega 0", Operator::terfc(0.0, 2.0),
       "General error: Terfc operator: omega must be finite and within [1e-100, 1e100] (got "
       "0.0; r0 = 2.0)"},
      {"terf r0 negative", Operator::terf(0.5, -1.0),
       "General error: Terf operator: r0 must be finite and within [0, 1e100] (got -1.0; omega = "
       "0.5)"},
      {"terfc r0 nan", Operator::terfc(0.5, kNan),
       "General error: Terfc operator: r0 must be finite and within [0, 1e100] (got NaN; omega = "
       "0.5)"},
      {"terfc r0 1e300", Operator::terfc(0.5, 1e300),
       "General error: Terfc operator: r0 must be finite and within [0, 1e100] (got 1e300; omega = "
       "0.5)"},
      {"erf nan", Operator::erf_coulomb(kNan),
       "General error: ErfCoulomb operator: omega must be finite and within [0, 1e100] (got NaN)"},
      {"erf negative", Operator::erf_coulomb(-1.0),
       "General error: ErfCoulomb operator: omega must be finite and within [0, 1e100] (got -1.0)"},
      {"erfc -inf", Operator::erfc_coulomb(-kInf),
       "General error: ErfcCoulomb operator: omega must be finite and within [0, 1e100] (got "
       "-inf)"},
      {"yukawa 1e101", Operator::plain(OperatorKind::Yukawa, 1e101),
       "General error: Yukawa operator: omega must be finite and within [1e-100, 1e100] (got "
       "1e101)"},
      // The Slater kernels divide by their exponent.
      {"yukawa 0", Operator::plain(OperatorKind::Yukawa, 0.0),
       "General error: Yukawa operator: omega must be finite and within [1e-100, 1e100] (got "
       "0.0)"},
      {"slater negative", Operator::plain(OperatorKind::SlaterGeminal, -2.0),
       "General error: SlaterGeminal operator: omega must be finite and within [1e-100, 1e100] "
       "(got -2.0)"},
      {"component omega nan", with_component(-1.0, OperatorKind::ErfCoulomb, kNan),
       "General error: ErfCoulomb operator (component 2 of 2): omega must be finite and within [0, "
       "1e100] (got NaN)"},
      {"component weight inf", with_component(kInf, OperatorKind::ErfCoulomb, 0.3),
       "General error: ErfCoulomb operator (component 2 of 2): coefficient must be finite (got "
       "inf)"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { Engine::new_2center(c.op, pb, kDefaultPrecision); }), c.text);
    EXPECT_EQ(refusal([&] { Engine::new_3center(c.op, pb, pb, kDefaultPrecision); }), c.text);
    // The routes the methods take: the metric and the three-index tensor.
    EXPECT_EQ(refusal([&] { coulomb_metric_2c(c.op, pb); }), c.text);
    if (is_table_kind(c.op.kind)) continue;
    EXPECT_EQ(refusal([&] { Engine::new_2e(c.op, pb, kDefaultPrecision); }), c.text);
    EXPECT_EQ(refusal([&] { Engine::new_2e_deriv(c.op, pb, kDefaultPrecision); }), c.text);
    EXPECT_EQ(refusal([&] { Engine::new_2center_deriv(c.op, pb, kDefaultPrecision); }), c.text);
    EXPECT_EQ(refusal([&] { Engine::new_3center_deriv(c.op, pb, pb, kDefaultPrecision); }),
              c.text);
  }
}

// The edges of the served ranges still give finite blocks (the refusals above are not
// stricter than the kernels need). The Slater kernels are left out: the library's own
// evaluation of their 2- and 3-centre blocks fails at exponents well inside the range.
TEST(OperatorParameters, EdgesOfTheServedRangesGiveFiniteBlocks) {
  const PreparedBasis& pb = water_dz();
  const Operator edges[] = {
      Operator::terf(kMinPositiveOmega, 0.0),          Operator::terfc(kMinPositiveOmega, 0.0),
      Operator::terfc(kMinPositiveOmega, kMaxKernelParameter),
      Operator::terf(kMaxKernelParameter, 0.0),        Operator::terfc(kMaxKernelParameter, 1.5),
      Operator::terfc(kMaxKernelParameter, kMaxKernelParameter),
      Operator::erf_coulomb(0.0),                      Operator::erf_coulomb(kMaxKernelParameter),
      Operator::erfc_coulomb(0.0),                     Operator::erfc_coulomb(kMaxKernelParameter),
  };
  for (const Operator& op : edges) {
    SCOPED_TRACE(op.debug());
    const Mat m = coulomb_metric_2c(op, pb);
    EXPECT_TRUE(m.allFinite());
    const Eri3Array t = eri3_tensor(op, pb, pb);
    for (double v : t.data) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(OperatorParameters, FlatInterfaceAnswersWithNull) {
  const PreparedBasis& pb = water_dz();
  const int nprim = pb.max_nprim, lmax = pb.max_l;
  // Library kernels: operator codes 1..4 read omega.
  for (int code : {1, 2, 3, 4})
    for (double omega : {kNan, -1.0, kInf, 1e101}) {
      SCOPED_TRACE(code);
      EXPECT_EQ(scf_engine_create(code, nprim, lmax, omega, 1e-12), nullptr);
      EXPECT_EQ(scf_engine_create_2center(code, nprim, lmax, omega, 1e-12), nullptr);
      EXPECT_EQ(scf_engine_create_3center(code, nprim, lmax, omega, 1e-12), nullptr);
      EXPECT_EQ(scf_engine_create_2center_deriv(code, nprim, lmax, omega, 1e-12), nullptr);
    }
  // Coulomb reads no omega.
  EngineHandle* coulomb = scf_engine_create(0, nprim, lmax, kNan, 1e-12);
  EXPECT_NE(coulomb, nullptr);
  scf_engine_destroy(coulomb);
  // Tempered kernels: (distance, omega).
  for (auto [r0, omega] : {std::pair{1.0, kNan}, {1.0, 0.0}, {1.0, 1e300}, {-1.0, 0.5},
                           {kNan, 0.5}, {kInf, 0.5}}) {
    EXPECT_EQ(scf_engine_create_terfc_2center(nprim, lmax, nullptr, r0, omega, 1e-12), nullptr);
    EXPECT_EQ(scf_engine_create_terf_3center(nprim, lmax, nullptr, r0, omega, 1e-12), nullptr);
  }
  EngineHandle* terf = scf_engine_create_terf_2center(nprim, lmax, nullptr, 1.0, 0.7, 1e-12);
  EXPECT_NE(terf, nullptr);
  scf_engine_destroy(terf);
}

}  // namespace
}  // namespace quelix::integrals
