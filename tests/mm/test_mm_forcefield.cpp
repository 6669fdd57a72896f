// The MM force field: exclusion tables of chains and rings, unit conversion, energy and
// gradient of every term type against central finite differences, and the QM/MM
// selection of force-field terms.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "qmmm_fixtures.hpp"
#include "quelix/mm/mm_forcefield.hpp"

namespace {

namespace mm = quelix::mm;
using quelix::Mat;
using quelix_test::error_text;

std::vector<mm::Bond> ring_bonds(std::uint64_t n) {
  std::vector<mm::Bond> b;
  for (std::uint64_t i = 0; i < n; ++i) b.push_back({i, (i + 1) % n, 0.0, 0.0});
  return b;
}

mm::MmTopology bare(std::uint64_t n, std::vector<mm::Bond> bonds) {
  return mm::MmTopology::create(std::vector<double>(n, 0.0), std::vector<mm::LjParams>(n),
                                std::move(bonds), {}, {});
}

TEST(MmTopology, ExclusionTablesOfChainsAndRings) {
  const auto chain = bare(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  EXPECT_EQ(chain.excluded, (std::set<mm::IndexPair>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 2}, {1, 3}, {2, 4}}));
  EXPECT_EQ(chain.one_four, (std::set<mm::IndexPair>{{0, 3}, {1, 4}}));
  const auto six = bare(6, ring_bonds(6));
  EXPECT_EQ(six.one_four, (std::set<mm::IndexPair>{{0, 3}, {1, 4}, {2, 5}}));
  EXPECT_EQ(six.excluded.size(), 12u);
  const auto five = bare(5, ring_bonds(5));
  EXPECT_EQ(five.excluded.size(), 10u);
  EXPECT_TRUE(five.one_four.empty());
  const auto none = mm::MmTopology::create({0, 0, 0, 0}, std::vector<mm::LjParams>(4), {},
                                           {{0, 1, 2, 1.0, 1.0}}, {{0, 1, 2, 3, 1, 1.0, 0.0}});
  EXPECT_TRUE(none.excluded.empty() && none.one_four.empty());
  EXPECT_DOUBLE_EQ(chain.coulomb_14_scale, 0.8333333333333334);
}

TEST(MmTopology, RefusalsAndUnits) {
  EXPECT_EQ(error_text([] { mm::MmTopology::create({0, 0}, {{}}, {}, {}, {}); }),
            "General error: MmTopology::new: 2 charges but 1 LJ params");
  EXPECT_EQ(error_text([] {
              mm::MmTopology::create({0, 0, 0}, std::vector<mm::LjParams>(3), {{0, 1, 1, 1}},
                                     {{0, 1, 3, 1, 1}}, {});
            }),
            "General error: MmTopology::new: angle index 3 out of range (3 atoms)");
  EXPECT_EQ(error_text([] {
              mm::MmTopology::create({0, 0, 0, 0}, std::vector<mm::LjParams>(4), {}, {},
                                     {{0, 1, 2, 3, 0, 1.0, 0.0}});
            }),
            "General error: MmTopology::new: torsion periodicity must be >= 1");
  const auto t = mm::MmTopology::from_amber_units({0, 0}, {{1.0, 1.0}, {1.0, 1.0}},
                                                  {{0, 1, 1.0, 1.0}}, {}, {});
  EXPECT_DOUBLE_EQ(t.bonds[0].k, 0.0015936014378007623 / 3.5710648258636875);
  EXPECT_DOUBLE_EQ(t.bonds[0].r0, 1.8897261245650618);
  EXPECT_DOUBLE_EQ(t.lj[0].epsilon, 0.0015936014378007623);
}

// Six atoms with a bond chain 0-1-2-3-4, atom 5 unbonded; every term type present.
mm::MmTopology every_term() {
  std::vector<mm::LjParams> lj = {{3.0, 0.001}, {3.2, 0.002}, {2.8, 0.0015},
                                  {3.1, 0.0008}, {3.3, 0.0012}, {2.9, 0.002}};
  return mm::MmTopology::create({0.3, -0.2, 0.1, -0.4, 0.25, -0.05}, lj,
                                {{0, 1, 0.3, 2.8}, {1, 2, 0.25, 2.9}, {2, 3, 0.35, 2.7}, {3, 4, 0.3, 2.85}},
                                {{0, 1, 2, 0.08, 1.9}, {1, 2, 3, 0.07, 2.0}, {2, 3, 4, 0.09, 1.95}},
                                {{0, 1, 2, 3, 3, 0.004, 0.3}, {1, 2, 3, 4, 2, 0.003, 1.2}});
}

