// Tempered error-function kernels: the boundary function from tables and series, the
// table reader and cache, and the 2- and 3-centre blocks against limits and identities.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/ffi.hpp"
#include "terf_kernel.hpp"
#include "test_basis_fixtures.hpp"
#include "test_paths.hpp"

namespace quelix::integrals {
namespace {

namespace fs = std::filesystem;
using testing::cc_pvdz;
using testing::water;

// G_0 in closed form: sqrt(pi)/(4 sqrt T) [erf(sqrt T - sqrt U) + erf(sqrt T + sqrt U)].
double g0_closed(double T, double U) {
  // T must be positive because of the division by sqrt T. At U = 0 the two terms coincide and the
  // result is the Boys function F_0(T) = sqrt(pi) erf(sqrt T) / (2 sqrt T).
  return std::sqrt(M_PI) / (4.0 * std::sqrt(T)) *
         (std::erf(std::sqrt(T) - std::sqrt(U)) + std::erf(std::sqrt(T) + std::sqrt(U)));
}

std::shared_ptr<const detail::TerfcTableSet> tables() {
  // The static is initialised on the first call only, so the tests share one table set. The
  // pointer is empty if loading failed, which is why the first test asserts it before use.
  static auto t = detail::load_terfc_tables(QUELIX_TERF_BUILD_DIR);
  return t;
}

TEST(TerfBoundary, TablesAndSeriesGiveTheClosedForm) {
  ASSERT_TRUE(tables());
  // Relative accuracy of the 10-point interpolation falls with the grid spacing.
  struct Case {
    double T, U, tol;
  };
  for (auto [T, U, tol] : {Case{3.0, 1.5, 1e-13}, Case{0.7, 4.2, 1e-13}, Case{12.3, 0.4, 1e-12},
                           Case{17.9, 61.0, 1e-9}}) {
    double g = 0.0;
    ASSERT_TRUE(detail::interp_G(*tables(), T, U, 0, 0, g));
    EXPECT_NEAR(g, g0_closed(T, U), tol * g0_closed(T, U)) << T << " " << U;
    double s[1];
    // The third argument is the highest order wanted, so order 0 fills exactly one value.
    detail::terf_G_series(T, U, 0, s);
    EXPECT_NEAR(s[0], g0_closed(T, U), 1e-14) << T << " " << U;
  }
}

TEST(TerfBoundary, ZeroUGivesTheBoysFunction) {
  // The values run from T = 0, where the closed form would divide by zero, to T = 80, where the
  // tables no longer apply and the series is checked alone.
  for (double T : {0.0, 0.3, 3.7, 9.1, 19.6, 27.0, 80.0}) {
    double boys[16], series[16];
    detail::boys_upto(15, T, boys);
    detail::terf_G_series(T, 0.0, 15, series);
    for (int m = 0; m <= 15; ++m) {
      // The absolute floor matters at high order and large T: at T = 80 and m = 15 the Boys value
      // is only about 5e-19, far too small for a relative test at double precision rounding.
      EXPECT_NEAR(series[m], boys[m], 1e-13 * boys[m] + 1e-16) << "T=" << T << " m=" << m;
      double g = 0.0;
      // A false return means that the point lies outside the tables. It is not a failure here,
      // since the series has already been checked at the same point.
      if (detail::interp_G(*tables(), T, 0.0, m, 0, g)) {
        EXPECT_NEAR(g, boys[m], 1e-13 * boys[m] + 1e-16) << "T=" << T << " m=" << m;
      }
    }
  }
}

TEST(TerfBoundary, TableCoverageAndSeriesAgree) {
  // U = 1: T = 4 from the first table, T just above from the second, 25 from the series.
  double a = 0.0, b = 0.0;
  EXPECT_TRUE(detail::interp_G(*tables(), 4.0, 1.0, 3, 0, a));
  EXPECT_TRUE(detail::interp_G(*tables(), 4.0, 2.0, 3, 0, a));
  EXPECT_TRUE(detail::interp_G(*tables(), 4.0 + 1e-9, 1.0, 3, 0, b));
  // Out of range arguments must be reported by the return value, so that a caller can turn to the
  // series instead of using an extrapolated number.
  EXPECT_FALSE(detail::interp_G(*tables(), 25.0, 1.0, 0, 0, a));
  EXPECT_FALSE(detail::interp_G(*tables(), 5.0, 81.0, 0, 0, a));
  // Comparisons with NaN are false, so a range check written as a plain rejection of too large
  // values would let it through to the grid index.
  EXPECT_FALSE(detail::interp_G(*tables(), std::nan(""), 1.0, 0, 0, a));
  for (auto [T, U] : {std::pair{3.3, 1.7}, {8.6, 4.4}, {15.2, 11.0}, {19.0, 70.5}}) {
    double s[12];
    // One call fills orders 0 to 11, twelve values, while the tables are asked for one order at a
    // time.
    detail::terf_G_series(T, U, 11, s);
    for (int m = 0; m <= 11; ++m) {
      double g = 0.0;
      // The chosen points must be covered by the tables at each order up to 11; a gap would leave
      // nothing to compare, so it ends the test.
      ASSERT_TRUE(detail::interp_G(*tables(), T, U, m, 0, g));
      EXPECT_NEAR(g, s[m], 1e-11 * std::abs(s[m]) + 1e-15) << T << " " << U << " m=" << m;
    }
  }
}

TEST(TerfBoundary, LargeTNearTheSwitchingDistanceIsNotCoulomb) {
  // sqrt(T) - sqrt(U) < 6: inside the switching distance the Boys shortcut would give
  // full Coulomb; the series keeps the attenuation.
  const double T = 700.0, U = 690.0;
  double g[3], boys[3];
  detail::terf_G_series(T, U, 2, g);
  detail::boys_upto(2, T, boys);
  EXPECT_NEAR(g[0], g0_closed(T, U), 1e-12 * g0_closed(T, U));
  // Here sqrt T - sqrt U is about 0.19, and (1 + erf(0.19)) / 2 is about 0.61. The value is thus
  // near 61 % of the Coulomb one, well below the 0.8 limit.
  EXPECT_LT(g[0], 0.8 * boys[0]);
  // Far outside it the shortcut is exact.
  detail::terf_G_series(T, 1.0, 2, g);
  // With U = 1 the difference is 26.46 - 1 = 25.46. Exact equality holds only if the Boys values
  // are returned as they are, with no further arithmetic.
  for (int m = 0; m < 3; ++m) EXPECT_EQ(g[m], boys[m]);
}

// Exact (a|terf|b) of two unnormalised s primitives by radial quadrature of the
// Gaussian-product convolution:
//   (pi/(a+b))^(3/2) * 2 pi / (2 rho R) * int_0^inf r f(r) [e^-rho(r-R)^2 - e^-rho(r+R)^2] dr.
double ss_terf_by_quadrature(double a, double b, double R, double w, double r0) {
  // Reduced exponent of the product; for 0.8 and 1.3 it is 1.04 / 2.1, about 0.495.
  const double rho = a * b / (a + b);
  auto terf = [&](double r) {
    // Divides by r, so the loop below starts at i = 1 instead of evaluating the point r = 0.
    return (std::erf(w * (r - r0)) + std::erf(w * (r + r0))) / (2.0 * r);
  };
  const int n = 200000;
  // The step is 1e-4 and the range ends at r = 20. For the exponents and distance used below, the
  // Gaussian there is about exp(-0.495 * 18.8^2), or exp(-175), so the cut-off tail does not
  // count.
  const double h = 20.0 / n;
  double sum = 0.0;
  for (int i = 1; i <= n; ++i) {  // the integrand vanishes at r = 0
    const double r = i * h;
    const double f =
        r * terf(r) * (std::exp(-rho * (r - R) * (r - R)) - std::exp(-rho * (r + R) * (r + R)));
    // Interior points carry the Simpson weights, 4/3 at odd i and 2/3 at even i, with the step h
    // multiplied in after the loop.
    sum += (i == n ? 0.5 : (i % 2 ? 4.0 / 3.0 : 2.0 / 3.0)) * f;
  }
  sum *= h;
  return std::pow(M_PI / (a + b), 1.5) * 2.0 * M_PI / (2.0 * rho * R) * sum;
}

TEST(TerfBlocks, TwoSPrimitivesMatchRadialQuadrature) {
  detail::PlainShell a, b;
  a.alpha = {0.8};
  a.coeff = {1.0};
  b.alpha = {1.3};
  b.coeff = {1.0};
  b.origin = {0.0, 0.0, 1.2};
  std::vector<double> out;
  // Both shells hold one primitive with coefficient 1, so no normalisation enters and the block is
  // a single number. The values 1.1 and 0.7 are the steepness and distance passed to the
  // quadrature below.
  ASSERT_TRUE(detail::compute_cart_eri2(a, b, tables().get(), 1.1, 0.7, false, out));
  ASSERT_EQ(out.size(), 1u);
  const double ref = ss_terf_by_quadrature(0.8, 1.3, 1.2, 1.1, 0.7);
  EXPECT_NEAR(out[0], ref, 1e-10 * std::abs(ref));
}

// Shares one prepared water basis among the tests and uses it on both the auxiliary and the
// orbital side, so no second basis is needed. The suite owns it through the static pointer: it is
// built before the first test and deleted after the last. Tests compare operators by calling
// blocks for each and matching the results index by index.
class WaterTerf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new PreparedBasis(PreparedBasis::create(water(), cc_pvdz())); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  // All (P|Q) blocks, then all (P|mu nu) blocks, concatenated.
  static std::vector<double> blocks(const Operator& op) {
    Engine e2 = Engine::new_2center(op, *pb_, kDefaultPrecision);
    // Screening is off so that small values are computed for each operator; otherwise the sums and
    // limits below could miss contributions.
    Engine e3 = Engine::new_3center(op, *pb_, *pb_, kNoScreening);
    std::vector<double> v;
    for (std::size_t P = 0; P < pb_->nshells; ++P)
      for (std::size_t Q = 0; Q < pb_->nshells; ++Q) {
        auto blk = e2.compute_eri2(*pb_, P, Q);
        EXPECT_EQ(blk.size(), pb_->shell_dims[P] * pb_->shell_dims[Q]);
        v.insert(v.end(), blk.begin(), blk.end());
      }
    for (std::size_t P = 0; P < pb_->nshells; ++P)
      for (std::size_t i = 0; i < pb_->nshells; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
          auto blk = e3.compute_eri3(*pb_, *pb_, P, i, j);
          const std::size_t n = pb_->shell_dims[P] * pb_->shell_dims[i] * pb_->shell_dims[j];
          // An empty result counts as a block of zeros. Filling in its n values keeps later
          // entries at the same index for each operator, which the element by element comparisons
          // depend on.
          if (blk.empty()) {
            v.insert(v.end(), n, 0.0);
          } else {
            EXPECT_EQ(blk.size(), n);
            v.insert(v.end(), blk.begin(), blk.end());
          }
        }
    return v;
  }
  // Sets the scale for tolerances: elements near zero are then judged against the largest integral
  // and not against themselves.
  static double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
  }
  static PreparedBasis* pb_;
};
PreparedBasis* WaterTerf::pb_ = nullptr;

