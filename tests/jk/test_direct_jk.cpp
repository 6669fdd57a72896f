// Direct J/K builders against a naive contraction of the full (mu nu|lambda sigma)
// tensor of water in 6-31G, thread-count and band-size independence, the open-shell
// build, screening and the Schwarz bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "same_bits.hpp"
#include "quelix/core/basis.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/jk/pairs.hpp"
#include "quelix/jk/screening.hpp"
#include "env_guard.hpp"
#include "eri_tensor.hpp"
#include "molecules.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;
namespace pool = quelix::core::pool;

using quelix_test::EnvGuard;

using quelix_test::water;

// The water case the tests compare against. The default member initialisers run in declaration
// order and feed each other: mol and set make basis, and basis gives bounds, n and eri. Reordering
// the members would read one before it exists. The constructor body then adds a density and its
// reference J and K.
struct Fixture {
  core::Molecule mol = water();
  core::BasisSet set = core::bundled("6-31g");
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, set);
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  std::size_t n = basis.nbasis;
  quelix_test::EriTensor eri = quelix_test::EriTensor::compute(basis);
  Mat density;
  Mat j_ref, k_ref;

  Fixture() {
    // A fixed symmetric density of five made-up orbitals, D = 2 C C^T.
    Mat c(n, 5);
    // The sine gives coefficients of both signs and the divisor damps them along the basis, from
    // 1.0 at mu = 0 to 2.2 at mu = 12. The values need no physical meaning, because the builders
    // and the reference contract the same density.
    for (std::size_t mu = 0; mu < n; ++mu)
      for (std::size_t i = 0; i < 5; ++i) c(mu, i) = std::sin(1.3 * mu + 0.7 * i + 0.2) / (1.0 + 0.1 * mu);
    density = 2.0 * c * c.transpose();
    j_ref = Mat::Zero(n, n);
    k_ref = Mat::Zero(n, n);
    contract(density, j_ref, k_ref);
  }

  std::size_t idx(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const { return eri.idx(a, b, c, d); }
  // The naive reference: J(mu,nu) = sum (mu nu|ls) D(l,s), K(mu,l) = sum (mu nu|l s) D(nu,s).
  void contract(const Mat& d, Mat& j, Mat& k) const { eri.contract(d, j, k); }
};

// Built on the first call and shared by the tests in this process, so the full tensor is computed
// once. The reference is mutable, but a test that needs another density changes a copy; writing to
// the fixture would alter what later tests compare against.
Fixture& fx() {
  static Fixture f;
  return f;
}

// Largest absolute elementwise difference, so one wrong element is enough to fail a tolerance.
// Both matrices must have the same shape.
double max_diff(const Mat& a, const Mat& b) { return (a - b).cwiseAbs().maxCoeff(); }

using quelix_test::same_bits;

Mat zeros(std::size_t n) { return Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)); }

constexpr std::uint64_t kBudget = 1ull << 30;

// Result of one build. The count is what the builder returned for the quartets it evaluated, and
// what it covers depends on the route, so counts are compared between runs of the same route.
struct JK {
  Mat j, k;
  std::uint64_t count = 0;
};

// OpenShell: the open-shell build with both spin densities D/2, k = K_alpha + K_beta.
enum class Route { Combined, Separate, OneShot, OpenShell };

// Runs one route with a fresh builder and zeroed outputs. The zeros matter because builds add to
// the matrices they are given. All routes return the full J and K of the density, so callers can
// hold them to one reference.
JK run(Route route, const Mat& d, double thr = 1e-12) {
  Fixture& f = fx();
  const core::ParallelContext ctx{};
  JK out{zeros(f.n), zeros(f.n), 0};
  switch (route) {
    case Route::Combined: {
      jk::DirectJK b(ctx, f.basis, f.bounds, thr, kBudget);
      out.count = b.build(d, out.j, out.k);
      break;
    }
    case Route::Separate: {
      jk::DirectJ bj(ctx, f.basis, f.bounds, thr, kBudget);
      jk::DirectK bk(ctx, f.basis, f.bounds, thr, kBudget);
      out.count = bj.build(d, out.j);
      // J and K are two passes here, each with its own evaluations, so the total is the sum of
      // both and is not comparable with the count of the combined build.
      out.count += bk.build(d, out.k);
      break;
    }
    case Route::OneShot:
      out.count = jk::build_jk(ctx, f.basis, f.bounds, d, out.j, thr, out.k);
      break;
    case Route::OpenShell: {
      jk::DirectJK b(ctx, f.basis, f.bounds, thr, kBudget);
      const Mat half = 0.5 * d;
      Mat kb = zeros(f.n);
      // J is built from the full density and each K from its own half. K is linear in the density,
      // so K(D/2) + K(D/2) = K(D), and adding kb below gives the closed-shell exchange.
      out.count = b.build_uhf(d, half, half, out.j, out.k, kb);
      out.k += kb;
      break;
    }
  }
  return out;
}

TEST(DirectJK, MatchesFullTensorContraction) {
  Fixture& f = fx();
  // Oxygen in 6-31G has three s and two p shells, 9 functions in 5 shells; each hydrogen adds two
  // s shells. That makes 9 + 2 + 2 = 13 functions and 5 + 2 + 2 = 9 shells. The number 45 in later
  // tests, 9 * 10 / 2 bra pairs, rests on this.
  ASSERT_EQ(f.n, 13u);
  ASSERT_EQ(f.basis.nshells, 9u);
  // Guards against an empty comparison: if the reference were near zero, builders that return
  // zeros would pass the tolerances below.
  EXPECT_GT(f.j_ref.cwiseAbs().maxCoeff(), 1.0);
  for (Route r : {Route::Combined, Route::Separate, Route::OneShot, Route::OpenShell}) {
    const JK got = run(r, f.density);
    EXPECT_LT(max_diff(got.j, f.j_ref), 1e-10) << static_cast<int>(r);
    EXPECT_LT(max_diff(got.k, f.k_ref), 1e-10) << static_cast<int>(r);
    EXPECT_GT(got.count, 0u);
  }
}

