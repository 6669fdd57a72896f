// The three-centre one-electron kernel on groups of shell pairs of one pair of centres
// (primitives shared between shells of a centre evaluated once): equal to the kernel
// pair by pair and to the nuclear-attraction engine, in both kernels, and its refusals.

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/cosx_a.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/md3c1e.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using Point = std::array<double, 3>;
using Pair = std::array<std::size_t, 2>;

core::Molecule formaldehyde() {
  const double b = core::kBohrPerAngstrom;
  core::Molecule m;
  m.atoms = {core::Atom{"C", {0.0, 0.0, 0.0}, 6, 0, false},
             core::Atom{"O", {0.0, 0.0, 1.205 * b}, 8, 0, false},
             core::Atom{"H", {0.0, 0.943 * b, -0.587 * b}, 1, 0, false},
             core::Atom{"H", {0.0, -0.943 * b, -0.587 * b}, 1, 0, false}};
  return m;
}

// Near points (some blocks mixed), one on a nucleus, and a block of eight far ones where
// every primitive pair is in the asymptotic range.
std::vector<Point> points() {
  std::vector<Point> p;
  for (int k = 0; k < 13; ++k) p.push_back({0.4 * std::sin(1.3 * k), 1.7 * std::cos(0.8 * k), -1.0 + 0.3 * k});
  p.push_back({0.0, 0.0, 0.0});
  p.push_back({2.0, 3.0, -4.0});
  p.push_back({0.0, 0.0, 1.205 * core::kBohrPerAngstrom});
  for (int k = 0; k < 8; ++k) p.push_back({14.0 + k, -9.0 + 0.5 * k, 11.0 - k});
  p.push_back({0.1, 0.2, 0.3});  // a block of one point padded with itself
  return p;
}

// Runs of shells on one centre, [first, end).
std::vector<Pair> centres(const Md3c1e& k) {
  std::vector<Pair> runs;
  const auto& sh = k.shells();
  for (std::size_t s = 0; s < sh.size(); ++s)
    if (s == 0 || sh[s].center != sh[s - 1].center)
      runs.push_back({s, s + 1});
    else
      runs.back()[1] = s + 1;
  return runs;
}

struct Case {
  const char* name;
  core::Molecule mol;
  const char* basis;
};

TEST(Md3c1eGroup, EqualsPairByPairAndTheEngine) {
  const std::vector<Case> cases = {{"water/cc-pvdz", testing::water(), "cc-pvdz"},
                                   {"formaldehyde/def2-svp", formaldehyde(), "def2-svp"}};
  const std::vector<Point> pts = points();
  const std::size_t n = pts.size();
  for (const Case& c : cases) {
    const PreparedBasis pb = PreparedBasis::create(c.mol, core::bundled(c.basis));
    Engine nuc = Engine::new_1e(OneElectronOp::Nuclear, pb, kDefaultPrecision);
    std::vector<CosxAMatrix> ref;
    for (const Point& p : pts) ref.push_back(a_matrix_at_point_with(nuc, pb, p, nullptr, 0.0));
    for (bool portable : {false, true}) {
      Md3c1e k = Md3c1e::create(pb);
      if (portable) k.force_portable_kernel();
      Md3c1eScratch scratch;
      const std::vector<Pair> runs = centres(k);
      for (std::size_t ca = 0; ca < runs.size(); ++ca)
        for (std::size_t cb = 0; cb <= ca; ++cb) {
          std::vector<Pair> group;
          std::size_t total = 0;
          for (std::size_t i = runs[ca][0]; i < runs[ca][1]; ++i)
            for (std::size_t j = runs[cb][0]; j < runs[cb][1] && j <= i; ++j) {
              group.push_back({i, j});
              total += k.shells()[i].nfunc * k.shells()[j].nfunc * n;
            }
          std::vector<double> out(total + 2, -7.0);
          k.pair_group_block(group, pts, scratch, out);
          EXPECT_EQ(out[total], -7.0);
          EXPECT_EQ(out[total + 1], -7.0);
          std::size_t off = 0;
          for (const auto& [i, j] : group) {
            const ShellData& a = k.shells()[i];
            const ShellData& b = k.shells()[j];
            std::vector<double> one(a.nfunc * b.nfunc * n);
            k.pair_block(i, j, pts, scratch, one);
            for (std::size_t fi = 0; fi < a.nfunc; ++fi)
              for (std::size_t fj = 0; fj < b.nfunc; ++fj)
                for (std::size_t g = 0; g < n; ++g) {
                  const std::size_t e = (fi * b.nfunc + fj) * n + g;
                  const double got = out[off + e];
                  ASSERT_NEAR(got, one[e], 1e-12 * std::max(1.0, std::abs(one[e])))
                      << c.name << (portable ? " portable" : "") << " pair " << i << "," << j << " point " << g;
                  const double want = ref[g].a(static_cast<Eigen::Index>(a.first + fi),
                                               static_cast<Eigen::Index>(b.first + fj));
                  ASSERT_NEAR(got, want, 1e-10) << c.name << " pair " << i << "," << j << " point " << g;
                }
            off += one.size();
          }
        }
    }
  }
}

