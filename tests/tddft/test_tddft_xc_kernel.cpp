// The exchange–correlation kernel of Kohn–Sham TDDFT: the grid contraction
// against second derivatives of E_xc along transition densities, the refusals of
// functionals whose kernel is not built, and water excitation energies with SVWN,
// PBE and B3LYP against NWChem.

#include <gtest/gtest.h>

#include <memory>

#include "../mp2/mp2_systems.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/tddft/tddft.hpp"
#include "quelix/tddft/xc_kernel.hpp"

namespace {

namespace td = quelix::tddft;
using quelix::Mat;
using quelix_test::water_rhf;

// E_xc on the kernel's grid at the density matrix d.
double exc_at(const quelix::dft::KsXc& ks, const Mat& d) {
  Mat f = Mat::Zero(d.rows(), d.cols());
  return ks.add_xc(d, f);
}

// d^2/dt^2 E_xc[D + t (c_i c_a^T + c_a c_i^T) + s t (c_j c_b^T + c_b c_j^T)] at t = 0,
// five-point stencil.
double second_derivative(const quelix::dft::KsXc& ks, const Mat& d, const Mat& c, int i, int a,
                         int j, int b, double s) {
  Mat dir = c.col(i) * c.col(a).transpose();
  dir += dir.transpose().eval();
  if (s != 0.0) {
    Mat o = c.col(j) * c.col(b).transpose();
    dir += s * (o + o.transpose());
  }
  const double h = 2e-3;
  const double e0 = exc_at(ks, d);
  const double ep = exc_at(ks, d + h * dir), em = exc_at(ks, d - h * dir);
  const double ep2 = exc_at(ks, d + 2 * h * dir), em2 = exc_at(ks, d - 2 * h * dir);
  return (-ep2 + 16.0 * ep - 30.0 * e0 + 16.0 * em - em2) / (12.0 * h * h);
}

// A total density change 2 t rho_ia moves each spin density by t rho_ia, so the
// singlet kernel is half the second derivative: K[ia,ia] = E''/2; the mixed element
// follows from the directions ia + jb and ia - jb: K[ia,jb] = (E''_+ - E''_-) / 8.
class KernelAgainstSecondDerivative : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelAgainstSecondDerivative, DiagonalAndMixedElements) {
  const auto& w = water_rhf();  // any density serves: the identity holds at every point
  const quelix::quadrature::AtomicGridSpec grid{50, 110, quelix::quadrature::PruneScheme::None};
  const td::XcKernelSettings xc{GetParam(), grid};
  const int nocc = 5, nvir = static_cast<int>(w.basis.nbasis) - nocc;
  const Mat c_occ = w.scf.mos.leftCols(nocc), c_vir = w.scf.mos.rightCols(nvir);
  const Mat k = td::singlet_xc_kernel(w.mol, w.basis, xc, w.scf.density, c_occ, c_vir);
  ASSERT_EQ(k.rows(), nocc * nvir);
  EXPECT_EQ((k - k.transpose()).cwiseAbs().maxCoeff(), 0.0);
  const quelix::dft::KsXc ks(w.mol, w.basis.basis_set, GetParam(), grid);
  // (i, a) pairs: HOMO -> LUMO, an inner valence pair, a core pair.
  const int pairs[3][2] = {{4, 0}, {2, 3}, {0, 1}};
  for (const auto& p : pairs) {
    const int ia = p[0] * nvir + p[1];
    const double fd = 0.5 * second_derivative(ks, w.scf.density, w.scf.mos, p[0], nocc + p[1],
                                              0, 0, 0.0);
    EXPECT_NEAR(k(ia, ia), fd, 2e-8) << p[0] << " " << p[1];
  }
  // The HOMO -> LUMO pair and its strongest partner.
  const int ia = 4 * nvir;
  Eigen::Index jb = 0;
  Mat row = k.row(ia).cwiseAbs();
  row(0, ia) = 0.0;
  row.row(0).maxCoeff(&jb);
  const int j = static_cast<int>(jb) / nvir, b = static_cast<int>(jb) % nvir;
  ASSERT_GT(std::abs(k(ia, jb)), 1e-3);
  const double plus = second_derivative(ks, w.scf.density, w.scf.mos, 4, nocc, j, nocc + b, 1.0);
  const double minus =
      second_derivative(ks, w.scf.density, w.scf.mos, 4, nocc, j, nocc + b, -1.0);
  EXPECT_NEAR(k(ia, jb), (plus - minus) / 8.0, 2e-8);
}