// Both paths of the symmetric density (the symmetric one by default, the general one
// switched on by QUELIX_JK_SYMMETRIC=0) and the general path of a non-symmetric density.
TEST(DirectJK, SameBitsForThreadsAndBandSizes) {
  Fixture& f = fx();
  Mat skew = f.density;
  // Changing one element and not its mirror (1, 0) is enough to make the density non-symmetric,
  // while the numbers stay close to the symmetric case.
  skew(0, 1) += 1e-3;
  struct Case {
    const Mat* d;
    const char* symmetric;
  };
  for (const Case& c : {Case{&f.density, nullptr}, Case{&f.density, "0"}, Case{&skew, nullptr}}) {
    // Stays in force for the whole case, so the three runs that are compared take the same path. A
    // null value stands for the variable being unset.
    EnvGuard path("QUELIX_JK_SYMMETRIC", c.symmetric);
    for (Route r : {Route::Combined, Route::Separate, Route::OneShot, Route::OpenShell}) {
      const JK one = pool::with_threads(1, [&] { return run(r, *c.d); });
      const JK eight = pool::with_threads(8, [&] { return run(r, *c.d); });
      JK tiny;
      {
        // The inner scope limits the one-byte band setting to the third run, while tiny is
        // declared outside so that its result outlives the guard.
        EnvGuard env("QUELIX_REDUCE_BAND_BYTES", "1");
        tiny = pool::with_threads(8, [&] { return run(r, *c.d); });
      }
      // Floating-point addition is not associative, so equal bits require the partial sums to be
      // merged in an order that depends neither on the threads nor on the band size. A tolerance
      // would hide a change of that order.
      EXPECT_TRUE(same_bits(one.j, eight.j)) << static_cast<int>(r);
      EXPECT_TRUE(same_bits(one.k, eight.k)) << static_cast<int>(r);
      EXPECT_TRUE(same_bits(one.j, tiny.j)) << static_cast<int>(r);
      EXPECT_TRUE(same_bits(one.k, tiny.k)) << static_cast<int>(r);
      EXPECT_EQ(one.count, eight.count);
      EXPECT_EQ(one.count, tiny.count);
    }
  }
}

TEST(DirectJK, OpenShellBuildWithHalfDensities) {
  Fixture& f = fx();
  const core::ParallelContext ctx{};
  const Mat half = 0.5 * f.density;
  const JK closed = run(Route::Combined, f.density);
  jk::DirectJK b(ctx, f.basis, f.bounds, 1e-12, kBudget);
  Mat j = zeros(f.n), ka = zeros(f.n), kb = zeros(f.n);
  // The first density feeds J and the next two feed K_alpha and K_beta. With two equal halves the
  // pass must take as many quartets as the closed-shell build, and each K must be half of the
  // closed-shell K.
  const std::uint64_t count = b.build_uhf(f.density, half, half, j, ka, kb);
  EXPECT_EQ(count, closed.count);
  EXPECT_LT(max_diff(j, closed.j), 1e-13);
  EXPECT_LT(max_diff(ka, 0.5 * closed.k), 1e-13);
  EXPECT_LT(max_diff(kb, 0.5 * closed.k), 1e-13);
  // Different spin densities: each K from its own density.
  Mat da = 0.7 * f.density, db = 0.3 * f.density;
  // The factors 0.7 and 0.3 differ so that swapped spin channels would show. They sum to 1, so J
  // must still be the full reference, while each K scales with its own factor.
  Mat j2 = zeros(f.n), ka2 = zeros(f.n), kb2 = zeros(f.n);
  b.build_uhf(f.density, da, db, j2, ka2, kb2);
  EXPECT_LT(max_diff(ka2, 0.7 * f.k_ref), 1e-10);
  EXPECT_LT(max_diff(kb2, 0.3 * f.k_ref), 1e-10);
  EXPECT_LT(max_diff(j2, f.j_ref), 1e-10);
}

