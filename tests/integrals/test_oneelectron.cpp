// One-electron matrices and core Hamiltonians over prepared bases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "quelix/core/error.hpp"
#include "quelix/core/g94.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "dense_reference.hpp"
#include "iodide_fixture.hpp"
#include "molecules.hpp"
#include "test_paths.hpp"

namespace qi = quelix::integrals;
namespace qc = quelix::core;
using quelix::Mat;

namespace {

using quelix_test::atom;
using quelix_test::def2_svp_hi;
using quelix_test::hydrogen_iodide;
using quelix_test::water;

const std::string kData = std::string(QUELIX_TEST_DATA) + "/one_electron/";

// The iodine ECP block (Gaussian-94 ECP form) of the fixture file.
const qc::BasisSet& cc_pvdz() {
  static const qc::BasisSet b = qc::load_g94(kData + "cc-pvdz-ho.gbs");
  return b;
}

Eigen::VectorXd generalised_eigenvalues(const Mat& h, const Mat& s) {
  return quelix_test::generalized_eigenvalues(h, s);
}

double max_abs(const Mat& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

bool bit_equal(const Mat& a, const Mat& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  return std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// A plain loop over every shell pair with one engine: the reference of the fills.
Mat naive_matrix(const qi::PreparedBasis& pb, qi::Engine& e) {
  const auto n = static_cast<Eigen::Index>(pb.nbasis);
  Mat m = Mat::Zero(n, n);
  for (std::size_t i = 0; i < pb.nshells; ++i)
    for (std::size_t j = 0; j < pb.nshells; ++j) {
      const auto b = e.compute_1e_block(pb, i, j);
      for (std::size_t a = 0; a < pb.shell_dims[i]; ++a)
        for (std::size_t c = 0; c < pb.shell_dims[j]; ++c)
          m(static_cast<Eigen::Index>(pb.shell_offsets[i] + a),
            static_cast<Eigen::Index>(pb.shell_offsets[j] + c)) = b[a * pb.shell_dims[j] + c];
    }
  return m;
}

}  // namespace

// Reference: psi4 1.3.2, MintsHelper ao_kinetic + ao_potential and ao_overlap for water /
// cc-pVDZ (puream, symmetry c1, no_com, no_reorient, geometry in bohr with
// 1.8897261245650618); scipy.linalg.eigh(T + V, S); molecule.nuclear_repulsion_energy().
TEST(OneElectron, WaterCoreHamiltonianSpectrumMatchesPsi4) {
  const qc::Molecule mol = water();
  const auto pb = qi::PreparedBasis::create(mol, cc_pvdz());
  ASSERT_EQ(pb.nbasis, 24u);
  const Mat s = qi::overlap(pb);
  const Mat h = qi::kinetic(pb) + qi::nuclear(pb);
  const Eigen::VectorXd e = generalised_eigenvalues(h, s);
  const double ref[5] = {-33.05624838, -8.93646955, -8.71090267, -8.52859056, -8.51995149};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(e[k], ref[k], 2e-8) << k;
  // The nuclear charges the attraction uses give psi4's nuclear repulsion.
  double enuc = 0.0;
  for (std::size_t a = 0; a < pb.atoms.size(); ++a)
    for (std::size_t b = 0; b < a; ++b) {
      const double dx = pb.atoms[a].x - pb.atoms[b].x, dy = pb.atoms[a].y - pb.atoms[b].y,
                   dz = pb.atoms[a].z - pb.atoms[b].z;
      enuc += pb.atoms[a].charge * pb.atoms[b].charge / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  EXPECT_NEAR(enuc, 9.189533762935, 1e-10);
  // Invariant traces from the same psi4 matrices.
  EXPECT_NEAR(quelix_test::ldlt_solve(s, qi::kinetic(pb)).trace(), 98.9297662830, 1e-8);
  EXPECT_NEAR(quelix_test::ldlt_solve(s, qi::nuclear(pb)).trace(), -230.2189981863, 1e-8);
  EXPECT_TRUE(bit_equal(qi::hcore_ecp(pb, mol, cc_pvdz()), h));
  EXPECT_TRUE(bit_equal(qi::hcore_with_external(pb, nullptr), h));
}

TEST(OneElectron, MatricesAreExactlySymmetric) {
  const auto pb = qi::PreparedBasis::create(water(), cc_pvdz());
  for (const Mat& m : {qi::overlap(pb), qi::kinetic(pb), qi::nuclear(pb)}) {
    EXPECT_TRUE(bit_equal(m, Mat(m.transpose())));
  }
  const Mat s = qi::overlap(pb);
  for (Eigen::Index i = 0; i < s.rows(); ++i) EXPECT_NEAR(s(i, i), 1.0, 1e-12);
}

// 63 shells run on the calling thread, 64 on the pool: both equal a plain loop over all
// shell pairs, and the pool result does not depend on the thread count.
TEST(OneElectron, SerialAndParallelFillsAgree) {
  for (int natoms : {21, 22}) {  // 3 cc-pVDZ shells per hydrogen
    qc::Molecule chain;
    for (int k = 0; k < natoms; ++k)
      chain.atoms.push_back(atom("H", 1, 0.1 * (k % 3), 0.05 * (k % 2), 0.74 * k));
    const auto pb = qi::PreparedBasis::create(chain, cc_pvdz());
    ASSERT_EQ(pb.nshells, static_cast<std::size_t>(3 * natoms));
    struct Case {
      qi::OneElectronOp op;
      Mat (*fill)(const qi::PreparedBasis&);
    };
    const Case cases[] = {{qi::OneElectronOp::Overlap, &qi::overlap},
                          {qi::OneElectronOp::Kinetic, &qi::kinetic},
                          {qi::OneElectronOp::Nuclear, &qi::nuclear}};
    for (const Case& c : cases) {
      qi::Engine e = qi::Engine::new_1e(c.op, pb, qi::kDefaultPrecision);
      if (c.op == qi::OneElectronOp::Nuclear) e.set_point_charges_extra(pb, {});
      const Mat ref = naive_matrix(pb, e);
      const Mat one = qc::pool::with_threads(1, [&] { return c.fill(pb); });
      const Mat eight = qc::pool::with_threads(8, [&] { return c.fill(pb); });
      EXPECT_LT(max_abs(one - ref), 1e-14) << natoms;
      EXPECT_TRUE(bit_equal(one, eight)) << natoms;
      EXPECT_TRUE(bit_equal(one, Mat(one.transpose())));
    }
  }
}

// A ghost atom adds functions but no attraction; external copies of the nuclei double V.
TEST(OneElectron, NuclearChargesGhostsAndPointCharges) {
  qc::Molecule with_ghost = water();
  with_ghost.atoms.push_back(atom("O", 8, 0, 0, 3.0, /*ghost=*/true));
  const auto pb = qi::PreparedBasis::create(water(), cc_pvdz());
  const auto pg = qi::PreparedBasis::create(with_ghost, cc_pvdz());
  const Mat v = qi::nuclear(pb);
  EXPECT_LT(max_abs(qi::nuclear(pg).topLeftCorner(24, 24) - v), 1e-13);

  qc::ExternalPotential copies;
  for (const qc::Atom& a : water().atoms)
    copies.point_charges.push_back({static_cast<double>(a.z), a.position});
  EXPECT_LT(max_abs(qi::nuclear_with_external(pb, copies) - 2.0 * v), 1e-12);

  // Point charges alone: one nuclear matrix that includes the nuclei.
  EXPECT_LT(max_abs(qi::hcore_with_external(pb, &copies) - (qi::kinetic(pb) + 2.0 * v)), 1e-12);
}

// An iodine with an ECP attracts with 53 - 28 = 25: a ghost iodine plus an external
// charge of 25 at its place gives the same V over the same functions.
TEST(OneElectron, EcpAtomAttractsWithItsValenceCharge) {
  const qc::BasisSet b = def2_svp_hi();
  const auto pb = qi::PreparedBasis::create(hydrogen_iodide(), b);
  qc::Molecule ghost = hydrogen_iodide();
  ghost.atoms[0].ghost = true;
  const auto pg = qi::PreparedBasis::create(ghost, b);
  qc::ExternalPotential ext;
  ext.point_charges.push_back({25.0, {0, 0, 0}});
  EXPECT_LT(max_abs(qi::nuclear(pb) - qi::nuclear_with_external(pg, ext)), 1e-12);
}

TEST(OneElectron, EmptyExternalPotentialAndZeroFieldsAddNothing) {
  const auto pb = qi::PreparedBasis::create(water(), cc_pvdz());
  const Mat h = qi::kinetic(pb) + qi::nuclear(pb);
  qc::ExternalPotential empty;
  EXPECT_TRUE(bit_equal(qi::hcore_with_external(pb, &empty), h));
  for (const std::array<double, 3> f : {std::array<double, 3>{0, 0, 0}, {-0.0, 0, 0}}) {
    qc::ExternalPotential field;
    field.field = f;
    EXPECT_TRUE(bit_equal(qi::hcore_with_external(pb, &field), h));
    EXPECT_EQ(max_abs(qi::field_hcore_term(pb, f)), 0.0);
  }
  const Mat nan_term =
      qi::field_hcore_term(pb, {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});
  EXPECT_TRUE(std::isnan(nan_term(0, 0)));
}

// The field term is F . <mu|r|nu> about the coordinate origin: one electron in a field
// F has potential energy +F . r. Field, smeared charges and point charges add up.
TEST(OneElectron, FieldTermIsTheDipoleContraction) {
  const auto pb = qi::PreparedBasis::create(water(), cc_pvdz());
  const auto d = qi::dipole(pb, {0, 0, 0});
  const std::array<double, 3> f{0.01, -0.02, 0.005};
  const Mat term = qi::field_hcore_term(pb, f);
  EXPECT_LT(max_abs(term - (f[0] * d[0] + f[1] * d[1] + f[2] * d[2])), 1e-15);

  qc::ExternalPotential ext;
  ext.field = f;
  ext.point_charges.push_back({0.4, {1.0, 2.0, 3.0}});
  ext.smeared_charges.push_back({-0.3, {-2.0, 1.0, 0.5}, 0.8});
  const Mat h = qi::hcore_with_external(pb, &ext);
  const Mat expected = qi::kinetic(pb) + qi::nuclear_with_external(pb, ext) +
                       qi::smeared_attraction(pb, ext.smeared_charges) + term;
  EXPECT_LT(max_abs(h - expected), 1e-12);
}

// A smeared charge far from the molecule acts as a point charge (erf(r/w) = 1 there),
// and a very narrow one close by as well.
TEST(OneElectron, SmearedChargesApproachPointCharges) {
  const auto pb = qi::PreparedBasis::create(water(), cc_pvdz());
  const Mat v = qi::nuclear(pb);
  struct Case {
    std::array<double, 3> at;
    double width;
    double tol;
  };
  const Case cases[] = {{{0, 0, 30.0}, 1.0, 1e-12}, {{0.5, 0.3, 1.2}, 1e-3, 1e-6}};
  for (const Case& c : cases) {
    qc::ExternalPotential point;
    point.point_charges.push_back({0.7, c.at});
    const std::vector<qc::SmearedCharge> smeared{{0.7, c.at, c.width}};
    const Mat m = qi::smeared_attraction(pb, smeared);
    EXPECT_LT(max_abs(m - (qi::nuclear_with_external(pb, point) - v)), c.tol) << c.width;
    EXPECT_LT(max_abs(m - m.transpose()), 1e-13);
  }
  // Smeared charges alone: the plain nuclear matrix plus the smeared term.
  qc::ExternalPotential only;
  only.smeared_charges.push_back({0.7, {0.5, 0.3, 1.2}, 0.5});
  EXPECT_LT(max_abs(qi::hcore_with_external(pb, &only) -
                    (qi::kinetic(pb) + v + qi::smeared_attraction(pb, only.smeared_charges))),
            1e-13);
  EXPECT_EQ(max_abs(qi::smeared_attraction(pb, {})), 0.0);
  EXPECT_EQ(qi::smeared_attraction(pb, {}).rows(), 24);
}

TEST(OneElectron, SmearedChargeOfZeroWidthIsRefused) {
  const auto pb = qi::PreparedBasis::create(water(), cc_pvdz());
  const std::vector<qc::SmearedCharge> bad{{1.0, {0, 0, 1}, 0.0}};
  try {
    qi::smeared_attraction(pb, bad);
    FAIL();
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_EQ(e.message(), "SiteBasis::new: site 0 has non-positive or non-finite zeta = inf");
  }
}

// Reference: psi4 1.3.2 for HI / def2-SVP (I at the origin, H at 1.609 Angstrom on z;
// puream, symmetry c1, no_com, no_reorient, bohr with 1.8897261245650618):
// scipy.linalg.eigh(T + V + ao_ecp, S) and trace(S^-1 ao_ecp).
TEST(OneElectron, HydrogenIodideWithEcpMatchesPsi4) {
  const qc::Molecule mol = hydrogen_iodide();
  const qc::BasisSet b = def2_svp_hi();
  const auto pb = qi::PreparedBasis::create(mol, b);
  ASSERT_EQ(pb.nbasis, 31u);
  const Mat s = qi::overlap(pb);
  const Mat h = qi::hcore_ecp(pb, mol, b);
  const Eigen::VectorXd e = generalised_eigenvalues(h, s);
  const double ref[4] = {-29.26779182, -27.02391178, -27.00439296, -27.00439296};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(e[k], ref[k], 2e-8) << k;
  const Mat vecp = h - qi::kinetic(pb) - qi::nuclear(pb);
  // libecpint's two-centre projector integrals of the hydrogen functions differ from
  // psi4's by up to 2e-7 (psi4's agree with a direct quadrature); S^-1 amplifies that to
  // 1.3e-6 here, 5e-9 relative.
  EXPECT_NEAR(quelix_test::ldlt_solve(s, vecp).trace(), 247.2824326249, 2e-6);

  qc::ExternalPotential ext;
  ext.point_charges.push_back({-0.5, {0, 3.0, 0}});
  EXPECT_LT(max_abs(qi::hcore_ecp_with_external(pb, mol, b, &ext) -
                    (qi::hcore_with_external(pb, &ext) + vecp)),
            1e-12);
}

// The ECP matrix is over solid harmonics: with Cartesian d shells it cannot be added.
TEST(OneElectron, EcpWithCartesianShellsIsRefused) {
  const qc::Molecule mol = hydrogen_iodide();
  qc::BasisSet b = def2_svp_hi();
  for (qc::Shell& sh : b.shells[53])
    if (sh.l >= 2) sh.pure = false;
  const auto pb = qi::PreparedBasis::create(mol, b);
  ASSERT_EQ(pb.nbasis, 33u);
  for (int with_ext = 0; with_ext < 2; ++with_ext) {
    try {
      qc::ExternalPotential ext;
      if (with_ext) qi::hcore_ecp_with_external(pb, mol, b, &ext);
      else qi::hcore_ecp(pb, mol, b);
      FAIL();
    } catch (const quelix::QuelixError& e) {
      EXPECT_EQ(e.message(), "V_ECP dimension (31, 31) != hcore dimension (33, 33)");
    }
  }
}
