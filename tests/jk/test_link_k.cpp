// LinK exchange against the direct exchange builder: the same quartets and matrix at a
// zero threshold, agreement at the SCF threshold, thread independence, the density
// lists, the occupied-orbital form and the debug line; the batched evaluation of queued
// quartets against the one-quartet loop.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "env_guard.hpp"
#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/link_k.hpp"
#include "quelix/jk/screening.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

constexpr std::uint64_t kBudget = 1ull << 30;
// Builders keep a reference to their context.
const core::ParallelContext kCtx{};

// Two waters 3 A apart, so that some shell pairs are weak.
core::Molecule water_dimer() {
  return quelix_test::waters({{}, {3.0, 0.1, 0}});
}

struct Fixture {
  core::Molecule mol = water_dimer();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  std::size_t n = basis.nbasis;
  Mat c_occ, density;
  Fixture() {
    c_occ.resize(static_cast<Eigen::Index>(n), 10);
    for (std::size_t mu = 0; mu < n; ++mu)
      for (Eigen::Index i = 0; i < 10; ++i)
        c_occ(static_cast<Eigen::Index>(mu), i) =
            std::sin(1.3 * mu + 0.7 * i + 0.2) * std::exp(-0.02 * mu * (i % 3));
    density = c_occ * c_occ.transpose();
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

Mat zeros(std::size_t n) { return Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)); }