// Several spin-density pairs in one pass: each set's J, K_alpha and K_beta equal the
// naive contraction and the set's own build; a non-symmetric set sends the whole pass
// down the general path; the bits do not depend on the threads or the band size.
TEST(DirectJK, SetsInOnePassMatchTheirOwnBuilds) {
  Fixture& f = fx();
  const core::ParallelContext ctx{};
  Mat skew = 0.4 * f.density;
  skew(0, 1) += 1e-3;
  // The sets differ in their alpha and beta shares, so results stored under the wrong set or spin
  // are caught. The last one has a negative alpha part and a total of 0.7 D, as densities passed
  // here need not be positive.
  const std::vector<std::pair<Mat, Mat>> symmetric{
      {0.7 * f.density, 0.3 * f.density}, {0.5 * f.density, 0.5 * f.density},
      {-0.2 * f.density, 0.9 * f.density}};
  // A copy, so the list of symmetric sets stays as it is for the first round; the second round
  // runs the same three sets plus the skewed one.
  std::vector<std::pair<Mat, Mat>> with_skew = symmetric;
  with_skew.emplace_back(skew, 0.6 * f.density);
  const std::vector<std::pair<Mat, Mat>>& mixed = with_skew;
  for (const std::vector<std::pair<Mat, Mat>>* sets : {&symmetric, &mixed}) {
    // Constructs a new builder per call, so each pass runs wholly under the thread count and
    // environment in force at that moment.
    auto pass = [&] { return jk::DirectJK(ctx, f.basis, f.bounds, 1e-12, kBudget).build_uhf_sets(*sets); };
    const std::vector<jk::DirectJK::SpinJK> got = pass();
    // Fatal on purpose: the loops below index the results by set number.
    ASSERT_EQ(got.size(), sets->size());
    for (std::size_t s = 0; s < sets->size(); ++s) {
      const auto& [da, db] = (*sets)[s];
      Mat j_ref = zeros(f.n), ka_ref = zeros(f.n), kb_ref = zeros(f.n), unused = zeros(f.n);
      // J depends on the sum of the two spin densities, K on each one alone. The contraction fills
      // both matrices at once, so the K of the total and the J of each single spin go into
      // matrices that are not checked.
      f.contract(da + db, j_ref, unused);
      Mat j_a = zeros(f.n);
      f.contract(da, j_a, ka_ref);
      Mat j_b = zeros(f.n);
      f.contract(db, j_b, kb_ref);
      EXPECT_LT(max_diff(got[s].j, j_ref), 1e-10) << s;
      EXPECT_LT(max_diff(got[s].k_alpha, ka_ref), 1e-10) << s;
      EXPECT_LT(max_diff(got[s].k_beta, kb_ref), 1e-10) << s;
      Mat j = zeros(f.n), ka = zeros(f.n), kb = zeros(f.n);
      // The set's own build uses the same threshold, so it is held to 1e-12, tighter than the
      // 1e-10 allowed against the tensor contraction.
      jk::DirectJK(ctx, f.basis, f.bounds, 1e-12, kBudget).build_uhf(da + db, da, db, j, ka, kb);
      EXPECT_LT(max_diff(got[s].j, j), 1e-12) << s;
      EXPECT_LT(max_diff(got[s].k_alpha, ka), 1e-12) << s;
      EXPECT_LT(max_diff(got[s].k_beta, kb), 1e-12) << s;
    }
    const auto one = pool::with_threads(1, [&] { return pass(); });
    const auto eight = pool::with_threads(8, [&] { return pass(); });
    std::vector<jk::DirectJK::SpinJK> tiny;
    {
      EnvGuard env("QUELIX_REDUCE_BAND_BYTES", "1");
      tiny = pool::with_threads(8, [&] { return pass(); });
    }
    for (std::size_t s = 0; s < sets->size(); ++s) {
      EXPECT_TRUE(same_bits(one[s].j, eight[s].j) && same_bits(one[s].k_alpha, eight[s].k_alpha) &&
                  same_bits(one[s].k_beta, eight[s].k_beta)) << s;
      EXPECT_TRUE(same_bits(one[s].j, tiny[s].j) && same_bits(one[s].k_alpha, tiny[s].k_alpha) &&
                  same_bits(one[s].k_beta, tiny[s].k_beta)) << s;
    }
  }
}

// The builders add to their output matrices and do not clear them, so two builds into the same
// matrices give twice the reference. Callers must zero the matrices themselves when they want a
// single result.
TEST(DirectJK, BuildsAccumulate) {
  Fixture& f = fx();
  const core::ParallelContext ctx{};
  jk::DirectJK b(ctx, f.basis, f.bounds, 1e-12, kBudget);
  Mat j = zeros(f.n), k = zeros(f.n);
  const std::uint64_t c1 = b.build(f.density, j, k);
  const std::uint64_t c2 = b.build(f.density, j, k);
  EXPECT_EQ(c1, c2);
  EXPECT_LT(max_diff(j, 2.0 * f.j_ref), 1e-10);
  EXPECT_LT(max_diff(k, 2.0 * f.k_ref), 1e-10);

  Mat jj = zeros(f.n), kk = zeros(f.n);
  // One engine pool serves both calls, which also shows that engines handed back by the first
  // build work unchanged in the second.
  integrals::EnginePool p = integrals::EnginePool::create(f.bounds.op, f.basis, integrals::kDefaultPrecision);
  jk::build_jk_with_pool(ctx, f.basis, f.bounds, f.density, jj, 1e-12, kk, p, kBudget);
  jk::build_jk_with_pool(ctx, f.basis, f.bounds, f.density, jj, 1e-12, kk, p, kBudget);
  EXPECT_LT(max_diff(jj, 2.0 * f.j_ref), 1e-10);
  EXPECT_LT(max_diff(kk, 2.0 * f.k_ref), 1e-10);
}

// With a zero density no quartet can contribute, so the screen must drop them all. The matrices
// are compared exactly, not within a tolerance, because nothing may have been added to them.
TEST(DirectJK, ZeroDensityEvaluatesNothing) {
  Fixture& f = fx();
  const Mat zero = zeros(f.n);
  for (Route r : {Route::Combined, Route::Separate, Route::OneShot}) {
    const JK got = run(r, zero);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(got.j, zero);
    EXPECT_EQ(got.k, zero);
  }
}