// With terf(r) = [erf(w(r - r0)) + erf(w(r + r0))] / (2r), the complement is 1/r - terf(r), so the
// two blocks must add up to the Coulomb block for any w and r0.
TEST_F(WaterTerf, TerfPlusTerfcIsCoulomb) {
  const std::vector<double> coul = blocks(Operator::coulomb());
  const double scale = max_abs(coul);
  // Steepness and distance chosen so that T and U fall into every table and the series.
  for (auto [w, r0] : {std::pair{0.3, 0.2}, {1.1, 0.7}, {2.5, 1.9}, {6.0, 3.0}}) {
    const auto t = blocks(Operator::terf(w, r0));
    const auto tc = blocks(Operator::terfc(w, r0));
    ASSERT_EQ(t.size(), coul.size());
    for (std::size_t i = 0; i < coul.size(); ++i)
      ASSERT_NEAR(t[i] + tc[i], coul[i], 1e-13 * scale) << "w=" << w << " r0=" << r0 << " i=" << i;
  }
}

TEST_F(WaterTerf, ZeroDistanceGivesTheErfAttenuatedOperators) {
  for (double w : {0.4, 1.7}) {
    // At r0 = 0 the two error functions are equal and terf(r) becomes erf(w r) / r. The reference
    // comes from the erf and erfc operators, so two separate definitions are held against each
    // other.
    const auto t = blocks(Operator::terf(w, 0.0));
    const auto erf = blocks(Operator::erf_coulomb(w));
    const auto tc = blocks(Operator::terfc(w, 0.0));
    const auto erfc = blocks(Operator::erfc_coulomb(w));
    const double scale = max_abs(erf) + max_abs(erfc);
    for (std::size_t i = 0; i < t.size(); ++i) {
      ASSERT_NEAR(t[i], erf[i], 1e-11 * scale) << "w=" << w << " i=" << i;
      ASSERT_NEAR(tc[i], erfc[i], 1e-11 * scale) << "w=" << w << " i=" << i;
    }
  }
}

