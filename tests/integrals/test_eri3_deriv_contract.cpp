// The three-centre derivative contraction sum_{p, i, j} w[p, i, j] d(P_p|m_i n_j)/dX, made
// from plain integrals over shells of l +- 1 without forming the derivative blocks,
// against the same weights contracted with the library's derivative blocks
// (compute_eri3_deriv: the four-centre derivative code with a unit shell, or for auxiliary
// l > 4 its own shifted blocks), on a table of shell classes up to auxiliary l = 5 and
// orbital l = 4, with solid-harmonic and with Cartesian shells.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {
namespace {

// O at the origin, H off every axis, so that no derivative vanishes by symmetry.
core::Molecule hydroxyl() {
  core::Molecule m;
  m.atoms.push_back({"O", {0.0, 0.0, 0.0}, 8, 0, false});
  m.atoms.push_back({"H", {1.1, 0.7, -0.4}, 1, 0, false});
  m.multiplicity = 2;
  return m;
}

// The first shell of angular momentum l on atom `atom`.
std::size_t shell_with(const PreparedBasis& b, int l, std::size_t atom) {
  for (std::size_t s = 0; s < b.nshells; ++s)
    if (b.shell_l[s] == l && b.shell_atom[s] == atom) return s;
  ADD_FAILURE() << "no shell of l = " << l << " on atom " << atom;
  return 0;
}

struct ClassCase {
  int lp, lm, ln;
  std::size_t ap, am, an;  // atoms of the three shells (0 = O, 1 = H)
  bool cartesian = false;  // every shell of both bases as Cartesian components
};

// The basis with every shell Cartesian.
core::BasisSet cartesian(core::BasisSet b) {
  for (auto& [z, shells] : b.shells)
    for (core::Shell& s : shells) s.pure = false;
  return b;
}

std::string class_name(const ::testing::TestParamInfo<ClassCase>& info) {
  const ClassCase& c = info.param;
  return "P" + std::to_string(c.lp) + "at" + std::to_string(c.ap) + "_m" + std::to_string(c.lm) + "at" +
         std::to_string(c.am) + "_n" + std::to_string(c.ln) + "at" + std::to_string(c.an) +
         (c.cartesian ? "_cart" : "");
}

class Eri3DerivContract : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Eri3DerivContract, EqualsTheContractedDerivativeBlocks) {
  const ClassCase c = GetParam();
  const core::Molecule mol = hydroxyl();
  const core::BasisSet orbital = core::bundled("aug-cc-pvqz"), fitting = core::bundled("aug-cc-pvqz-rifit");
  const PreparedBasis pb = PreparedBasis::create(mol, c.cartesian ? cartesian(orbital) : orbital);
  const PreparedBasis aux = PreparedBasis::create(mol, c.cartesian ? cartesian(fitting) : fitting);
  const Operator op = Operator::coulomb();
  const std::size_t s = shell_with(aux, c.lp, c.ap);
  const std::size_t m = shell_with(pb, c.lm, c.am);
  const std::size_t n = shell_with(pb, c.ln, c.an);
  const std::size_t count = aux.shell_dims[s] * pb.shell_dims[m] * pb.shell_dims[n];
  std::vector<double> w(count);
  for (std::size_t k = 0; k < count; ++k) w[k] = std::cos(0.61 * static_cast<double>(k) + 0.3);