TEST(DirectK, ScreensEachQuartetByTheDensityBlocksItsExchangeReads) {
  // A density living on the first three shells only: K(mu,lambda) = sum (mu nu|lambda
  // sigma) D(nu,sigma) needs quartets with nu and sigma there, so the exchange build
  // skips the rest and still equals the naive contraction; a difference density is the
  // case this serves (an SCF's incremental exchange builds).
  Fixture& f = fx();
  // The offset of the fourth shell equals the number of functions in the first three, so the
  // corner of size m by m covers those shells exactly and cuts no shell block.
  const auto m = static_cast<Eigen::Index>(f.basis.shell_offsets[3]);
  Mat local = zeros(f.n);
  local.topLeftCorner(m, m) = f.density.topLeftCorner(m, m);
  Mat j_ref = zeros(f.n), k_ref = zeros(f.n);
  f.contract(local, j_ref, k_ref);
  const JK sparse = run(Route::Separate, local);
  const core::ParallelContext ctx{};
  // A threshold of 0.0 gives the count without useful screening. Its K must match the same
  // reference, which shows that the skipped quartets did not matter.
  jk::DirectK unscreened(ctx, f.basis, f.bounds, 0.0, kBudget);
  Mat k_all = zeros(f.n);
  const std::uint64_t all = unscreened.build(local, k_all);
  EXPECT_LT(max_diff(sparse.k, k_ref), 1e-10);
  EXPECT_LT(max_diff(k_all, k_ref), 1e-10);
  jk::DirectK alone(ctx, f.basis, f.bounds, 1e-12, kBudget);
  Mat k_local = zeros(f.n), k_dense = zeros(f.n);
  const std::uint64_t screened = alone.build(local, k_local);
  // Two comparisons separate the causes. Fewer quartets than the unscreened build shows that
  // screening acts; fewer than the dense density at the same threshold shows that the saving comes
  // from the empty density blocks and not from the integral bounds alone.
  EXPECT_LT(screened, all);
  EXPECT_LT(screened, alone.build(f.density, k_dense));
}

TEST(DirectJK, RanksShareTheBraPairs) {
  Fixture& f = fx();
  // Rank 0 and rank 1 of two. Both run one after the other in this process and add into the same
  // matrices, which takes the place of summing the ranks' results.
  const core::ParallelContext r0{0, 2}, r1{1, 2};
  Mat j = zeros(f.n), k = zeros(f.n);
  std::uint64_t count = 0;
  for (const core::ParallelContext* ctx : {&r0, &r1}) {
    jk::DirectJK b(*ctx, f.basis, f.bounds, 1e-12, kBudget);
    count += b.build(f.density, j, k);
  }
  // The two counts must add up to the count of a single rank: a pair given to both ranks would
  // raise the sum and a pair given to none would lower it.
  EXPECT_EQ(count, run(Route::Combined, f.density).count);
  EXPECT_LT(max_diff(j, f.j_ref), 1e-10);
  EXPECT_LT(max_diff(k, f.k_ref), 1e-10);
  Mat j1 = zeros(f.n), k1 = zeros(f.n);
  for (const core::ParallelContext* ctx : {&r0, &r1})
    jk::build_jk(*ctx, f.basis, f.bounds, f.density, j1, 1e-12, k1);
  EXPECT_LT(max_diff(j1, f.j_ref), 1e-10);
  EXPECT_LT(max_diff(k1, f.k_ref), 1e-10);
}

TEST(DirectJK, InterruptRaised) {
  Fixture& f = fx();
  const core::ParallelContext ctx{};
  // The flag is global, so it must be cleared before the test ends or later builds would stop as
  // well. The checks in between are EXPECT macros, which do not return early, so a failed check
  // still reaches the reset.
  core::INTERRUPT.store(true);
  Mat j = zeros(f.n), k = zeros(f.n);
  jk::DirectJK b(ctx, f.basis, f.bounds, 1e-12, kBudget);
  try {
    b.build(f.density, j, k);
    // Reached only if the build returned normally, which would mean that the interrupt was
    // ignored.
    ADD_FAILURE() << "an interrupt must stop the build";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.display(), "libint error: Interrupted by user");
  }
  EXPECT_THROW(jk::build_jk(ctx, f.basis, f.bounds, f.density, j, 1e-12, k), QuelixError);
  // The separate builders skip every pair and return normally.
  jk::DirectJ bj(ctx, f.basis, f.bounds, 1e-12, kBudget);
  jk::DirectK bk(ctx, f.basis, f.bounds, 1e-12, kBudget);
  EXPECT_EQ(bj.build(f.density, j), 0u);
  EXPECT_EQ(bk.build(f.density, k), 0u);
  core::INTERRUPT.store(false);
  // All four interrupted builds were given these same matrices, so one exact comparison at the end
  // shows that none of them left a partial sum behind.
  EXPECT_EQ(j, zeros(f.n));
  EXPECT_EQ(k, zeros(f.n));
}

