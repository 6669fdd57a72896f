// Polarisable embedding: the closed forms of one and two sites, the exclusion and charge
// rules, the refusals, and the gradients on QM atoms, sites and charges against finite
// differences of the re-converged energy.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "qmmm_fixtures.hpp"
#include "quelix/mm/qmmm_gradient.hpp"
#include "quelix/pcm/polarizable.hpp"
#include "quelix/scf/rhf.hpp"
#include "water.hpp"

namespace {

namespace mm = quelix::mm;
namespace pcm = quelix::pcm;
namespace core = quelix::core;
using quelix::Mat;
using quelix_test::error_text;
using quelix_test::qmmm_atom;

pcm::PolarizableSites two_sites(bool thole, double r, double alpha) {
  pcm::PolarizableSites s;
  s.thole = thole;
  s.sites = {{{0.0, 0.0, 0.0}, alpha}, {{r, 0.0, 0.0}, alpha}};
  return s;
}

TEST(Induction, SingleAndTwoSiteClosedForms) {
  pcm::PolarizableSites one;
  one.sites = {{{1.0, 2.0, 3.0}, 4.5}};
  const Mat mu1 = pcm::solve_induction(one, {{0.01, -0.02, 0.03}});
  EXPECT_NEAR(mu1(0, 0), 4.5 * 0.01, 1e-16);
  EXPECT_NEAR(mu1(0, 2), 4.5 * 0.03, 1e-16);
  const double r = 4.0, a = 2.0, e = 0.01;
  const auto s = two_sites(false, r, a);
  const Mat mx = pcm::solve_induction(s, {{e, 0, 0}, {e, 0, 0}});
  const Mat my = pcm::solve_induction(s, {{0, e, 0}, {0, e, 0}});
  EXPECT_NEAR(mx(0, 0), e / (1 / a - 2 / (r * r * r)), 1e-15);
  EXPECT_NEAR(mx(1, 0), e / (1 / a - 2 / (r * r * r)), 1e-15);
  EXPECT_NEAR(my(1, 1), e / (1 / a + 1 / (r * r * r)), 1e-15);
  // An excluded pair in either orientation decouples the sites.
  for (const mm::IndexPair& p : {mm::IndexPair{1, 0}, mm::IndexPair{0, 1}}) {
    auto ex = s;
    ex.excluded_pairs = {p};
    EXPECT_NEAR(pcm::solve_induction(ex, {{e, 0, 0}, {e, 0, 0}})(0, 0), a * e, 1e-16);
  }
}

// Two sites on the x axis, field along x (axial) or y (transverse) at both: each
// component is a 2 x 2 system [1/a1, -t; -t, 1/a2] mu = E with t = (3 l5 - l3)/R^3 axial
// and -l3/R^3 transverse, solved here by Cramer's rule from the damping factors.
struct TwoSiteCase {
  bool thole;
  double a1, a2, r, thole_a;
  int axis;
};

class TwoSiteHandSolve : public ::testing::TestWithParam<TwoSiteCase> {};

TEST_P(TwoSiteHandSolve, MatchesTheTwoByTwoSolve) {
  const TwoSiteCase c = GetParam();
  pcm::PolarizableSites s;
  s.thole = c.thole;
  s.thole_a = c.thole_a;
  s.sites = {{{0.0, 0.0, 0.0}, c.a1}, {{c.r, 0.0, 0.0}, c.a2}};
  double l3 = 1.0, l5 = 1.0;
  if (c.thole) {
    const double u = c.thole_a * std::pow(c.r, 3) / std::sqrt(c.a1 * c.a2);
    l3 = 1.0 - std::exp(-u);
    l5 = 1.0 - (1.0 + u) * std::exp(-u);
  }
  const double r3 = c.r * c.r * c.r;
  const double t = c.axis == 0 ? (3.0 * l5 - l3) / r3 : -l3 / r3;
  const double e1 = 0.01, e2 = -0.004;
  const double det = 1.0 / (c.a1 * c.a2) - t * t;
  const double mu1 = (e1 / c.a2 + t * e2) / det, mu2 = (e2 / c.a1 + t * e1) / det;
  std::vector<pcm::Vec3> f(2, pcm::Vec3{0.0, 0.0, 0.0});
  f[0][c.axis] = e1;
  f[1][c.axis] = e2;
  const Mat mu = pcm::solve_induction(s, f);
  EXPECT_NEAR(mu(0, c.axis), mu1, 1e-14 * std::abs(mu1) + 1e-17);
  EXPECT_NEAR(mu(1, c.axis), mu2, 1e-14 * std::abs(mu2) + 1e-17);
  EXPECT_EQ(mu(0, (c.axis + 1) % 3), 0.0);
  // A stable solution lowers the energy: -1/2 mu . E < 0.
  EXPECT_LT(-0.5 * (mu(0, c.axis) * e1 + mu(1, c.axis) * e2), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Induction, TwoSiteHandSolve,
    ::testing::Values(TwoSiteCase{false, 2.0, 2.0, 4.0, 0.0, 0}, TwoSiteCase{false, 2.0, 2.0, 4.0, 0.0, 1},
                      TwoSiteCase{true, 6.748, 2.025, 3.0, 2.1304, 0},
                      TwoSiteCase{true, 6.748, 2.025, 3.0, 2.1304, 1},
                      TwoSiteCase{true, 6.748, 2.025, 1.8, 0.39, 0},
                      TwoSiteCase{true, 6.748, 2.025, 1.8, 0.39, 1}));

// Coupled sites whose relay matrix is not positive definite have no stable dipoles:
// the solve is refused, naming the closest coupled pair, instead of returning the saddle
// point. Two undamped sites at R with 1/alpha < 2/R^3 (axial), two damped sites almost on
// top of each other (with a > 1 the damped coupling tends to a/alpha there, above
// 1/alpha), and a third, distant site that leaves the closest pair (1, 2).
TEST(Induction, PolarisationCatastropheIsRefused) {
  const std::vector<pcm::Vec3> f2 = {{0.01, 0, 0}, {0.01, 0, 0}};
  const auto refused = [](const pcm::PolarizableSites& s, const std::vector<pcm::Vec3>& f) {
    return error_text([&] { (void)pcm::solve_induction(s, f); });
  };
  const std::string prefix =
      "General error: polarizable::induce: polarisation catastrophe: the induced-dipole "
      "equations have no stable solution (relay matrix not positive definite); closest coupled "
      "sites ";
  EXPECT_EQ(refused(two_sites(false, 1.5, 2.0), f2),
            prefix + "0 and 1 are 1.5 bohr apart (alpha 2 and 2 bohr^3) \u2014 damp the coupling "
                     "more strongly (a smaller positive thole_a), exclude the pair, or move the sites "
                     "apart");
  EXPECT_NE(refused(two_sites(true, 1e-3, 2.0), f2).find(prefix + "0 and 1 are 0.001 bohr"),
            std::string::npos);
  pcm::PolarizableSites three = two_sites(false, 1.5, 2.0);
  three.sites = {{{9.0, 0.0, 0.0}, 2.0}, {{0.0, 0.0, 0.0}, 2.0}, {{0.0, 1.5, 0.0}, 2.0}};
  EXPECT_NE(refused(three, {{0, 0, 0}, {0, 0.01, 0}, {0, 0.01, 0}}).find(prefix + "1 and 2 are 1.5"),
            std::string::npos);
  // Just outside the undamped limit R^3 = 2 alpha the pair is stable; an excluded pair is
  // never coupled, however close.
  EXPECT_NO_THROW((void)pcm::solve_induction(two_sites(false, std::cbrt(4.0) * 1.001, 2.0), f2));
  pcm::PolarizableSites ex = two_sites(true, 1e-3, 2.0);
  ex.excluded_pairs = {{1, 0}};
  EXPECT_NEAR(pcm::solve_induction(ex, f2)(1, 0), 0.02, 1e-17);
}

// An MM water (alpha O 1.0, H 0.3 A^3) 3 A from the QM water: with the default damping its
// own O-H pairs over-polarise each other, so the embedded run fails instead of reporting
// a positive polarisation energy, with or without MM charges.
TEST(PolarizableEmbedding, CatastropheOfOneMmWaterIsNotAResult) {
  const double f = 1.8897261245650618, a3 = f * f * f;
  for (const double q : {0.417, 0.0}) {
    auto atoms = quelix_test::water_in_mm_waters(0);
    for (int k = 0; k < 3; ++k) {
      const auto& p = atoms[static_cast<std::size_t>(k)].position;
      atoms.push_back(qmmm_atom(k == 0 ? "O" : "H", k == 0 ? 8 : 1, p[0] + 3.0 * f, p[1], p[2],
                                k == 0 ? -2.0 * q : q, 0.0, (k == 0 ? 1.0 : 0.3) * a3));
    }
    const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
    const std::string text = error_text([&] {
      (void)mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", quelix_test::tight_qmmm_rhf(),
                         nullptr);
    });
    EXPECT_NE(text.find("polarisation catastrophe"), std::string::npos) << text;
    EXPECT_NE(text.find("closest coupled sites 0 and 1 are"), std::string::npos) << text;
  }
}

TEST(Induction, ChargeRulesAndRefusals) {
  pcm::PolarizableSites s = two_sites(true, 4.0, 2.0);
  core::ExternalPotential ext;
  ext.point_charges = {{0.5, {0.0, 0.0, 0.0}}};  // on site 0
  const auto f = pcm::permanent_field_at_sites(s, &ext);
  EXPECT_EQ(f[0][0], 0.0);                  // not its own site
  EXPECT_NEAR(f[1][0], 0.5 / 16.0, 1e-16);  // but the other one
  for (double bad : {0.0, -1.0, HUGE_VAL, std::nan("")}) {
    s.sites[1].alpha = bad;
    EXPECT_NE(error_text([&] { (void)pcm::solve_induction(s, f); })
                  .find("polarizable::induce: site 1 has non-positive or non-finite alpha"),
              std::string::npos);
  }
  const quelix_test::ScfSystem w(quelix_test::water_molecule(), "sto-3g");
  s.sites[1].alpha = 2.0;
  s.max_sites_dense = 1;
  EXPECT_EQ(error_text([&] {
              (void)pcm::induce(w.mol, w.basis, nullptr, s, nullptr, Mat::Zero(7, 7));
            }),
            "General error: polarizable::induce: 2 sites exceeds max_sites_dense = 1 (dense "
            "(3N)x(3N) solve only in this phase \u2014 see the module doc)");
}

TEST(Induction, OneSiteInTheFieldOfWater) {
  const quelix_test::WaterScf w("sto-3g");
  pcm::PolarizableSites s;
  s.sites = {{{0.5, 0.3, 6.0}, 3.0}};
  const auto sb = pcm::make_dipole_site_basis(s);
  const auto r = pcm::induce(w.sys.mol, w.sys.basis, nullptr, s, &sb, w.density);
  const auto e0 = pcm::electric_field_at_points(w.sys.mol, w.sys.basis, w.density, {s.sites[0].position});
  double e2 = 0.0;
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(r.dipoles(0, c), 3.0 * e0[0][c], 1e-15);
    e2 += e0[0][c] * e0[0][c];
  }
  EXPECT_NEAR(r.energy, -0.5 * 3.0 * e2, 1e-16);
  EXPECT_LT((r.fock_operator - r.fock_operator.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  // No sites: nothing, and exactly the plain SCF.
  const auto none = pcm::induce(w.sys.mol, w.sys.basis, nullptr, pcm::PolarizableSites{}, nullptr, w.density);
  EXPECT_EQ(none.energy, 0.0);
  EXPECT_EQ(none.fock_operator.cwiseAbs().maxCoeff(), 0.0);
}

TEST(PolarizableEmbedding, GradientsMatchFiniteDifferencesOfTheReconvergedEnergy) {
  auto atoms = quelix_test::water_in_mm_waters(0);
  atoms.push_back(qmmm_atom("O", 8, 5.2, 0.4, 0.3, -0.5, 0.0, 5.0));  // charge on a site
  atoms.push_back(qmmm_atom("X", 0, -4.8, 0.6, 1.0, 0.0, 0.0, 3.0));  // site only
  atoms.push_back(qmmm_atom("X", 0, 0.3, 5.1, -0.4, 0.4));            // charge only
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", quelix_test::tight_qmmm_rhf(), nullptr);
  ASSERT_TRUE(r.induced_dipoles);
  EXPECT_EQ(r.induced_dipoles->rows(), 2);
  EXPECT_LT(r.e_pol, 0.0);
  const double h = 1e-4;
  for (const auto& [i, c] : std::vector<std::pair<std::uint64_t, int>>{
           {1, 2}, {0, 1}, {3, 0}, {3, 2}, {4, 0}, {4, 1}, {5, 1}, {5, 2}}) {
    const double fd = (quelix_test::qmmm_energy_moved(sys, "sto-3g", i, c, h) -
                       quelix_test::qmmm_energy_moved(sys, "sto-3g", i, c, -h)) / (2 * h);
    EXPECT_NEAR(r.full_gradient(static_cast<Eigen::Index>(i), c), fd, 1e-6) << i << " " << c;
  }
  // The settings of a system: damping unless thole_a is not > 0; none without sites.
  const auto damped = mm::polarizable_settings(sys, std::nullopt);
  ASSERT_TRUE(damped);
  EXPECT_TRUE(damped->thole);
  EXPECT_EQ(damped->thole_a, 2.1304);
  EXPECT_EQ(damped->sites.size(), 2u);
  EXPECT_FALSE(mm::polarizable_settings(sys, 0.0)->thole);
  const auto plain = mm::QmmmSystem::create(quelix_test::water_in_mm_waters(1),
                                            mm::SelectIndices{{0, 1, 2}}, 0, 1);
  EXPECT_FALSE(mm::polarizable_settings(plain, 1.0));
}

}  // namespace

namespace {

TEST(PolarizableEmbedding, OpenShellLoopsApplyTheDipolesToBothSpins) {
  // A closed-shell molecule through the unrestricted loop gives the restricted energy.
  auto atoms = quelix_test::water_in_mm_waters(0);
  atoms.push_back(qmmm_atom("O", 8, 5.2, 0.4, 0.3, -0.5, 0.0, 5.0));
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1, 2}}, 0, 1);
  const auto r = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", quelix_test::tight_qmmm_rhf(), nullptr);
  auto u_opt = quelix_test::tight_qmmm_rhf();
  u_opt.method = mm::QmmmMethod::Uhf;
  const auto u = mm::run_qmmm(core::ParallelContext{}, sys, "sto-3g", u_opt, nullptr);
  EXPECT_NEAR(u.energy, r.energy, 1e-9);
  EXPECT_NEAR(u.e_pol, r.e_pol, 1e-10);
  EXPECT_LT((u.full_gradient - r.full_gradient).cwiseAbs().maxCoeff(), 1e-6);
}

}  // namespace