TEST_F(WaterTerf, VanishingSteepnessLeavesCoulombInTerfc) {
  const std::vector<double> coul = blocks(Operator::coulomb());
  const double scale = max_abs(coul);
  // For small w the kernel tends to the constant 2w / sqrt(pi), about 1.1e-7 here. The terf blocks
  // therefore almost vanish and terfc keeps nearly the whole Coulomb value.
  const auto t = blocks(Operator::terf(1e-7, 0.5));
  const auto tc = blocks(Operator::terfc(1e-7, 0.5));
  EXPECT_LT(max_abs(t), 1e-6 * scale);
  for (std::size_t i = 0; i < coul.size(); ++i) ASSERT_NEAR(tc[i], coul[i], 1e-6 * scale);
}

TEST_F(WaterTerf, StatusesAndKinds) {
  using EnginePtr = std::unique_ptr<EngineHandle, void (*)(EngineHandle*)>;
  // The create functions return raw handles that must be given back to scf_engine_destroy; the
  // smart pointers do so even when an assertion leaves the test early.
  EnginePtr terf(scf_engine_create_terf_2center(1, 2, nullptr, 0.5, 1.0, 1e-14), scf_engine_destroy);
  EnginePtr terfc(scf_engine_create_terfc_2center(1, 2, nullptr, 0.5, 1.0, 1e-14), scf_engine_destroy);
  EnginePtr lib(scf_engine_create_2center(0, pb_->max_nprim, pb_->max_l, 0.0, 1e-14), scf_engine_destroy);
  ASSERT_TRUE(terf && terfc && lib);
  std::vector<double> a(1000), b(1000);
  // Shell 5 is the pure d shell of oxygen: 5 x 5 values.
  EXPECT_EQ(scf_compute_terfc_eri2(terf.get(), pb_->handle, 5, 5, a.data()), 25);
  EXPECT_EQ(scf_compute_terfc_eri2(terfc.get(), pb_->handle, 5, 5, b.data()), 25);
  // The terfc entry point accepts either kind of tempered engine and must give the same bits from
  // both.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(a[i], b[i]);
  // The reverse is refused: the terf entry point returns -1 for a terfc engine, and also for the
  // ordinary Coulomb engine on the next line.
  EXPECT_EQ(scf_compute_terf_eri2(terfc.get(), pb_->handle, 5, 5, a.data()), -1);
  EXPECT_EQ(scf_compute_terf_eri2(lib.get(), pb_->handle, 5, 5, a.data()), -1);
  EXPECT_EQ(scf_compute_terfc_eri3(lib.get(), pb_->handle, pb_->handle, 0, 0, 0, a.data()), -1);
  // A null orbital basis is answered with -1, not dereferenced.
  EXPECT_EQ(scf_compute_terf_eri3(terf.get(), pb_->handle, nullptr, 0, 0, 0, a.data()), -1);
  // The handle created for two centres also serves three. Shells 5, 3 and 5 have 5, 3 and 5
  // functions, so 75 values are written, well within the buffer of 1000.
  EXPECT_EQ(scf_compute_terf_eri3(terf.get(), pb_->handle, pb_->handle, 5, 3, 5, a.data()), 5 * 3 * 5);
}

