// Seminumerical (COSX) exchange: agreement with exact exchange at a realistic density,
// the two kernels and the two half transforms against each other, the occupied-orbital
// form, replacement of K, and the set-up refusals with their messages.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Eigenvalues>
#include <limits>
#include <string>

#include "open_shell_molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/cosx_k.hpp"
#include "quelix/jk/direct_jk.hpp"
#include "quelix/jk/screening.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace jk = quelix::jk;

const core::ParallelContext kCtx{};
constexpr std::uint64_t kBudget = 1ull << 30;

struct Fixture {
  core::Molecule mol = quelix_test::water();
  integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, core::bundled("cc-pvdz"));
  jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), basis);
  std::size_t n = basis.nbasis;
  Mat c_occ, density;
  Fixture() {
    // Occupied orbitals of the core Hamiltonian: a density with the right shape.
    const Mat s = integrals::overlap(basis);
    const Mat h = integrals::kinetic(basis) + integrals::nuclear(basis);
    Eigen::GeneralizedSelfAdjointEigenSolver<Mat> es(h, s);
    c_occ = es.eigenvectors().leftCols(5);
    density = c_occ * c_occ.transpose();
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

Mat zeros(std::size_t n) { return Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)); }

Mat cosx(const jk::CosxSettings& s, const Mat& d) {
  auto b = jk::CosxK::create(kCtx, fx().mol, fx().basis, s, kBudget);
  Mat k = zeros(fx().n);
  EXPECT_EQ(b->build(d, k), 0u);
  return k;
}

double max_diff(const Mat& a, const Mat& b) { return (a - b).cwiseAbs().maxCoeff(); }

std::string general_error(const jk::CosxSettings& s, const core::ParallelContext& ctx = kCtx,
                          std::uint64_t budget = kBudget) {
  try {
    jk::CosxK::create(ctx, fx().mol, fx().basis, s, budget);
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    return e.what();
  }
  return "no error";
}

TEST(CosxK, CloseToExactExchange) {
  jk::DirectK direct(kCtx, fx().basis, fx().bounds, 1e-12, kBudget);
  Mat k_exact = zeros(fx().n);
  direct.build(fx().density, k_exact);
  const Mat k = cosx(jk::CosxSettings{}, fx().density);
  EXPECT_TRUE(k == k.transpose());
  // The exchange energy tr(D K) of the default grid is within 1e-4 of the exact one.
  const double e_exact = (fx().density * k_exact).trace(), e = (fx().density * k).trace();
  EXPECT_NEAR(e, e_exact, 1e-4 * std::abs(e_exact));
  EXPECT_LT(max_diff(k, k_exact), 2e-3);
}

TEST(CosxK, KernelsAndHalfTransformsAgree) {
  jk::CosxSettings md;
  md.screen_thresh.reset();
  md.half_transform = jk::CosxDense{};
  jk::CosxSettings engine = md;
  engine.backend = jk::CosxBackend::CosxA;
  jk::CosxSettings sparse0 = md;
  sparse0.half_transform = jk::CosxSparse{0.0, 0.0};
  jk::CosxSettings zero_screen = sparse0;
  zero_screen.screen_thresh = 0.0;
  const Mat ref = cosx(md, fx().density);
  EXPECT_LT(max_diff(cosx(engine, fx().density), ref), 1e-10);
  EXPECT_LT(max_diff(cosx(sparse0, fx().density), ref), 1e-12);
  EXPECT_LT(max_diff(cosx(zero_screen, fx().density), ref), 1e-12);
  // The default screening changes K by less than its thresholds allow.
  EXPECT_LT(max_diff(cosx(jk::CosxSettings{}, fx().density), ref), 1e-6);
}

TEST(CosxK, OccupiedOrbitalsReplacementAndThreads) {
  for (const jk::CosxHalfTransform ht : {jk::CosxHalfTransform{jk::CosxDense{}},
                                         jk::CosxHalfTransform{jk::CosxSparse{}}}) {
    jk::CosxSettings s;
    s.half_transform = ht;
    auto b = jk::CosxK::create(kCtx, fx().mol, fx().basis, s, kBudget);
    Mat from_d = zeros(fx().n);
    b->build(fx().density, from_d);
    Mat from_occ = Mat::Constant(static_cast<Eigen::Index>(fx().n), static_cast<Eigen::Index>(fx().n), 3.0);
    b->build_from_occ(fx().c_occ, from_occ);  // also the cached overlap factor's second use
    EXPECT_LT(max_diff(from_occ, from_d), 1e-12);
    const Mat one = core::pool::with_threads(1, [&] { return cosx(s, fx().density); });
    EXPECT_TRUE(one == from_d);
  }
}