bool same_bits(const Mat& a, const Mat& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

struct K {
  Mat k;
  std::uint64_t count = 0;
};

K link(const Mat& d, double thr) {
  Fixture& f = fx();
  jk::LinkK b(kCtx, f.basis, f.bounds, integrals::Operator::coulomb(), thr, kBudget);
  K out{zeros(f.n), 0};
  b.update_density(d);
  out.count = b.build(d, out.k);
  return out;
}

K direct(const Mat& d, double thr) {
  Fixture& f = fx();
  jk::DirectK b(kCtx, f.basis, f.bounds, thr, kBudget);
  K out{zeros(f.n), 0};
  out.count = b.build(d, out.k);
  return out;
}

TEST(LinkK, ZeroThresholdEvaluatesTheDirectQuartets) {
  const K l = link(fx().density, 0.0);
  const K d = direct(fx().density, 0.0);
  EXPECT_EQ(l.count, d.count);
  EXPECT_LT((l.k - d.k).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((l.k - l.k.transpose()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(LinkK, ScreenedExchangeAgreesWithDirect) {
  const K l = link(fx().density, 1e-10);
  const K d = direct(fx().density, 1e-12);
  EXPECT_LT(l.count, d.count);
  EXPECT_LT((l.k - d.k).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(LinkK, SameBitsForOneAndEightThreads) {
  const K one = core::pool::with_threads(1, [] { return link(fx().density, 1e-10); });
  const K eight = core::pool::with_threads(8, [] { return link(fx().density, 1e-10); });
  EXPECT_EQ(one.count, eight.count);
  EXPECT_TRUE(same_bits(one.k, eight.k));
}

// A symmetric density takes the symmetric path (exactly symmetric K); the general one
// (QUELIX_JK_SYMMETRIC=0) evaluates the same quartets to the same K within rounding.
TEST(LinkK, SymmetricPathMatchesTheGeneralOne) {
  const K sym = link(fx().density, 1e-12);
  K gen;
  {
    quelix_test::EnvGuard off("QUELIX_JK_SYMMETRIC", "0");
    gen = link(fx().density, 1e-12);
  }
  EXPECT_EQ(sym.count, gen.count);
  EXPECT_LT((sym.k - gen.k).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_TRUE(same_bits(sym.k, Mat(sym.k.transpose())));
  EXPECT_FALSE(same_bits(gen.k, Mat(gen.k.transpose())));
}

TEST(LinkK, OccupiedOrbitalsGiveTheExchangeOfTheirDensity) {
  Fixture& f = fx();
  jk::LinkK b(kCtx, f.basis, f.bounds, integrals::Operator::coulomb(), 1e-10, kBudget);
  b.update_density(f.density);
  Mat from_occ = zeros(f.n), from_d = zeros(f.n);
  b.build_from_occ(f.c_occ, from_occ);
  b.build(f.density, from_d);
  EXPECT_LT((from_occ - from_d).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(LinkK, ZeroDensityAndStoredLists) {
  Fixture& f = fx();
  jk::LinkK b(kCtx, f.basis, f.bounds, integrals::Operator::coulomb(), 1e-10, kBudget);
  const Mat zero = zeros(f.n);
  Mat k = Mat::Constant(static_cast<Eigen::Index>(f.n), static_cast<Eigen::Index>(f.n), 0.5);
  {
    quelix_test::EnvGuard dbg("QUELIX_LINK_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(b.build(zero, k), 0u);  // no stored lists: built from the zero density
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::size_t ns = f.basis.nshells;
    EXPECT_NE(err.find("dp_pairs=0 (nsh=" + std::to_string(ns) +
                       ", full square=" + std::to_string(ns * ns) + ")\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.rfind("[link-debug] LinK::build sp_pairs=", 0), 0u) << err;
  }
  EXPECT_TRUE((k.array() == 0.5).all());
  // The zero density's lists stay until update_density or reset.
  EXPECT_EQ(b.build(f.density, k), 0u);
  b.reset();
  EXPECT_GT(b.build(f.density, k), 0u);
}

TEST(LinkK, IncrementalBuildsMatchFullOnes) {
  Fixture& f = fx();
  const Mat d2 = 0.9 * f.density + 0.01 * Mat::Identity(static_cast<Eigen::Index>(f.n), static_cast<Eigen::Index>(f.n));
  jk::LinkK b(kCtx, f.basis, f.bounds, integrals::Operator::coulomb(), 1e-12, kBudget);
  Mat k1 = zeros(f.n), k2 = zeros(f.n);
  b.update_density(f.density);
  b.build(f.density, k1);
  b.update_density(d2);
  const std::uint64_t incremental = b.build(d2, k2);  // from d2 - density
  const K full = link(d2, 1e-12);
  EXPECT_LT(incremental, full.count);
  EXPECT_LT((k2 - full.k).cwiseAbs().maxCoeff(), 1e-10);
  // With incremental builds switched off every build is a full one.
  quelix_test::EnvGuard off("QUELIX_SCF_INCREMENTAL", "off");
  Mat k3 = zeros(f.n);
  EXPECT_EQ(b.build(d2, k3), full.count);
  EXPECT_TRUE(k3 == full.k);
}

TEST(LinkK, BuildsAddIntoK) {
  Fixture& f = fx();
  jk::LinkK b(kCtx, f.basis, f.bounds, integrals::Operator::coulomb(), 1e-10, kBudget);
  Mat k = zeros(f.n);
  b.update_density(f.density);
  // Adding twice doubles: the builder adds into K.
  b.build(f.density, k);
  Mat twice = k;
  b.build(f.density, twice);
  EXPECT_LT((twice - 2.0 * k).cwiseAbs().maxCoeff(), 1e-12);
}

// Every canonical quartet of the fixture, (ij|kl) with j <= i and (k,l) <= (i,j), queued
// in loop order (many batches, so that the double buffering runs): the scatter of the
// batches is the one-by-one loop of compute_quartet and scatter_block in the same order.
// Without the lane kernel the blocks are the one-quartet values, so the bits agree; with
// it they agree to rounding.
struct Scattered {
  Mat k;
  std::uint64_t count = 0;
};

Scattered scatter_all(bool batched) {
  Fixture& f = fx();
  auto pool = integrals::EnginePool::create(integrals::Operator::coulomb(), f.basis,
                                            integrals::kDefaultPrecision);
  const std::span<const std::size_t> counts(f.basis.shell_dims);
  const std::span<const std::size_t> offsets =
      std::span<const std::size_t>(f.basis.shell_offsets).first(f.basis.nshells);
  jk::JkMode mode = jk::JkMode::k_only(f.n);
  Scattered out;
  auto each = [&](auto&& visit) {
    for (std::size_t i = 0; i < f.basis.nshells; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        for (std::size_t k = 0; k <= i; ++k)
          for (std::size_t l = 0; l <= (k == i ? j : k); ++l) visit(i, j, k, l);
  };
  if (batched) {
    jk::QuartetBatches batches(pool, f.basis, counts, offsets, f.density, mode);
    each([&](std::size_t i, std::size_t j, std::size_t k, std::size_t l) { batches.add(i, j, k, l); });
    out.count = batches.finish();
  } else {
    auto engine = pool.acquire();
    each([&](std::size_t i, std::size_t j, std::size_t k, std::size_t l) {
      const std::span<const double> block = engine->compute_quartet(f.basis, i, j, k, l);
      if (block.empty()) return;
      ++out.count;
      jk::scatter_block(block, counts, offsets, f.density, i, j, k, l, mode);
    });
  }
  out.k = mode.k;
  return out;
}

TEST(QuartetBatches, ScatterAsTheOneQuartetLoop) {
  Scattered one, batched;
  {
    quelix_test::EnvGuard off("QUELIX_OWN_ERI_LANES", "0");
    one = scatter_all(false);
    batched = core::pool::with_threads(8, [] { return scatter_all(true); });
  }
  EXPECT_GT(one.count, 4096u);
  EXPECT_EQ(batched.count, one.count);
  EXPECT_TRUE(same_bits(batched.k, one.k));
  const Scattered lanes = core::pool::with_threads(8, [] { return scatter_all(true); });
  EXPECT_EQ(lanes.count, one.count);
  EXPECT_LT((lanes.k - one.k).cwiseAbs().maxCoeff(), 1e-12);
}

// LinK evaluates its quartets in batches; with the lane kernel off they are the
// one-quartet values, and the two agree to rounding on the same quartets.
TEST(LinkK, LaneKernelAgreesWithTheOneQuartetValues) {
  K off;
  {
    quelix_test::EnvGuard lanes("QUELIX_OWN_ERI_LANES", "0");
    off = link(fx().density, 1e-10);
  }
  const K on = link(fx().density, 1e-10);
  EXPECT_EQ(on.count, off.count);
  EXPECT_LT((on.k - off.k).cwiseAbs().maxCoeff(), 1e-12);
}

// With phase timing on every build writes its line; builds are counted either way.
TEST(LinkK, TimingLinePerBuild) {
  Fixture& f = fx();
  jk::LinkK b(kCtx, f.basis, f.bounds, integrals::Operator::coulomb(), 1e-10, kBudget);
  b.update_density(f.density);
  Mat k = zeros(f.n);
  std::string quiet, loud;
  {
    quelix_test::EnvGuard env("QUELIX_SCF_TIMING", "0");
    ::testing::internal::CaptureStderr();
    b.build(f.density, k);
    quiet = ::testing::internal::GetCapturedStderr();
  }
  std::uint64_t count = 0;
  {
    quelix_test::EnvGuard env("QUELIX_SCF_TIMING", "1");
    ::testing::internal::CaptureStderr();
    count = b.build(f.density, k);
    loud = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(quiet.find("[timing] link-k"), std::string::npos);
  const std::string head = "[timing] link-k build=2 bra_pairs=";
  EXPECT_EQ(loud.rfind(head, 0), 0u) << loud;
  EXPECT_NE(loud.find(" quartets=" + std::to_string(count) + " wall="), std::string::npos) << loud;
  for (const char* key : {" cpu=", " busy=", " integrals=", " scatter=", " screen="})
    EXPECT_NE(loud.find(key), std::string::npos) << key;
  EXPECT_EQ(loud.back(), '\n');
}

}  // namespace