// A private copy of the generated tables whose first file can be altered.
class TableFiles : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart. Removing the directory first clears
  // what an aborted run with the same id might have left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quelix-terf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& spec : detail::kTerfcTableSpecs)
      fs::copy_file(fs::path(QUELIX_TERF_BUILD_DIR) / spec.file, dir_ / spec.file);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path first() const { return dir_ / detail::kTerfcTableSpecs[0].file; }
  // Overwrites one 32-bit header field in place, in the byte order of the machine. Opening for
  // both reading and writing matters: output mode alone would truncate the file and lose the
  // table.
  void set_header(int index, std::int32_t value) {
    std::fstream f(first(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 * index);
    f.write(reinterpret_cast<const char*>(&value), 4);
  }
  fs::path dir_;
};

TEST_F(TableFiles, HeaderChecks) {
  EXPECT_TRUE(detail::load_terfc_tables(dir_.string()));
  // A trailing slash in the directory must not spoil the file path.
  EXPECT_TRUE(detail::load_terfc_tables(dir_.string() + "/"));
  set_header(2, 23);
  EXPECT_FALSE(detail::load_terfc_tables(dir_.string()));
  // Restores the field before the next one is changed, so that each refusal has a single cause.
  set_header(2, 24);
  set_header(3, 11);
  EXPECT_FALSE(detail::load_terfc_tables(dir_.string()));
  set_header(3, 12);
  // A grid that does not reach Tmax = 4 at 16 points per unit.
  set_header(0, 64);
  EXPECT_FALSE(detail::load_terfc_tables(dir_.string()));
  // A size product far beyond the file (and beyond 64 bits in bytes).
  set_header(0, 0x7fffffff);
  set_header(1, 0x7fffffff);
  set_header(2, 0x7fffffff);
  set_header(3, 0x7fffffff);
  // The refusal must come as an empty pointer; an exception from a huge allocation would fail the
  // test as well.
  EXPECT_FALSE(detail::load_terfc_tables(dir_.string()));
}