// The prepared ket screen may only speed up the search for surviving kets. It has to select the
// same quartets and add them in the same order as the plain loop, hence equal counts and equal
// bits.
TEST(ScatterBraPair, KetScreenKeepsExactlyThePlainLoop) {
  Fixture& f = fx();
  // A density that decays away from the diagonal makes the screen bite.
  Mat d = f.density;
  // The factor is about 0.22 for neighbouring functions and about 1.5e-8 for the farthest pair, 12
  // apart. The indices are converted to double before subtracting, since an unsigned difference
  // would wrap around when b exceeds a.
  for (std::size_t a = 0; a < f.n; ++a)
    for (std::size_t b = 0; b < f.n; ++b) d(a, b) *= std::exp(-1.5 * std::abs(double(a) - double(b)));
  const Mat dmax = jk::build_d_max_shell(f.basis, d);
  integrals::Engine engine =
      integrals::Engine::new_2e(f.bounds.op, f.basis, integrals::kDefaultPrecision);
  // Limits the offsets to one start per shell, so the span is as long as the number of shells.
  const std::span<const std::size_t> offsets =
      std::span<const std::size_t>(f.basis.shell_offsets).first(f.basis.nshells);
  // The thresholds run from no screening to very coarse, and the bounds cover both density-based
  // kinds and a constant one. A disagreement at the edge of the cut would show in the count even
  // when the sums barely move.
  for (double thr : {0.0, 1e-6, 1e-3, 1e-1}) {
    for (const jk::DensityBound& bound :
         {jk::DensityBound::all_pairs(dmax), jk::DensityBound::exchange_pairs(dmax),
          jk::DensityBound::constant(0.02)}) {
      // Depends on the bounds and the density bound but not on the threshold, and is built once
      // for all bra pairs of the case.
      const jk::KetScreen kets = jk::KetScreen::build(f.bounds.q, bound);
      // Two separate accumulators, each collecting all bra pairs, so the comparison after the loop
      // covers the whole J and K.
      jk::JkMode plain = jk::JkMode::both(f.n), fast = jk::JkMode::both(f.n);
      std::uint64_t c_plain = 0, c_fast = 0;
      for (auto [i, j] : jk::canonical_bra_pairs(f.basis.nshells)) {
        c_plain += jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, thr, f.bounds.q,
                                         bound, d, i, j, plain, true, nullptr);
        // Same call as above except for the last argument: a null pointer selects the plain loop,
        // a screen the prepared one.
        c_fast += jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, thr, f.bounds.q,
                                        bound, d, i, j, fast, true, &kets);
      }
      EXPECT_EQ(c_plain, c_fast) << thr;
      EXPECT_TRUE(same_bits(plain.j, fast.j)) << thr;
      EXPECT_TRUE(same_bits(plain.k, fast.k)) << thr;
      // With no cut-off the count is fixed by symmetry alone: 45 bra pairs, each with the ket
      // pairs up to itself, give 45 * 46 / 2 = 1035.
      if (thr == 0.0) {
        EXPECT_EQ(c_plain, 45u * 46u / 2u);  // every unique quartet
      }
    }
  }
}

// The Coulomb side may read D(r,s) + D(s,r) from a prepared D + D^T: the same numbers,
// so every sum must come out bit for bit as without it, for every permutation case
// (bra and ket pairs with equal and unequal shells) and every mode, also for a density
// that is not symmetric.
TEST(ScatterBraPair, SymmetrisedDensityGivesTheSameBits) {
  Fixture& f = fx();
  Mat d = f.density;
  // Swapping a and b changes the argument of the cosine, so the added term breaks the symmetry
  // throughout the matrix and not just in one element.
  for (std::size_t a = 0; a < f.n; ++a)
    for (std::size_t b = 0; b < f.n; ++b) d(a, b) += 0.01 * std::cos(0.9 * a - 0.4 * b);
  const Mat d_sym = d + d.transpose();
  const Mat dmax = jk::build_d_max_shell(f.basis, d);
  integrals::Engine engine =
      integrals::Engine::new_2e(f.bounds.op, f.basis, integrals::kDefaultPrecision);
  const std::span<const std::size_t> offsets =
      std::span<const std::size_t>(f.basis.shell_offsets).first(f.basis.nshells);
  // Used for both spins in the open-shell mode, so that mode reads its exchange from other
  // matrices than the density passed to the kernel.
  const Mat half = 0.5 * d;
  for (auto kind : {jk::JkMode::Kind::JOnly, jk::JkMode::Kind::Both, jk::JkMode::Kind::Uhf}) {
    auto make = [&] {
      return kind == jk::JkMode::Kind::Uhf ? jk::JkMode::new_uhf(f.n, half, half)
             : kind == jk::JkMode::Kind::Both ? jk::JkMode::both(f.n)
                                              : jk::JkMode::j_only(f.n);
    };
    jk::JkMode plain = make(), sym = make();
    // The mode keeps only a pointer, so d_sym must outlive the loop over the bra pairs. It must
    // also be made from the same d that is passed to the kernel, or J would mix two densities.
    sym.d_sym = &d_sym;
    for (auto [i, j] : jk::canonical_bra_pairs(f.basis.nshells)) {
      jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, 1e-12, f.bounds.q,
                           jk::DensityBound::all_pairs(dmax), d, i, j, plain, true, nullptr);
      jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, 1e-12, f.bounds.q,
                           jk::DensityBound::all_pairs(dmax), d, i, j, sym, true, nullptr);
    }
    // Makes sure that there is a sizeable J to compare, since two untouched modes would also have
    // equal bits.
    EXPECT_GT(plain.j.cwiseAbs().maxCoeff(), 1.0);
    EXPECT_TRUE(same_bits(plain.j, sym.j)) << static_cast<int>(kind);
    EXPECT_TRUE(same_bits(plain.k, sym.k)) << static_cast<int>(kind);
    EXPECT_TRUE(same_bits(plain.k_beta, sym.k_beta)) << static_cast<int>(kind);
  }
  // The builders prepare D + D^T themselves; with it they still match the plain tensor
  // contraction of the non-symmetric density.
  Mat j_ref = zeros(f.n), k_ref = zeros(f.n);
  f.contract(d, j_ref, k_ref);
  const JK got = run(Route::Combined, d);
  EXPECT_LT(max_diff(got.j, j_ref), 1e-10);
  EXPECT_LT(max_diff(got.k, k_ref), 1e-10);
}

