// An unrestricted answer above a restricted open-shell determinant of the same molecule
// is an excited state by the variational bound: it comes back not converged, with a
// warning, and the unrestricted entry then raises its convergence error.

#include <gtest/gtest.h>

#include <string>

#include "open_shell_policy.hpp"

namespace {

namespace scf = quelix::scf;

struct BoundCase {
  const char* name;
  bool converged;
  double above_rohf;  // unrestricted energy minus the restricted open-shell one
  bool refused;
};

// Formamide+ in cc-pVDZ: the unrestricted minimum from the atomic densities lies
// 7.3 mEh above the restricted open-shell energy (-168.6188120 against -168.6261380).
constexpr double kRohf = -168.6261380;

const BoundCase kBoundCases[] = {
    {"excited state above the bound", true, 7.326e-3, true},
    {"just above the tolerance", true, 2.0 * scf::kLowerBy, true},
    {"within the tolerance", true, 0.5 * scf::kLowerBy, false},
    {"below the bound", true, -5.4e-3, false},
    {"already not converged", false, 7.326e-3, false},
};

class BoundByRestrictedOpenShell : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundByRestrictedOpenShell, RefusesOnlyAConvergedAnswerAboveTheBound) {
  const BoundCase& c = GetParam();
  scf::ScfResult r;
  r.converged = c.converged;
  r.exit_reason = c.converged ? scf::ScfExit::Converged : scf::ScfExit::MaxIter;
  r.energy = kRohf + c.above_rohf;
  testing::internal::CaptureStderr();
  const bool refused = scf::bound_by_restricted_open_shell(r, kRohf);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_DOUBLE_EQ(r.energy, kRohf + c.above_rohf);  // the answer keeps its energy
  EXPECT_EQ(refused, c.refused);
  if (c.refused) {
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.exit_reason, scf::ScfExit::Stalled);
    EXPECT_NE(err.find("UHF warning: the unrestricted solution (E = "), std::string::npos) << err;
    EXPECT_NE(err.find("lies above the restricted open-shell one (E = -168.6261380000); it is "
                       "an excited state"),
              std::string::npos)
        << err;
  } else {
    EXPECT_EQ(r.converged, c.converged);
    EXPECT_EQ(r.exit_reason, c.converged ? scf::ScfExit::Converged : scf::ScfExit::MaxIter);
    EXPECT_EQ(err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundByRestrictedOpenShell, testing::ValuesIn(kBoundCases),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
