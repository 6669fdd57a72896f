// Populations, dipole, potential and field of the water RHF density against psi4, the
// identities they obey (charge sums, field = -grad potential, translation), their
// refusals, and their independence of the thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/props/properties.hpp"
#include "error_text.hpp"
#include "water.hpp"

namespace {

using quelix_test::error_text;

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace props = quelix::props;
namespace scf = quelix::scf;
using quelix_test::ScfSystem;

using WaterDz = quelix_test::WaterScf;

const WaterDz& water_dz() {
  static const WaterDz w("cc-pvdz");
  return w;
}

// psi4 1.3.2 (Debian), scf_type pk, cc-pVDZ, symmetry c1, no_com, no_reorient,
// e_convergence 1e-11, d_convergence 1e-9, geometry of water_molecule() in bohr;
// oeprop MULLIKEN_CHARGES, LOWDIN_CHARGES, DIPOLE, ESP_AT_NUCLEI.
// Charges: wfn.atomic_point_charges() after each oeprop call. Dipole: nuclear dipole
// plus the contraction of 2 Da with MintsHelper.ao_dipole() (atomic units; psi4's own
// Debye print goes through its older conversion factor).
constexpr double kMullikenO = -0.30605024089204136;
constexpr double kLowdinO = -0.09497655235958824;
constexpr double kDipoleZ = -0.8094280725954694;
constexpr double kEspO = -22.34279123685866;  // ESP AT CENTER 1
constexpr double kEspH = -1.0033743824079702; // ESP AT CENTER 2

TEST(Populations, WaterMatchesPsi4) {
  const WaterDz& w = water_dz();
  const auto mull = props::mulliken_charges(w.sys.mol, w.sys.basis, w.density);
  const auto low = props::lowdin_charges(w.sys.mol, w.sys.basis, w.density);
  ASSERT_EQ(mull.size(), 3u);
  EXPECT_NEAR(mull[0], kMullikenO, 1e-8);
  EXPECT_NEAR(low[0], kLowdinO, 1e-8);
  EXPECT_NEAR(mull[1], mull[2], 1e-10);
  EXPECT_NEAR(low[1], -low[0] / 2.0, 1e-9);
  EXPECT_NEAR(mull[0] + mull[1] + mull[2], 0.0, 1e-9);
}

TEST(Dipole, WaterMatchesPsi4AndIsTranslationInvariant) {
  const WaterDz& w = water_dz();
  const props::Point mu = props::dipole_moment(w.sys.mol, w.sys.basis, w.density);
  EXPECT_NEAR(mu[0], 0.0, 1e-10);
  EXPECT_NEAR(mu[1], 0.0, 1e-10);
  EXPECT_NEAR(mu[2], kDipoleZ, 1e-8);

  // The same density on the shifted molecule: neutral, so the dipole is unchanged.
  core::Molecule moved = w.sys.mol;
  for (auto& a : moved.atoms) {
    a.position[0] += 1.5;
    a.position[2] -= 0.7;
  }
  const auto basis = integrals::PreparedBasis::create(moved, core::bundled("cc-pvdz"));
  const props::Point mu2 = props::dipole_moment(moved, basis, w.density);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mu2[c], mu[c], 1e-9);
}

TEST(Esp, AtNucleiMatchesPsi4) {
  const WaterDz& w = water_dz();
  const auto v = props::esp_at_atoms(w.sys.mol, w.sys.basis, w.density);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NEAR(v[0], kEspO, 2e-6);
  EXPECT_NEAR(v[1], kEspH, 2e-6);
  EXPECT_NEAR(v[1], v[2], 1e-10);
}

// psi4 1.3.2 as above, oeprop GRID_ESP / GRID_FIELD on these three points (bohr).
struct GridCase {
  props::Point p;
  double esp;
  props::Point field;
};
const GridCase kGrid[] = {
    {{0.0, 0.0, 5.0}, -0.0324455971, {0.0, 0.0, -0.0127966033}},
    {{1.0, 2.0, -3.0}, 0.0571681687, {0.0242684447, 0.0055435112, -0.0339595934}},
    {{-2.5, 0.3, 1.1}, -0.0735505057, {0.0380086968, -0.0105724619, 0.0029617789}},
};

TEST(Esp, AtPointsAndFieldMatchPsi4Grid) {
  const WaterDz& w = water_dz();
  std::vector<props::Point> pts;
  for (const auto& c : kGrid) pts.push_back(c.p);
  const auto v = props::esp_at_points(w.sys.mol, w.sys.basis, w.density, pts);
  const auto e = props::electric_field_at_points(w.sys.mol, w.sys.basis, w.density, pts);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(v[i], kGrid[i].esp, 1e-9) << i;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(e[i][c], kGrid[i].field[c], 1e-9) << i << " " << c;
  }
}

