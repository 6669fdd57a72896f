// Builder selection: k_builder names and their warnings, the density-fitted builders of
// the fitting-basis names (one raw store for equal names), the pluggable exchange
// builder, the open-shell driving of a pluggable builder, and the range-separated
// exchange pair with its subtraction from a Fock matrix.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "fock_assembly.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/jk/cosx_k.hpp"
#include "quelix/jk/link_k.hpp"
#include "quelix/scf/guess.hpp"
#include "quelix/jk/screening.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;

// Passing this one name for both fits makes a case of equal names; the tests pair it with a second
// set where the names must differ.
constexpr const char* kJkFit = "def2-universal-jkfit";

// Members initialise in declaration order and each builds on an earlier one: basis reads mol,
// bounds and n read basis. Reordering them would read a member before it is constructed. c and d
// are filled last, in the constructor body.
struct Water {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  Eigen::Index n = static_cast<Eigen::Index>(basis.nbasis);
  Mat c;  // five orthonormal-ish occupied orbitals of the core guess
  Mat d;  // closed-shell density 2 c c^T

  Water() {
    const Mat s = integrals::overlap(basis);
    const Mat h = integrals::hcore_ecp(basis, mol, basis.basis_set);
    // Five doubly occupied orbitals hold the ten electrons of water.
    d = scf::hcore_guess(s, h, 5);
    // Any five columns serve: the identities below hold for every C.
    std::mt19937 gen(5);
    // The fixed seed repeats the same columns on every run, so a tolerance that passes once keeps
    // passing with the same library.
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    c.resize(n, 5);
    for (Eigen::Index i = 0; i < c.size(); ++i) c.data()[i] = u(gen);
  }
};

// The function-local static is built on first use and then shared by the tests of this program
// that call it. It is handed out as const because a change made by one test would reach the
// others.
const Water& water() {
  static const Water w;
  return w;
}

// Runs f and returns the text of the QuelixError it throws, so that callers can compare the whole
// message. If f returns normally, a failure is recorded and the empty string comes back, which
// also fails a comparison with a non-empty text. Exceptions of other types pass through to the
// test framework.
std::string general_error(const auto& f) {
  try {
    f();
  } catch (const QuelixError& e) {
    // A wrong kind is recorded without stopping, so the text is still returned and compared.
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    return e.what();
  }
  ADD_FAILURE() << "expected a General error";
  return {};
}

TEST(ResolveKBuilder, CaseAndBlanksMatterAndTheWarningNamesTheExchange) {
  // Each name is a near miss of a valid one: wrong case, a leading blank, all capitals. The
  // message must quote the name unchanged, blank included, so trimming or lower-casing on the way
  // would fail here.
  for (const char* bad : {"LinK", " link", "COSX"}) {
    EXPECT_EQ(general_error([&] { jk::resolve_k_builder(std::string(bad), false, false); }),
              std::string("General error: unknown k_builder '") + bad +
                  "': valid options are 'direct', 'link', 'cosx'");
  }
  testing::internal::CaptureStderr();
  // The first flag alone is enough to drop "link". An empty result stands for the direct builder,
  // which is also what the warning tells the user.
  EXPECT_EQ(jk::resolve_k_builder(std::string("link"), true, false), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quelix] warning: k_builder = \"link\" is IGNORED because density-fitted J/K is "
            "active (df_j_aux/df_k_aux set, or auto-defaulted for a functional); exchange comes "
            "from the direct 4-centre builder\n");
  // "direct" never warns, with or without fitting.
  testing::internal::CaptureStderr();
  EXPECT_EQ(jk::resolve_k_builder(std::string("direct"), true, true), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A name survives only if the functional has exact exchange and omega is zero: "cosx" with true
// and 0.0 is kept, "link" with false is dropped, and "cosx" with omega 0.4 is dropped although
// exchange is wanted. With no name there is nothing to narrow.
TEST(NarrowKBuilder, DropsBuildersThatCannotMakeTheExchange) {
  EXPECT_EQ(jk::narrow_k_builder_to_supported(std::nullopt, false, 0.3), std::nullopt);
  EXPECT_EQ(jk::narrow_k_builder_to_supported(std::string("cosx"), true, 0.0), "cosx");
  // One capture spans both dropped names, so the expected text also fixes the order and the number
  // of warnings, one for each call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(jk::narrow_k_builder_to_supported(std::string("link"), false, 0.0), std::nullopt);
  EXPECT_EQ(jk::narrow_k_builder_to_supported(std::string("cosx"), true, 0.4), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quelix] warning: k_builder = \"link\" is IGNORED because the functional uses no "
            "exact exchange\n"
            "[quelix] warning: k_builder = \"cosx\" is IGNORED because exchange for a "
            "range-separated functional comes from the SR/LR density-fitted fitters\n");
}