Mat every_term_coords() {
  Mat x(6, 3);
  x << 0.0, 0.1, 0.2, 2.7, 0.3, -0.1, 3.6, 2.9, 0.4, 6.1, 3.4, 1.5, 7.0, 6.0, 0.9, 3.0, -3.5, 4.0;
  return x;
}

template <class Energy>
Mat central_differences(const Mat& x, Energy&& e, double h = 1e-5) {
  Mat g(x.rows(), 3);
  for (Eigen::Index i = 0; i < x.rows(); ++i)
    for (int c = 0; c < 3; ++c) {
      Mat p = x, m = x;
      p(i, c) += h;
      m(i, c) -= h;
      g(i, c) = (e(p) - e(m)) / (2 * h);
    }
  return g;
}

TEST(MmEnergy, GradientOfEveryTermTypeMatchesFiniteDifferences) {
  const mm::MmTopology top = every_term();
  const Mat x = every_term_coords();
  const mm::MmEnergy e = mm::mm_energy_gradient(top, x);
  EXPECT_NE(e.bond, 0.0);
  EXPECT_NE(e.angle, 0.0);
  EXPECT_NE(e.torsion, 0.0);
  EXPECT_NE(e.lj, 0.0);
  EXPECT_NE(e.coulomb, 0.0);
  EXPECT_DOUBLE_EQ(e.total, e.bond + e.angle + e.torsion + e.lj + e.coulomb);
  const Mat fd =
      central_differences(x, [&](const Mat& y) { return mm::mm_energy_gradient(top, y).total; });
  EXPECT_LT((fd - e.gradient).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_LT(e.gradient.colwise().sum().cwiseAbs().maxCoeff(), 1e-12);  // translations
  EXPECT_EQ(error_text([&] { (void)mm::mm_energy_gradient(top, Mat::Zero(4, 3)); }),
            "General error: coords shape (4, 3) != (6, 3) matching the topology's 6 atoms");
}

TEST(MmEnergy, OneFourPairsAreScaledAndTorsionsKeepTheirSign) {
  // Two atoms three bonds apart: half the LJ, 5/6 of the Coulomb of the bare pair.
  std::vector<mm::LjParams> lj(4, {3.0, 0.002});
  const std::vector<double> q = {0.3, 0.0, 0.0, -0.2};
  const auto t14 = mm::MmTopology::create(q, lj, {{0, 1, 0, 0}, {1, 2, 0, 0}, {2, 3, 0, 0}}, {}, {});
  const auto t15 = mm::MmTopology::create(q, lj, {{1, 2, 0, 0}}, {}, {});
  Mat x(4, 3);
  x << 0, 0, 0, 2.8, 0, 0, 3.5, 2.7, 0, 6.0, 3.3, 1.0;
  const auto a = mm::mm_energy_gradient(t14, x), b = mm::mm_energy_gradient(t15, x);
  // t15 also has (0,2) and (1,3) etc. pairs with zero charge; compare the 0-3 pair only
  // through the Coulomb term (only atoms 0 and 3 are charged).
  EXPECT_NEAR(a.coulomb, b.coulomb * 0.8333333333333334, 1e-15);
  // Torsion of +90 and -90 degrees with phase 0.5: energies differ.
  auto tor = [](double sign) {
    Mat y(4, 3);
    y << 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, sign, 1;
    return mm::mm_energy_gradient(
               mm::MmTopology::create({0, 0, 0, 0}, std::vector<mm::LjParams>(4), {}, {},
                                      {{0, 1, 2, 3, 1, 0.01, 0.5}}),
               y)
        .torsion;
  };
  EXPECT_NEAR(tor(1.0), 0.01 * (1 + std::cos(std::acos(-1.0) / 2 - 0.5)), 1e-14);
  EXPECT_NEAR(tor(-1.0), 0.01 * (1 + std::cos(-std::acos(-1.0) / 2 - 0.5)), 1e-14);
  // A straight angle keeps a finite energy and gives no (undefined) gradient.
  Mat line(3, 3);
  line << -1.5, 0, 0, 0, 0, 0, 2.0, 0, 0;
  const auto straight = mm::mm_energy_gradient(
      mm::MmTopology::create({0, 0, 0}, std::vector<mm::LjParams>(3), {}, {{0, 1, 2, 0.1, 1.9}}, {}),
      line);
  EXPECT_NEAR(straight.angle, 0.1 * (std::acos(-1.0) - 1.9) * (std::acos(-1.0) - 1.9), 1e-14);
  EXPECT_TRUE(straight.gradient.allFinite());
  EXPECT_EQ(straight.gradient.cwiseAbs().maxCoeff(), 0.0);
}

TEST(QmmmMmTerms, SelectsTermsAndMatchesFiniteDifferences) {
  // Atoms 0, 1 QM; the rest MM; every term type crosses or stays in the MM region.
  std::vector<mm::QmmmAtom> atoms;
  const Mat x = every_term_coords();
  for (int i = 0; i < 6; ++i) atoms.push_back(quelix_test::qmmm_atom("C", 6, x(i, 0), x(i, 1), x(i, 2)));
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 1}}, 0, 1);
  const mm::MmTopology top = every_term();
  const mm::MmEnergy e = mm::qmmm_mm_terms(sys, top, x);
  // The QM-QM bond (0,1) is dropped: the bond energy is that of the other three.
  const auto only_mm_bonds = mm::MmTopology::create(
      std::vector<double>(6, 0.0), std::vector<mm::LjParams>(6),
      {top.bonds[1], top.bonds[2], top.bonds[3]}, {}, {});
  EXPECT_NEAR(e.bond, mm::mm_energy_gradient(only_mm_bonds, x).bond, 1e-15);
  const Mat fd =
      central_differences(x, [&](const Mat& y) { return mm::qmmm_mm_terms(sys, top, y).total; });
  EXPECT_LT((fd - e.gradient).cwiseAbs().maxCoeff(), 1e-7);
  // The system's embedding charges do not enter: the topology's do.
  const auto rc = sys.with_boundary_charges({{1, 2}, {2, 3}}, mm::BoundaryChargeScheme::DeleteHost);
  EXPECT_EQ(mm::qmmm_mm_terms(rc, top, x).coulomb, e.coulomb);
  atoms.pop_back();
  const auto small = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0}}, 0, 1);
  EXPECT_EQ(error_text([&] { (void)mm::qmmm_mm_terms(small, top, x); }),
            "General error: qmmm_mm_terms: topology has 6 atoms but the QM/MM system has 5");
}

