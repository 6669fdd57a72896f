#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "mom.hpp"
#include "occupation.hpp"
#include "smearing.hpp"
#include "dense_reference.hpp"

using quelix::Mat;
using quelix::scf::density_from_occupations;
using quelix::scf::mom_order;
using quelix::scf::mom_reorder;
using quelix::scf::occupy_closed_shell;
using quelix::scf::solve_fermi_level;

namespace {

// A non-trivial overlap and an S-orthonormal orbital set C (C^T S C = I) with
// ascending "orbital energies", as a diagonalisation would hand them out.
struct Fixture {
  Mat s, c;
  std::vector<double> eps;
};

Fixture make_fixture(int n = 6) {
  Fixture f;
  f.s = Mat::Identity(n, n);
  for (int i = 0; i + 1 < n; ++i) f.s(i, i + 1) = f.s(i + 1, i) = 0.2;
  for (int i = 0; i + 2 < n; ++i) f.s(i, i + 2) = f.s(i + 2, i) = 0.05;
  // S^(-1/2) times an orthogonal mixing gives S-orthonormal columns.
  const quelix_test::EigenPairs es = quelix_test::symmetric_eigen(f.s);
  const Mat s_inv_half =
      es.vectors * es.values.cwiseInverse().cwiseSqrt().asDiagonal() * es.vectors.transpose();
  Mat m(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m(i, j) = std::sin(1.0 + i * 1.3 + j * 0.7) + (i == j ? 2.0 : 0.0);
  const Mat q = quelix_test::householder_q(m);
  f.c = s_inv_half * q;
  for (int i = 0; i < n; ++i) f.eps.push_back(-1.0 + 0.3 * i);
  return f;
}

Mat cols(const Mat& c, const std::vector<int>& idx) {
  Mat out(c.rows(), static_cast<Eigen::Index>(idx.size()));
  for (std::size_t k = 0; k < idx.size(); ++k) out.col(k) = c.col(idx[k]);
  return out;
}

// Reference weights of exactly spanned columns are 1 only up to rounding, so
// their order inside the occupied set is not fixed; the set and the order of
// everything after it are.
void expect_order(const std::vector<std::size_t>& order, std::vector<std::size_t> occupied,
                  const std::vector<std::size_t>& rest) {
  ASSERT_EQ(order.size(), occupied.size() + rest.size());
  std::vector<std::size_t> head(order.begin(), order.begin() + occupied.size());
  std::sort(head.begin(), head.end());
  std::sort(occupied.begin(), occupied.end());
  EXPECT_EQ(head, occupied);
  EXPECT_EQ(std::vector<std::size_t>(order.begin() + occupied.size(), order.end()), rest);
}

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

}  // namespace

TEST(Mom, FixtureIsOrthonormal) {
  const auto f = make_fixture();
  EXPECT_LT((f.c.transpose() * f.s * f.c - Mat::Identity(6, 6)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(Mom, ReferenceSpanningTheLowestColumnsKeepsTheAufbauOrder) {
  const auto f = make_fixture();
  const Mat empty(6, 0);
  expect_order(mom_order(f.c, f.s, cols(f.c, {0, 1, 2}), empty, 3, 0), {0, 1, 2}, {3, 4, 5});
}

TEST(Mom, NothingOccupiedIsTheIdentity) {
  const auto f = make_fixture();
  const Mat empty(6, 0);
  // the reference is not read when n_occ = 0
  EXPECT_EQ(mom_order(f.c, f.s, Mat(0, 0), empty, 0, 0), iota(6));
}

// The orbital occupied before (column 3) now lies above an orbital that was
// empty (column 2): MOM keeps it occupied, and its energy moves with it.
TEST(Mom, SwappedRolesTradePlacesAndEnergiesTravelWithTheirColumns) {
  const auto f = make_fixture();
  const Mat empty(6, 0);
  const auto r = mom_reorder(f.c, f.eps, f.s, cols(f.c, {0, 1, 3}), empty, 3, 0);
  expect_order(r.order, {0, 1, 3}, {2, 4, 5});
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(r.mos.col(j), f.c.col(r.order[j]));
    EXPECT_EQ(r.eps[j], f.eps[r.order[j]]);
  }
  // The closed-shell density of the reordered occupied block is the density of
  // the reference orbitals, not of the three lowest ones.
  const Mat d = 2.0 * r.mos.leftCols(3) * r.mos.leftCols(3).transpose();
  const Mat ref = cols(f.c, {0, 1, 3});
  EXPECT_LT((d - 2.0 * ref * ref.transpose()).cwiseAbs().maxCoeff(), 1e-12);
}

// Partial overlaps: weights 1 (col 5), 0.64 (col 1), 0.36 (col 4). The occupied
// set comes in decreasing-overlap order, the virtual set in energy order.
TEST(Mom, OccupiedByDecreasingOverlapVirtualsByEnergy) {
  const auto f = make_fixture();
  Mat ref(6, 2);
  ref.col(0) = f.c.col(5);
  ref.col(1) = 0.8 * f.c.col(1) + 0.6 * f.c.col(4);
  const Mat empty(6, 0);
  EXPECT_EQ(mom_order(f.c, f.s, ref, empty, 2, 0), (std::vector<std::size_t>{5, 1, 0, 2, 3, 4}));
  EXPECT_EQ(mom_order(f.c, f.s, ref, empty, 3, 0), (std::vector<std::size_t>{5, 1, 4, 0, 2, 3}));
}

TEST(Mom, OpenShellStageSeesOnlyColumnsLeftByTheOccupiedStage) {
  const auto f = make_fixture();
  const Mat ref_occ = cols(f.c, {0, 2});
  // The open reference overlaps most with column 0, which is already occupied;
  // of the remaining columns it overlaps most with 4.
  Mat ref_open(6, 1);
  ref_open.col(0) = 0.9 * f.c.col(0) + std::sqrt(1.0 - 0.81) * f.c.col(4);
  const auto r = mom_reorder(f.c, f.eps, f.s, ref_occ, ref_open, 2, 1);
  expect_order(r.order, {0, 2}, {4, 1, 3, 5});
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(r.eps[j], f.eps[r.order[j]]);
}

TEST(Mom, NanWeightsStillGiveAPermutation) {
  auto f = make_fixture();
  f.c(0, 2) = std::numeric_limits<double>::quiet_NaN();
  const Mat empty(6, 0);
  auto order = mom_order(f.c, f.s, cols(f.c, {0, 1}), empty, 2, 0);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, iota(6));
}

// With smearing on after a MOM step, the occupations are computed from the
// returned energies, so every occupation follows its column: the smeared
// density is the same as without reordering. Pairing the ascending energies with
// reordered columns (the trap) would give a different density.
TEST(Mom, SmearedOccupationsFollowTheirColumns) {
  auto f = make_fixture();
  f.eps = {-1.0, -0.6, -0.31, -0.30, 0.2, 0.5};
  const Mat empty(6, 0);
  const auto r = mom_reorder(f.c, f.eps, f.s, cols(f.c, {0, 1, 4}), empty, 3, 0);
  expect_order(r.order, {0, 1, 4}, {2, 3, 5});

  const auto occ_reordered = solve_fermi_level(r.eps, 6.0, 0.01, 2.0);
  for (std::size_t j = 0; j < 6; ++j) {
    const auto occ_plain = solve_fermi_level(f.eps, 6.0, 0.01, 2.0);
    EXPECT_EQ(occ_reordered.occupations[j], occ_plain.occupations[r.order[j]]);
  }
  const Mat d_reordered = density_from_occupations(r.mos, occ_reordered.occupations, 2.0);
  const Mat d_plain =
      density_from_occupations(f.c, solve_fermi_level(f.eps, 6.0, 0.01, 2.0).occupations, 2.0);
  EXPECT_LT((d_reordered - d_plain).cwiseAbs().maxCoeff(), 1e-12);
  // The electron count of the density is that of the occupations: tr(D S) = 6.
  EXPECT_NEAR((d_reordered * f.s).trace(), 6.0, 1e-10);

  const auto ascending = solve_fermi_level(f.eps, 6.0, 0.01, 2.0);
  const Mat d_mismatched = density_from_occupations(r.mos, ascending.occupations, 2.0);
  EXPECT_GT((d_mismatched - d_plain).cwiseAbs().maxCoeff(), 1e-3);
}

// The occupation step of the closed-shell loop: integer occupations go to the
// columns the maximum-overlap method chose, not to the lowest energies.
TEST(MomOccupation, IntegerOccupationsGoToTheMomSelection) {
  const auto f = make_fixture();
  const Mat ref = cols(f.c, {0, 1, 4});
  const auto r = occupy_closed_shell(f.c, f.eps, f.s, &ref, 3, std::nullopt, 6.0);
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(r.occupations[j], j < 3 ? 1.0 : 0.0);
  }
  // energies follow the columns: the occupied block carries eps 0, 1 and 4
  std::vector<double> occ_eps(r.eps.begin(), r.eps.begin() + 3);
  std::sort(occ_eps.begin(), occ_eps.end());
  EXPECT_EQ(occ_eps, (std::vector<double>{f.eps[0], f.eps[1], f.eps[4]}));
  EXPECT_EQ(std::vector<double>(r.eps.begin() + 3, r.eps.end()),
            (std::vector<double>{f.eps[2], f.eps[3], f.eps[5]}));
  EXPECT_LT((r.density - 2.0 * ref * ref.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_FALSE(r.smearing);

  // Without a reference: aufbau, the input untouched.
  const auto a = occupy_closed_shell(f.c, f.eps, f.s, nullptr, 3, 0.0, 6.0);  // sigma 0 = off
  EXPECT_EQ(a.mos, f.c);
  EXPECT_EQ(a.eps, f.eps);
  const Mat low = f.c.leftCols(3);
  EXPECT_LT((a.density - 2.0 * low * low.transpose()).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(MomOccupation, SmearingAfterMomKeepsOccupationsWithTheirColumns) {
  auto f = make_fixture();
  f.eps = {-1.0, -0.6, -0.31, -0.30, 0.2, 0.5};
  const Mat ref = cols(f.c, {0, 1, 4});
  const auto r = occupy_closed_shell(f.c, f.eps, f.s, &ref, 3, 0.01, 6.0);
  ASSERT_TRUE(r.smearing);
  const auto plain = solve_fermi_level(f.eps, 6.0, 0.01, 2.0);
  for (std::size_t j = 0; j < 6; ++j) {
    // column j came from some input column; its occupation is that column's
    const auto src =
        static_cast<std::size_t>(std::find(f.eps.begin(), f.eps.end(), r.eps[j]) - f.eps.begin());
    EXPECT_EQ(r.mos.col(j), f.c.col(src));
    EXPECT_EQ(r.occupations[j], plain.occupations[src]);
  }
  EXPECT_EQ(r.occupations, r.smearing->occupations);
  const auto no_mom = occupy_closed_shell(f.c, f.eps, f.s, nullptr, 3, 0.01, 6.0);
  EXPECT_LT((r.density - no_mom.density).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_NEAR((r.density * f.s).trace(), 6.0, 1e-10);
  EXPECT_NEAR(r.smearing->mu, no_mom.smearing->mu, 1e-15);
}

TEST(MomOccupation, SmearingErrorsPassThrough) {
  const auto f = make_fixture();
  EXPECT_THROW(occupy_closed_shell(f.c, f.eps, f.s, nullptr, 3, 0.01, 20.0), quelix::QuelixError);
}