// The field is minus the gradient of the potential: central differences of esp_at_points
// around each nucleus (own nucleus left out by taking the potential of the others).
TEST(Field, AtAtomsIsMinusGradientOfPotential) {
  const WaterDz& w = water_dz();
  const auto field = props::electric_field_at_atoms(w.sys.mol, w.sys.basis, w.density);
  const double h = 1e-4;
  for (std::size_t a = 0; a < w.sys.mol.atoms.size(); ++a) {
    // A ghost copy of the molecule without atom a's nucleus.
    core::Molecule others = w.sys.mol;
    others.atoms[a].ghost = true;
    for (int c = 0; c < 3; ++c) {
      std::vector<props::Point> pts(2);
      for (int s = 0; s < 2; ++s) {
        const auto& r = w.sys.mol.atoms[a].position;
        pts[s] = {r[0], r[1], r[2]};
        pts[s][c] += (s == 0 ? h : -h);
      }
      const auto v = props::esp_at_points(others, w.sys.basis, w.density, pts);
      EXPECT_NEAR(field[a][c], -(v[0] - v[1]) / (2 * h), 1e-6) << a << " " << c;
    }
  }
}

// Water with a point charge -0.8 e at (0, 0, 5) bohr: the SCF energy and the field of
// the polarised QM region at the charge. psi4 1.3.2 as above with
// QMMM().extern.addCharge(-0.8, 0, 0, 5) (EXTERN): energy -76.00350053296958, oeprop
// GRID_FIELD at (0, 0, 5): (0, 0, -0.0100607670).
TEST(Field, AtAnEmbeddingChargeMatchesPsi4) {
  const WaterDz& w = water_dz();
  scf::RhfConfig cfg;
  core::ExternalPotential ext;
  ext.point_charges.push_back({-0.8, {0.0, 0.0, 5.0}});
  cfg.external_potential = ext;
  const scf::ScfResult r = w.sys.rhf(cfg);
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.energy, -76.00350053296958, 1e-8);
  const auto e = props::electric_field_at_points(w.sys.mol, w.sys.basis, r.density, {{0.0, 0.0, 5.0}});
  EXPECT_NEAR(e[0][0], 0.0, 1e-12);
  EXPECT_NEAR(e[0][1], 0.0, 1e-12);
  EXPECT_NEAR(e[0][2], -0.0100607670, 1e-9);
}

TEST(Field, OfABareNucleusIsCoulombic) {
  core::Molecule h;
  h.atoms.push_back({"H", {0.0, 0.0, 0.0}, 1, 0, false});
  h.multiplicity = 2;
  const auto basis = integrals::PreparedBasis::create(h, core::bundled("sto-3g"));
  const Mat zero = Mat::Zero(1, 1);
  const auto e = props::electric_field_at_points(h, basis, zero, {{2.0, 0.0, 0.0}});
  EXPECT_NEAR(e[0][0], 0.25, 1e-14);
  EXPECT_EQ(e[0][1], 0.0);
  EXPECT_EQ(e[0][2], 0.0);
  // A single atom: the potential at its nucleus is the electronic part only.
  EXPECT_EQ(props::esp_at_atoms(h, basis, zero)[0], 0.0);
}

TEST(Properties, RefuseAWrongDensityShapeFirst) {
  const WaterDz& w = water_dz();
  const Mat bad = Mat::Zero(3, 4);
  const auto& mol = w.sys.mol;
  const auto& b = w.sys.basis;
  EXPECT_EQ(error_text([&] { props::mulliken_charges(mol, b, bad); }),
            "General error: mulliken_charges: density (3, 4) != nbf 24");
  EXPECT_EQ(error_text([&] { props::lowdin_charges(mol, b, bad); }),
            "General error: lowdin_charges: density (3, 4) != nbf 24");
  EXPECT_EQ(error_text([&] { props::dipole_moment(mol, b, bad); }),
            "General error: dipole_moment: density shape [3, 4] != (24,24)");
  EXPECT_EQ(error_text([&] { props::esp_at_atoms(mol, b, bad); }),
            "General error: esp_at_atoms: density shape [3, 4] != (24,24)");
  EXPECT_EQ(error_text([&] { props::esp_at_points(mol, b, bad, {}); }),
            "General error: esp_at_points: density shape [3, 4] != (24,24)");
  EXPECT_EQ(error_text([&] { props::electric_field_at_atoms(mol, b, bad); }),
            "General error: electric_field_at_atoms: density shape [3, 4] != (24,24)");
  EXPECT_EQ(error_text([&] { props::electric_field_at_points(mol, b, bad, {}); }),
            "General error: electric_field_at_points: density shape [3, 4] != (24,24)");
  EXPECT_TRUE(props::esp_at_points(mol, b, w.density, {}).empty());
  EXPECT_TRUE(props::electric_field_at_points(mol, b, w.density, {}).empty());
}

