// First derivatives of overlap, kinetic and nuclear-attraction integrals (own kernel)
// against central finite differences of the library's plain integrals, and the
// translational invariance of the basis-centre and operator-centre components.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::bent_water;
using testing::cc_pvdz;
using testing::cc_pvdz_plus_f;

// The matrix of a one-electron operator; nuclear attraction from the nuclei plus `extra`.
std::vector<double> matrix(OneElectronOp op, const PreparedBasis& pb, const std::vector<CAtom>& extra) {
  Engine e = Engine::new_1e(op, pb, kDefaultPrecision);
  // The nuclear operator needs its charges before any block is computed; this call supplies the
  // nuclei of pb together with the extra ones.
  if (op == OneElectronOp::Nuclear) e.set_point_charges_extra(pb, extra);
  const std::size_t n = pb.nbasis;
  std::vector<double> m(n * n);
  // Both orders of each shell pair are computed, so the full matrix is filled without relying on
  // symmetry.
  for (std::size_t i = 0; i < pb.nshells; ++i)
    for (std::size_t j = 0; j < pb.nshells; ++j) {
      auto blk = e.compute_1e_block(pb, i, j);
      const std::size_t ni = pb.shell_dims[i], nj = pb.shell_dims[j];
      for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b)
          m[(pb.shell_offsets[i] + a) * n + pb.shell_offsets[j] + b] = blk[a * nj + b];
    }
  return m;
}

// Analytic derivative matrices: one nbf x nbf matrix per coordinate of every centre
// (atoms first, then the extra charges), assembled from the derivative blocks.
std::vector<double> gradient(OneElectronOp op, const PreparedBasis& pb, const std::vector<CAtom>& extra,
                             double* worst_invariance) {
  Engine e = Engine::new_1e_deriv(op, pb, kDefaultPrecision);
  const bool nuclear = op == OneElectronOp::Nuclear;
  if (nuclear) e.set_point_charges_extra(pb, extra);
  const std::size_t natoms = pb.atoms.size();
  // Only the nuclear operator has centres of its own; for overlap and kinetic a block holds just
  // the bra and ket derivatives.
  const std::size_t ncharges = nuclear ? natoms + extra.size() : 0;
  const std::size_t ncentres = natoms + extra.size();
  const std::size_t n = pb.nbasis;
  std::vector<double> g(3 * ncentres * n * n, 0.0);
  *worst_invariance = 0.0;
  for (std::size_t i = 0; i < pb.nshells; ++i)
    for (std::size_t j = 0; j < pb.nshells; ++j) {
      auto blk = e.compute_1e_deriv_block_n(pb, i, j, ncharges);
      const std::size_t ni = pb.shell_dims[i], nj = pb.shell_dims[j], count = ni * nj;
      // Six components belong to the bra and ket centres and three to each charge. Three nuclei
      // and one extra charge give 6 + 12 = 18, each a row-major block of count values.
      EXPECT_EQ(blk.size(), count * (6 + 3 * ncharges));
      // Contributions are accumulated, not assigned: one atom can carry the bra shell, the ket
      // shell and a charge at once, and its total derivative is the sum of all three.
      auto add = [&](std::size_t centre, std::size_t comp) {
        for (int x = 0; x < 3; ++x)
          for (std::size_t a = 0; a < ni; ++a)
            for (std::size_t b = 0; b < nj; ++b)
              g[((3 * centre + x) * n + pb.shell_offsets[i] + a) * n + pb.shell_offsets[j] + b] +=
                  blk[(comp + x) * count + a * nj + b];
      };
      add(pb.shell_atom[i], 0);
      add(pb.shell_atom[j], 3);
      // Charges are ordered nuclei first, then extras, so charge index c is also the centre index
      // in g.
      for (std::size_t c = 0; c < ncharges; ++c) add(c, 6 + 3 * c);
      for (int x = 0; x < 3; ++x)
        for (std::size_t k = 0; k < count; ++k) {
          double s = 0.0;
          // Moving the bra, the ket and all charges together leaves an integral unchanged, so the
          // derivatives along one axis must sum to zero. This is checked per block, before
          // contributions are merged by atom.
          for (std::size_t c = 0; c < 2 + ncharges; ++c) s += blk[(3 * c + x) * count + k];
          *worst_invariance = std::max(*worst_invariance, std::abs(s));
        }
    }
  return g;
}

struct Case {
  const char* name;
  core::BasisSet (*basis)();
  OneElectronOp op;
};

class OneBodyDerivative : public ::testing::TestWithParam<Case> {};