namespace {

TEST(PolarizableGradients, TermsSumToZeroUnderTranslation) {
  const quelix_test::WaterScf w("sto-3g");
  pcm::PolarizableSites s;
  s.sites = {{{5.0, 0.4, 0.3}, 4.0}, {{-4.6, 0.5, 1.0}, 3.0}};
  core::ExternalPotential ext;
  ext.point_charges = {{-0.5, {5.0, 0.4, 0.3}}, {0.4, {0.3, 5.1, -0.4}}};  // one on site 0
  ext.smeared_charges = {{0.3, {-0.2, -4.9, 0.8}, 1.2}};
  const auto sb = pcm::make_dipole_site_basis(s);
  const auto ind = pcm::induce(w.sys.mol, w.sys.basis, &ext, s, &sb, w.density);
  const Mat qm = pcm::qm_gradient_contribution(w.sys.mol, w.sys.basis, s, ind.dipoles, w.density, sb);
  const Mat st = pcm::site_gradient(w.sys.mol, w.sys.basis, w.density, &ext, s, ind.dipoles);
  const auto ch = pcm::charge_gradient_contribution(ext, s, ind.dipoles);
  for (int c = 0; c < 3; ++c) {
    double sum = qm.col(c).sum() + st.col(c).sum();
    for (const auto& g : ch.point) sum += g[c];
    for (const auto& g : ch.smeared) sum += g[c];
    EXPECT_NEAR(sum, 0.0, 1e-8) << c;
  }
  // The charge on site 0 feels only site 1's dipole.
  const auto k = ch.point[0];
  EXPECT_NE(k[0], 0.0);
  EXPECT_TRUE(pcm::polarizable_gradient_term(w.sys.mol, w.sys.basis, pcm::PolarizableSites{},
                                             Mat::Zero(0, 3), w.density)
                  .isZero());
}

}  // namespace