// With QUELIX_SCF_TIMING on, every combined build reports its number, bra pairs,
// quartets and the split of its time in one line; without it, nothing.
TEST(DirectJK, TimingLinePerBuild) {
  Fixture& f = fx();
  const core::ParallelContext ctx{};
  // The same builder runs both builds, because the number in the timing line counts builds per
  // object. The quiet build is number 1 although it prints nothing, so the loud one reports
  // build=2.
  jk::DirectJK b(ctx, f.basis, f.bounds, 1e-12, kBudget);
  Mat j = zeros(f.n), k = zeros(f.n);
  std::string quiet, loud;
  {
    EnvGuard env("QUELIX_SCF_TIMING", "0");
    testing::internal::CaptureStderr();
    b.build(f.density, j, k);
    quiet = testing::internal::GetCapturedStderr();
  }
  std::uint64_t count = 0;
  {
    EnvGuard env("QUELIX_SCF_TIMING", "1");
    testing::internal::CaptureStderr();
    count = b.build(f.density, j, k);
    loud = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(quiet.find("[timing] direct-jk"), std::string::npos);
  const std::string head = "[timing] direct-jk build=2 bra_pairs=45 quartets=" + std::to_string(count) + " wall=";
  // Searching backwards from position 0 can match only at the start, so this tests that the output
  // begins with the expected head. The quartet number in it must be the count returned by the
  // build.
  EXPECT_EQ(loud.rfind(head, 0), 0u) << loud;
  // Times vary from run to run, so only the presence of their labels is checked.
  for (const char* key : {" cpu=", " busy=", " integrals=", " scatter=", " screen="})
    EXPECT_NE(loud.find(key), std::string::npos) << key;
  EXPECT_EQ(loud.back(), '\n');
}

// Six waters in 6-31G: 54 shells, 1485 bra pairs, so the work items hold two pairs each.
struct SixWaters {
  // Six copies of the 9-shell water give 6 * 9 = 54 shells and 54 * 55 / 2 = 1485 bra pairs, more
  // than the 1024 up to which a work item holds a single pair.
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(
      quelix_test::waters({{0, 0, 0}, {0, 3, 0}, {3, 0, 0}, {3, 3, 0}, {6, 0, 0}, {6, 3, 0}}),
      core::bundled("6-31g"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
};

// Built on first use and then shared, as the bounds of this larger system are needed by more than
// one test. It is const, so tests cannot alter it for each other.
const SixWaters& six_waters() {
  static const SixWaters w;
  return w;
}

TEST(DirectJK, ItemsOfSeveralPairsAreThreadIndependent) {
  // Six waters in 6-31G: 54 shells, 1485 bra pairs, so items hold two pairs and the pool
  // interleaves many items whose blocks are computed in parallel.
  const SixWaters& w = six_waters();
  const integrals::PreparedBasis& basis = w.basis;
  ASSERT_EQ(basis.nshells, 54u);
  const jk::SchwarzBounds& sb = w.bounds;
  const std::size_t n = basis.nbasis;
  Mat d(n, n);
  // Swapping a and b only exchanges the two cosines, so the density is symmetric up to rounding.
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) d(a, b) = 0.2 * std::cos(0.3 * a - 0.1 * b) * std::cos(0.3 * b - 0.1 * a);
  const core::ParallelContext ctx{};
  auto build = [&] {
    jk::DirectJK b(ctx, basis, sb, 1e-12, kBudget);
    JK out{zeros(n), zeros(n), 0};
    out.count = b.build(d, out.j, out.k);
    return out;
  };
  const JK one = pool::with_threads(1, build);
  const JK eight = pool::with_threads(8, build);
  JK tiny;
  {
    EnvGuard env("QUELIX_REDUCE_BAND_BYTES", "1");
    tiny = pool::with_threads(8, build);
  }
  EXPECT_TRUE(same_bits(one.j, eight.j));
  EXPECT_TRUE(same_bits(one.k, eight.k));
  EXPECT_TRUE(same_bits(one.j, tiny.j));
  EXPECT_TRUE(same_bits(one.k, tiny.k));
  EXPECT_EQ(one.count, eight.count);

  // Against the plain serial loop of the kernel over the same bra pairs.
  integrals::Engine engine = integrals::Engine::new_2e(sb.op, basis, integrals::kDefaultPrecision);
  const Mat dmax = jk::build_d_max_shell(basis, d);
  const jk::DensityBound bound = jk::DensityBound::all_pairs(dmax);
  jk::JkMode serial = jk::JkMode::both(n);
  std::uint64_t count = 0;
  const std::span<const std::size_t> offsets = std::span<const std::size_t>(basis.shell_offsets).first(54);
  // Serves only to supply the list of bra pairs that the builder would keep, so that the serial
  // loop starts from the same pairs and its count can be compared exactly.
  jk::DirectJK probe(ctx, basis, sb, 1e-12, kBudget);
  for (auto [i, j] : probe.screened_bra_pairs(dmax))
    count += jk::scatter_bra_pair(engine, basis, basis.shell_dims, offsets, 1e-12, sb.q, bound, d, i, j,
                                   serial, true);
  EXPECT_EQ(count, one.count);
  // A tolerance and not equal bits: the serial loop adds each contribution straight into one
  // matrix, while the builder merges partial sums of its items, so the rounding differs.
  EXPECT_LT(max_diff(serial.j, one.j), 1e-11);
  EXPECT_LT(max_diff(serial.k, one.k), 1e-11);
}

TEST(DirectJK, ExchangeOfItemsOfSeveralPairsOpenShellAndAlone) {
  // Items of two bra pairs (six waters in 6-31G, as above) on the symmetric path keep
  // their exchange partials as the rows of their bra shells: the open-shell build and the
  // exchange-only build give the same bits on 1 and 8 threads and agree with the general
  // path of the same builds.
  const SixWaters& w = six_waters();
  const integrals::PreparedBasis& basis = w.basis;
  ASSERT_EQ(basis.nshells, 54u);
  const jk::SchwarzBounds& sb = w.bounds;
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  // Seven alpha and five beta orbitals from different functions make the two spin densities
  // clearly different, so exchanged K matrices would not go unnoticed. The products formed from
  // them are symmetric, as the symmetric path needs.
  Mat ca(n, 7), cb(n, 5);
  for (Eigen::Index mu = 0; mu < n; ++mu) {
    for (Eigen::Index i = 0; i < 7; ++i) ca(mu, i) = 0.3 * std::sin(1.1 * mu + 0.6 * i + 0.3);
    for (Eigen::Index i = 0; i < 5; ++i) cb(mu, i) = 0.3 * std::cos(0.7 * mu - 0.4 * i);
  }
  const Mat da = ca * ca.transpose();
  const Mat db = cb * cb.transpose();
  const Mat total = da + db;
  const core::ParallelContext ctx{};
  // The first three matrices come from the open-shell build; the last is the exchange-only build
  // of the alpha density.
  struct Out {
    Mat j, ka, kb, k;
  };
  auto build = [&] {
    Out o{Mat::Zero(n, n), Mat::Zero(n, n), Mat::Zero(n, n), Mat::Zero(n, n)};
    jk::DirectJK(ctx, basis, sb, 1e-12, kBudget).build_uhf(total, da, db, o.j, o.ka, o.kb);
    jk::DirectK(ctx, basis, sb, 1e-12, kBudget).build(da, o.k);
    return o;
  };
  const Out one = pool::with_threads(1, build);
  const Out eight = pool::with_threads(8, build);
  Out plain;
  {
    // Switches off the symmetric path for this run only. The general path adds in another order,
    // so it is compared within 1e-11 and not bit for bit.
    EnvGuard off("QUELIX_JK_SYMMETRIC", "0");
    plain = pool::with_threads(8, build);
  }
  EXPECT_GT(one.ka.cwiseAbs().maxCoeff(), 0.1);
  // Each tuple holds one matrix from the 1-thread, 8-thread and general-path runs, as pointers so
  // that nothing is copied.
  for (auto [a, b, c] : {std::tuple{&one.j, &eight.j, &plain.j}, std::tuple{&one.ka, &eight.ka, &plain.ka},
                         std::tuple{&one.kb, &eight.kb, &plain.kb}, std::tuple{&one.k, &eight.k, &plain.k}}) {
    EXPECT_TRUE(same_bits(*a, *b));
    EXPECT_LT(max_diff(*a, *c), 1e-11);
  }
  // The exchange-only build of the alpha density is the open-shell build's K_alpha.
  EXPECT_LT(max_diff(one.k, one.ka), 1e-10);
}

TEST(DirectJK, OneShellBasis) {
  // One s function: one bra pair, one quartet, J(0,0) = K(0,0) = (00|00) D(0,0).
  core::Molecule m;
  m.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
  core::BasisSet set;
  set.name = "one-s";
  core::Shell sh;
  sh.l = 0;
  sh.exponents = {0.8};
  sh.coefficients = {1.0};
  // The closed formula below holds for a normalised function, so the coefficient must be
  // normalised before the shell is stored.
  core::normalise_contraction(sh.exponents, sh.coefficients, 0);
  // The key 1 is the atomic number and must match the atom added above for the shell to be placed
  // on it.
  set.shells[1] = {sh};
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(m, set);
  const jk::SchwarzBounds sb = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  // (ss|ss) of one normalised s Gaussian: 2 sqrt(alpha / pi).
  const double eri = 2.0 * std::sqrt(0.8 / M_PI);
  EXPECT_NEAR(sb.q(0, 0), std::sqrt(eri), 1e-12);
  const core::ParallelContext ctx{};
  Mat d = Mat::Constant(1, 1, 0.6), j = zeros(1), k = zeros(1);
  jk::DirectJK b(ctx, basis, sb, 1e-12, kBudget);
  EXPECT_EQ(b.build(d, j, k), 1u);
  EXPECT_NEAR(j(0, 0), eri * 0.6, 1e-12);
  // With a single function, J and K are the same product of one integral and one density element,
  // so they must be exactly equal.
  EXPECT_EQ(j(0, 0), k(0, 0));
}

TEST(ScatterBraPair, InterruptBeforeTheCallTouchesNothing) {
  Fixture& f = fx();
  integrals::Engine engine = integrals::Engine::new_2e(f.bounds.op, f.basis, integrals::kDefaultPrecision);
  const std::span<const std::size_t> offsets =
      std::span<const std::size_t>(f.basis.shell_offsets).first(f.basis.nshells);
  const jk::DensityBound bound = jk::DensityBound::constant(1.0);
  const jk::KetScreen kets = jk::KetScreen::build(f.bounds.q, bound);
  jk::JkMode mode = jk::JkMode::both(f.n);
  core::INTERRUPT.store(true);
  // The pair (8, 3) is in canonical order, larger shell first. The call is made without and then
  // with a ket screen, because both loops must notice the flag before they add anything.
  EXPECT_EQ(jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, 1e-12, f.bounds.q, bound,
                                  f.density, 8, 3, mode, true),
            0u);
  EXPECT_EQ(jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, 1e-12, f.bounds.q, bound,
                                  f.density, 8, 3, mode, true, &kets),
            0u);
  EXPECT_EQ(mode.j, zeros(f.n));
  EXPECT_EQ(mode.k, zeros(f.n));
  // Without checks the flag is not consulted.
  EXPECT_GT(jk::scatter_bra_pair(engine, f.basis, f.basis.shell_dims, offsets, 1e-12, f.bounds.q, bound,
                                  f.density, 8, 3, mode, false),
            0u);
  core::INTERRUPT.store(false);
  EXPECT_GT(mode.j.cwiseAbs().maxCoeff(), 0.0);
}

