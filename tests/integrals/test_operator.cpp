// Operator records: kind names, support test, operator codes, debug form.

#include <cmath>

#include <gtest/gtest.h>

#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {
namespace {

// Pins the plain data side of operators: the lookup functions over OperatorKind, the exact text
// debug() gives, and the values the builders store. No engine or basis is built, so a failure here
// lies in the operator record or its helper functions. The lookup test walks one table row per
// kind, and the other two tests build single operators and read them back.
TEST(Operator, KindsAndCodes) {
  struct Row {
    OperatorKind kind;
    const char* name;
    bool supported;
    int code;  // -1: none
  } rows[] = {
      {OperatorKind::Coulomb, "Coulomb", true, 0},
      {OperatorKind::ErfCoulomb, "ErfCoulomb", true, 1},
      {OperatorKind::ErfcCoulomb, "ErfcCoulomb", true, 2},
      {OperatorKind::Terfc, "Terfc", false, -1},
      {OperatorKind::Terf, "Terf", false, -1},
      {OperatorKind::Yukawa, "Yukawa", true, 3},
      {OperatorKind::SlaterGeminal, "SlaterGeminal", true, 4},
      {OperatorKind::Cgtg, "Cgtg", false, -1},
      {OperatorKind::CgtgCoulomb, "CgtgCoulomb", false, -1},
      {OperatorKind::Delcgtg2, "Delcgtg2", false, -1},
  };
  // Rows must stand in enum order, as the counter rises by one per row. The enum value is not the
  // operator code: Yukawa sits at 5 but has code 3.
  int discriminant = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<int>(r.kind), discriminant++);
    EXPECT_STREQ(kind_name(r.kind), r.name);
    EXPECT_EQ(libint_supported(r.kind), r.supported) << r.name;
    // An empty optional becomes -1, so a row with -1 demands that the kind has no code.
    EXPECT_EQ(operator_code(r.kind).value_or(-1), r.code) << r.name;
  }
  static_assert(sizeof(OperatorKind) == 1);
}

TEST(Operator, DebugForm) {
  EXPECT_EQ(Operator::erf_coulomb(0.3).debug(),
            "Operator { kind: ErfCoulomb, omega: 0.3, distance: 0.0, is_composite: false, "
            "num_components: 0, c_coeffs: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], c_omegas: "
            "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], c_kinds: [Coulomb, Coulomb, Coulomb, "
            "Coulomb, Coulomb, Coulomb, Coulomb, Coulomb] }");
  // The components live only in the c_ arrays: the outer kind stays Coulomb and the outer omega
  // 0.0. Unused slots still print, as 0.0 and Coulomb.
  const Operator mix =
      Operator::composite({{1.0, OperatorKind::Coulomb, 0.0}, {-0.25, OperatorKind::ErfCoulomb, 1e-5}});
  EXPECT_EQ(mix.debug(),
            "Operator { kind: Coulomb, omega: 0.0, distance: 0.0, is_composite: true, "
            "num_components: 2, c_coeffs: [1.0, -0.25, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], c_omegas: "
            "[0.0, 1e-5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], c_kinds: [Coulomb, ErfCoulomb, Coulomb, "
            "Coulomb, Coulomb, Coulomb, Coulomb, Coulomb] }");
}

TEST(Operator, DefaultsAndBuilders) {
  const Operator zero{};
  EXPECT_EQ(zero.kind, OperatorKind::Coulomb);
  EXPECT_FALSE(zero.is_composite);
  EXPECT_EQ(zero.num_components, 0u);
  const Operator t = Operator::terf_from_distance(2.0);
  EXPECT_EQ(t.kind, OperatorKind::Terf);
  // For a distance of 2.0 this is 1 / (1.41421 * 2), about 0.35355.
  EXPECT_DOUBLE_EQ(t.omega, 1.0 / (std::sqrt(2.0) * 2.0));
  EXPECT_EQ(t.distance, 2.0);
  EXPECT_TRUE(is_table_kind(Operator::terfc_from_distance(1.0).kind));
}

}  // namespace
}  // namespace quelix::integrals
