// Exchange-correlation gradients at a fixed density matrix against central
// differences (h = 1e-4 bohr) of the exchange-correlation energy of the SCF's own
// grid code, the grid moving with the atoms (Becke weights and points); VV10 against
// differences at a frozen grid. Densities: converged RHF of water (closed shell) and
// UHF of the hydroxyl radical (spin-polarised), cc-pVDZ.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dft_fixtures.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/dft/vv10.hpp"
#include "quelix/dft/xc_gradient.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

using quelix::Mat;
namespace core = quelix::core;
namespace dft = quelix::dft;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
namespace jk = quelix::jk;
using quelix::quadrature::AtomicGridSpec;
using quelix::quadrature::PruneScheme;

constexpr AtomicGridSpec kGrid{40, 110, PruneScheme::None};
constexpr double kStep = 1e-4;

dft::XcGradBasis grad_basis(const core::Molecule& mol, const core::BasisSet& basis) {
  const integrals::PreparedBasis pb = integrals::PreparedBasis::create(mol, basis);
  return {&basis, dft::bf_to_atom(pb.shell_atom, pb.shell_offsets, pb.shell_dims, pb.nbasis)};
}

// Central differences of energy(molecule) over every coordinate.
Mat central_differences(const core::Molecule& mol, const std::function<double(const core::Molecule&)>& energy) {
  Mat g = Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  for (std::size_t a = 0; a < mol.atoms.size(); ++a)
    for (int k = 0; k < 3; ++k) {
      core::Molecule p = mol, m = mol;
      p.atoms[a].position[static_cast<std::size_t>(k)] += kStep;
      m.atoms[a].position[static_cast<std::size_t>(k)] -= kStep;
      g(static_cast<Eigen::Index>(a), k) = (energy(p) - energy(m)) / (2.0 * kStep);
    }
  return g;
}

struct HydroxylUhf {
  core::Molecule mol;
  core::BasisSet basis;
  Mat da, db;
};

const HydroxylUhf& hydroxyl_uhf() {
  static const HydroxylUhf h = [] {
    HydroxylUhf out;
    out.mol = quelix_test::hydroxyl();
    out.mol.atoms[1].position[0] += 0.2;  // off-axis: no component vanishes by symmetry
    out.basis = core::bundled("cc-pvdz");
    const integrals::PreparedBasis pb = integrals::PreparedBasis::create(out.mol, out.basis);
    const jk::SchwarzBounds b = jk::SchwarzBounds::compute(integrals::Operator::coulomb(), pb);
    scf::RhfConfig cfg;
    cfg.energy_conv = 1e-10;
    cfg.density_conv = 1e-8;
    const scf::ScfResult r = scf::solve_uhf(core::ParallelContext{}, out.mol, pb, b, cfg);
    out.da = r.density_alpha;
    out.db = *r.density_beta;
    return out;
  }();
  return h;
}

// Water with its hydrogens pushed off the symmetric positions.
core::Molecule skew(core::Molecule m) {
  m.atoms[0].position[0] += 0.03;
  m.atoms[1].position[2] += 0.05;
  m.atoms[2].position[1] -= 0.04;
  return m;
}

double closed_exc(const core::Molecule& m, const core::BasisSet& basis, const Mat& d,
                  const std::string& name) {
  const dft::KsXc xc(m, basis, name, kGrid);
  Mat f = Mat::Zero(d.rows(), d.cols());
  return xc.add_xc(d, f);
}

double uks_exc(const core::Molecule& m, const core::BasisSet& basis, const Mat& da, const Mat& db,
               const std::string& name) {
  const dft::KsXcUks xc(m, basis, name, kGrid);
  Mat fa = Mat::Zero(da.rows(), da.cols()), fb = fa;
  return xc.add_xc_uks(da, db, fa, fb);
}

class ClosedXcGradient : public ::testing::TestWithParam<const char*> {};

TEST_P(ClosedXcGradient, MatchesDifferencesWithMovingGrid) {
  const auto& w = dft::testing::water_rhf();
  const core::Molecule mol = skew(w.mol);
  const std::string name = GetParam();
  const Mat g = dft::xc_gradient_closed_from_density(mol, grad_basis(mol, w.basis), w.density, name, kGrid);
  const Mat fd = central_differences(mol, [&](const core::Molecule& m) {
    return closed_exc(m, w.basis, w.density, name);
  });
  EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 2e-7) << "analytic\n" << g << "\ndifferences\n" << fd;
  // The grid moves rigidly with a translation of the molecule.
  EXPECT_LT(g.colwise().sum().cwiseAbs().maxCoeff(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Functionals, ClosedXcGradient,
                         ::testing::Values("SVWN", "PBE", "B3LYP", "MGGA_X_TPSS", "hyb_gga_xc_lc_wpbe"));

class UksXcGradient : public ::testing::TestWithParam<const char*> {};

TEST_P(UksXcGradient, MatchesDifferencesWithMovingGrid) {
  const auto& h = hydroxyl_uhf();
  const std::string name = GetParam();
  const Mat g = dft::xc_gradient_uks_from_density(h.mol, grad_basis(h.mol, h.basis), h.da, h.db, name, kGrid);
  const Mat fd = central_differences(h.mol, [&](const core::Molecule& m) {
    return uks_exc(m, h.basis, h.da, h.db, name);
  });
  EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 2e-7) << "analytic\n" << g << "\ndifferences\n" << fd;
}