TEST(Properties, CoincidentNucleiAndGhosts) {
  core::Molecule m;
  m.atoms.push_back({"He", {0.0, 0.0, 0.0}, 2, 0, false});
  m.atoms.push_back({"He", {0.0, 0.0, 0.0}, 2, 0, false});
  const auto basis = integrals::PreparedBasis::create(m, core::bundled("sto-3g"));
  const Mat d = Mat::Zero(2, 2);
  EXPECT_EQ(error_text([&] { props::esp_at_atoms(m, basis, d); }),
            "General error: esp_at_atoms: atoms 0 and 1 coincide");
  EXPECT_EQ(error_text([&] { props::electric_field_at_atoms(m, basis, d); }),
            "General error: electric_field_at_atoms: atoms 0 and 1 coincide");
  EXPECT_EQ(error_text([&] { props::electric_field_at_points(m, basis, d, {{0.0, 0.0, 0.0}}); }),
            "General error: electric_field_at_points: probe point coincides with a QM nucleus "
            "(field diverges)");
  // A ghost on the other nucleus has no charge: no coincidence, no term; the potential
  // at the ghost's own position is reported (here that of the real nucleus).
  m.atoms[1].ghost = true;
  const auto v = props::esp_at_atoms(m, basis, d);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_TRUE(std::isinf(v[1]));
  const auto e = props::electric_field_at_points(m, basis, d, {{0.0, 0.0, 1.0}});
  EXPECT_NEAR(e[0][2], 2.0, 1e-14);
}

// Charges sum to the molecular charge also with a ghost atom (which gets minus the
// population of its functions) and for a cation.
TEST(Populations, SumToTheMolecularChargeWithGhostsAndIons) {
  core::Molecule m = quelix_test::water_molecule();
  m.charge = 1;
  m.multiplicity = 2;
  core::Atom ghost{"He", {0.0, 0.0, 4.0}, 2, 0, true};
  m.atoms.push_back(ghost);
  m.charge = 2;  // closed shell: 8 electrons
  m.multiplicity = 1;
  ScfSystem sys(m, "sto-3g");
  const Mat d = sys.rhf().density;
  for (const auto& q : {props::mulliken_charges(sys.mol, sys.basis, d),
                        props::lowdin_charges(sys.mol, sys.basis, d)}) {
    double sum = 0.0;
    for (double x : q) sum += x;
    EXPECT_NEAR(sum, 2.0, 1e-8);
    EXPECT_LE(q[3], 0.0);  // the ghost carries only (non-negative) population
  }
}

TEST(Esp, ThreadCountDoesNotChangeResults) {
  const WaterDz& w = water_dz();
  std::vector<props::Point> pts;
  for (int i = 0; i < 40; ++i) pts.push_back({0.1 * i - 2.0, 0.05 * i, 3.0 - 0.1 * i});
  auto run = [&](int threads) {
    core::pool::PrivatePool pool(threads);
    return pool.execute([&] {
      return std::make_pair(props::esp_at_points(w.sys.mol, w.sys.basis, w.density, pts),
                            props::electric_field_at_points(w.sys.mol, w.sys.basis, w.density, pts));
    });
  };
  const auto one = run(1);
  const auto eight = run(8);
  EXPECT_EQ(one.first, eight.first);
  EXPECT_EQ(one.second, eight.second);
}

TEST(Eig3, SortsEigenvaluesAscending) {
  const auto w = props::eig3_sym({{{3.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 2.0}}});
  EXPECT_DOUBLE_EQ(w[0], 1.0);
  EXPECT_DOUBLE_EQ(w[1], 2.0);
  EXPECT_DOUBLE_EQ(w[2], 3.0);
  const auto v = props::eig3_sym({{{2.0, 1.0, 0.0}, {1.0, 2.0, 0.0}, {0.0, 0.0, 5.0}}});
  EXPECT_NEAR(v[0], 1.0, 1e-14);
  EXPECT_NEAR(v[1], 3.0, 1e-14);
  EXPECT_NEAR(v[2], 5.0, 1e-14);
}

}  // namespace
