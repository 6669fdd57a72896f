// The rules of the open-shell policy that need no converged state to check: which
// retries a failed loop gets (none reruns it unchanged), which runs may take
// second-order steps, and the restricted open-shell loop on a basis with
// near-dependent functions, which must equal the restricted closed shell there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel.hpp"
#include "open_shell_policy.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "molecules.hpp"
#include "open_shell_molecules.hpp"
#include "scf_system.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
namespace scf = quelix::scf;
using quelix_test::atom;

// ---- retries -------------------------------------------------------------------

// What a retry changes against the settings it starts from.
std::string change(const scf::RhfConfig& from, const scf::RhfConfig& to) {
  std::string out;
  if (to.level_shift != from.level_shift) out += "shift ";
  if (to.soscf_threshold != from.soscf_threshold) out += "soscf ";
  if (to.diis_size != from.diis_size) out += "diis ";
  if (to.max_iter != from.max_iter) out += "budget ";
  return out;
}

struct RetryCase {
  const char* name;
  bool kohn_sham;
  bool second_order;       // second-order steps allowed (no range separation, no meta-GGA)
  double own_level_shift;  // the caller's shift (0: none)
  std::vector<const char*> whats;  // the retries' announcements, in order
};

const RetryCase kRetryCases[] = {
    {"HartreeFock", false, true, 0.0,
     {"level_shift = 0.5", "soscf_threshold = 0.05", "level_shift = 1, diis_size = 1"}},
    {"KohnShamSecondOrderFirst", true, true, 0.0,
     {"soscf_threshold = 0.05", "level_shift = 0.5", "level_shift = 1, diis_size = 1"}},
    {"RangeSeparatedWithoutSecondOrder", true, false, 0.0,
     {"level_shift = 0.5", "level_shift = 1, diis_size = 1"}},
    {"OwnShiftKeptByTheDescent", false, false, 2.0, {"level_shift = 2, diis_size = 1"}},
};

class Retries : public testing::TestWithParam<RetryCase> {};

TEST_P(Retries, EachChangesTheRunAndTheDescentComesLast) {
  const RetryCase& c = GetParam();
  scf::RhfConfig cfg;
  if (c.kohn_sham) cfg.functional = "PBE";
  if (c.own_level_shift > 0.0) cfg.level_shift = c.own_level_shift;
  const std::vector<scf::Retry> rs = scf::retries(cfg, c.second_order);
  ASSERT_EQ(rs.size(), c.whats.size());
  for (std::size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].what, c.whats[i]) << i;
    // A retry that changes nothing would only repeat the failure.
    EXPECT_FALSE(change(cfg, rs[i].cfg).empty()) << rs[i].what;
    if (!c.second_order) {
      EXPECT_EQ(rs[i].cfg.soscf_threshold, cfg.soscf_threshold);
    }
  }
  const scf::RhfConfig& descent = rs.back().cfg;
  EXPECT_EQ(descent.diis_size, 1u);
  EXPECT_EQ(descent.max_iter, cfg.max_iter * scf::kDescentBudget);
  EXPECT_GE(descent.level_shift, scf::kDescentLevelShift);
}

INSTANTIATE_TEST_SUITE_P(Cases, Retries, testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Retries, OnlyARunThatUsedTheFullDefaultBudget) {
  scf::RhfConfig cfg;
  scf::ScfResult r;
  r.converged = false;
  r.exit_reason = scf::ScfExit::MaxIter;
  EXPECT_TRUE(scf::may_retry(r, cfg));
  scf::RhfConfig cut = cfg.clone();
  cut.max_iter = cfg.max_iter - 1;  // the caller's own budget: the run stays as it ended
  EXPECT_FALSE(scf::may_retry(r, cut));
  r.exit_reason = scf::ScfExit::Stalled;
  EXPECT_FALSE(scf::may_retry(r, cfg));
}

// The loops and the retries read one predicate: a range-separated or meta-GGA run
// takes no second-order steps (their Hessian products lack those kernels), so its
// retries hold none either, in the restricted open shell as in the unrestricted loop.
struct SecondOrderCase {
  const char* name;
  const char* functional;  // nullptr: Hartree-Fock
  bool allowed;
};