INSTANTIATE_TEST_SUITE_P(Functionals, UksXcGradient,
                         ::testing::Values("SVWN", "PBE", "B3LYP", "MGGA_X_TPSS", "hyb_gga_xc_lc_wpbe"));

TEST(XcGradient, EqualSpinsGiveTheClosedShellGradient) {
  const auto& w = dft::testing::water_rhf();
  const core::Molecule mol = skew(w.mol);
  const dft::XcGradBasis gb = grad_basis(mol, w.basis);
  const Mat half = 0.5 * w.density;
  const Mat closed = dft::xc_gradient_closed_from_density(mol, gb, w.density, "PBE", kGrid);
  const Mat open = dft::xc_gradient_uks_from_density(mol, gb, half, half, "PBE", kGrid);
  EXPECT_LT((closed - open).cwiseAbs().maxCoeff(), 1e-9);
}

// The batches and their partial gradients are summed in batch order, whatever the
// number of workers: closed-shell LDA, GGA and meta-GGA and a spin-polarised GGA.
TEST(XcGradient, ThreadCountDoesNotChangeTheBits) {
  const auto& w = dft::testing::water_rhf();
  const core::Molecule mol = skew(w.mol);
  const dft::XcGradBasis gb = grad_basis(mol, w.basis);
  for (const char* name : {"SVWN", "PBE", "MGGA_X_TPSS"}) {
    auto run = [&] { return dft::xc_gradient_closed_from_density(mol, gb, w.density, name, kGrid); };
    const Mat g1 = core::pool::with_threads(1, run), g8 = core::pool::with_threads(8, run);
    EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0) << name;
  }
  const auto& h = hydroxyl_uhf();
  const dft::XcGradBasis hb = grad_basis(h.mol, h.basis);
  auto run = [&] { return dft::xc_gradient_uks_from_density(h.mol, hb, h.da, h.db, "PBE", kGrid); };
  const Mat g1 = core::pool::with_threads(1, run), g8 = core::pool::with_threads(8, run);
  EXPECT_EQ((g1 - g8).cwiseAbs().maxCoeff(), 0.0);
}

// A density of low rank is multiplied through its factor D = L L^T (water: rank 5 in 24
// functions; hydroxyl: ranks 5 and 4 in 19): the same gradient as the products with the
// blocks of D, to rounding, for LDA, GGA and meta-GGA, closed shell and polarised. An
// indefinite matrix has no such factor and takes the dense products: the same bits.
TEST(XcGradient, FactoredDensityGivesTheDenseProductsGradient) {
  const auto& w = dft::testing::water_rhf();
  const core::Molecule mol = skew(w.mol);
  const dft::XcGradBasis gb = grad_basis(mol, w.basis);
  const auto dense = dft::XcDensityProducts::Dense;
  for (const char* name : {"SVWN", "PBE", "MGGA_X_TPSS"}) {
    const Mat f = dft::xc_gradient_closed_from_density(mol, gb, w.density, name, kGrid);
    const Mat d = dft::xc_gradient_closed_from_density(mol, gb, w.density, name, kGrid, std::nullopt, dense);
    EXPECT_LT((f - d).cwiseAbs().maxCoeff(), 1e-12) << name;
    EXPECT_GT(f.cwiseAbs().maxCoeff(), 1e-3) << name;
  }
  const auto& h = hydroxyl_uhf();
  const dft::XcGradBasis hb = grad_basis(h.mol, h.basis);
  for (const char* name : {"PBE", "MGGA_X_TPSS"}) {
    const Mat f = dft::xc_gradient_uks_from_density(h.mol, hb, h.da, h.db, name, kGrid);
    const Mat d = dft::xc_gradient_uks_from_density(h.mol, hb, h.da, h.db, name, kGrid, std::nullopt, dense);
    EXPECT_LT((f - d).cwiseAbs().maxCoeff(), 1e-12) << name;
  }
  Mat indefinite = w.density;
  indefinite(0, 0) -= 0.05;  // a negative direction the occupied orbitals do not span
  indefinite(3, 3) -= 0.05;
  const Mat f = dft::xc_gradient_closed_from_density(mol, gb, indefinite, "PBE", kGrid);
  const Mat d = dft::xc_gradient_closed_from_density(mol, gb, indefinite, "PBE", kGrid, std::nullopt, dense);
  EXPECT_EQ((f - d).cwiseAbs().maxCoeff(), 0.0);
}