INSTANTIATE_TEST_SUITE_P(Functionals, KernelAgainstSecondDerivative,
                         ::testing::Values("svwn", "pbe", "b3lyp"));

TEST(KernelFunctional, RefusesWhatIsNotBuilt) {
  for (const char* name : {"scan", "hyb_gga_xc_cam_b3lyp", "gga_xc_vv10"}) {
    try {
      (void)td::kernel_functional(name);
      ADD_FAILURE() << name;
    } catch (const quelix::core::QuelixError& e) {
      EXPECT_NE(e.message().find("not available in this build"), std::string::npos) << name;
    }
  }
  EXPECT_NO_THROW((void)td::kernel_functional("pbe0"));
}

// NWChem 7.0.2 (Debian), water at the suite's geometry (Angstrom, c1, noautoz
// nocenter), cc-pVDZ spherical, `dft; xc <X>; grid fine; convergence energy 1e-10
// density 1e-8; direct`, then `tddft; cis | rpa; nroots 8; notriplet; thresh 1e-7`
// with <X> = "slater vwn_5", "xpbe96 cpbe96", "b3lyp"; the first six singlet roots
// (hartree) and the Kohn–Sham energy. Exact integrals there.
struct PeerRoots {
  const char* functional;
  double energy;
  double tda[6];
  double casida[6];
};

const PeerRoots kPeers[] = {
    {"svwn", -75.854689235311,
     {0.273474449, 0.343595430, 0.354636474, 0.430982421, 0.511862929, 0.623143063},
     {0.272277927, 0.343333521, 0.352257151, 0.428811845, 0.510001975, 0.614758182}},
    {"pbe", -76.333442301690,
     {0.270738947, 0.339433391, 0.356164223, 0.430062635, 0.511953717, 0.621820114},
     {0.269713004, 0.339235807, 0.353787249, 0.428041211, 0.510278265, 0.613454914}},
    {"b3lyp", -76.420368877757,
     {0.280710402, 0.348374079, 0.367424684, 0.439422229, 0.517114752, 0.630224969},
     {0.279665845, 0.348157237, 0.365203225, 0.437574162, 0.515607196, 0.621964531}},
};

// The reference here: the same Kohn–Sham SCF with exact integrals on a dense
// unpruned grid (99 radial x 302 angular points per atom), the response fitted in
// def2-universal-jkfit. The two programs' grids and partitions differ (NWChem
// prunes its grid): the Kohn–Sham energies agree to 3e-5 hartree and the roots to
// 2e-5, with the fitting of (ia|jb) and, for B3LYP, of (ij|ab) included; 5e-5
// leaves room for both.
void PrintTo(const PeerRoots& p, std::ostream* os) { *os << p.functional; }

class PeerComparison : public ::testing::TestWithParam<PeerRoots> {};

TEST_P(PeerComparison, FirstSixSingletRoots) {
  const PeerRoots& peer = GetParam();
  const quelix::quadrature::AtomicGridSpec grid{99, 302, quelix::quadrature::PruneScheme::None};
  quelix_test::Mp2System s(quelix_test::mp2_water(), "cc-pvdz", "def2-universal-jkfit");
  quelix::scf::RhfConfig cfg = quelix_test::tight_scf();
  cfg.functional = peer.functional;
  cfg.xc_grid = grid;
  s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                 quelix::integrals::Operator::coulomb(), s.bounds, cfg);
  ASSERT_TRUE(s.scf.converged);
  EXPECT_NEAR(s.scf.energy, peer.energy, 5e-5);
  const double c_hf = td::kernel_functional(peer.functional).exx_fraction.value_or(0.0);
  for (const auto method : {td::TddftMethod::Tda, td::TddftMethod::Casida}) {
    td::TddftOptions o;
    o.n_roots = 6;
    o.method = method;
    o.xc = td::XcKernelSettings{peer.functional, grid};
    const auto r = td::run_tddft(s.mol, s.basis, s.aux, s.scf, o, c_hf);
    ASSERT_EQ(r.excitation_energies.size(), 6u);
    const double* want = method == td::TddftMethod::Tda ? peer.tda : peer.casida;
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(r.excitation_energies[k], want[k], 5e-5)
          << peer.functional << " " << td::tddft_method_name(method) << " root " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Functionals, PeerComparison, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.functional); });