const SecondOrderCase kSecondOrderCases[] = {
    {"HartreeFock", nullptr, true},
    {"Gga", "PBE", true},
    {"Hybrid", "B3LYP", true},
    {"RangeSeparated", "HYB_GGA_XC_CAM_B3LYP", false},
    {"MetaGga", "SCAN", false},
};

class SecondOrder : public testing::TestWithParam<SecondOrderCase> {};

TEST_P(SecondOrder, AllowedExactlyWhereTheHessianProductsDescribeTheEnergy) {
  const SecondOrderCase& c = GetParam();
  const quelix_test::ScfSystem oh(quelix_test::hydroxyl(), "sto-3g");
  scf::RhfConfig cfg = quelix_test::tight();
  if (c.functional) cfg.functional = c.functional;
  for (const scf::Spin spin : {scf::Spin::Unrestricted, scf::Spin::RestrictedOpen}) {
    const scf::ScfRun run =
        scf::begin_run("test", spin, core::ParallelContext{}, oh.mol, oh.basis, cfg);
    EXPECT_EQ(scf::second_order_allowed(run), c.allowed);
    const std::vector<scf::Retry> rs = scf::retries(cfg, scf::second_order_allowed(run));
    for (const scf::Retry& r : rs)
      EXPECT_EQ(r.cfg.soscf_threshold > 0.0, c.allowed && r.what.starts_with("soscf"))
          << r.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondOrder, testing::ValuesIn(kSecondOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- near-dependent functions ----------------------------------------------------

// STO-3G hydrogen, the same s shell written twice (the span of the first), and two
// s functions of exponents 1 and 1.0000001 (nearly one function).
constexpr const char* kHydrogenS =
    "H     0\n"
    "S   3   1.00\n"
    "      3.42525091             0.15432897\n"
    "      0.62391373             0.53532814\n"
    "      0.16885540             0.44463454\n";
constexpr const char* kHydrogenPair =
    "H     0\n"
    "S   1   1.00\n"
    "      1.0                    1.0\n"
    "S   1   1.00\n"
    "      1.0000001              1.0\n"
    "****\n";

struct NearDependentCase {
  const char* name;
  double distance;  // Angstrom
  std::string basis;
};

const NearDependentCase kNearDependentCases[] = {
    // The two atoms 1e-6 Angstrom apart: two nearly equal functions; RHF +529174.599
    // Eh (the nuclear repulsion of 1e-6 Angstrom, 529177.2 Eh, less the electrons').
    {"AtomsNearlyOnOneAnother", 1e-6, std::string(kHydrogenS) + "****\n"},
    {"ShellWrittenTwice", 0.74,
     std::string(kHydrogenS) + std::string(kHydrogenS).substr(6) + "****\n"},
    {"ExponentsOneApartByOneInTenMillion", 0.74, kHydrogenPair},
};

class NearDependent : public testing::TestWithParam<NearDependentCase> {};

// A closed shell has one restricted open-shell solution, the restricted one: the loop
// drops the near-dependent combinations as the restricted loop does, instead of
// collapsing along them.
TEST_P(NearDependent, RestrictedOpenShellEqualsRestrictedOnAClosedShell) {
  const NearDependentCase& c = GetParam();
  core::Molecule mol;
  mol.atoms = {atom("H", 1, 0, 0, 0), atom("H", 1, 0, 0, c.distance)};
  mol.multiplicity = 1;
  const core::BasisSet set = core::parse_g94(c.basis, "near-dependent");
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, set);
  const jk::SchwarzBounds bounds =
      jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  const core::ParallelContext ctx{};
  const scf::RhfConfig cfg = quelix_test::tight();
  const scf::ScfResult rhf =
      scf::solve_rhf(ctx, mol, basis, integrals::Operator::coulomb(), bounds, cfg);
  const scf::ScfResult rohf =
      scf::solve_rohf(ctx, mol, basis, integrals::Operator::coulomb(), bounds, cfg);
  ASSERT_TRUE(rhf.converged);
  ASSERT_TRUE(rohf.converged);
  EXPECT_NEAR(rohf.energy, rhf.energy, 1e-8 * std::max(1.0, std::abs(rhf.energy)));
  if (c.distance < 1e-3) {
    EXPECT_NEAR(rhf.energy, 529174.599, 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NearDependent, testing::ValuesIn(kNearDependentCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