TEST(XcGradient, Vv10MatchesDifferencesAtFrozenGrid) {
  const auto& w = dft::testing::water_rhf();
  const core::Molecule mol = skew(w.mol);
  const dft::Vv10Params params{0.0093, 5.9};  // the original VV10 (C, b)
  const AtomicGridSpec grid{30, 50, PruneScheme::None};
  const std::vector<quelix::quadrature::GridPoint> points = quelix::quadrature::build_atomic_grid(mol, grid);
  std::vector<integrals::ao_grid::Point> xyz;
  for (const auto& p : points) xyz.push_back(p.xyz);
  const Mat g = dft::vv10_gradient_from_density(mol, grad_basis(mol, w.basis), w.density, params, grid);
  const Mat fd = central_differences(mol, [&](const core::Molecule& m) {
    const integrals::ao_grid::AoValues ao = integrals::ao_grid::eval_basis_and_grad_on_points(m, w.basis, xyz);
    const dft::AoBlock block{ao.values.data(), ao.gradients.data(), ao.nbf, ao.npts};
    const dft::DensityGrid rho = dft::eval_density_closed(w.density, block);
    return dft::vv10_internal_cutoff(points, rho, dft::Vv10Damping{}, params.c, params.b).energy;
  });
  EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-7) << "analytic\n" << g << "\ndifferences\n" << fd;
  EXPECT_GT(g.cwiseAbs().maxCoeff(), 1e-5);
}

TEST(XcGradient, Refusals) {
  const auto& w = dft::testing::water_rhf();
  const dft::XcGradBasis gb = grad_basis(w.mol, w.basis);
  const AtomicGridSpec pruned{40, 110, PruneScheme::Regions};
  try {
    dft::xc_gradient_closed_from_density(w.mol, gb, w.density, "PBE", pruned);
    FAIL() << "a pruned grid was accepted";
  } catch (const quelix::QuelixError& e) {
    EXPECT_NE(e.display().find("DFT grid pruning is not supported on the gradient"), std::string::npos);
  }
  EXPECT_THROW(dft::xc_gradient_closed_from_density(w.mol, gb, w.density, "NOT_A_FUNCTIONAL", kGrid),
               quelix::QuelixError);
  const Mat small = Mat::Zero(3, 3);
  EXPECT_THROW(dft::xc_gradient_closed_from_density(w.mol, gb, small, "PBE", kGrid), quelix::QuelixError);
}

// The VV10 potentials are the derivative of the VV10 energy: along D -> (1 + t) D the
// change of the energy is sum_i w_i (v_rho rho + 2 v_sigma sigma), the far tails (tiny
// sigma, large sigma / rho^2) included.
TEST(XcGradient, Vv10PotentialIsTheEnergyDerivative) {
  const auto& w = dft::testing::water_rhf();
  const core::Molecule mol = skew(w.mol);
  const dft::Vv10Params params{0.0093, 5.9};
  const AtomicGridSpec grid{30, 50, PruneScheme::None};
  const auto points = quelix::quadrature::build_atomic_grid(mol, grid);
  std::vector<integrals::ao_grid::Point> xyz;
  for (const auto& p : points) xyz.push_back(p.xyz);
  const auto ao = integrals::ao_grid::eval_basis_and_grad_on_points(mol, w.basis, xyz);
  const dft::AoBlock block{ao.values.data(), ao.gradients.data(), ao.nbf, ao.npts};
  auto energy = [&](double t) {
    const Mat d = w.density * (1.0 + t);
    return dft::vv10_internal_cutoff(points, dft::eval_density_closed(d, block), dft::Vv10Damping{}, params.c, params.b).energy;
  };
  const double h = 1e-4;
  const double fd = (energy(h) - energy(-h)) / (2 * h);
  const auto rho = dft::eval_density_closed(w.density, block);
  const auto v = dft::vv10_internal_cutoff(points, rho, dft::Vv10Damping{}, params.c, params.b);
  double an = 0;
  for (std::size_t i = 0; i < points.size(); ++i) if (v.active[i]) an += points[i].weight * (v.v_rho[i] * rho.rho[i] + v.v_gamma[i] * 2 * rho.sigma[i]);
  EXPECT_NEAR(an, fd, 1e-9 * std::abs(fd));
}

}  // namespace
