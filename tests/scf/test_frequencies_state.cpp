// The frequency driver keeps every displaced point on the electronic state of the
// reference geometry, and refuses a Hessian whose asymmetry shows that its points
// lie on different states.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "geometry_point.hpp"
#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/frequencies.hpp"
#include "scf_system.hpp"

namespace {

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace scf = quelix::scf;
using quelix_test::atom;
using quelix_test::tight;

// NH2 in its quartet: three unpaired electrons over the seven STO-3G functions leave
// several unrestricted solutions within a few mEh of each other, and the lowest-state
// search of the unrestricted entry lands neighbouring geometries on different ones.
core::Molecule quartet_amidogen() {
  core::Molecule m;
  m.atoms = {atom("N", 7, 0, 0, 0.1488), atom("H", 1, 0, 0.8012, -0.5208),
             atom("H", 1, 0, -0.8012, -0.5208)};
  m.multiplicity = 4;
  return m;
}

scf::FrequencyResult frequencies(const core::Molecule& m, scf::Spin reference, double delta) {
  scf::FrequencyOptions options;
  options.reference = reference;
  options.delta = delta;
  testing::internal::CaptureStderr();
  try {
    scf::FrequencyResult r = scf::harmonic_frequencies(
        core::ParallelContext{}, m, "sto-3g", integrals::Operator::coulomb(), tight(), options);
    testing::internal::GetCapturedStderr();
    return r;
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
}

// Every displaced point starts from the reference geometry's orbitals: the Hessian's
// asymmetry is the truncation error of central differences, which falls as delta^2
// (0.005 against 0.002 bohr: a factor 6.25), and the modes of the two steps agree to
// that error (below 1e-3 relative). Before the points started from the reference
// orbitals, both references hopped between states here: unrestricted [-49878, 4425,
// 18877] cm^-1 with an asymmetry of 82.8 Eh/bohr^2, restricted open-shell [-3249, 4564,
// 63890] cm^-1, and a different Hessian for every delta. psi4 1.3.2 (UHF, scf_type pk,
// findif of gradients, sad start with and without stability_analysis follow) hops as
// well (61577i cm^-1), so the reference here is the invariant, not its numbers. The
// quartet is not bound in the bend at this (doublet) geometry: its lowest mode is
// imaginary on either reference, as the energies' own second differences confirm (the
// next test).
TEST(FrequenciesState, QuartetAmidogenStaysOnOneState) {
  const core::Molecule nh2 = quartet_amidogen();
  for (const scf::Spin reference : {scf::Spin::Unrestricted, scf::Spin::RestrictedOpen}) {
    SCOPED_TRACE(reference == scf::Spin::Unrestricted ? "uhf" : "rohf");
    const scf::FrequencyResult wide = frequencies(nh2, reference, 0.005);
    const scf::FrequencyResult narrow = frequencies(nh2, reference, 0.002);
    ASSERT_EQ(wide.frequencies.size(), 3u);
    ASSERT_EQ(narrow.frequencies.size(), 3u);
    EXPECT_LT(wide.asymmetry, 5e-3);
    EXPECT_LT(narrow.asymmetry, wide.asymmetry / 3.0);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(wide.frequencies[i], narrow.frequencies[i], 1e-3 * std::abs(wide.frequencies[i]))
          << i;
    EXPECT_EQ(wide.energy, narrow.energy);
    EXPECT_LT(wide.frequencies[0], 0.0);
    EXPECT_GT(wide.frequencies[1], 0.0);
  }
}

// The undisplaced point is the unrestricted entry's own answer, the state psi4 1.3.2
// reaches there: UHF, scf_type pk, e_convergence 1e-10, d_convergence 1e-8, sad start
// with stability_analysis follow: -54.38572401246564 Eh.
TEST(FrequenciesState, QuartetAmidogenReferenceIsPsi4sState) {
  EXPECT_NEAR(frequencies(quartet_amidogen(), scf::Spin::Unrestricted, 0.005).energy,
              -54.38572401246564, 1e-8);
}

// A second route to the Hessian's diagonal: second differences of the energies of
// the same displaced points (each started from the reference orbitals, as the driver
// starts them) agree with the driver's gradient differences to the difference of the
// two formulas' truncation errors (delta^2 / 12 of the quartic constant, which the
// asymmetry above puts near 200 Eh/bohr^4: 1e-5 Eh/bohr^2 at delta = 0.002) and the
// energies' convergence (well below 1e-10 Eh over delta^2). A point on another state
// is off by 1 Eh/bohr^2 and more.
TEST(FrequenciesState, HessianDiagonalMatchesSecondDifferencesOfEnergies) {
  const core::Molecule nh2 = quartet_amidogen();
  const double delta = 0.002;
  const core::BasisSet set = core::bundled("sto-3g");
  const integrals::Operator op = integrals::Operator::coulomb();
  for (const scf::Spin reference : {scf::Spin::Unrestricted, scf::Spin::RestrictedOpen}) {
    SCOPED_TRACE(reference == scf::Spin::Unrestricted ? "uhf" : "rohf");
    const scf::FrequencyResult r = frequencies(nh2, reference, delta);
    testing::internal::CaptureStderr();
    const scf::GeometryPoint centre =
        scf::evaluate_geometry(core::ParallelContext{}, nh2, set, op, tight(), reference, std::nullopt);
    // N z, H y, H z: the stretch and bend coordinates of the plane.
    for (const Eigen::Index k : {Eigen::Index{2}, Eigen::Index{4}, Eigen::Index{5}}) {
      double e[2];
      for (int side = 0; side < 2; ++side) {
        core::Molecule moved = nh2;
        moved.atoms[static_cast<std::size_t>(k / 3)].position[static_cast<std::size_t>(k % 3)] +=
            side == 0 ? delta : -delta;
        e[side] = scf::evaluate_geometry(core::ParallelContext{}, moved, set, op, tight(), reference,
                                         scf::NeighbourState{centre.scf, "test"})
                      .energy;
      }
      const double second = (e[0] - 2.0 * centre.energy + e[1]) / (delta * delta);
      EXPECT_NEAR(r.hessian(k, k), second, 1e-4) << k;
    }
    testing::internal::GetCapturedStderr();
  }
}

// The check on a given matrix: a symmetric Hessian and one whose asymmetry is the
// size of central differences' error pass; one with a column from another state (its
// gradient off by 0.05 Eh/bohr, over 2 delta) is the error naming the asymmetry.
TEST(FrequenciesState, AsymmetricHessianIsAnError) {
  Mat h(3, 3);
  h << 0.6, -0.1, 0.02, -0.1, 0.4, 0.03, 0.02, 0.03, 0.2;
  const double delta = 0.005;
  EXPECT_NO_THROW(scf::check_hessian_symmetry(h, 0.0, delta));
  const double tol = scf::hessian_asymmetry_tolerance(h, delta);
  // Ten times the truncation error 2 delta^2 max|H| plus the noise 1e-5 / delta.
  EXPECT_NEAR(tol, 10.0 * (2.0 * delta * delta * 0.6 + 1e-5 / delta), 1e-15);
  EXPECT_NO_THROW(scf::check_hessian_symmetry(h, 0.1 * tol, delta));
  Mat hopped = h;
  hopped.col(1).array() += 0.05 / (2.0 * delta);
  double asym = 0.0;
  for (Eigen::Index i = 0; i < 3; ++i)
    for (Eigen::Index j = i + 1; j < 3; ++j) asym = std::max(asym, std::abs(hopped(i, j) - hopped(j, i)));
  try {
    scf::check_hessian_symmetry(hopped, asym, delta);
    ADD_FAILURE() << "an asymmetric Hessian passed";
  } catch (const QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    const std::string text = e.what();
    EXPECT_NE(text.find("harmonic frequencies: the Hessian is not symmetric (largest asymmetry "
                        "5.000e0 Eh/bohr^2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the displaced points did not stay on one electronic state"),
              std::string::npos)
        << text;
  }
  // A NaN asymmetry is left to the analysis.
  EXPECT_NO_THROW(scf::check_hessian_symmetry(h, std::nan(""), delta));
}

// Orbitals carried to a displaced geometry, in the blocks of an unrestricted spin
// (occupied, virtual) and of a restricted open shell (closed, open, virtual):
// orthonormal in the new overlap, the span of every leading set of blocks the old one
// (the old columns have no component outside it), and the identity where the overlap
// has not moved.
TEST(FrequenciesState, CarriedOrbitalsAreOrthonormalAndKeepEachBlocksSpan) {
  const core::Molecule m = quelix_test::water();
  core::Molecule moved = m;
  moved.atoms[1].position[2] += 0.05;
  const core::BasisSet set = core::bundled("6-31g");
  const Mat s0 = integrals::overlap(integrals::PreparedBasis::create(m, set));
  const Mat s1 = integrals::overlap(integrals::PreparedBasis::create(moved, set));
  // Orthonormal orbitals of the first geometry: S0^(-1/2) rotated by a fixed mix.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(s0);
  const Eigen::MatrixXd x = eig.eigenvectors() * eig.eigenvalues().cwiseInverse().cwiseSqrt().asDiagonal() *
                            eig.eigenvectors().transpose();
  const Eigen::Index n = s0.rows();
  Eigen::MatrixXd mix = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) mix(i, j) = std::sin(1.0 + 0.7 * i + 1.3 * j * j);
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(mix);
  const Mat c = x * Eigen::MatrixXd(qr.householderQ());
  const auto all = static_cast<std::size_t>(n);
  for (const std::vector<std::size_t>& ends :
       {std::vector<std::size_t>{5, all}, std::vector<std::size_t>{3, 5, all}}) {
    SCOPED_TRACE(ends.size());
    EXPECT_LT((scf::carry_orbitals(c, s0, ends) - c).cwiseAbs().maxCoeff(), 1e-10);
    const Mat carried = scf::carry_orbitals(c, s1, ends);
    const Mat ortho = carried.transpose() * s1 * carried;
    EXPECT_LT((ortho - Mat::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-10);
    for (std::size_t end : ends) {
      const auto k = static_cast<Eigen::Index>(end);
      const Mat lead = carried.leftCols(k);
      const Mat old = c.leftCols(k);
      const Mat outside = old - lead * (lead.transpose() * s1 * old);
      EXPECT_LT(outside.cwiseAbs().maxCoeff(), 1e-10) << end;
    }
  }
}

}  // namespace