// One row of the table: the two fitting names go in, and the remaining fields say what must come
// out. An unset name asks for no builder of that kind.
struct DfCase {
  const char* name;
  std::optional<std::string> j_aux;
  std::optional<std::string> k_aux;
  bool has_j;
  bool has_k;
  // Equal names count once, because both builders then draw on a single store; two different names
  // need two.
  int raw_stores;  // three-index stores of raw integrals built
};

class BuildDfJk : public ::testing::TestWithParam<DfCase> {};

TEST_P(BuildDfJk, BuildsTheNamedBuildersWithTheirStores) {
  const DfCase& p = GetParam();
  const Water& w = water();
  ::setenv("QUELIX_OOC_TRACE", "1", 1);
  // The capture encloses just this one build, so the tags counted below belong to it alone.
  testing::internal::CaptureStderr();
  jk::DfBuilders b =
      jk::build_df_jk(core::ParallelContext{}, w.mol, integrals::Operator::coulomb(), w.basis,
                       p.j_aux, p.k_aux, 1ull << 30);
  const std::string trace = testing::internal::GetCapturedStderr();
  ::unsetenv("QUELIX_OOC_TRACE");
  EXPECT_EQ(b.j.has_value(), p.has_j);
  EXPECT_EQ(b.k.has_value(), p.has_k);
  // Counts the tags by searching again one character past each hit until none is left. SameSet
  // must give 1, DifferentSets 2 and Neither 0; on a mismatch the whole trace is printed.
  int builds = 0;
  for (std::size_t at = trace.find("[OOC build]"); at != std::string::npos;
       at = trace.find("[OOC build]", at + 1))
    ++builds;
  EXPECT_EQ(builds, p.raw_stores) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Names, BuildDfJk,
    ::testing::Values(DfCase{"Neither", std::nullopt, std::nullopt, false, false, 0},
                      DfCase{"SameSet", kJkFit, kJkFit, true, true, 1},
                      DfCase{"DifferentSets", kJkFit, "cc-pvdz-ri", true, true, 2},
                      DfCase{"CoulombOnly", kJkFit, std::nullopt, true, false, 1},
                      DfCase{"ExchangeOnly", std::nullopt, kJkFit, false, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The comparisons are exact, with no tolerance: sharing the raw integrals may save work but must
// not change a single bit of J or K. The shared J is built before the shared K, so K also shows
// that using the store for one builder leaves it intact for the other.
TEST(BuildDfJk, SharedStoreGivesTheSameBuildersAsSeparateOnes) {
  const Water& w = water();
  const integrals::Operator op = integrals::Operator::coulomb();
  jk::DfBuilders shared = jk::build_df_jk(core::ParallelContext{}, w.mol, op, w.basis,
                                            std::string(kJkFit), std::string(kJkFit), 1ull << 30);
  jk::DfBuilders j_only = jk::build_df_jk(core::ParallelContext{}, w.mol, op, w.basis,
                                            std::string(kJkFit), std::nullopt, 1ull << 30);
  jk::DfBuilders k_only = jk::build_df_jk(core::ParallelContext{}, w.mol, op, w.basis,
                                            std::nullopt, std::string(kJkFit), 1ull << 30);
  Mat a, b;
  shared.j->build(w.d, a);
  j_only.j->build(w.d, b);
  EXPECT_TRUE(a == b);
  shared.k->build(w.d, a);
  k_only.k->build(w.d, b);
  EXPECT_TRUE(a == b);
}

// The error keeps the Basis kind of the basis library, so this test catches it itself instead of
// using general_error, which demands General.
TEST(BuildDfJk, UnknownFittingBasisIsTheLibraryError) {
  const Water& w = water();
  try {
    jk::build_df_jk(core::ParallelContext{}, w.mol, integrals::Operator::coulomb(), w.basis,
                     std::string("no-such-jkfit"), std::nullopt, 1ull << 30);
    ADD_FAILURE() << "an unknown fitting basis must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::Basis);
  }
}

TEST(BuildPluggableK, NamesAndOperators) {
  const Water& w = water();
  const core::ParallelContext ctx;
  const jk::CosxSettings cosx;
  // The result is a null pointer for no name and for "direct", meaning there is no pluggable
  // builder to drive. The casts below look at a temporary, which lives to the end of its
  // expression, so the raw pointer must not be kept.
  auto make = [&](std::optional<std::string> name, integrals::Operator op) {
    return jk::build_pluggable_k(name, ctx, w.mol, w.basis, 1e-12, w.bounds, op, cosx, 1ull << 30);
  };
  const integrals::Operator coulomb = integrals::Operator::coulomb();
  EXPECT_EQ(make(std::nullopt, coulomb), nullptr);
  EXPECT_EQ(make(std::string("direct"), coulomb), nullptr);
  EXPECT_NE(dynamic_cast<jk::LinkK*>(make(std::string("link"), coulomb).get()), nullptr);
  EXPECT_NE(dynamic_cast<jk::CosxK*>(make(std::string("cosx"), coulomb).get()), nullptr);
  // An attenuated operator is refused before any seminumerical set-up.
  EXPECT_EQ(
      general_error([&] { make(std::string("cosx"), integrals::Operator::erfc_coulomb(0.3)); }),
      "General error: k_builder = \"cosx\" supports the Coulomb operator only");
}

// Records the calls it receives; K of D is 2 D.
class RecordingK final : public jk::KBuilder {
 public:
  // The running count makes successive calls return 1, 2 and so on, which lets a test tell a sum
  // of both returns from the last one alone.
  std::uint64_t build(const Mat& density, Mat& k) override {
    calls.push_back("build");
    k = 2.0 * density;
    return ++builds;
  }
  // Keeps the latest density, which shows which spin was handed over last.
  void update_density(const Mat& density) override {
    calls.push_back("update");
    last = density;
  }
  std::vector<std::string> calls;
  Mat last;
  std::uint64_t builds = 0;
};

TEST(BuildOpenShellPluggableK, UpdatesThenBuildsEachSpin) {
  RecordingK k;
  const Mat da = Mat::Identity(2, 2), db = 3.0 * Mat::Identity(2, 2);
  Mat ka, kb;
  EXPECT_EQ(jk::build_open_shell_pluggable_k(k, da, db, ka, kb), 1u + 2u);
  EXPECT_EQ(k.calls, (std::vector<std::string>{"update", "build", "update", "build"}));
  EXPECT_TRUE(ka == 2.0 * da);
  EXPECT_TRUE(kb == 2.0 * db);
  EXPECT_TRUE(k.last == db);
}

// The short- and long-range fitters beside a full-range Coulomb fitter, which serves as the
// reference for their sum.
struct RshFixture {
  jk::RshDfkPair pair;
  jk::DfK full;
};

// Built once by the lambda and reused, since setting up the fitters is the costly part. The
// reference is not const because the tests build through the fitters and pass the pair's address
// on. The 0.33 here must stay equal to the omega of any mix used with this pair.
RshFixture& rsh() {
  static RshFixture f = [] {
    const Water& w = water();
    const integrals::PreparedBasis aux =
        integrals::PreparedBasis::create(w.mol, core::bundled(kJkFit));
    return RshFixture{
        jk::build_rsh_dfk_pair(core::ParallelContext{}, w.mol, w.basis, std::nullopt, 0.33,
                                1ull << 30),
        jk::DfK::new_banded(integrals::Operator::coulomb(), w.basis, aux, 1ull << 30, nullptr)};
  }();
  return f;
}

TEST(SubtractRshExchange, BothFractionsOneIsFullRangeExchange) {
  const Water& w = water();
  RshFixture& f = rsh();
  // A non-zero start shows that the exchange is subtracted from what the matrix holds and does not
  // replace it.
  const Mat f0 = Mat::Constant(w.n, w.n, 0.25);
  Mat fock = f0;
  jk::subtract_rsh_exchange(f.pair.short_range, f.pair.long_range, w.d, nullptr, fock, 2.0, 1.0,
                             1.0, 0.5);
  Mat k_full;
  f.full.build(w.d, k_full);
  // erfc + erf = 1: only the two fits in their own metrics differ from the Coulomb fit.
  EXPECT_LT((fock - (f0 - 0.5 * k_full)).cwiseAbs().maxCoeff(), 1e-4);
  // Guards the bound above: if the exchange were tiny, an untouched matrix would pass it too.
  EXPECT_GT((fock - f0).cwiseAbs().maxCoeff(), 0.1);
}

TEST(SubtractRshExchange, OrbitalAndDensityFormsAgree) {
  const Water& w = water();
  RshFixture& f = rsh();
  // Rebuilt from the same columns because the fixture's own density comes from the core guess, not
  // from c. The two forms can agree only when both describe one density.
  const Mat d = 2.0 * w.c * w.c.transpose();
  Mat by_density = Mat::Zero(w.n, w.n), by_orbitals = Mat::Zero(w.n, w.n);
  jk::subtract_rsh_exchange(f.pair.short_range, f.pair.long_range, d, nullptr, by_density, 2.0,
                             0.2, 0.8, 0.5);
  jk::subtract_rsh_exchange(f.pair.short_range, f.pair.long_range, d, &w.c, by_orbitals, 2.0, 0.2,
                             0.8, 0.5);
  EXPECT_LT((by_density - by_orbitals).cwiseAbs().maxCoeff(), 1e-12);
  // Each range enters with its own coefficient.
  Mat k_sr, k_lr;
  f.pair.short_range.build(d, k_sr);
  f.pair.long_range.build(d, k_lr);
  // From a zero start the result is minus half the weighted sum, so adding that sum back must
  // cancel it. The unequal weights 0.2 and 0.8 would expose swapped ranges.
  EXPECT_LT((by_density + 0.5 * (0.2 * k_sr + 0.8 * k_lr)).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(SubtractRshExchange, AFailedBuildLeavesTheFockMatrix) {
  const Water& w = water();
  RshFixture& f = rsh();
  Mat fock = Mat::Constant(w.n, w.n, 1.5);
  // Only the row count is wrong, one more than the basis has functions.
  const Mat bad = Mat::Zero(w.n + 1, 5);
  EXPECT_THROW(jk::subtract_rsh_exchange(f.pair.short_range, f.pair.long_range, w.d, &bad, fock,
                                          2.0, 1.0, 1.0, 0.5),
               QuelixError);
  // Exact equality rules out a partial subtraction: a caller that catches the error still holds
  // the matrix it passed in.
  EXPECT_TRUE(fock == Mat::Constant(w.n, w.n, 1.5));
}

TEST(FockAssemblyDf, RangeSeparatedFockUsesThePairAndNotK) {
  // omega > 0 with fitted J and K: F = H + J - 1/2 (x K_sr + beta K_lr).
  const Water& w = water();
  RshFixture& f = rsh();
  scf::RhfConfig cfg;
  cfg.df_j_aux = kJkFit;
  cfg.df_k_aux = kJkFit;
  // The values are the short-range fraction, the long-range fraction and omega; omega matches the
  // pair from rsh().
  const scf::ExchangeMix mix{0.2, 0.9, 0.33};
  const core::ParallelContext ctx;
  scf::FockAssembly fa =
      scf::FockAssembly::prepare(ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, cfg,
                                 mix, true, 1ull << 30, &f.pair);
  EXPECT_TRUE(fa.uses_df_j());
  EXPECT_TRUE(fa.uses_df_k());
  const Mat h = Mat::Identity(w.n, w.n);
  Mat fock;
  fa.assemble(h, w.d, 1, fock);
  // Read after assemble, which fills J. The expected matrix then goes through the same subtraction
  // with the same pair, which is why exact equality can be asked for.
  Mat expected = h + fa.j();
  jk::subtract_rsh_exchange(f.pair.short_range, f.pair.long_range, w.d, nullptr, expected, 2.0,
                             0.2, 0.9, 0.5);
  EXPECT_TRUE(fock == expected);
  // The exchange has gone straight into the Fock matrix, so the separate K stays zero, and with J
  // fitted as well no four-index quartet is computed.
  EXPECT_TRUE(fa.k() == Mat::Zero(w.n, w.n));
  EXPECT_EQ(fa.quartets(), 0u);
}

TEST(FockAssemblyDf, OccupiedOrbitalsFeedTheFittedExchange) {
  // With C_occ, K = 2 K[C C^T] equals K[D] for D = 2 C C^T.
  const Water& w = water();
  scf::RhfConfig cfg;
  // Naming only the exchange set leaves the Coulomb part unfitted, the mixed route in which
  // neither the fitted J nor the combined direct build is in use.
  cfg.df_k_aux = kJkFit;
  const core::ParallelContext ctx;
  scf::FockAssembly fa = scf::FockAssembly::prepare(
      ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, cfg, {}, true, 1ull << 30);
  EXPECT_FALSE(fa.uses_df_j());  // Coulomb from four-index integrals
  EXPECT_FALSE(fa.uses_direct_jk());
  const Mat d = 2.0 * w.c * w.c.transpose();
  const Mat h = Mat::Zero(w.n, w.n);
  Mat f_density, f_orbitals;
  fa.assemble(h, d, 1, f_density);
  const std::uint64_t after_first = fa.quartets();
  EXPECT_GT(after_first, 0u);
  fa.assemble(h, d, 2, f_orbitals, &w.c);
  EXPECT_LT((f_density - f_orbitals).cwiseAbs().maxCoeff(), 1e-12);
  // The counter adds up over assemblies. The same density costs the same quartets again, so
  // passing orbitals changes the exchange route and not the Coulomb work.
  EXPECT_EQ(fa.quartets(), 2 * after_first);
}

// The three flags are the routes expected from prepare for this functional and mix. The last field
// has a default so that rows without a named exchange set can leave it out.
struct DefaultCase {
  const char* name;
  std::optional<std::string> functional;
  scf::ExchangeMix mix;
  bool exact_exchange;
  bool df_j, df_k, direct_jk;
  bool named_k_aux = false;  // df_k_aux given explicitly (as the Kohn-Sham entry points do)
};

class FockAssemblyDefaults : public ::testing::TestWithParam<DefaultCase> {};

// No Coulomb set is named in any row, so a fitted J here comes from the functional's default.
// Hartree-Fock, with no functional, must stay on the direct route.
TEST_P(FockAssemblyDefaults, FunctionalsFitWithTheUniversalSet) {
  const DefaultCase& p = GetParam();
  const Water& w = water();
  scf::RhfConfig cfg;
  cfg.functional = p.functional;
  if (p.named_k_aux) cfg.df_k_aux = kJkFit;
  const core::ParallelContext ctx;
  scf::FockAssembly fa =
      scf::FockAssembly::prepare(ctx, w.mol, w.basis, integrals::Operator::coulomb(), w.bounds, cfg,
                                 p.mix, p.exact_exchange, 1ull << 30);
  EXPECT_EQ(fa.uses_df_j(), p.df_j);
  EXPECT_EQ(fa.uses_df_k(), p.df_k);
  EXPECT_EQ(fa.uses_direct_jk(), p.direct_jk);
  Mat f;
  // Rows with exact exchange end here and check only that the chosen route can assemble. The zero
  // core matrix lets the others compare F with J directly.
  fa.assemble(Mat::Zero(w.n, w.n), w.d, 1, f);
  if (!p.exact_exchange) {
    // No exchange builder at all: F = H + J.
    EXPECT_TRUE(fa.k() == Mat::Zero(w.n, w.n));
    EXPECT_TRUE(f == fa.j());
    EXPECT_EQ(fa.quartets(), 0u);
  }
}

// A full-range hybrid has equal short- and long-range fractions and omega zero, as in 0.25, 0.25,
// 0.
INSTANTIATE_TEST_SUITE_P(
    Functionals, FockAssemblyDefaults,
    ::testing::Values(
        DefaultCase{"HartreeFock", std::nullopt, {}, true, false, false, true},
        DefaultCase{"Pure", std::string("pbe"), {0.0, 0.0, 0.0}, false, true, false, false},
        DefaultCase{"Hybrid", std::string("pbe0"), {0.25, 0.25, 0.0}, true, true, true, false},
        // A named exchange basis builds no exchange for a pure functional.
        DefaultCase{"PureWithNamedExchangeBasis", std::string("pbe"), {0.0, 0.0, 0.0}, false, true,
                    false, false, true},
        DefaultCase{"HybridWithNamedExchangeBasis", std::string("pbe0"), {0.25, 0.25, 0.0}, true,
                    true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