TEST(QmmmMmTerms, QmMmPairsAcrossACutBondTakeTheBondGraphExclusions) {
  // Ethane cut across C-C: C0-C1 is a 1-2 pair, each carbon with the other's hydrogens a
  // 1-3 pair, and the nine H-H pairs are the only 1-4 pairs; no pair of the molecule is
  // further apart. So the whole Lennard-Jones energy is the nine H-H pairs at half weight.
  const auto atoms = quelix_test::ethane_cut();
  const auto sys = mm::QmmmSystem::create(atoms, mm::SelectIndices{{0, 2, 3, 4}}, 0, 1)
                       .with_link_atoms(quelix_test::ethane_bonds(), 1.09 / 1.53);
  const mm::MmTopology top = quelix_test::ethane_topology();
  const Mat x = sys.positions();
  const mm::MmEnergy e = mm::qmmm_mm_terms(sys, top, x);
  const double sigma = 2.65 * 1.8897261245650618, eps = 0.0157 * 0.0015936014378007623;
  double h_h = 0.0;
  for (int i : {2, 3, 4})
    for (int j : {5, 6, 7}) {
      const double r = (x.row(i) - x.row(j)).norm();
      const double s6 = std::pow(sigma / r, 6);
      h_h += 0.5 * 4.0 * eps * (s6 * s6 - s6);
    }
  EXPECT_NEAR(e.lj, h_h, 1e-15);
  EXPECT_LT(std::abs(e.lj), 1e-3);  // the pair terms of a bonded molecule, not Hartrees
  // Coulomb: the MM methyl's charges are all within two bonds of each other.
  EXPECT_EQ(e.coulomb, 0.0);
  const Mat fd =
      central_differences(x, [&](const Mat& y) { return mm::qmmm_mm_terms(sys, top, y).total; });
  EXPECT_LT((fd - e.gradient).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_LT(e.gradient.cwiseAbs().maxCoeff(), 0.1);
  // The pair scale of the two-set Lennard-Jones: 0 leaves a pair out, 0.5 halves it.
  std::vector<mm::LjParams> one = {top.lj[0]};
  Mat a(1, 3), b(1, 3);
  a << 0, 0, 0;
  b << 6.0, 0, 0;
  const double full = mm::qm_mm_lj_energy_gradient(one, a, one, b).energy;
  Mat half = Mat::Constant(1, 1, 0.5), none = Mat::Zero(1, 1);
  EXPECT_DOUBLE_EQ(mm::qm_mm_lj_energy_gradient(one, a, one, b, &half).energy, 0.5 * full);
  EXPECT_EQ(mm::qm_mm_lj_energy_gradient(one, a, one, b, &none).energy, 0.0);
}

}  // namespace
