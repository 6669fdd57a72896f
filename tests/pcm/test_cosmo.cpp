// COSMO and IEF-PCM on fixed densities: the Born energy of an ion in one sphere, the
// conductor limit in which both models agree, Gauss's law, the cavity construction,
// the identities of charges, energy and operator, and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/pcm/cavity.hpp"
#include "quelix/pcm/cosmo.hpp"
#include "quelix/pcm/iefpcm.hpp"
#include "quelix/pcm/radii.hpp"
#include "quelix/pcm/solvation.hpp"
#include "error_text.hpp"
#include "surface.hpp"
#include "water.hpp"

namespace {

using quelix_test::error_text;

using quelix::Mat;
using quelix::QuelixError;
namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace pcm = quelix::pcm;

// A bare nucleus of charge z (no electrons): the ion of the Born model.
struct BareIon {
  core::Molecule mol;
  integrals::PreparedBasis basis;
  Mat density;
  explicit BareIon(int z, const char* symbol)
      : mol(make(z, symbol)),
        basis(integrals::PreparedBasis::create(mol, core::bundled("sto-3g"))),
        density(Mat::Zero(static_cast<Eigen::Index>(basis.nbasis),
                          static_cast<Eigen::Index>(basis.nbasis))) {}
  static core::Molecule make(int z, const char* symbol) {
    core::Molecule m;
    m.atoms.push_back({symbol, {0.3, -0.2, 0.1}, z, 0, false});
    m.charge = z;
    return m;
  }
};

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// Born: a charge q at the centre of a sphere of radius R in a dielectric eps.
// COSMO scales the conductor answer by (eps - 1)/(eps + 1/2); IEF-PCM is exact for a
// sphere, (1 - 1/eps).
TEST(Born, CosmoAndPcmEnergiesOfAnIonInOneSphere) {
  const BareIon ion(1, "H");
  const double q = 1.0;
  for (double eps : {2.0, 78.39}) {
    pcm::CosmoConfig cfg;
    cfg.epsilon = eps;
    cfg.lebedev_order = 302;
    const double r = pcm::cosmo_radius_bohr(1) * cfg.radius_scale;
    const auto cav = pcm::CosmoCavity::build(ion.mol, cfg);
    ASSERT_EQ(cav.segments().size(), 302u);
    const pcm::CosmoResult c = pcm::cosmo_reaction_field(ion.mol, ion.basis, cav, cfg, ion.density);
    const double born_cosmo = -0.5 * (eps - 1.0) / (eps + 0.5) * q * q / r;
    EXPECT_NEAR(c.energy / born_cosmo, 1.0, 1e-3) << eps;
    // Gauss's law: the screening charge is the scaled opposite of the ion's.
    EXPECT_NEAR(sum(c.charges) / (-(eps - 1.0) / (eps + 0.5) * q), 1.0, 1e-3);

    pcm::PcmConfig p;
    p.epsilon = eps;
    p.radius_scale = 1.2;
    p.lebedev_order = 302;
    p.kind = pcm::SMatrixKind::GaussianSmeared;
    const pcm::PcmContext ctx = pcm::PcmContext::build(ion.mol, p);
    const pcm::PcmStep step = pcm::pcm_step(ctx, ion.mol, ion.basis, ion.density);
    const double born_pcm = -0.5 * (1.0 - 1.0 / eps) * q * q / (pcm::pcm_radius_bohr(1) * 1.2);
    EXPECT_NEAR(step.energy / born_pcm, 1.0, 1e-3) << eps;
  }
}

// With the point-charge self term 3.8/sqrt(a) the screening charge of one sphere obeys
// Gauss's law to a few per cent at 302 points.
TEST(Born, PointChargeCosmoObeysGaussLaw) {
  const BareIon ion(2, "He");
  pcm::CosmoConfig cfg;
  cfg.epsilon = 1e8;
  cfg.lebedev_order = 302;
  cfg.s_matrix_kind = pcm::SMatrixKind::PointCharge;
  const auto cav = pcm::CosmoCavity::build(ion.mol, cfg);
  const pcm::CosmoResult c = pcm::cosmo_reaction_field(ion.mol, ion.basis, cav, cfg, ion.density);
  EXPECT_NEAR(sum(c.charges) / -2.0, 1.0, 0.03);
  const Mat s = pcm::build_s_matrix(cav.segments(), cfg.s_matrix_kind);
  EXPECT_DOUBLE_EQ(s(0, 0), 3.8 / std::sqrt(cav.segments()[0].area));
}

using WaterSto = quelix_test::WaterScf;
const WaterSto& water() {
  static const WaterSto w("sto-3g");
  return w;
}

// In the conductor limit both models solve S q = -v on the same surface (same radii
// for H and O, same scale, Gaussian charges): their energies agree.
TEST(ConductorLimit, CosmoEqualsPcmOnWater) {
  const WaterSto& w = water();
  pcm::CosmoConfig c;
  c.epsilon = 1e8;
  const auto cav = pcm::CosmoCavity::build(w.sys.mol, c);
  const pcm::CosmoResult rc = pcm::cosmo_reaction_field(w.sys.mol, w.sys.basis, cav, c, w.density);
  pcm::PcmConfig p;
  p.epsilon = 1e8;
  p.radius_scale = 1.17;
  p.kind = pcm::SMatrixKind::GaussianSmeared;
  const pcm::PcmContext ctx = pcm::PcmContext::build(w.sys.mol, p);
  ASSERT_EQ(ctx.tesserae.size(), cav.segments().size());
  const pcm::PcmStep rp = pcm::pcm_step(ctx, w.sys.mol, w.sys.basis, w.density);
  EXPECT_LT(rc.energy, 0.0);
  EXPECT_NEAR(rp.energy / rc.energy, 1.0, 1e-6);
  EXPECT_LT((rp.op - rc.op).cwiseAbs().maxCoeff(), 1e-6 * rc.op.cwiseAbs().maxCoeff());
}

// E = 1/2 q.V, the operator is symmetric, and sum_i q_i V_i splits into the operator
// contracted with the density plus the charges in the nuclear potential.
TEST(Cosmo, EnergyChargesAndOperatorAreConsistent) {
  const WaterSto& w = water();
  for (auto kind : {pcm::SMatrixKind::GaussianSmeared, pcm::SMatrixKind::PointCharge}) {
    pcm::CosmoConfig c;
    c.epsilon = 78.39;
    c.s_matrix_kind = kind;
    const auto cav = pcm::CosmoCavity::build(w.sys.mol, c);
    const auto r = pcm::cosmo_reaction_field(w.sys.mol, w.sys.basis, cav, c, w.density);
    EXPECT_LT((r.op - r.op.transpose()).cwiseAbs().maxCoeff(), 1e-14);
    double qv_nuc = 0.0;
    for (std::size_t i = 0; i < r.charges.size(); ++i) {
      const auto& p = cav.segments()[i].position;
      for (const auto& a : w.sys.mol.atoms) {
        const double dx = p[0] - a.position[0], dy = p[1] - a.position[1],
                     dz = p[2] - a.position[2];
        qv_nuc += r.charges[i] * a.z / std::sqrt(dx * dx + dy * dy + dz * dz);
      }
    }
    const double qv_el = w.density.cwiseProduct(r.op).sum();
    EXPECT_NEAR(2.0 * r.energy, qv_el + qv_nuc, 1e-10);
    // A neutral solute: the screening charges nearly cancel.
    EXPECT_NEAR(sum(r.charges), 0.0, 0.02);
  }
}

TEST(Cavity, SingleAtomGhostsAndRadii) {
  core::Molecule m;
  m.atoms.push_back({"O", {0.0, 0.0, 0.0}, 8, 0, false});
  pcm::CosmoConfig c;
  c.epsilon = 10.0;
  const auto one = pcm::CosmoCavity::build(m, c);
  EXPECT_EQ(one.segments().size(), 110u);
  double area = 0.0;
  for (const auto& s : one.segments()) {
    EXPECT_EQ(s.switching, 1.0);
    area += s.area;
  }
  const double r = pcm::cosmo_radius_bohr(8) * 1.17;
  EXPECT_NEAR(area, 4.0 * 3.141592653589793 * r * r, 1e-9);
  // Ghosts neither own spheres nor switch points off.
  m.atoms.push_back({"H", {0.0, 0.0, 1.0}, 1, 0, true});
  EXPECT_EQ(pcm::CosmoCavity::build(m, c).segments().size(), 110u);
  const auto t = pcm::build_cavity(m, {1.0, 110, true});
  EXPECT_EQ(t.size(), 110u);
  for (const auto& x : t) EXPECT_EQ(x.atom, 0u);
  // Without the exclusion the ghost is a sphere of its own and switches points off.
  EXPECT_LT(pcm::build_cavity(m, {1.0, 110, false}).size(), 220u);
  // A real neighbour buries part of the sphere.
  m.atoms[1].ghost = false;
  EXPECT_LT(pcm::CosmoCavity::build(m, c).segments().size(), 220u);

  EXPECT_NEAR(pcm::pcm_radius_bohr(26), 2.0 * 1.8897259886, 1e-15);
  EXPECT_NEAR(pcm::pcm_radius_bohr(5), 1.80 * 1.8897259886, 1e-15);
  EXPECT_NEAR(pcm::cosmo_radius_bohr(5), 1.92 * 1.8897261245650618, 1e-15);
  EXPECT_NEAR(pcm::cosmo_radius_bohr(35), 1.85 * 1.8897261245650618, 1e-15);
}

TEST(Cavity, Refusals) {
  core::Molecule fe;
  fe.atoms.push_back({"Fe", {0.0, 0.0, 0.0}, 26, 0, false});
  pcm::CosmoConfig c;
  c.epsilon = 10.0;
  EXPECT_EQ(error_text([&] { pcm::CosmoCavity::build(fe, c); }),
            "General error: cosmo: no Bondi van der Waals radius tabulated for Z=26; add an entry "
            "to cosmo::bondi_radius_angstrom or exclude this element from the solvated region");
  EXPECT_EQ(pcm::build_cavity(fe, {1.0, 110, true}).size(), 110u);
  core::Molecule ghost_only = fe;
  ghost_only.atoms[0].ghost = true;
  ghost_only.atoms[0].z = 8;
  EXPECT_EQ(error_text([&] { pcm::CosmoCavity::build(ghost_only, c); }),
            "General error: cosmo: no real (non-ghost) atoms to build a cavity around");
  c.epsilon = 1.0;
  EXPECT_EQ(error_text([&] { pcm::CosmoCavity::build(fe, c); }),
            "General error: cosmo: epsilon must be finite and > 1.0, got 1");
  EXPECT_EQ(error_text([&] { pcm::build_cavity(core::Molecule{}, {1.0, 110, true}); }),
            "General error: build_cavity: molecule has no atoms");
  EXPECT_EQ(error_text([&] { pcm::build_cavity(fe, {1.0, 100, true}); }),
            "General error: build_cavity: unsupported lebedev_order 100");
  EXPECT_EQ(error_text([&] { pcm::build_cavity(fe, {0.0, 110, true}); }),
            "General error: build_cavity: non-positive/finite radius 0 for atom 0 (Z=26)");
  const auto t = pcm::build_cavity(fe, {1.0, 6, true});
  const auto [s, d] = pcm::build_s_d_kind(t, pcm::SMatrixKind::PointCharge);
  EXPECT_DOUBLE_EQ(s(0, 0), 1.0694 * std::sqrt(4.0 * 3.141592653589793 / t[0].area));
  EXPECT_EQ(error_text([&] { pcm::build_k_r(s, d, t, 1.0); }),
            "General error: build_k_r: invalid dielectric constant eps=1 (must be finite and > "
            "1.0)");
  const WaterSto& w = water();
  EXPECT_EQ(error_text([&] {
              pcm::solute_potential_at_tesserae(w.sys.mol, w.sys.basis, Mat::Zero(3, 4), t);
            }),
            "General error: solute_potential_at_tesserae: density shape [3, 4] != (7,7)");
  EXPECT_EQ(error_text([&] { pcm::build_reaction_field_operator(w.sys.basis, t, {1.0}); }),
            "General error: build_reaction_field_operator: 6 tesserae but 1 charges");
}

// The charges are those of the symmetric part of the response matrix M = K^-1 R, the
// mean of M v and M^T v, also where the two differ.
TEST(Pcm, ChargesComeFromTheSymmetrisedResponse) {
  Mat k(2, 2), r(2, 2);
  k << 2.0, 1.0, 0.0, 1.0;
  r << 1.0, 2.0, 0.0, 1.0;
  const std::vector<double> v{1.0, 1.0};
  const pcm::PcmCharges c = pcm::solve_pcm_charges(k, r, v);
  // K^-1 = [[0.5, -0.5], [0, 1]], M = K^-1 R = [[0.5, 0.5], [0, 1]]:
  // M v = (1, 1), M^T v = (0.5, 1.5).
  EXPECT_DOUBLE_EQ(c.q[0], 0.75);
  EXPECT_DOUBLE_EQ(c.q[1], 1.25);
  EXPECT_DOUBLE_EQ(c.energy, 1.0);  // 1/2 v.M v, the same with or without symmetrising
  EXPECT_EQ(error_text([&] { pcm::solve_pcm_charges(k, r, {1.0}); }),
            "General error: solve_pcm_charges: shape mismatch — k=[2, 2], r=[2, 2], v.len()=1");
  Mat singular = Mat::Zero(2, 2);
  EXPECT_NE(error_text([&] { pcm::solve_pcm_charges(singular, r, v); })
                .find("LAPACK error: IEF-PCM charge solve (K q = R v) failed — "
                      "singular/ill-conditioned cavity: dgesv"),
            std::string::npos);
}

}  // namespace

