// Exchange-correlation response kernels of water W: the response to a trial pair
// against central finite differences of the spin-polarised and closed-shell V_xc
// on the kernel's own points, the refusals, the zero and alpha-only trials, the
// unpruned grid, concurrent applies and a kernel applied at alternating references.
#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "dft_fixtures.hpp"
#include "quelix/dft/fxc.hpp"
#include "quelix/dft/vxc.hpp"

namespace quelix::dft {
namespace {

using quadrature::AtomicGridSpec;
using testing::water_rhf;

constexpr AtomicGridSpec kGrid{30, 50, quadrature::PruneScheme::None};

Mat random_symmetric(Eigen::Index n, unsigned seed, double scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat m(n, n);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = scale * u(gen);
  return 0.5 * (m + m.transpose());
}

double rel_err(const Mat& a, const Mat& b) {
  return (a - b).norm() / b.norm();
}

// The spin-polarised potentials of (Da, Db) on the kernel's points.
std::pair<Mat, Mat> vxc_polarized(const FxcKernelData& k, const XcDef& xc, const Mat& da,
                                  const Mat& db) {
  VxcScratch s;
  const UksDensityGrid g = eval_density_uks(da, db, k.block());
  PolarizedVxc v = semilocal_vxc_polarized_scratch(k.grid(), k.block(), g, nullptr, xc, s);
  return {v.va, v.vb};
}

// (V(D + h T) - V(D - h T)) / 2h for both spins.
std::pair<Mat, Mat> fd_response(const FxcKernelData& k, const XcDef& xc, const Mat& da,
                                const Mat& db, const Mat& ta, const Mat& tb) {
  const double h = 1e-4;
  auto [pa, pb] = vxc_polarized(k, xc, da + h * ta, db + h * tb);
  auto [ma, mb] = vxc_polarized(k, xc, da - h * ta, db - h * tb);
  return {(pa - ma) / (2.0 * h), (pb - mb) / (2.0 * h)};
}

struct Densities {
  Mat da, db, ta, tb;
};

// An open-shell-like pair from the RHF density (unequal spins) and a trial pair.
Densities open_pair() {
  const Mat& d = water_rhf().density;
  return {0.56 * d, 0.44 * d, random_symmetric(d.rows(), 11, 0.05),
          random_symmetric(d.rows(), 12, 0.05)};
}

// The response of the trial pair of `p` at the reference pair of `p`.
std::pair<Mat, Mat> apply_at(const LdaFxcKernel& k, const Densities& p) {
  auto [ra, rb] = k.reference_density(p.da, p.db);
  return k.apply_with_ref(ra, rb, p.ta, p.tb);
}
std::pair<Mat, Mat> apply_at(const GgaFxcKernel& k, const Densities& p) {
  return k.apply_with_ref(k.reference_density(p.da, p.db), p.ta, p.tb);
}

// Calls `use` with a fresh kernel of the functional `name` (LDA or GGA kernel).
template <class Use>
void with_kernel(const std::string& name, const AtomicGridSpec& grid, const Use& use) {
  const auto& w = water_rhf();
  XcDef def = xc_def_from_name_nspin(name, 2);
  if (def.all_lda()) {
    use(*LdaFxcKernel::create(w.mol, w.basis, std::move(def), grid));
  } else {
    use(*GgaFxcKernel::create(w.mol, w.basis, std::move(def), grid));
  }
}

std::pair<Mat, Mat> kernel_apply(const std::string& name, const Densities& p,
                                 const AtomicGridSpec& grid = kGrid) {
  std::pair<Mat, Mat> out;
  with_kernel(name, grid, [&](const auto& k) { out = apply_at(k, p); });
  return out;
}

class FxcAgainstVxc : public ::testing::TestWithParam<const char*> {};

TEST_P(FxcAgainstVxc, OpenShellResponseIsTheDerivativeOfThePotential) {
  const auto& w = water_rhf();
  const Densities p = open_pair();
  const auto grid_owner =
      GgaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("PBE", 2), kGrid);
  const XcDef xc = xc_def_from_name_nspin(GetParam(), 2);
  auto [fa, fb] = kernel_apply(GetParam(), p);
  auto [ra, rb] = fd_response(*grid_owner, xc, p.da, p.db, p.ta, p.tb);
  EXPECT_LT(rel_err(fa, ra), 1e-5);
  EXPECT_LT(rel_err(fb, rb), 1e-5);
}

// The closed-shell caller hands half of D and half of the trial to both spins;
// the alpha response is then the derivative of the closed-shell potential.
TEST_P(FxcAgainstVxc, ClosedShellResponseIsTheDerivativeOfThePotential) {
  const auto& w = water_rhf();
  const Mat& d = w.density;
  const Mat t = random_symmetric(d.rows(), 5, 0.05);
  const Densities half{0.5 * d, 0.5 * d, 0.5 * t, 0.5 * t};
  auto [fa, fb] = kernel_apply(GetParam(), half);
  EXPECT_LT((fa - fb).norm(), 1e-12 * fa.norm());

  const auto grid_owner =
      GgaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("PBE", 2), kGrid);
  const XcDef xc = xc_def_from_name_nspin(GetParam(), 1);
  auto vxc = [&](const Mat& dm) {
    VxcScratch s;
    const DensityGrid g = eval_density_closed(dm, grid_owner->block());
    return semilocal_vxc_closed_scratch(grid_owner->grid(), grid_owner->block(), g, nullptr, xc, s)
        .v;
  };
  const double h = 1e-4;
  const Mat fd = (vxc(d + h * t) - vxc(d - h * t)) / (2.0 * h);
  EXPECT_LT(rel_err(fa, fd), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Functionals, FxcAgainstVxc, ::testing::Values("SVWN", "PBE", "B3LYP"));

// LDA exchange (weight 0.7) with PBE correlation (weight 1.3): the LDA component
// enters the second density derivative only, and every component its weight.
XcDef mixed_definition() {
  XcDef def;
  def.components.push_back(XcFunctional::create("LDA_X", 2));
  def.components.back().set_family(FunctionalFamily::Lda);
  def.components.push_back(XcFunctional::create("GGA_C_PBE", 2));
  def.components.back().set_family(FunctionalFamily::Gga);
  def.weights = std::vector<double>{0.7, 1.3};
  return def;
}

TEST(FxcKernel, WeightedLdaAndGgaComponentsMatchThePotential) {
  const auto& w = water_rhf();
  const Densities p = open_pair();
  const auto k = GgaFxcKernel::create(w.mol, w.basis, mixed_definition(), kGrid);
  auto [fa, fb] = k->apply_with_ref(k->reference_density(p.da, p.db), p.ta, p.tb);
  auto [ra, rb] = fd_response(*k, mixed_definition(), p.da, p.db, p.ta, p.tb);
  EXPECT_LT(rel_err(fa, ra), 1e-5);
  EXPECT_LT(rel_err(fb, rb), 1e-5);
}

TEST(FxcKernel, ZeroTrialGivesZeroAndAlphaOnlyTrialReachesBeta) {
  for (const char* name : {"SVWN", "PBE"}) {
    Densities p = open_pair();
    p.ta.setZero();
    p.tb.setZero();
    auto [za, zb] = kernel_apply(name, p);
    EXPECT_EQ(za.norm(), 0.0) << name;
    EXPECT_EQ(zb.norm(), 0.0) << name;
    p.ta = random_symmetric(p.da.rows(), 3, 0.05);
    auto [fa, fb] = kernel_apply(name, p);
    EXPECT_GT(fb.norm(), 1e-3 * fa.norm()) << name;
    EXPECT_LT((fa - fa.transpose()).norm(), 1e-14 * fa.norm()) << name;
    EXPECT_LT((fb - fb.transpose()).norm(), 1e-14 * fb.norm()) << name;
  }
}

TEST(FxcKernel, RefusesFunctionalsOutsideItsFamilies) {
  const auto& w = water_rhf();
  try {
    (void)LdaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("PBE", 2), kGrid);
    FAIL() << "LDA kernel accepted PBE";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.message(),
              "LdaFxcKernel: all sub-functionals must be LDA-family for the f_xc response. GGA "
              "response not implemented yet.");
  }
  try {
    (void)GgaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("SCAN", 2), kGrid);
    FAIL() << "GGA kernel accepted SCAN";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.message(),
              "GgaFxcKernel: meta-GGA f_xc response (\u03c4 second derivative) is not implemented "
              "\u2014 meta-GGA SCF must use the DIIS path");
  }
}