// Roots of water in cc-pVTZ (five occupied orbitals and 53 virtual ones: the kernel
// spans several tiles) on a PBE reference, grid 50 x 110, response fitted in
// def2-universal-jkfit: the five lowest TDA and Casida roots (hartree) as the serial
// contraction of the kernel gave them before it ran on the pool.
const double kPbeTzTda[5] = {0.26735069149896756, 0.333733457782947, 0.35000005809210016,
                             0.41963707374826087, 0.49688869873730368};
const double kPbeTzCasida[5] = {0.26648287144016464, 0.33355083750591075, 0.34810783791303185,
                                0.41821362846151799, 0.49562829199301089};

TEST(KernelOnThePool, OneAndEightThreadsAgreeBitwise) {
  const quelix::quadrature::AtomicGridSpec grid{50, 110, quelix::quadrature::PruneScheme::None};
  quelix_test::Mp2System s(quelix_test::mp2_water(), "cc-pvtz", "def2-universal-jkfit");
  quelix::scf::RhfConfig cfg = quelix_test::tight_scf();
  cfg.functional = "pbe";
  cfg.xc_grid = grid;
  s.scf = quelix::scf::solve_rhf(quelix::core::ParallelContext{}, s.mol, s.basis,
                                 quelix::integrals::Operator::coulomb(), s.bounds, cfg);
  ASSERT_TRUE(s.scf.converged);
  const int nocc = 5, nvir = static_cast<int>(s.basis.nbasis) - nocc;
  ASSERT_GT(nocc * nvir, td::kKernelTile);
  const Mat c_occ = s.scf.mos.leftCols(nocc), c_vir = s.scf.mos.rightCols(nvir);
  for (const char* name : {"svwn", "b3lyp"}) {
    SCOPED_TRACE(name);
    const td::XcKernelSettings xc{name, grid};
    auto kernel = [&] {
      return td::singlet_xc_kernel(s.mol, s.basis, xc, s.scf.density, c_occ, c_vir);
    };
    const Mat one = quelix::core::pool::with_threads(1, kernel);
    const Mat eight = quelix::core::pool::with_threads(8, kernel);
    EXPECT_EQ((one - eight).cwiseAbs().maxCoeff(), 0.0);
  }
  // The kernel through occupied-orbital, basis-function blocks: the same K as the
  // pair columns, and again independent of the thread count.
  for (const char* name : {"svwn", "b3lyp"}) {
    SCOPED_TRACE(name);
    const td::XcKernelSettings xc{name, grid};
    auto kernel = [&](td::KernelRoute route) {
      return td::singlet_xc_kernel(s.mol, s.basis, xc, s.scf.density, c_occ, c_vir, route);
    };
    const Mat columns = kernel(td::KernelRoute::PairColumns);
    const Mat one = quelix::core::pool::with_threads(1, [&] { return kernel(td::KernelRoute::AoBlocks); });
    const Mat eight = quelix::core::pool::with_threads(8, [&] { return kernel(td::KernelRoute::AoBlocks); });
    EXPECT_EQ((one - eight).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LT((one - columns).cwiseAbs().maxCoeff(), 1e-13 * columns.cwiseAbs().maxCoeff());
    EXPECT_EQ((one - one.transpose()).cwiseAbs().maxCoeff(), 0.0);
  }
  for (const auto method : {td::TddftMethod::Tda, td::TddftMethod::Casida}) {
    SCOPED_TRACE(td::tddft_method_name(method));
    td::TddftOptions o;
    o.n_roots = 5;
    o.method = method;
    o.xc = td::XcKernelSettings{"pbe", grid};
    auto roots = [&] { return td::run_tddft(s.mol, s.basis, s.aux, s.scf, o, 0.0); };
    const auto one = quelix::core::pool::with_threads(1, roots);
    const auto eight = quelix::core::pool::with_threads(8, roots);
    ASSERT_EQ(one.excitation_energies.size(), 5u);
    EXPECT_EQ(one.excitation_energies, eight.excitation_energies);
    const double* want = method == td::TddftMethod::Tda ? kPbeTzTda : kPbeTzCasida;
    for (int k = 0; k < 5; ++k)
      EXPECT_NEAR(one.excitation_energies[k], want[k], 1e-10) << "root " << k;
  }
}

}  // namespace