TEST_F(TableFiles, FileLengths) {
  // Taken before any change, so both lengths below are relative to the original file.
  const auto size = fs::file_size(first());
  fs::resize_file(first(), size + 24);  // trailing bytes are ignored
  EXPECT_TRUE(detail::load_terfc_tables(dir_.string()));
  fs::resize_file(first(), size - 8);  // one double short
  EXPECT_FALSE(detail::load_terfc_tables(dir_.string()));
  // A missing file gives the same empty result as a damaged one.
  fs::remove(first());
  EXPECT_FALSE(detail::load_terfc_tables(dir_.string()));
}

TEST_F(TableFiles, DirectoryLookup) {
  PreparedBasis pb = PreparedBasis::create(water(), cc_pvdz());
  {
    quelix_test::EnvGuard env("QUELIX_TERF_TABLE_DIR", dir_.c_str());
    // The null directory argument leaves the choice to the environment variable, which names the
    // complete private copy in this scope.
    EngineHandle* e = scf_engine_create_terf_3center(1, 2, nullptr, 0.5, 1.0, 1e-14);
    EXPECT_NE(e, nullptr);
    scf_engine_destroy(e);
  }
  // A directory without the tables (the cache keys on the directory text).
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  quelix_test::EnvGuard env("QUELIX_TERF_TABLE_DIR", empty.c_str());
  // Without tables the C interface answers with a null handle and does not throw.
  EXPECT_EQ(scf_engine_create_terf_3center(1, 2, nullptr, 0.5, 1.0, 1e-14), nullptr);
  // An explicit directory wins over the variable.
  EngineHandle* e = scf_engine_create_terf_3center(1, 2, QUELIX_TERF_BUILD_DIR, 0.5, 1.0, 1e-14);
  EXPECT_NE(e, nullptr);
  scf_engine_destroy(e);
  try {
    // The variable still names the empty directory here, so the C++ wrapper must turn the null
    // handle into an error that tells the user which variable to set.
    Engine::new_2center(Operator::terf(1.0, 0.5), pb, kDefaultPrecision);
    FAIL() << "no error";
  } catch (const QuelixError& err) {
    EXPECT_STREQ(err.what(),
                 "libint error: terf 2-center engine not available (tables missing? set "
                 "QUELIX_TERF_TABLE_DIR)");
  }
}

}  // namespace
}  // namespace quelix::integrals