TEST(CosxK, ZeroDensityGivesZero) {
  const Mat k = cosx(jk::CosxSettings{}, zeros(fx().n));
  EXPECT_EQ(k.cwiseAbs().maxCoeff(), 0.0);
}

TEST(CosxK, SetUpRefusals) {
  jk::CosxSettings s;
  const core::ParallelContext two{0, 2};
  EXPECT_EQ(general_error(s, two),
            "General error: CosxK: MPI striping is not implemented (world size 2); run COSX on a "
            "single rank");
  s.grid.n_radial = 0;
  s.grid.n_angular = 38;
  EXPECT_EQ(general_error(s), "General error: cosx grid: radial point count must be > 0");
  s.grid.n_radial = 10;
  EXPECT_EQ(general_error(s),
            "General error: cosx grid: angular order 38 is not tabulated (supported: [6, 14, 26, "
            "50, 110, 302])");
  s = jk::CosxSettings{};
  s.half_transform = jk::CosxSparse{1e-10, std::nan("")};
  EXPECT_EQ(general_error(s),
            "General error: CosxK: sparse half-transform thresholds must be finite and >= 0 "
            "(eps_ao = 1e-10, eps_d = nan); 0 is the dense limit");
  s = jk::CosxSettings{};
  s.backend = jk::CosxBackend::CosxA;
  EXPECT_NE(general_error(s).find("CosxK: screen_thresh > 0 is implemented for the md3c1e backend only"),
            std::string::npos);
  s.screen_thresh = 0.0;
  EXPECT_NO_THROW(jk::CosxK::create(kCtx, fx().mol, fx().basis, s, kBudget));
}

// The block plan counts one set of md3c1e buffers per thread of the pool that builds K,
// so the boundary is checked on private pools of pinned sizes: the expectation and the
// builder read the same worker count, whatever the machine has.
TEST(CosxK, MemoryBudgetBoundary) {
  const std::uint64_t nbf = fx().n;
  // 20 radial x 110 angular points on three atoms: the grid plan (112 bytes a point,
  // 0.74 MB) stays below the block plan at one worker, so the block plan decides.
  jk::CosxSettings s;
  s.grid.n_radial = 20;
  for (const int workers : {1, 3, 6}) {
    SCOPED_TRACE(workers);
    core::pool::PrivatePool pool(workers);
    pool.execute([&] {
      ASSERT_EQ(core::pool::worker_count(), workers);
      const std::uint64_t threads = static_cast<std::uint64_t>(workers) + 1;
      // Sparse half transform, md3c1e: 5 planes of nbf x 1024, 7 nbf x nbf matrices, two
      // nbf x 256 chunk matrices per thread.
      const std::uint64_t need = 8 * nbf * 1024 * 5 + 8 * 7 * nbf * nbf + threads * 8 * 512 * nbf;
      EXPECT_NO_THROW(jk::CosxK::create(kCtx, fx().mol, fx().basis, s, need));
      const std::string err = general_error(s, kCtx, need - 1);
      EXPECT_EQ(err.rfind("General error: CosxK: one grid block needs 0.", 0), 0u) << err;
      EXPECT_NE(err.find("(nbf=" + std::to_string(nbf) + ", 1024 pts x 5 planes + " +
                         std::to_string(threads) + " per-thread md3c1e buffers)"),
                std::string::npos)
          << err;
    });
  }
}

// The grid is admitted before the block: with the default grid (16 500 points, 1.85 MB)
// a budget that holds one block on a single worker is refused by the grid plan.
TEST(CosxK, GridPlanIsCheckedBeforeTheBlock) {
  const std::uint64_t nbf = fx().n;
  core::pool::PrivatePool pool(1);
  pool.execute([&] {
    const std::uint64_t need = 8 * nbf * 1024 * 5 + 8 * 7 * nbf * nbf + 2 * 8 * 512 * nbf;
    const std::string err = general_error(jk::CosxSettings{}, kCtx, need);
    EXPECT_EQ(err.rfind("General error: cosx grid (3 atoms x 50 radial x 110 angular = 16500 "
                        "points) requires ",
                        0),
              0u)
        << err;
  });
}

TEST(CosxK, TooCoarseGridFailsTheOverlapFit) {
  jk::CosxSettings s;
  s.grid.n_radial = 1;
  s.grid.n_angular = 6;
  auto b = jk::CosxK::create(kCtx, fx().mol, fx().basis, s, kBudget);
  Mat k = Mat::Constant(static_cast<Eigen::Index>(fx().n), static_cast<Eigen::Index>(fx().n), 2.0);
  try {
    b->build(fx().density, k);
    ADD_FAILURE();
  } catch (const QuelixError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "General error: CosxK overlap fit: S_num = X X^T is not positive definite on this grid (",
                  0),
              0u)
        << e.what();
  }
  EXPECT_TRUE((k.array() == 2.0).all());
}

}  // namespace
