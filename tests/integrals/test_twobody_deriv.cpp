// First derivatives of 2-, 3- and 4-centre Coulomb integrals against central finite
// differences of the plain integrals.

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::bent_water;
using testing::cc_pvdz;

// Shells of water/cc-pVDZ: O 0-5 (s s s p p d), H1 6-8 (s s p), H2 9-11 (s s p).
struct Case {
  const char* name;
  std::vector<std::size_t> shells;  // the block's shells in argument order
};

// The length of the list picks the integral type, so it must hold two, three or four indices. For
// three, pb serves as both orbital and auxiliary basis, and s[0] is the auxiliary shell. The
// result is a view, which callers copy before they use it further.
std::span<const double> plain_block(Engine& e, const PreparedBasis& pb, const std::vector<std::size_t>& s) {
  if (s.size() == 2) return e.compute_eri2(pb, s[0], s[1]);
  if (s.size() == 3) return e.compute_eri3(pb, pb, s[0], s[1], s[2]);
  return e.compute_quartet(pb, s[0], s[1], s[2], s[3]);
}

class TwoBodyDerivative : public ::testing::TestWithParam<Case> {};

// Moving an atom moves every shell on it, so the analytic side sums the derivatives of all shells
// on that atom before it is compared with the finite difference.
TEST_P(TwoBodyDerivative, MatchesCentralDifferences) {
  const Case& c = GetParam();
  const core::BasisSet basis = cc_pvdz();
  const core::Molecule mol = bent_water();
  const PreparedBasis pb = PreparedBasis::create(mol, basis);
  const Operator op = Operator::coulomb();
  const std::size_t nc = c.shells.size();
  Engine d = nc == 2   ? Engine::new_2center_deriv(op, pb, kNoScreening)
             : nc == 3 ? Engine::new_3center_deriv(op, pb, pb, kNoScreening)
                       : Engine::new_2e_deriv(op, pb, kNoScreening);
  std::span<const double> dv;
  if (nc == 2) dv = d.compute_eri2_deriv(pb, c.shells[0], c.shells[1]);
  if (nc == 3) dv = d.compute_eri3_deriv(pb, pb, c.shells[0], c.shells[1], c.shells[2]);
  if (nc == 4) dv = d.compute_eri_deriv_quartet(pb, c.shells[0], c.shells[1], c.shells[2], c.shells[3]);
  const std::vector<double> grad(dv.begin(), dv.end());
  // The gradient is 3 * nc consecutive blocks, one per shell and direction, each as long as the
  // plain block. An empty result would pass here with count 0, but scale would then stay 0 and the
  // test would still fail at the end.
  ASSERT_EQ(grad.size() % (3 * nc), 0u);
  const std::size_t count = grad.size() / (3 * nc);

  // The truncation error of a central difference goes as h squared, about 2.5e-9 here, and the
  // rounding error as machine precision over h, about 1e-12. Both leave room under the 1e-7
  // tolerance.
  const double h = 5e-5;
  double worst = 0.0, scale = 0.0;
  // Atoms that carry none of the block's shells are displaced too: for shells {5, 8} nothing sits
  // on H2, so analytic stays 0 and the difference must vanish as well.
  for (std::size_t atom = 0; atom < mol.atoms.size(); ++atom)
    for (int x = 0; x < 3; ++x) {
      std::vector<double> v[2];
      for (int k = 0; k < 2; ++k) {
        core::Molecule m = mol;
        m.atoms[atom].position[x] += (k == 0 ? h : -h);
        // The shell centres come from the molecule, so basis and engine are rebuilt for each
        // displacement. Atom order is unchanged, which keeps the shell indices valid.
        const PreparedBasis shifted = PreparedBasis::create(m, basis);
        Engine e = nc == 2   ? Engine::new_2center(op, shifted, kNoScreening)
                   : nc == 3 ? Engine::new_3center(op, shifted, shifted, kNoScreening)
                             : Engine::new_2e(op, shifted, kNoScreening);
        auto blk = plain_block(e, shifted, c.shells);
        ASSERT_EQ(blk.size(), count);
        v[k].assign(blk.begin(), blk.end());
      }
      for (std::size_t i = 0; i < count; ++i) {
        double analytic = 0.0;
        // For {5, 8, 3, 11}, shells 5 and 3 both sit on O, so its y derivative (x = 1) adds the
        // blocks starting at 1 * count (s = 0) and 7 * count (s = 2).
        for (std::size_t s = 0; s < nc; ++s)
          if (pb.shell_atom[c.shells[s]] == atom) analytic += grad[(3 * s + x) * count + i];
        const double fd = (v[0][i] - v[1][i]) / (2 * h);
        worst = std::max(worst, std::abs(fd - analytic));
        scale = std::max(scale, std::abs(analytic));
      }
    }
  EXPECT_GT(scale, 1e-3) << c.name;  // the block really depends on the geometry
  // With scale above 1e-3, this limits the error to less than one part in 10^4 of the largest
  // derivative.
  EXPECT_LT(worst, 1e-7) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Blocks, TwoBodyDerivative,
                         ::testing::Values(Case{"eri2_dp", {5, 8}}, Case{"eri2_ps", {11, 6}},
                                           Case{"eri3_d_pp", {5, 8, 11}},
                                           Case{"eri3_s_pp", {0, 8, 11}},
                                           Case{"eri3_p_ds", {4, 5, 9}},
                                           Case{"eri3_p_ss", {3, 6, 10}},
                                           Case{"eri4_dppp", {5, 8, 3, 11}},
                                           Case{"eri4_spdp", {6, 3, 5, 11}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quelix::integrals

namespace quelix::integrals {
namespace {

// Auxiliary h and i shells (beyond the 4-centre derivative code) and a Cartesian g shell.
TEST(ThreeCentreDerivative, HighAuxiliaryAngularMomentum) {
  const core::BasisSet basis = cc_pvdz();
  core::BasisSet auxset;
  auxset.name = "aux-hi";
  auxset.shells[8] = {testing::make_shell(5, {1.1, 0.45}, {0.6, 0.5}, true),
                      testing::make_shell(6, {0.9}, {1.0}, true),
                      testing::make_shell(4, {0.7}, {1.0}, false)};
  // Shells are keyed by atomic number, so both hydrogens get this one. The auxiliary indices are
  // then 0-2 on O, 3 on H1 and 4 on H2.
  auxset.shells[1] = {testing::make_shell(5, {0.8}, {1.0}, false)};
  const core::Molecule mol = bent_water();
  const PreparedBasis pb = PreparedBasis::create(mol, basis);
  const PreparedBasis aux = PreparedBasis::create(mol, auxset);
  Engine d = Engine::new_3center_deriv(Operator::coulomb(), pb, aux, kNoScreening);
  // (P | mu nu): O h, O i, O Cartesian g, H1 Cartesian h against (O d | H2 p) and (H1 p | O p).
  const std::size_t cases[][3] = {{0, 5, 11}, {1, 5, 11}, {2, 8, 3}, {3, 5, 8}, {0, 4, 9}};
  const double h = 5e-5;
  for (const auto& c : cases) {
    auto dv = d.compute_eri3_deriv(pb, aux, c[0], c[1], c[2]);
    const std::vector<double> grad(dv.begin(), dv.end());
    // Taken from the shell dimensions rather than from the gradient's length, so the next check
    // also catches an empty or short result.
    const std::size_t count = aux.shell_dims[c[0]] * pb.shell_dims[c[1]] * pb.shell_dims[c[2]];
    ASSERT_EQ(grad.size(), 9 * count);
    // The first index counts auxiliary shells and the other two orbital shells, so each needs its
    // own basis's atom map. Case {3, 5, 8} gives H1, O, H1, and a shift of H1 collects s = 0 and s
    // = 2.
    const std::size_t atom_of[3] = {aux.shell_atom[c[0]], pb.shell_atom[c[1]], pb.shell_atom[c[2]]};
    double worst = 0.0, scale = 0.0;
    for (std::size_t atom = 0; atom < mol.atoms.size(); ++atom)
      for (int x = 0; x < 3; ++x) {
        std::vector<double> v[2];
        for (int k = 0; k < 2; ++k) {
          core::Molecule m = mol;
          m.atoms[atom].position[x] += (k == 0 ? h : -h);
          const PreparedBasis spb = PreparedBasis::create(m, basis);
          // The auxiliary basis must move with the orbital one, or the difference would miss the
          // derivative on the auxiliary centre.
          const PreparedBasis saux = PreparedBasis::create(m, auxset);
          Engine e = Engine::new_3center(Operator::coulomb(), spb, saux, kNoScreening);
          auto blk = e.compute_eri3(spb, saux, c[0], c[1], c[2]);
          ASSERT_EQ(blk.size(), count);
          v[k].assign(blk.begin(), blk.end());
        }
        for (std::size_t i = 0; i < count; ++i) {
          double analytic = 0.0;
          for (int s = 0; s < 3; ++s)
            if (atom_of[s] == atom) analytic += grad[(3 * s + x) * count + i];
          worst = std::max(worst, std::abs((v[0][i] - v[1][i]) / (2 * h) - analytic));
          scale = std::max(scale, std::abs(analytic));
        }
      }
    // Both maxima start afresh for each case, so a block with tiny derivatives cannot hide behind
    // a larger one.
    EXPECT_GT(scale, 1e-3) << "aux shell " << c[0];
    EXPECT_LT(worst, 1e-7) << "aux shell " << c[0] << " pair " << c[1] << "," << c[2];
  }
}

}  // namespace
}  // namespace quelix::integrals