  Engine engine = Engine::new_3center_deriv(op, pb, aux, 1e-14);
  const std::span<const double> d = engine.compute_eri3_deriv(pb, aux, s, m, n);
  ASSERT_GE(d.size(), 9 * count);
  std::array<double, 9> ref{}, scale{};
  for (int x = 0; x < 9; ++x)
    for (std::size_t k = 0; k < count; ++k) {
      ref[x] += w[k] * d[x * count + k];
      scale[x] += std::abs(w[k] * d[x * count + k]);
    }
  std::array<double, 9> got{};
  ASSERT_TRUE(engine.contract_eri3_deriv(pb, aux, s, m, n, w, got));
  for (int x = 0; x < 9; ++x)
    EXPECT_NEAR(got[x], ref[x], 1e-12 * std::max(1.0, scale[x])) << "component " << x;
  // The engine made for the contraction alone gives the same bits.
  Engine contracting = Engine::new_3center_deriv_contract(op, pb, aux, 1e-14);
  std::array<double, 9> alone{};
  ASSERT_TRUE(contracting.contract_eri3_deriv(pb, aux, s, m, n, w, alone));
  for (int x = 0; x < 9; ++x) EXPECT_EQ(alone[x], got[x]) << "component " << x;
  // One centre differentiated alone: its sums, and minus them as the sum of the other two
  // (translation invariance), put on the first of those.
  for (int lone = 0; lone < 3; ++lone) {
    std::array<double, 9> one{};
    ASSERT_TRUE(contracting.contract_eri3_deriv(pb, aux, s, m, n, w, one, lone));
    const int first = lone == 0 ? 1 : 0, second = lone == 2 ? 1 : 2;
    for (int x = 0; x < 3; ++x) {
      const double tol = 1e-12 * std::max({1.0, scale[3 * lone + x], scale[3 * first + x], scale[3 * second + x]});
      EXPECT_NEAR(one[3 * lone + x], ref[3 * lone + x], tol) << "lone " << lone << " x " << x;
      EXPECT_NEAR(one[3 * first + x], ref[3 * first + x] + ref[3 * second + x], tol)
          << "lone " << lone << " x " << x;
      EXPECT_EQ(one[3 * second + x], 0.0);
    }
  }
  // The sums are not trivially small: every centre moves the block.
  for (int centre = 0; centre < 3; ++centre) {
    if (!(c.ap == c.am && c.am == c.an)) {
      EXPECT_GT(std::abs(ref[3 * centre]) + std::abs(ref[3 * centre + 1]) + std::abs(ref[3 * centre + 2]), 1e-8);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, Eri3DerivContract,
    ::testing::Values(ClassCase{0, 0, 0, 1, 0, 1}, ClassCase{1, 1, 0, 0, 1, 0},
                      ClassCase{2, 1, 1, 1, 0, 1}, ClassCase{3, 2, 2, 0, 1, 0},
                      ClassCase{2, 2, 2, 1, 0, 0}, ClassCase{4, 3, 2, 1, 0, 1},
                      ClassCase{4, 4, 4, 1, 0, 0}, ClassCase{0, 4, 3, 1, 0, 1},
                      ClassCase{3, 4, 1, 0, 0, 1}, ClassCase{5, 4, 3, 0, 0, 1},
                      ClassCase{5, 2, 0, 0, 1, 1}, ClassCase{5, 3, 3, 0, 1, 1},
                      // Every centre apart and one pair on one atom, high fitting functions
                      // on low orbital pairs (g on d d, h on d p, g on g s).
                      ClassCase{4, 0, 0, 1, 0, 0}, ClassCase{4, 1, 0, 1, 0, 1},
                      ClassCase{4, 1, 1, 0, 1, 1}, ClassCase{4, 2, 2, 1, 0, 1},
                      ClassCase{5, 0, 0, 0, 1, 1}, ClassCase{5, 2, 1, 0, 1, 0},
                      ClassCase{4, 4, 0, 0, 0, 1}, ClassCase{2, 2, 0, 1, 0, 1},
                      ClassCase{3, 3, 2, 1, 0, 0},
                      // The highest l on the second orbital shell, and a tie of the
                      // auxiliary shell with the first.
                      ClassCase{1, 0, 2, 1, 0, 1}, ClassCase{0, 1, 3, 0, 1, 0},
                      ClassCase{2, 0, 4, 1, 1, 0}, ClassCase{3, 3, 1, 0, 1, 0},
                      // Cartesian shells.
                      ClassCase{1, 1, 0, 0, 1, 0, true}, ClassCase{2, 2, 1, 1, 0, 1, true},
                      ClassCase{3, 2, 2, 1, 0, 0, true}, ClassCase{4, 2, 2, 1, 0, 1, true},
                      ClassCase{5, 2, 1, 0, 1, 0, true}, ClassCase{4, 4, 3, 1, 0, 1, true},
                      ClassCase{1, 0, 3, 1, 0, 1, true}, ClassCase{0, 2, 1, 0, 1, 0, true}),
    class_name);

// A block the library screens out (a tight far pair) reports nothing.
TEST(Eri3DerivContract, AFarBlockIsZero) {
  core::Molecule mol;
  mol.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
  mol.atoms.push_back({"H", {0.0, 0.0, 400.0}, 1, 0, false});
  const PreparedBasis pb = PreparedBasis::create(mol, core::bundled("def2-svp"));
  const PreparedBasis aux = PreparedBasis::create(mol, core::bundled("def2-universal-jkfit"));
  Engine engine = Engine::new_3center_deriv(Operator::coulomb(), pb, aux, 1e-14);
  const std::size_t m = shell_with(pb, 0, 0), n = shell_with(pb, 0, 1), s = shell_with(aux, 0, 0);
  const std::vector<double> w(aux.shell_dims[s] * pb.shell_dims[m] * pb.shell_dims[n], 1.0);
  std::array<double, 9> got{};
  got.fill(7.0);
  const bool any = engine.contract_eri3_deriv(pb, aux, s, m, n, w, got);
  const std::span<const double> d = engine.compute_eri3_deriv(pb, aux, s, m, n);
  EXPECT_EQ(any, !d.empty());
  if (!any) {
    for (double v : got) EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
}  // namespace quelix::integrals