TEST(FxcKernel, PruneFlagStillGivesTheUnprunedGrid) {
  const auto& w = water_rhf();
  AtomicGridSpec pruned = kGrid;
  pruned.prune = quadrature::PruneScheme::Regions;
  const auto a = LdaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("SVWN", 2), kGrid);
  const auto b = LdaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("SVWN", 2), pruned);
  EXPECT_EQ(a->npts(), 3u * 30u * 50u);
  EXPECT_EQ(b->npts(), a->npts());
}

TEST(FxcKernel, ConcurrentAppliesEqualSequentialOnes) {
  const auto& w = water_rhf();
  const Densities p = open_pair();
  const auto kernel = GgaFxcKernel::create(w.mol, w.basis, xc_def_from_name_nspin("PBE", 2), kGrid);
  const GgaFxcKernel& k = *kernel;
  const UksDensityGrid ref = k.reference_density(p.da, p.db);
  const auto s1 = k.apply_with_ref(ref, p.ta, p.tb);
  const auto s2 = k.apply_with_ref(ref, p.tb, p.ta);
  std::pair<Mat, Mat> c1, c2;
  std::thread t1([&] { c1 = k.apply_with_ref(ref, p.ta, p.tb); });
  std::thread t2([&] { c2 = k.apply_with_ref(ref, p.tb, p.ta); });
  t1.join();
  t2.join();
  EXPECT_EQ((c1.first - s1.first).norm(), 0.0);
  EXPECT_EQ((c1.second - s1.second).norm(), 0.0);
  EXPECT_EQ((c2.first - s2.first).norm(), 0.0);
  EXPECT_EQ((c2.second - s2.second).norm(), 0.0);
}

// One kernel keeps the derivatives of the last reference it was applied at: applied at
// a second reference and back at the first, it must give what a fresh kernel gives at
// each (a kept derivative of the wrong reference would show as a difference).
class FxcKeptReference : public ::testing::TestWithParam<const char*> {};

TEST_P(FxcKeptReference, AlternatingReferencesEqualFreshKernels) {
  const Densities p = open_pair();
  const Densities q{0.5 * p.da + 0.1 * p.db, 0.7 * p.db, p.ta, p.tb};
  with_kernel(GetParam(), kGrid, [&](const auto& k) {
    for (const Densities* d : {&p, &q, &q, &p}) {
      const std::pair<Mat, Mat> kept = apply_at(k, *d);
      const std::pair<Mat, Mat> fresh = kernel_apply(GetParam(), *d);
      EXPECT_EQ((kept.first - fresh.first).norm(), 0.0);
      EXPECT_EQ((kept.second - fresh.second).norm(), 0.0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(LdaAndGga, FxcKeptReference, ::testing::Values("SVWN", "PBE"));

}  // namespace
}  // namespace quelix::dft
