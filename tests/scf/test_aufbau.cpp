// The aufbau test of a converged determinant, and the entries that rely on it: a
// self-consistent density whose occupied orbitals lie above empty ones of its own Fock
// matrix is no answer of the restricted or unrestricted loop.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "aufbau.hpp"
#include "molecules.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"
#include "scf_system.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
using quelix::Mat;
using quelix_test::atom;

struct OrderCase {
  std::vector<double> eps;
  std::size_t nocc;
  bool aufbau;
  double overlap;  // highest occupied less lowest empty
};

TEST(Aufbau, OrderOfTheOccupiedAndEmptyEnergies) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<OrderCase> cases = {
      {{-1.0, -0.5, 0.2, 0.3}, 2, true, -0.7},
      // Both ends of a degenerate level split by rounding.
      {{-1.0, -0.5, -0.5 + 5e-5, 0.3}, 2, true, -5e-5},
      {{-1.0, -0.5 + 5e-5, -0.5, 0.3}, 2, true, 5e-5},
      // Stretched H2 on the ionic state: occupied +0.273, empty -0.431.
      {{0.273, -0.431}, 1, false, 0.704},
      // An unordered list: the largest occupied against the smallest empty.
      {{-0.2, -1.0, 0.5, -0.3}, 2, false, 0.1},
      {{-1.0, 0.5}, 0, true, -inf},
      {{-1.0, 0.5}, 2, true, -inf},
  };
  for (const OrderCase& c : cases) {
    const scf::AufbauCheck a = scf::aufbau_check(c.eps, c.nocc);
    EXPECT_EQ(a.aufbau, c.aufbau) << c.eps[0] << " nocc " << c.nocc;
    if (std::isinf(c.overlap))
      EXPECT_TRUE(std::isinf(a.overlap) && a.overlap < 0.0);
    else
      EXPECT_NEAR(a.overlap, c.overlap, 1e-12);
  }
}

// Orthonormal orbitals in a three-function basis with unit overlap, energies
// ascending; the spin density occupies the orbitals of `occupied`.
TEST(Aufbau, OccupiedColumnsAreThoseThatCarryTheDensity) {
  const Mat s = Mat::Identity(3, 3);
  scf::Orbitals base;
  base.eps = {-0.8, -0.3, 0.4};
  base.c = Mat::Identity(3, 3);
  base.c.col(0) = Eigen::Vector3d(1, 1, 0).normalized();
  base.c.col(1) = Eigen::Vector3d(1, -1, 0).normalized();
  struct Case {
    std::vector<int> occupied;
    bool aufbau;
    std::vector<double> eps_after;
  };
  const std::vector<Case> cases = {
      {{0}, true, {-0.8, -0.3, 0.4}},
      {{1}, false, {-0.3, -0.8, 0.4}},
      {{0, 2}, false, {-0.8, 0.4, -0.3}},
      {{0, 1}, true, {-0.8, -0.3, 0.4}},
  };
  for (const Case& c : cases) {
    Mat d = Mat::Zero(3, 3);
    for (int p : c.occupied) d += base.c.col(p) * base.c.col(p).transpose();
    scf::Orbitals orb = base;
    const scf::AufbauCheck a = scf::occupy_as_density(orb, s, d, c.occupied.size());
    EXPECT_EQ(a.aufbau, c.aufbau);
    EXPECT_EQ(orb.eps, c.eps_after);
    // The occupied columns rebuild the density they were chosen from.
    const auto n = static_cast<Eigen::Index>(c.occupied.size());
    const Mat rebuilt = orb.c.leftCols(n) * orb.c.leftCols(n).transpose();
    EXPECT_LT((rebuilt - d).cwiseAbs().maxCoeff(), 1e-14);
  }
}

core::Molecule stretched_h2(double r) {
  core::Molecule m;
  m.atoms = {atom("H", 1, 0, 0, 0), atom("H", 1, 0, 0, r)};
  return m;
}

// H2 in STO-3G far apart (Angstrom). References, psi4 1.3.2, scf_type pk,
// e_convergence 1e-12, d_convergence 1e-10: the closed-shell sigma_g^2 determinant
// (reference rhf, D2h symmetry with docc [1,0,0,0,0,0,0,0]; it is aufbau, its empty
// sigma_u lies 1/R above) and the two neutral atoms (reference uhf, guess core,
// stability_analysis follow; twice the hydrogen atom's -0.4665818495573). psi4's
// restricted run in c1 stops on the ionic H+...H- state (-0.1938362359 at 15
// Angstrom), whose occupied orbital lies 0.70 Eh above the empty one.
struct Stretched {
  double r;
  double sigma_g2;
};
constexpr double kTwoAtoms = -0.9331636991;

class StretchedHydrogen : public testing::TestWithParam<Stretched> {};

TEST_P(StretchedHydrogen, RestrictedRunIsAufbauOrNotConverged) {
  const quelix_test::ScfSystem h2(stretched_h2(GetParam().r), "sto-3g");
  const core::ParallelContext ctx{};
  for (bool sad : {true, false}) {
    scf::RhfConfig cfg = quelix_test::tight();
    cfg.sad_guess = sad;
    const scf::ScfResult r =
        scf::solve_rhf(ctx, h2.mol, h2.basis, integrals::Operator::coulomb(), h2.bounds, cfg);
    if (!r.converged) continue;
    EXPECT_LT(r.eps[0], r.eps[1]) << "sad " << sad;
    EXPECT_NEAR(r.energy, GetParam().sigma_g2, 1e-8) << "sad " << sad;
  }
}

TEST_P(StretchedHydrogen, UnrestrictedRunReachesTheTwoAtoms) {
  const quelix_test::ScfSystem h2(stretched_h2(GetParam().r), "sto-3g");
  const core::ParallelContext ctx{};
  for (bool sad : {true, false}) {
    scf::RhfConfig cfg = quelix_test::tight();
    cfg.sad_guess = sad;
    const scf::ScfResult u = scf::solve_uhf(ctx, h2.mol, h2.basis, h2.bounds, cfg);
    ASSERT_TRUE(u.converged) << "sad " << sad;
    EXPECT_NEAR(u.energy, kTwoAtoms, 1e-8) << "sad " << sad;
  }
}

INSTANTIATE_TEST_SUITE_P(Distances, StretchedHydrogen,
                         testing::Values(Stretched{15.0, -0.5634999675},
                                         Stretched{20.0, -0.5590901574},
                                         Stretched{30.0, -0.5546803473}),
                         [](const testing::TestParamInfo<Stretched>& info) {
                           return "R" + std::to_string(static_cast<int>(info.param.r));
                         });

}  // namespace