TEST(SchwarzBoundsTest, ValuesAndErrors) {
  Fixture& f = fx();
  const jk::SchwarzBounds& sb = f.bounds;
  ASSERT_EQ(sb.nshells, 9u);
  for (std::size_t a = 0; a < 9; ++a) {
    EXPECT_GT(sb.row_max[a], 0.0);
    for (std::size_t b = 0; b < 9; ++b) {
      // The bounds have a positive floor, so no pair has a bound of exactly zero.
      EXPECT_GE(sb.q(a, b), 1e-100);
      EXPECT_EQ(sb.q(a, b), sb.q(b, a));
      // The estimate of a quartet is q(a,b) * q(c,d), the Schwarz inequality |(ab|cd)| <=
      // sqrt((ab|ab)) * sqrt((cd|cd)). For equal bra and ket it becomes the square of one bound,
      // and exchanging bra and ket must not change it.
      EXPECT_EQ(sb.estimate(a, b, a, b), sb.q(a, b) * sb.q(a, b));
      EXPECT_EQ(sb.estimate(a, b, 3, 1), sb.estimate(3, 1, a, b));
      // q(a,b)^2 is the largest diagonal integral (mu nu|mu nu) of the pair.
      double best = 0.0;
      for (std::size_t m = 0; m < f.basis.shell_dims[a]; ++m)
        for (std::size_t v = 0; v < f.basis.shell_dims[b]; ++v) {
          const std::size_t mu = f.basis.shell_offsets[a] + m, nu = f.basis.shell_offsets[b] + v;
          best = std::max(best, std::abs(f.eri.values[f.idx(mu, nu, mu, nu)]));
        }
      // The tensor comes from a screening engine: agreement to a few ulps of the screen.
      EXPECT_NEAR(sb.q(a, b), std::sqrt(best), 1e-10 * std::sqrt(best) + 1e-14);
    }
  }
  try {
    jk::SchwarzBounds::compute(integrals::Operator::plain(integrals::OperatorKind::Yukawa, 0.5), f.basis);
    ADD_FAILURE() << "Yukawa bounds must be refused";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.display(), "libint error: operator Yukawa not implemented");
  }
  // Range-separated bounds exist and lie below the Coulomb ones.
  const jk::SchwarzBounds sr = jk::SchwarzBounds::compute(integrals::Operator::erfc_coulomb(0.4), f.basis);
  // The largest signed excess over the Coulomb bounds may only be rounding: erfc(0.4 r)/r removes
  // a long-range part whose diagonal integrals are not negative, so each bound can only shrink.
  EXPECT_LE((sr.q - sb.q).maxCoeff(), 1e-12);
}