TEST(Md3c1eGroup, SharedPrimitivesAreFound) {
  // cc-pVDZ oxygen: 1s and 2s contract the same primitives. A group of their pairs in
  // any order equals the pairs alone, each block where its place in the group puts it.
  const PreparedBasis pb = PreparedBasis::create(testing::water(), core::bundled("cc-pvdz"));
  const Md3c1e k = Md3c1e::create(pb);
  const std::vector<Point> pts = points();
  const std::size_t n = pts.size();
  Md3c1eScratch scratch;
  const std::vector<Pair> group = {{1, 1}, {0, 0}, {1, 0}};
  std::vector<double> out(3 * n);
  k.pair_group_block(group, pts, scratch, out);
  for (std::size_t p = 0; p < group.size(); ++p) {
    std::vector<double> one(n);
    k.pair_block(group[p][0], group[p][1], pts, scratch, one);
    for (std::size_t g = 0; g < n; ++g) EXPECT_NEAR(out[p * n + g], one[g], 1e-12 * std::max(1.0, std::abs(one[g])));
  }
}

TEST(Md3c1eGroup, BoysValuesOfEightLanes) {
  // The vector kernel's Boys values (table to x = 45, asymptotic form beyond) against
  // the scalar evaluation and, for F_0, against sqrt(pi/x) erf(sqrt x)/2, across the
  // switch points 35 and 45 and in blocks that mix near and far lanes. From x = 45 on
  // both drop e^-x (about 3e-22 absolute in F_m at 45; the scalar form keeps it at 45
  // itself).
  const std::vector<double> xs = {0.0,  1e-9, 0.06, 0.9,  2.5,  7.3,  12.0, 19.99, 30.1, 34.95, 35.0, 35.06,
                                  38.4, 41.7, 44.9, 44.99, 45.0, 45.01, 47.3, 60.0, 150.0, 3.0e3, 0.49, 5.5};
  for (int L = 0; L <= 9; ++L)
    for (std::size_t b = 0; b + 8 <= xs.size(); b += 8) {
      double got[10 * 8];
      boys_tabulated_lanes(L, xs.data() + b, got);
      for (std::size_t q = 0; q < 8; ++q) {
        const double x = xs[b + q];
        double want[10];
        boys_tabulated(L, x, want);
        for (int m = 0; m <= L; ++m)
          EXPECT_NEAR(got[m * 8 + q], want[m], 2e-14 * want[m] + 1e-21) << "L " << L << " m " << m << " x " << x;
        const double f0 = x == 0.0 ? 1.0 : 0.5 * std::sqrt(M_PI / x) * std::erf(std::sqrt(x));
        if (x > 1e-6) {
          EXPECT_NEAR(got[q], f0, 1e-14 * f0) << "x " << x;
        }
      }
    }
}

TEST(Md3c1eGroup, Refusals) {
  const PreparedBasis pb = PreparedBasis::create(testing::water(), core::bundled("cc-pvdz"));
  const Md3c1e k = Md3c1e::create(pb);
  const std::vector<Point> pts = points();
  Md3c1eScratch scratch;
  std::vector<double> none;
  EXPECT_NO_THROW(k.pair_group_block(std::vector<Pair>{}, pts, scratch, none));
  EXPECT_NO_THROW(k.pair_group_block(std::vector<Pair>{{0, 0}}, {}, scratch, none));
  const std::size_t ns = pb.nshells;
  auto message = [&](const std::vector<Pair>& group, std::size_t size) {
    std::vector<double> out(size);
    try {
      k.pair_group_block(group, pts, scratch, out);
    } catch (const QuelixError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({{0, 0}, {ns, 0}}, 1000),
            "General error: md3c1e::pair_group_block: shell index out of range (" + std::to_string(ns) + ", 0) for " +
                std::to_string(ns) + " shells");
  // Shell 0 sits on the oxygen, the last shell on a hydrogen.
  EXPECT_EQ(message({{0, 0}, {ns - 1, 0}}, 1000),
            "General error: md3c1e::pair_group_block: shell pair (" + std::to_string(ns - 1) +
                ", 0) does not sit on the centres of the group's first pair");
  EXPECT_EQ(message({{0, 0}, {1, 0}}, 2 * pts.size() - 1),
            "General error: md3c1e::pair_group_block: out has " + std::to_string(2 * pts.size() - 1) +
                " elements, need " + std::to_string(2 * pts.size()));
}

}  // namespace
}  // namespace quelix::integrals
