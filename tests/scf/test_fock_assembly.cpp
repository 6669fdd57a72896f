// Closed-shell Fock assembly: F = H + J - K/2 against the one-shot direct build,
// the incremental rebuild pattern and its switch, and the builder-name rules.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "fock_assembly.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/screening.hpp"
#include "env_guard.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

using quelix_test::EnvGuard;

// Members are initialised in declaration order and each one reads those above it: the basis needs
// the molecule, the bounds need the basis, and the guess needs both matrices. Moving a line up
// would read a member that is not yet built.
struct Water {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("6-31g"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  Mat s = integrals::overlap(basis);
  Mat h = integrals::hcore_ecp(basis, mol, basis.basis_set);
  // Water's ten electrons fill five doubly occupied orbitals, hence the 5.
  Mat d0 = scf::hcore_guess(s, h, 5);
};

// Built on the first call and then shared by the tests below. It is const, so no test can change
// the matrices another one compares against.
const Water& water() {
  static const Water w;
  return w;
}

scf::RhfConfig hf() {
  scf::RhfConfig cfg;
  cfg.sad_guess = false;
  return cfg;
}

// A density that changes from call to call like an SCF's.
Mat density_at(const Water& w, int k) {
  // The overlap term shrinks as k grows, so successive densities differ by more than a rescaling
  // of d0: from k = 1 to k = 2 the change is 0.01 d0 - 5e-4 s. k must start at 1, because k = 0
  // would divide by zero.
  return w.d0 * (1.0 + 0.01 * k) + w.s * (1e-3 / k);
}

// J, K and F of the assembly at iteration k against a one-shot direct build.
void expect_fresh_build(const scf::FockAssembly& fa, const Mat& f, int k) {
  // Call this straight after assembling density_at(w, k), since the assembly's J and K are those
  // of its latest call. J and K are checked separately before F, so a failure shows which matrix
  // drifted. It only suits runs with full exact exchange and no functional.
  const Water& w = water();
  const core::ParallelContext ctx;
  const auto n = static_cast<Eigen::Index>(w.basis.nbasis);
  Mat j = Mat::Zero(n, n), kk = Mat::Zero(n, n);
  jk::build_jk(ctx, w.basis, w.bounds, density_at(w, k), j, 1e-12, kk);
  EXPECT_LT((fa.j() - j).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((fa.k() - kk).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((f - (w.h + j - 0.5 * kk)).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(FockAssembly, FockIsCorePlusCoulombMinusHalfExchange) {
  const Water& w = water();
  const core::ParallelContext ctx;
  // The default mix together with the true flag gives full exact exchange, the K/2 expected below.
  scf::FockAssembly fa = scf::FockAssembly::prepare(
      ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, hf(), {}, true, 1u << 30);
  Mat f;
  fa.assemble(w.h, w.d0, 1, f);
  const auto n = static_cast<Eigen::Index>(w.basis.nbasis);
  Mat j = Mat::Zero(n, n), k = Mat::Zero(n, n);
  jk::build_jk(ctx, w.basis, w.bounds, w.d0, j, 1e-12, k);
  // Iteration 1 is a full build with no accumulated differences, so the tolerance can be a hundred
  // times tighter than in expect_fresh_build.
  EXPECT_LT((f - (w.h + j - 0.5 * k)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_GT(fa.quartets(), 0u);
  EXPECT_TRUE(fa.last_was_full_rebuild());
}

struct IncrementalCase {
  const char* name;
  const char* env;  // QUELIX_SCF_INCREMENTAL, null = unset
  bool incremental;
};

class FockIncremental : public ::testing::TestWithParam<IncrementalCase> {};

// Full builds fall where (k - 1) is a multiple of 8. Seventeen iterations therefore cover three of
// them and two complete runs of seven difference builds, 2 to 8 and 10 to 16.
TEST_P(FockIncremental, RebuildsEveryEighthIterationAndAgreesWithAFullBuild) {
  const IncrementalCase& p = GetParam();
  // Set before the switch is queried and before the assembly is prepared, so that both see the
  // same value.
  EnvGuard env("QUELIX_SCF_INCREMENTAL", p.env);
  EXPECT_EQ(jk::closed_shell_incremental_enabled(), p.incremental);
  const Water& w = water();
  const core::ParallelContext ctx;
  scf::FockAssembly fa = scf::FockAssembly::prepare(
      ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, hf(), {}, true, 1u << 30);
  EXPECT_EQ(fa.incremental(), p.incremental);
  Mat f;
  for (int k = 1; k <= 17; ++k) {
    fa.assemble(w.h, density_at(w, k), static_cast<std::uint64_t>(k), f);
    const bool full_expected = !p.incremental || k == 1 || k == 9 || k == 17;
    // Iteration 16 is the last difference build before the rebuild at 17, where accumulated error
    // has had the longest time to grow.
    EXPECT_EQ(fa.last_was_full_rebuild(), full_expected) << "iteration " << k;
    // After seven difference builds the matrices still match a fresh build.
    if (k == 16) expect_fresh_build(fa, f, k);
  }
}

// The switch matches exact spellings. Trimming the value or folding its case would turn " off" and
// "Off" into off and break those rows.
INSTANTIATE_TEST_SUITE_P(Switch, FockIncremental,
                         ::testing::Values(IncrementalCase{"Unset", nullptr, true},
                                           IncrementalCase{"Off", "off", false},
                                           IncrementalCase{"OFF", "OFF", false},
                                           IncrementalCase{"Zero", "0", false},
                                           IncrementalCase{"False", "false", false},
                                           IncrementalCase{"FALSE", "FALSE", false},
                                           IncrementalCase{"MixedCaseStaysOn", "Off", true},
                                           IncrementalCase{"PaddedStaysOn", " off", true},
                                           IncrementalCase{"OtherWordStaysOn", "no", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FockAssembly, PluggableExchangeBuildsCoulombFromDifferencesOnTheSameSchedule) {
  // LinK beside a Coulomb build from density differences: full rebuilds at 1, 9, 17
  // and, after seven difference builds, J and K of a fresh one-shot build.
  EnvGuard env("QUELIX_SCF_INCREMENTAL", nullptr);
  const Water& w = water();
  const core::ParallelContext ctx;
  scf::RhfConfig cfg = hf();
  cfg.k_builder = "link";
  scf::FockAssembly fa = scf::FockAssembly::prepare(
      ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, cfg, {}, true, 1u << 30,
      nullptr, &w.d0);
  EXPECT_TRUE(fa.incremental());
  Mat f;
  std::uint64_t before = 0;
  for (int k = 1; k <= 17; ++k) {
    fa.assemble(w.h, density_at(w, k), static_cast<std::uint64_t>(k), f);
    EXPECT_EQ(fa.last_was_full_rebuild(), k == 1 || k == 9 || k == 17) << "iteration " << k;
    // The counter is used as a running total, so subtracting the previous reading leaves the
    // quartets of this call alone.
    const std::uint64_t step = fa.quartets() - before;
    before = fa.quartets();
    // Iteration 2 is the first difference build. The density has changed since iteration 1, so
    // some integrals must still be computed.
    if (k == 2) {
      EXPECT_GT(step, 0u);
    }
    if (k == 16) expect_fresh_build(fa, f, k);
  }
}

TEST(FockAssembly, PureFunctionalWithoutExchangeGetsNoExchangeTerm) {
  // A run without exact exchange keeps K out of F.
  const Water& w = water();
  const core::ParallelContext ctx;
  scf::FockAssembly fa =
      scf::FockAssembly::prepare(ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds,
                                 hf(), {0.0, 0.0, 0.0}, false, 1u << 30);
  Mat f;
  fa.assemble(w.h, w.d0, 1, f);
  // Compared with the assembly's own J, so the tolerance covers only the rounding of one matrix
  // sum and even a tiny exchange contribution would show.
  EXPECT_LT((f - (w.h + fa.j())).cwiseAbs().maxCoeff(), 1e-14);
}

struct ExactRshCase {
  const char* name;
  // x weights the erfc part and beta the erf part, which together make up the full 1/r. With
  // CamLike the exchange share rises from 0.19 at short distance to 0.65 at long distance.
  scf::ExchangeMix mix;  // x, beta, omega
  const char* incremental;  // QUELIX_SCF_INCREMENTAL
};

class FockExactRsh : public ::testing::TestWithParam<ExactRshCase> {};

TEST_P(FockExactRsh, ExchangeIsShortAndLongRangeOfExactAttenuatedIntegrals) {
  // With exact range-separated exchange asked for, F - H - J = -1/2 (x K_erfc + beta
  // K_erf) of one-shot erfc and erf builds, at the first build and after seven
  // difference builds (full builds at iterations 1 and 9, at every one with the switch
  // off), and no fitted exchange is made for it.
  const ExactRshCase& p = GetParam();
  EnvGuard env("QUELIX_SCF_INCREMENTAL", p.incremental);
  const Water& w = water();
  const core::ParallelContext ctx;
  scf::RhfConfig cfg = hf();
  cfg.functional = "HYB_GGA_XC_WB97X";  // fitted J, as the Kohn-Sham runs have it
  cfg.exact_range_separated = true;
  // The functional stays the same for every case while p.mix varies, so the exchange weights
  // checked below have to come from the mix.
  scf::FockAssembly fa = scf::FockAssembly::prepare(
      ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, cfg, p.mix, true, 1u << 30);
  EXPECT_FALSE(fa.uses_df_k());
  const auto n = static_cast<Eigen::Index>(w.basis.nbasis);
  // build_jk takes no operator argument; the bounds passed to it decide which attenuated integrals
  // it builds. Each range therefore needs its own set.
  const jk::SchwarzBounds sr =
      jk::SchwarzBounds::compute(integrals::Operator::erfc_coulomb(p.mix.omega), w.basis);
  const jk::SchwarzBounds lr =
      jk::SchwarzBounds::compute(integrals::Operator::erf_coulomb(p.mix.omega), w.basis);
  Mat f;
  for (int k = 1; k <= 16; ++k) {
    const Mat d = density_at(w, k);
    fa.assemble(w.h, d, static_cast<std::uint64_t>(k), f);
    // Any non-null setting counts as switched off here. A case with a value that leaves the switch
    // on would need a different condition.
    const bool full_expected = p.incremental != nullptr || k == 1 || k == 9;
    EXPECT_EQ(fa.last_was_full_rebuild(), full_expected) << "iteration " << k;
    if (k != 1 && k != 16) continue;
    // j only receives the attenuated Coulomb matrices and is never compared. The expected F takes
    // fa.j() instead, because the assembly's J is fitted and an exact one would add the fitting
    // error to the exchange check.
    Mat j = Mat::Zero(n, n), k_sr = Mat::Zero(n, n), k_lr = Mat::Zero(n, n);
    jk::build_jk(ctx, w.basis, sr, d, j, 1e-12, k_sr);
    jk::build_jk(ctx, w.basis, lr, d, j, 1e-12, k_lr);
    // For CamLike this subtracts 0.095 K_erfc + 0.325 K_erf; for LongRangeOnly the erfc term
    // vanishes and 0.5 K_erf remains.
    const Mat expected = w.h + fa.j() - 0.5 * (p.mix.x * k_sr + p.mix.beta * k_lr);
    EXPECT_LT((f - expected).cwiseAbs().maxCoeff(), 1e-10) << "iteration " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, FockExactRsh,
    ::testing::Values(ExactRshCase{"Wb97xLike", {0.157706, 1.0, 0.3}, nullptr},
                      ExactRshCase{"CamLike", {0.19, 0.65, 0.33}, nullptr},
                      ExactRshCase{"LongRangeOnly", {0.0, 1.0, 0.4}, nullptr},
                      ExactRshCase{"FullBuilds", {0.157706, 1.0, 0.3}, "off"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveKBuilder, NamesAndDensityFitting) {
  // An absent name and "direct" both resolve to nullopt, so callers see one value for the ordinary
  // build.
  EXPECT_EQ(jk::resolve_k_builder(std::nullopt, false, false), std::nullopt);
  EXPECT_EQ(jk::resolve_k_builder(std::string("direct"), false, false), std::nullopt);
  EXPECT_EQ(jk::resolve_k_builder(std::string("link"), false, false), "link");
  EXPECT_EQ(jk::resolve_k_builder(std::string("cosx"), false, false), "cosx");

  // Capture has to start before the call. The whole text is compared, so any other output to
  // stderr in between would fail the test.
  testing::internal::CaptureStderr();
  EXPECT_EQ(jk::resolve_k_builder(std::string("link"), true, true), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quelix] warning: k_builder = \"link\" is IGNORED because density-fitted J/K is "
            "active (df_j_aux/df_k_aux set, or auto-defaulted for a functional); exchange comes "
            "from DF-K\n");

  for (const char* bad : {"LINK", " link", "lnk", ""}) {
    try {
      jk::resolve_k_builder(std::string(bad), false, false);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining names are still tried.
      ADD_FAILURE() << bad;
    } catch (const QuelixError& e) {
      // The message must quote the rejected name unchanged, including case and leading space.
      EXPECT_EQ(std::string(e.what()), std::string("General error: unknown k_builder '") + bad +
                                           "': valid options are 'direct', 'link', 'cosx'");
    }
  }
}

}  // namespace
