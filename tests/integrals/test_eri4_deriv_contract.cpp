// The four-centre first-derivative contraction sum_{abcd} w_abcd d(ab|cd)/dX, made by the
// own code (shells up to d, raised and lowered shells from the plain recursions) without
// forming the derivative blocks, against the same weights contracted with the library's
// derivative blocks (compute_eri_deriv_quartet) on every quartet of small systems in every
// shell order: every class of s, p and d shells, pure and Cartesian d, solid-harmonic p,
// generally contracted and single-primitive shells. Quartets the own code does not serve
// (f shells, four d shells) report so and are left to the library.

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "molecules.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/hermite.hpp"
#include "quelix/integrals/operator.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::formaldehyde;

struct Case {
  const char* name;
  core::Molecule mol;
  core::BasisSet basis;
  std::size_t stride;  // every stride-th quartet of the enumeration (all orders still met)
};

struct Tally {
  std::set<std::array<int, 4>> served;  // classes the own code contracted
  std::size_t declined = 0, screened = 0;
};

Tally compare_all(const Case& c) {
  const PreparedBasis pb = PreparedBasis::create(c.mol, c.basis);
  // A tight target: both codes keep every primitive quartet that matters at 1e-12.
  Engine e = Engine::new_2e_deriv(Operator::coulomb(), pb, 1e-16);
  Tally t;
  const std::size_t n = pb.nshells;
  double worst = 0.0;
  std::size_t k = 0;
  std::vector<double> w;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t cc = 0; cc < n; ++cc)
        for (std::size_t d = 0; d < n; ++d, ++k) {
          if (k % c.stride != 0) continue;
          const std::size_t size = pb.shell_dims[a] * pb.shell_dims[b] * pb.shell_dims[cc] * pb.shell_dims[d];
          w.resize(size);
          for (std::size_t q = 0; q < size; ++q) w[q] = std::cos(0.61 * static_cast<double>(q + k) + 0.3);
          std::array<double, 12> got{};
          got.fill(7.0);
          const int done = e.contract_eri_deriv_quartet(pb, a, b, cc, d, w, got);
          const std::array<int, 4> cls = {pb.shell_l[a], pb.shell_l[b], pb.shell_l[cc], pb.shell_l[d]};
          const bool in_reach = *std::max_element(cls.begin(), cls.end()) <= 2 &&
                                cls[0] + cls[1] + cls[2] + cls[3] < 8;
          EXPECT_EQ(done >= 0, in_reach) << a << " " << b << " " << cc << " " << d;
          if (done < 0) {
            ++t.declined;
            for (double v : got) EXPECT_EQ(v, 7.0);
            continue;
          }
          const std::span<const double> blocks = e.compute_eri_deriv_quartet(pb, a, b, cc, d);
          EXPECT_EQ(done == 0, blocks.empty()) << a << " " << b << " " << cc << " " << d;
          if (done == 0) {
            ++t.screened;
            for (double v : got) EXPECT_EQ(v, 0.0);
            continue;
          }
          if (blocks.empty()) continue;
          for (int x = 0; x < 12; ++x) {
            double ref = 0.0, scale = 0.0;
            for (std::size_t q = 0; q < size; ++q) {
              ref += w[q] * blocks[static_cast<std::size_t>(x) * size + q];
              scale += std::abs(w[q] * blocks[static_cast<std::size_t>(x) * size + q]);
            }
            // Relative to the sum of the magnitudes where that exceeds 1, absolute below: the
            // own code reaches a component through raised and lowered shells whose terms
            // cancel (a component zero by symmetry, a quartet on one atom), so its rounding
            // follows those terms (1e-14 seen), not the size of the result.
            const double diff = std::abs(got[static_cast<std::size_t>(x)] - ref);
            const double err = diff / std::max(1.0, scale);
            worst = std::max(worst, err);
            EXPECT_LE(err, 1e-12) << c.name << " (" << a << " " << b << "|" << cc << " " << d << ") component " << x;
          }
          t.served.insert(cls);
        }
  EXPECT_LE(worst, 1e-12) << c.name;
  return t;
}

TEST(Eri4DerivContract, EqualsTheContractedDerivativeBlocks) {
  // Without AVX2 and FMA the library serves every quartet.
  if (!hermite::cpu_has_avx2_fma()) GTEST_SKIP() << "the own derivative code needs AVX2 and FMA";
  const Case cases[] = {
      // Generally contracted s shells sharing exponents, pure d.
      {"water/cc-pVDZ", testing::water(), testing::cc_pvdz(), 1},
      // Segmented, one-primitive valence shells, pure d, four distinct centres off the axes.
      {"formaldehyde/def2-SVP", formaldehyde(), core::bundled("def2-svp"), 3},
      // Cartesian d and solid-harmonic p on H; f on O is declined.
      {"water/cc-pVDZ+f", quelix_test::skew_water(), testing::cc_pvdz_plus_f(), 2},
  };
  std::set<std::array<int, 4>> all;
  std::size_t declined = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tally t = compare_all(c);
    all.insert(t.served.begin(), t.served.end());
    declined += t.declined;
  }
  // Every class of s, p and d shells in every order but four d shells: 3^4 - 1.
  EXPECT_EQ(all.size(), 80u);
  EXPECT_GT(declined, 0u);
}

// A quartet of a far pair: screened out by both codes alike.
TEST(Eri4DerivContract, AFarQuartetIsZero) {
  core::Molecule mol;
  mol.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
  mol.atoms.push_back({"H", {0.0, 0.0, 400.0}, 1, 0, false});
  const PreparedBasis pb = PreparedBasis::create(mol, core::bundled("def2-svp"));
  Engine e = Engine::new_2e_deriv(Operator::coulomb(), pb, kDefaultPrecision);
  std::size_t far = 0;
  while (pb.shell_atom[far] != 1) ++far;
  const std::vector<double> w(pb.shell_dims[0] * pb.shell_dims[far] * pb.shell_dims[0] * pb.shell_dims[far], 1.0);
  std::array<double, 12> got{};
  got.fill(7.0);
  const int done = e.contract_eri_deriv_quartet(pb, 0, far, 0, far, w, got);
  const std::span<const double> blocks = e.compute_eri_deriv_quartet(pb, 0, far, 0, far);
  EXPECT_TRUE(blocks.empty());
  if (done >= 0) {
    EXPECT_EQ(done, 0);
    for (double v : got) EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
}  // namespace quelix::integrals
