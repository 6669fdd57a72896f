// A report reaches standard output only when every number it shows is finite.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quelix/cli/reports.hpp"

namespace quelix::cli {
namespace {

struct ReportCase {
  const char* report;
  const char* refused_line;  // nullptr: the report passes
};

class NonFiniteReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(NonFiniteReport, IsRefusedNamingTheLine) {
  const ReportCase& c = GetParam();
  const std::optional<std::string> error = non_finite_report_error("mp2-v", c.report);
  if (c.refused_line == nullptr) {
    EXPECT_FALSE(error.has_value()) << *error;
    return;
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, std::string("error: method.kind = \"mp2-v\" computed a number that is not "
                                "finite (\"") +
                        c.refused_line +
                        "\"); no report is printed: the settings or the molecule make the "
                        "result meaningless\n");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, NonFiniteReport,
    ::testing::Values(
        // The forms the reports print a non-finite value in.
        ReportCase{"MP2-V/sto-3g on water.xyz\n  VV10 E_nl = NaN\nTotal = NaN Hartree\n",
                   "VV10 E_nl = NaN"},
        ReportCase{"RHF energy:   -74.9630231385 Hartree\nRPA correlation:   inf Hartree\n",
                   "RPA correlation:   inf Hartree"},
        ReportCase{"  root 1: -inf eV\n", "root 1: -inf eV"},
        ReportCase{"energy (nan)\n", "energy (nan)"},
        ReportCase{"  omega = +Inf\n", "omega = +Inf"},
        // Finite numbers, and words or paths that merely contain the letters.
        ReportCase{"RHF/sto-3g on /tmp/nan/water.xyz\n  energy = -74.9630231385\n", nullptr},
        ReportCase{"  info: infinite-basis limit not reached; nano-scale: 1e-300\n", nullptr},
        ReportCase{"RHF/cc-pvdz on nan.xyz\n  iterations = 12\n", nullptr},
        ReportCase{"", nullptr}));

}  // namespace
}  // namespace quelix::cli