namespace {

// The SCF's view: one prepared environment adds both models' operators to every Fock
// matrix it is given and hands back their energies.
TEST(Solvation, AddsEveryConfiguredModelToEveryFockMatrix) {
  const auto& w = water();
  pcm::CosmoConfig c;
  c.epsilon = 78.39;
  pcm::PcmConfig p;
  p.epsilon = 78.39;
  const pcm::Solvation none = pcm::Solvation::prepare(w.sys.mol, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.empty());
  const pcm::Solvation both = pcm::Solvation::prepare(w.sys.mol, c, p);
  ASSERT_FALSE(both.empty());
  const auto n = static_cast<Eigen::Index>(w.sys.basis.nbasis);
  Mat fa = Mat::Identity(n, n), fb = Mat::Zero(n, n);
  Mat* focks[] = {&fa, &fb};
  const pcm::SolventEnergies e = both.add_terms(w.sys.mol, w.sys.basis, w.density, focks);
  const auto cosmo = pcm::cosmo_reaction_field(w.sys.mol, w.sys.basis,
                                               pcm::CosmoCavity::build(w.sys.mol, c), c, w.density);
  const auto ctx = pcm::PcmContext::build(w.sys.mol, p);
  const auto step = pcm::pcm_step(ctx, w.sys.mol, w.sys.basis, w.density);
  EXPECT_EQ(e.e_cosmo, cosmo.energy);
  EXPECT_EQ(e.e_pcm, step.energy);
  EXPECT_LT((fb - (cosmo.op + step.op)).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((fa - Mat::Identity(n, n) - fb).cwiseAbs().maxCoeff(), 1e-15);
  // Settings errors surface when the environment is prepared.
  c.epsilon = 0.5;
  EXPECT_EQ(error_text([&] { pcm::Solvation::prepare(w.sys.mol, c, std::nullopt); }),
            "General error: cosmo: epsilon must be finite and > 1.0, got 0.5");
}

}  // namespace

namespace {

// An engine that refuses every list of more than one charge, and any charge of q = 0.25.
int refuse_lists_and_quarter(EngineHandle* e, const double* charges, int n) {
  if (n > 1) return -3;
  if (n == 1 && charges[0] == 0.25) return -7;
  return scf_engine_set_point_charges(e, charges, n);
}

int refuse_lists(EngineHandle* e, const double* charges, int n) {
  return n > 1 ? -3 : scf_engine_set_point_charges(e, charges, n);
}

TEST(Cosmo, OperatorPassNamesTheSegmentWhoseChargeIsRefused) {
  const BareIon ion(8, "O");
  // Three screening charges on cavity segments 2, 5 and 9 (zero charges are not listed).
  const std::vector<double> records{-0.5, 2.0, 0.0, 0.0, 0.25, 0.0, 2.0, 0.0,
                                    0.125, 0.0, 0.0, 2.0};
  const std::vector<std::size_t> segments{2, 5, 9};
  EXPECT_EQ(error_text([&] {
              pcm::detail::cosmo_operator_pass(ion.basis, records, segments,
                                               &refuse_lists_and_quarter);
            }),
            "General error: cosmo_reaction_field: set_point_charges failed (rc=-7) for segment 5 "
            "(pass 2)");
  // Refused as a list but accepted one by one, the charges build the same operator.
  const Mat all = pcm::detail::cosmo_operator_pass(ion.basis, records, segments);
  const Mat one_by_one =
      pcm::detail::cosmo_operator_pass(ion.basis, records, segments, &refuse_lists);
  EXPECT_GT(all.cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_LT((all - one_by_one).cwiseAbs().maxCoeff(), 1e-13);
}

}  // namespace