TEST(WorkPlan, ItemsAndStripes) {
  struct Case {
    std::size_t pairs, per_item, items;
  };
  // Up to 1024 pairs an item holds one pair; beyond that the items grow so that their number stays
  // within 1024. For 1025 pairs, 1025/1024 rounds up to 2 per item and 1025/2 up to 513 items;
  // 5000 pairs give 5 per item and 1000 items.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{1024, 1, 1024}, Case{1025, 2, 513},
                        Case{5000, 5, 1000}}) {
    const jk::detail::WorkPlan p = jk::detail::work_plan(c.pairs);
    EXPECT_EQ(p.items, c.items) << c.pairs;
    if (c.pairs > 0) {
      EXPECT_EQ(p.per_item, c.per_item) << c.pairs;
    }
  }
  // Three shells give (0,0), (1,0), (1,1), (2,0), (2,1), (2,2) in this order. Rank 0 of 2 takes
  // positions 0, 2 and 4, rank 1 takes 1, 3 and 5, so the stripes are disjoint and together
  // complete.
  const auto pairs = jk::canonical_bra_pairs(3);
  const auto even = jk::detail::stripe(core::ParallelContext{0, 2}, pairs);
  const auto odd = jk::detail::stripe(core::ParallelContext{1, 2}, pairs);
  EXPECT_EQ(even, (std::vector<jk::ShellPair>{{0, 0}, {1, 1}, {2, 1}}));
  EXPECT_EQ(odd, (std::vector<jk::ShellPair>{{1, 0}, {2, 0}, {2, 2}}));
}

TEST(OpenShellToggles, ExactWords) {
  struct Case {
    const char* value;
    bool combined, incremental;
  };
  // The two switches have opposite defaults: the combined build is on unless switched off, the
  // incremental one off unless switched on. An unknown word leaves both at their default, and
  // matching is exact, so "Off", "yes" and " on" with its leading blank count as unknown while
  // "off" and "TRUE" are recognised.
  for (const Case& c : {Case{nullptr, true, false}, Case{"off", false, false}, Case{"Off", true, false},
                        Case{"0", false, false}, Case{"FALSE", false, false}, Case{"1", true, true},
                        Case{"yes", true, false}, Case{"TRUE", true, true}, Case{" on", true, false}}) {
    EnvGuard a("QUELIX_SCF_COMBINED_JK", c.value);
    EnvGuard b("QUELIX_SCF_UHF_INCREMENTAL", c.value);
    EXPECT_EQ(jk::combined_open_shell_jk_enabled(), c.combined) << (c.value ? c.value : "unset");
    EXPECT_EQ(jk::open_shell_incremental_enabled(), c.incremental) << (c.value ? c.value : "unset");
  }
}

}  // namespace