TEST_P(OneBodyDerivative, MatchesCentralDifferences) {
  const Case& c = GetParam();
  const core::BasisSet basis = c.basis();
  const core::Molecule mol = bent_water();
  // An extra point charge: its components are the field integrals.
  const std::vector<CAtom> extra =
      c.op == OneElectronOp::Nuclear ? std::vector<CAtom>{{0.7, 1.1, -0.4, 2.0}} : std::vector<CAtom>{};
  const PreparedBasis pb = PreparedBasis::create(mol, basis);
  double invariance = 0.0;
  const auto g = gradient(c.op, pb, extra, &invariance);
  EXPECT_LT(invariance, 1e-12) << c.name;

  // The truncation error of a central difference scales with h^2 = 2.5e-9, while rounding error
  // grows as 1/h. The step keeps both below the 1e-7 tolerance.
  const double h = 5e-5;
  const std::size_t n = pb.nbasis;
  const std::size_t ncentres = mol.atoms.size() + extra.size();
  double worst = 0.0;
  for (std::size_t centre = 0; centre < ncentres; ++centre)
    for (int x = 0; x < 3; ++x) {
      std::vector<double> mp, mm;
      for (int sign : {+1, -1}) {
        core::Molecule m = mol;
        std::vector<CAtom> q = extra;
        if (centre < mol.atoms.size()) {
          m.atoms[centre].position[x] += sign * h;
        } else {
          // The charge keeps its coordinates in separate members, so pointers let x select one.
          // Subtracting the atom count turns the centre index into an index of q.
          double* r[3] = {&q[centre - mol.atoms.size()].x, &q[centre - mol.atoms.size()].y,
                          &q[centre - mol.atoms.size()].z};
          *r[x] += sign * h;
        }
        // The basis is rebuilt from the displaced molecule, so an atom's functions and its nucleus
        // move together, matching the summed derivative in gradient.
        const PreparedBasis shifted = PreparedBasis::create(m, basis);
        (sign > 0 ? mp : mm) = matrix(c.op, shifted, q);
      }
      for (std::size_t k = 0; k < n * n; ++k) {
        const double fd = (mp[k] - mm[k]) / (2 * h);
        // Same layout as gradient: matrix 3 * centre + x, then element k in row-major order.
        worst = std::max(worst, std::abs(fd - g[(3 * centre + x) * n * n + k]));
      }
    }
  EXPECT_LT(worst, 1e-7) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Bases, OneBodyDerivative,
    ::testing::Values(Case{"overlap cc-pvdz", cc_pvdz, OneElectronOp::Overlap},
                      Case{"kinetic cc-pvdz", cc_pvdz, OneElectronOp::Kinetic},
                      Case{"nuclear cc-pvdz", cc_pvdz, OneElectronOp::Nuclear},
                      Case{"overlap with f", cc_pvdz_plus_f, OneElectronOp::Overlap},
                      Case{"kinetic with f", cc_pvdz_plus_f, OneElectronOp::Kinetic},
                      Case{"nuclear with f", cc_pvdz_plus_f, OneElectronOp::Nuclear}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores here, and the names must stay
      // distinct after replacement: "overlap cc-pvdz" becomes "overlap_cc_pvdz".
      std::string s = info.param.name;
      for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

// The component count follows the charges the engine holds, and the buffer grows past
// its initial size for many charges.
TEST(OneBodyDerivativeLayout, ComponentsPerCharge) {
  const PreparedBasis pb = PreparedBasis::create(testing::water(), cc_pvdz());
  Engine e = Engine::new_1e_deriv(OneElectronOp::Nuclear, pb, kDefaultPrecision);
  // An empty list still leaves the three nuclei, so a d-d block has 5 * 5 = 25 elements and 6 + 3
  // * 3 = 15 components.
  e.set_point_charges_extra(pb, {});
  const std::size_t d = 5;  // the O d shell
  EXPECT_EQ(e.compute_1e_deriv_block(pb, d, d).size(), 25u * 15u);
  std::vector<CAtom> extra;
  for (int k = 0; k < 10; ++k) extra.push_back({0.1 * k, 1.0 + k, -2.0, 0.5 * k});
  e.set_point_charges_extra(pb, extra);
  // Ten extras make 13 charges and 6 + 39 = 45 components, 1125 values in all. The count passed
  // must agree with the charges set just before.
  EXPECT_EQ(e.compute_1e_deriv_block_n(pb, d, d, 13).size(), 25u * 45u);
  Engine s = Engine::new_1e_deriv(OneElectronOp::Overlap, pb, kDefaultPrecision);
  // Overlap has no charge components: a d shell with an s shell gives 5 elements for each of the
  // six.
  EXPECT_EQ(s.compute_1e_deriv_block(pb, d, 0).size(), 5u * 6u);
}

}  // namespace
}  // namespace quelix::integrals
