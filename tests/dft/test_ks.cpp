// Kohn-Sham exchange-correlation contributions of water W at the converged RHF
// density: E_xc against psi4, the electron count, V_xc against finite
// differences of E_xc, restricted against unrestricted, resident against
// batched, and independence of the thread count.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "dft_fixtures.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/integrals/ao_grid.hpp"

namespace quelix::dft {
namespace {

using testing::water_rhf;

constexpr AtomicGridSpec kPsi4Grid{75, 302, quadrature::PruneScheme::None};
constexpr AtomicGridSpec kSmallGrid{40, 110, quadrature::PruneScheme::None};

double exc_of(const KsXc& ks, const Mat& d) {
  Mat f = Mat::Zero(d.rows(), d.cols());
  return ks.add_xc(d, f);
}

// psi4 1.3.2 (Debian): RHF/cc-pVDZ of water W (scf_type pk, e_convergence 1e-11,
// d_convergence 1e-9, symmetry c1, no_com, no_reorient, geometry in bohr with
// 1.8897261245650618), then E_xc of that density from psi4.core.VBase
// ("RV", quadrature_values()["FUNCTIONAL"]) with dft_radial_scheme TREUTLER,
// dft_radial_points 75, dft_spherical_points 302, dft_basis_tolerance 1e-14,
// dft_nuclear_scheme TREUTLER. psi4's own "SVWN" takes the RPA form of VWN; the
// SVWN reference is the functional {"x_functionals": {"LDA_X"}, "c_functionals":
// {"LDA_C_VWN"}} built with build_superfunctional_from_dictionary.
struct ExcRef {
  const char* name;
  double exc;
};

TEST(KsXc, ExchangeCorrelationEnergyOfTheRhfDensityMatchesPsi4) {
  const auto& w = water_rhf();
  const ExcRef refs[] = {
      {"SVWN", -8.798396621696309},
      {"PBE", -9.278638417169418},
      {"B3LYP", -7.571170444814623},
      {"PBE0", -7.042042505780199},
  };
  for (const ExcRef& r : refs) {
    const KsXc ks(w.mol, w.basis, r.name, kPsi4Grid);
    const double e = exc_of(ks, w.density);
    EXPECT_NEAR(e, r.exc, 1e-5) << r.name;
  }
}

// Same settings, psi4's VV10 grid 50 x 110 (dft_vv10_radial_points,
// dft_vv10_spherical_points): FUNCTIONAL -6.555365821629373 plus VV10
// 0.042668431215094865.
TEST(KsXc, RangeSeparatedHybridWithVv10MatchesPsi4) {
  const auto& w = water_rhf();
  const KsXc ks(w.mol, w.basis, "wB97X-V", kPsi4Grid, {50, 110, quadrature::PruneScheme::None});
  EXPECT_NEAR(exc_of(ks, w.density), -6.555365821629373 + 0.042668431215094865, 1e-5);
}

// TPSS is not a friendly name: its two libxc components are combined by hand.
// psi4 reference as above with the functional "TPSS": -9.369001554477956.
TEST(KsXc, MetaGgaTpssMatchesPsi4) {
  const auto& w = water_rhf();
  XcDef tpss = xc_def_from_name("mgga_x_tpss");
  XcDef c = xc_def_from_name("mgga_c_tpss");
  tpss.components.push_back(std::move(c.components.front()));
  const auto grid = quadrature::build_atomic_grid(w.mol, kPsi4Grid);
  std::vector<integrals::ao_grid::Point> pts;
  for (const auto& p : grid) pts.push_back(p.xyz);
  const auto v = integrals::ao_grid::eval_basis_and_grad_on_points(w.mol, w.basis, pts);
  const AoBlock ao{v.values.data(), v.gradients.data(), v.nbf, v.npts};
  const DensityGrid rho = eval_density_closed(w.density, ao);
  const Vec tau = eval_tau_closed(w.density, ao);
  VxcScratch scratch;
  const ClosedVxc r = semilocal_vxc_closed_scratch(grid, ao, rho, &tau, tpss, scratch);
  EXPECT_NEAR(r.exc, -9.369001554477956, 1e-5);
}

TEST(KsXc, DensityIntegratesToTheElectronCount) {
  const auto& w = water_rhf();
  const auto grid = quadrature::build_atomic_grid(w.mol, kPsi4Grid);
  std::vector<integrals::ao_grid::Point> pts;
  for (const auto& p : grid) pts.push_back(p.xyz);
  const auto v = integrals::ao_grid::eval_basis_and_grad_on_points(w.mol, w.basis, pts);
  const DensityGrid rho =
      eval_density_closed(w.density, AoBlock{v.values.data(), v.gradients.data(), v.nbf, v.npts});
  double n = 0.0;
  for (std::size_t i = 0; i < grid.size(); ++i) n += grid[i].weight * rho.rho[static_cast<Eigen::Index>(i)];
  EXPECT_NEAR(n, 10.0, 1e-5);
}

// d E_xc / d D along a symmetric direction equals tr(V_xc Delta).
TEST(KsXc, PotentialIsTheDerivativeOfTheEnergy) {
  const auto& w = water_rhf();
  const Eigen::Index n = w.density.rows();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat delta(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) delta(i, j) = delta(j, i) = 0.01 * u(rng);
  for (const char* name : {"SVWN", "PBE", "SCAN", "wB97X-V"}) {
    SCOPED_TRACE(name);
    const KsXc ks(w.mol, w.basis, name, kSmallGrid, {30, 50, quadrature::PruneScheme::None});
    Mat v = Mat::Zero(n, n);
    ks.add_xc(w.density, v);
    const double h = 1e-4;
    const double fd = (exc_of(ks, w.density + h * delta) - exc_of(ks, w.density - h * delta)) / (2 * h);
    // VV10 leaves out points below rho = 1e-8, which makes its energy slightly
    // non-smooth in the far tail of the density.
    const double tol = std::string(name) == "wB97X-V" ? 2e-6 : 1e-7;
    EXPECT_NEAR((v.array() * delta.array()).sum(), fd, tol);
    EXPECT_EQ(v, v.transpose());
  }
}

TEST(KsXc, UnrestrictedAtEqualSpinDensitiesEqualsRestricted) {
  const auto& w = water_rhf();
  const Eigen::Index n = w.density.rows();
  for (const char* name : {"PBE", "SCAN", "B3LYP", "wB97X-V"}) {
    SCOPED_TRACE(name);
    const KsXc r(w.mol, w.basis, name, kSmallGrid);
    const KsXcUks u(w.mol, w.basis, name, kSmallGrid);
    Mat v = Mat::Zero(n, n), va = Mat::Zero(n, n), vb = Mat::Zero(n, n);
    const double er = r.add_xc(w.density, v);
    const Mat half = 0.5 * w.density;
    const double eu = u.add_xc_uks(half, half, va, vb);
    // libxc's spin-polarised kernels apply its density threshold per spin, and
    // B3LYP's VWN-RPA part differs from the unpolarised form in the last digits.
    EXPECT_NEAR(er, eu, 1e-9);
    EXPECT_LT((va - v).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT((vb - v).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT((va - vb).cwiseAbs().maxCoeff(), 1e-10);
  }
}

TEST(KsXc, BatchedEqualsResident) {
  const auto& w = water_rhf();
  const KsXc resident(w.mol, w.basis, "PBE", kSmallGrid);
  ASSERT_TRUE(resident.resident());
  // A budget below the resident estimate: batches of the points that fit.
  const std::size_t npts = resident.grid().size();
  const std::uint64_t need = npts * ks_per_point_elements(false, false, resident.nbf()) * 8;
  const std::uint64_t rss = core::read_own_rss_bytes().value_or(0);
  const KsXc batched(w.mol, w.basis, "PBE", kSmallGrid, kDefaultVv10Grid, {}, rss + need);
  ASSERT_FALSE(batched.resident());
  ASSERT_LT(batched.batch_points(), npts);
  Mat fr = Mat::Zero(resident.nbf(), resident.nbf()), fb = fr;
  const double er = resident.add_xc(w.density, fr);
  const double eb = batched.add_xc(w.density, fb);
  EXPECT_NEAR(er, eb, 1e-11);
  EXPECT_LT((fr - fb).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(KsXc, IndependentOfTheThreadCount) {
  const auto& w = water_rhf();
  for (const char* name : {"B3LYP", "SCAN", "wB97X-V"}) {
    SCOPED_TRACE(name);
    auto run = [&] {
      const KsXcUks ks(w.mol, w.basis, name, kSmallGrid);
      Mat fa = Mat::Zero(ks.nbf(), ks.nbf()), fb = fa;
      const double e = ks.add_xc_uks(0.55 * w.density, 0.45 * w.density, fa, fb);
      return std::make_tuple(e, fa, fb);
    };
    const auto one = core::pool::with_threads(1, run);
    const auto eight = core::pool::with_threads(8, run);
    EXPECT_EQ(std::get<0>(one), std::get<0>(eight));
    EXPECT_EQ(std::get<1>(one), std::get<1>(eight));
    EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
  }
  // The closed-shell batches (local and gradient functionals, with and without
  // exact exchange) sum in the same order on one thread and on eight.
  for (const char* name : {"SVWN", "PBE", "B3LYP"}) {
    SCOPED_TRACE(name);
    auto run = [&] {
      const KsXc ks(w.mol, w.basis, name, kSmallGrid);
      Mat f = Mat::Zero(ks.nbf(), ks.nbf());
      const double e = ks.add_xc(w.density, f);
      return std::make_pair(e, f);
    };
    const auto one = core::pool::with_threads(1, run);
    const auto eight = core::pool::with_threads(8, run);
    EXPECT_EQ(one.first, eight.first);
    EXPECT_EQ(one.second, eight.second);
    EXPECT_EQ(one.second, one.second.transpose());
  }
}

// E_xc and V_xc of the batches against one dense evaluation of D over the whole grid.
void expect_dense_result(const KsXc& ks, const core::Molecule& mol, const core::BasisSet& basis,
                         const Mat& d) {
  Mat v = Mat::Zero(d.rows(), d.cols());
  const double e = ks.add_xc(d, v);
  std::vector<integrals::ao_grid::Point> pts;
  for (const auto& p : ks.grid()) pts.push_back(p.xyz);
  const auto dense = integrals::ao_grid::eval_basis_and_grad_on_points(mol, basis, pts);
  const AoBlock ao{dense.values.data(), dense.gradients.data(), dense.nbf, dense.npts};
  VxcScratch scratch;
  const ClosedVxc r = semilocal_vxc_closed_scratch(ks.grid(), ao, eval_density_closed(d, ao),
                                                   nullptr, ks.xc(), scratch);
  EXPECT_NEAR(e, r.exc, 1e-10);
  EXPECT_LT((v - r.v).cwiseAbs().maxCoeff(), 1e-11);
}

// Two waters 12 bohr apart: most functions vanish on most batches. The screened
// batches cover every point of nonzero weight once, and energy and matrix equal
// the dense evaluation over the whole grid.
TEST(KsXc, ScreenedBatchesEqualTheDenseEvaluation) {
  const auto& w = water_rhf();
  core::Molecule dimer = w.mol;
  for (core::Atom a : w.mol.atoms) {
    a.position[0] += 12.0;
    dimer.atoms.push_back(a);
  }
  const Eigen::Index n = w.density.rows();
  Mat d = Mat::Zero(2 * n, 2 * n);
  d.topLeftCorner(n, n) = w.density;
  d.bottomRightCorner(n, n) = w.density;
  for (const char* name : {"PBE", "SVWN"}) {
    SCOPED_TRACE(name);
    const KsXc ks(dimer, w.basis, name, kSmallGrid);
    std::size_t covered = 0, kept = 0, nonzero = 0;
    for (const GridBatch& b : ks.batches().batches) {
      covered += b.end - b.begin;
      kept += b.functions.size() * (b.end - b.begin);
    }
    for (const auto& p : ks.grid()) nonzero += p.weight != 0.0;
    EXPECT_EQ(covered, nonzero);
    EXPECT_LT(static_cast<double>(kept),
              0.75 * static_cast<double>(2 * n) * static_cast<double>(covered));

    expect_dense_result(ks, dimer, w.basis, d);
  }
}

// The batches take a density of low rank through its pivoted Cholesky factor and
// any other density (full rank, or not positive semidefinite) as it is: each equals
// the dense evaluation of the same matrix over the whole grid.
TEST(KsXc, LowRankAndOtherDensitiesEqualTheDenseEvaluation) {
  const auto& w = water_rhf();
  const KsXc ks(w.mol, w.basis, "PBE", kSmallGrid);
  const Eigen::Index n = w.density.rows();
  const Mat shift = 1e-3 * Mat::Identity(n, n);
  const std::pair<const char*, Mat> cases[] = {{"rank 5 (RHF)", w.density},
                                               {"full rank", w.density + shift},
                                               {"indefinite", w.density - shift}};
  for (const auto& [what, d] : cases) {
    SCOPED_TRACE(what);
    expect_dense_result(ks, w.mol, w.basis, d);
  }
}

TEST(KsXc, ConstructionErrors) {
  const auto& w = water_rhf();
  try {
    KsXc(w.mol, w.basis, "nonsense");
    FAIL();
  } catch (const KsXcError& e) {
    EXPECT_EQ(e.debug_form(), "Libxc(UnknownName(\"nonsense\"))");
    // Users read the failure's own text, not its debug form.
    // The refusal goes on with the names that work (their text is pinned where the
    // name is resolved).
    EXPECT_EQ(std::string(ks_init_error("KsXc init for ", "nonsense", e).what())
                  .rfind("General error: KsXc init for nonsense: unknown libxc functional name: "
                         "nonsense (short names: LDA, ",
                         0),
              0u);
  }
  try {
    KsXc(w.mol, w.basis, "PBE", {75, 50, quadrature::PruneScheme::Regions});
    FAIL();
  } catch (const KsXcError& e) {
    EXPECT_EQ(e.ks_kind(), KsXcError::Kind::Grid);
    EXPECT_NE(e.debug_form().find("n_angular = 50 has no useful pruned table"), std::string::npos);
    const std::string text = ks_init_error("KsXc init for ", "PBE", e).what();
    EXPECT_EQ(text.rfind("General error: KsXc init for PBE: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Grid("), std::string::npos) << text;
    EXPECT_EQ(text.find("General error: General error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quelix::dft
