// RPA dipole polarisabilities of water and neon (cc-pVDZ, cc-pVDZ-RI) against the
// sum over the direct-RPA excitation spectrum of the same RI factor, the two-spin
// form on a UHF determinant, the Becke partition and the dielectric solve.

#include <array>
#include <cmath>
#include <limits>
#include <sstream>

#include "../mp2/mp2_systems.hpp"
#include "env_guard.hpp"
#include "error_text.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/quadrature/grid.hpp"
#include "quelix/rpa/polarizability.hpp"
#include "quelix/scf/uhf.hpp"
#include "rpa_spectrum.hpp"

namespace {

using quelix::Mat;
namespace rpa = quelix::rpa;
namespace ri = quelix::ri;
using quelix::integrals::Operator;
using quelix_test::Mp2System;
using quelix_test::water_rhf;
using quelix_test::spectrum;


// The deviation is measured against b, so the reference value goes second and must be nonzero.
// With both arguments zero the result is NaN, which also fails the EXPECT_LT checks that use it.
double rel(double a, double b) { return std::abs(a - b) / std::abs(b); }

TEST(Polarizability, StaticTensorIsTheDirectRpaSumOverStates) {
  const auto& w = water_rhf();
  const rpa::PdepRpaOptions o;
  // The tensor comes from the dielectric solve, while the reference sums over an explicitly built
  // excitation spectrum, so agreement to 1e-10 ties together two separate routes to the same
  // response.
  const auto st = rpa::pdep_polarizability_static(w.mol, w.basis, w.aux, w.scf, Operator::coulomb(), o);
  const auto sos = spectrum(w).alpha(0.0);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) EXPECT_NEAR(st.tensor[k][l], sos[k][l], 1e-10) << k << l;
  EXPECT_NEAR(st.iso, (sos[0][0] + sos[1][1] + sos[2][2]) / 3.0, 1e-10);
  // The principal values are expected in ascending order. The neon test relies on this when it
  // compares only the first and the last of them.
  EXPECT_LE(st.principal[0], st.principal[1]);
  EXPECT_LE(st.principal[1], st.principal[2]);
  // The trace does not change under rotation, so the mean of the principal values must equal the
  // isotropic value taken from the diagonal.
  EXPECT_NEAR((st.principal[0] + st.principal[1] + st.principal[2]) / 3.0, st.iso, 1e-12);
  // Water in the yz plane: no xy or xz response.
  EXPECT_EQ(st.tensor[0][1], st.tensor[1][0]);
  EXPECT_NEAR(st.tensor[0][1], 0.0, 1e-10);

  // A frozen core in the options changes nothing: every orbital responds.
  rpa::PdepRpaOptions fc;
  fc.frozen_core = 1;
  const auto same =
      rpa::pdep_polarizability_static(w.mol, w.basis, w.aux, w.scf, Operator::coulomb(), fc);
  // Exact equality is meant here: the option must not enter the calculation at all, not merely
  // have a small effect.
  EXPECT_EQ(same.iso, st.iso);
}

TEST(Polarizability, DebugSwitchShowsTheUnscreenedValue) {
  const auto& w = water_rhf();
  // The guard is declared before the driver call and lives to the end of the test, so the switch
  // is set while the driver runs.
  quelix_test::EnvGuard env("QUELIX_DEBUG_ALPHA", "yes");
  testing::internal::CaptureStderr();
  const auto st =
      rpa::pdep_polarizability_static(w.mol, w.basis, w.aux, w.scf, Operator::coulomb(), {});
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // tensor must be the first thing written to stderr.
  EXPECT_EQ(err.rfind("[alpha-debug] tensor=\n[[", 0), 0u) << err;
  const auto at = err.find("[alpha-debug] bare α_iso = ");
  ASSERT_NE(at, std::string::npos) << err;
  // The offset is the byte length of the same literal that was searched for, so the multi-byte α
  // does no harm. The conversion stops at the first character that cannot belong to the number,
  // which lets further output follow it.
  const double bare = std::stod(err.substr(at + std::string("[alpha-debug] bare α_iso = ").size()));
  // Screening by the other electrons weakens the response, so the value without it must be the
  // larger one.
  EXPECT_GT(bare, st.iso);
  // The line shows the tensor before symmetrisation: symmetrising it gives the
  // result to the bit, and its yz and zy elements (the two terms summed in different
  // orders) are not the same bits.
  std::array<std::array<double, 3>, 3> raw{};
  // Brackets and commas become blanks, so the nine elements can be read row by row as plain
  // numbers. Whatever follows them in the captured text is simply never read. The exact comparison
  // below also needs the printed digits to round-trip a double.
  std::string body = err.substr(std::string("[alpha-debug] tensor=\n").size());
  for (char& c : body)
    if (c == '[' || c == ']' || c == ',') c = ' ';
  std::istringstream in(body);
  for (auto& row : raw)
    for (double& x : row) in >> x;
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l)
      EXPECT_EQ(k == l ? raw[k][k] : (raw[k][l] + raw[l][k]) * 0.5, st.tensor[k][l]) << k << l;
  EXPECT_NE(raw[1][2], raw[2][1]);
}

TEST(Polarizability, UnrestrictedDeterminantOfWaterEqualsTheClosedShell) {
  const auto& w = water_rhf();
  const auto uhf = quelix::scf::solve_uhf(quelix::core::ParallelContext{}, w.mol, w.basis, w.bounds,
                                          quelix_test::tight_scf());
  const rpa::PdepRpaOptions o;
  const auto closed =
      rpa::pdep_polarizability_static(w.mol, w.basis, w.aux, w.scf, Operator::coulomb(), o);
  const auto open = rpa::pdep_polarizability_static(w.mol, w.basis, w.aux, uhf, Operator::coulomb(), o);
  // The two determinants come from separate SCF runs, so their orbitals agree only to SCF
  // convergence. That is why the tolerance is 1e-7 here and not the 1e-10 used against the
  // spectrum.
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) EXPECT_NEAR(open.tensor[k][l], closed.tensor[k][l], 1e-7);
  const std::vector<double> nodes{0.0, 0.5};
  const auto dc = rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf,
                                                        Operator::coulomb(), o, nodes);
  const auto du = rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, uhf,
                                                        Operator::coulomb(), o, nodes);
  for (std::size_t n = 0; n < nodes.size(); ++n)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(du[n][k][k], dc[n][k][k], 1e-7);
}

TEST(Polarizability, DynamicTensorsFollowTheSpectrum) {
  const auto& w = water_rhf();
  const auto spec = spectrum(w);
  // The pair 0.5 and -0.5 checks that the sign of ω does not matter, and 1000 and 2000 check the
  // tail: doubling ω must divide the tensor by four, hence the factor 4.0 on the last node. The
  // checks below address these nodes by position, so the order matters.
  const std::vector<double> nodes{0.0, 0.5, -0.5, 1000.0, 2000.0};
  const auto t = rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf,
                                                       Operator::coulomb(), {}, nodes);
  ASSERT_EQ(t.size(), nodes.size());
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const auto ref = spec.alpha(nodes[n]);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) EXPECT_NEAR(t[n][k][l], ref[k][l], 1e-10 * (1 + std::abs(ref[k][l])));
  }
  EXPECT_EQ(t[1], t[2]);  // only ω² enters
  // Large ω: the tensor falls off as 1/ω².
  EXPECT_NEAR(t[4][2][2] * 4.0, t[3][2][2], 1e-3 * t[3][2][2]);
  // An empty list of frequencies is a valid request and gives an empty result, not an error.
  EXPECT_TRUE(rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf,
                                                    Operator::coulomb(), {}, {})
                  .empty());
}

// With a single atom there is nothing to share out: its Becke weight is 1 at every grid point.
// What separates the atomic tensor from the molecular one is then the error of the numerical grid,
// hence the relative bound of 1e-4 instead of a rounding-level one.
TEST(Polarizability, BeckeAtomsOfNeonAddUpToTheMolecule) {
  const auto& ne = quelix_test::neon_rhf();
  const rpa::PdepRpaOptions o;
  const auto mol = rpa::pdep_polarizability_static(ne.mol, ne.basis, ne.aux, ne.scf, Operator::coulomb(), o);
  const quelix::core::BasisSet set = quelix::core::bundled("cc-pvdz");
  const auto atoms =
      rpa::pdep_polarizability_becke(ne.mol, ne.basis, set, ne.aux, ne.scf, Operator::coulomb(), o);
  ASSERT_EQ(atoms.size(), 1u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(rel(atoms[0][k][k], mol.tensor[k][k]), 1e-4);
    // The index (k + 1) % 3 visits xy, yz and zx, one element of each off-diagonal pair. A
    // spherical atom has none of them.
    EXPECT_NEAR(atoms[0][k][(k + 1) % 3], 0.0, 1e-8);
  }
  // These are the smallest and the largest principal value, so their agreement bounds the middle
  // one as well and shows the response to be isotropic.
  EXPECT_NEAR(mol.principal[0], mol.principal[2], 1e-8);
  const auto dyn = rpa::pdep_polarizability_becke_dynamic(ne.mol, ne.basis, set, ne.aux, ne.scf,
                                                          Operator::coulomb(), o, {0.0});
  EXPECT_LT(rel(dyn[0][0][2][2], mol.tensor[2][2]), 1e-4);
}

TEST(Polarizability, BeckeAtomsOfWaterSumToTheMolecularTensor) {
  const auto& w = water_rhf();
  const quelix::core::BasisSet set = quelix::core::bundled("cc-pvdz");
  const rpa::PdepRpaOptions o;
  const std::vector<double> nodes{0.0, 0.5};
  const auto atoms = rpa::pdep_polarizability_becke_dynamic(w.mol, w.basis, set, w.aux, w.scf,
                                                            Operator::coulomb(), o, nodes);
  const auto mol = rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf,
                                                         Operator::coulomb(), o, nodes);
  ASSERT_EQ(atoms.size(), 3u);

  // The same kernel with the atoms' summed grid dipoles as one "atom": exact up to
  // rounding.
  const auto ri = ri::compute_rpa_intermediates(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, {});
  // The driver's atoms are compared with this hand-built sum to 1e-12 below. That holds only while
  // these grid settings give the same points and weights as the driver uses, so a change to one
  // needs the same change to the other.
  const auto pts = quelix::quadrature::build_atomic_grid(w.mol, {75, 110, quelix::quadrature::PruneScheme::None});
  std::vector<std::uint32_t> owner;
  std::vector<double> weights;
  std::vector<std::array<double, 3>> pos, centres;
  for (const auto& p : pts) {
    owner.push_back(p.atom);
    weights.push_back(p.weight);
    pos.push_back(p.xyz);
  }
  for (const auto& a : w.mol.atoms) centres.push_back(a.position);
  auto dip = rpa::accumulate_atom_centred_dipoles(owner, weights, pos, centres, w.mol, set,
                                                  w.basis.nbasis, 1ull << 30);
  const auto blocks = ri::orbital_blocks(w.scf.mos, ri.nocc, 0);
  std::vector<double> delta;
  // The virtual index runs fastest, so pair (i, a) sits at i * nvir + a; with 19 virtuals, the
  // pair i = 1, a = 0 is entry 19. This order must match the columns of b_ov. Taking eps[i] from
  // orbital 0 fits only because no core orbital is frozen here.
  for (std::uint64_t i = 0; i < ri.n_active_occ; ++i)
    for (std::uint64_t a = 0; a < ri.nvir; ++a) delta.push_back(w.scf.eps[ri.nocc + a] - w.scf.eps[i]);
  std::vector<std::array<std::vector<double>, 3>> atom_d(3);
  std::array<std::vector<double>, 3> total;
  for (int k = 0; k < 3; ++k) total[k].assign(delta.size(), 0.0);
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < 3; ++k) {
      const Mat sym = 0.5 * (dip[a][k] + dip[a][k].transpose());
      const Mat m = blocks.occ.transpose() * sym * blocks.vir;
      // The copy takes the storage order of the occupied-by-virtual matrix as the pair order, so
      // it must also run over the virtuals first to line up with delta.
      atom_d[a][k].assign(m.data(), m.data() + m.size());
      for (std::size_t p = 0; p < delta.size(); ++p) total[k][p] += atom_d[a][k][p];
    }
  std::vector<std::array<std::vector<double>, 3>> one{total};
  Mat scratch = Mat::Constant(ri.b_ov.rows(), ri.b_ov.cols(), 7.0);  // stale values are overwritten
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    // The inputs hold addresses, not copies, so the factor, the gaps and the dipoles must stay
    // alive and unchanged during the call. Both calls pass the same total and differ only in the
    // per-atom list. The atomic dipoles enter linearly, so the three atomic tensors must add up to
    // the single one.
    const rpa::PartitionedInputs in{&ri.b_ov, &delta, &total, &one};
    const auto whole = rpa::partitioned_alpha_at_frequency(in, scratch, nodes[n])[0];
    const rpa::PartitionedInputs parts{&ri.b_ov, &delta, &total, &atom_d};
    const auto split = rpa::partitioned_alpha_at_frequency(parts, scratch, nodes[n]);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) {
        double sum = 0.0, sum_driver = 0.0;
        for (int a = 0; a < 3; ++a) {
          sum += split[a][k][l];
          // The driver's result is indexed by atom first and frequency second, whereas split
          // covers the current frequency only.
          sum_driver += atoms[a][n][k][l];
          EXPECT_EQ(split[a][k][l], split[a][l][k]);
        }
        EXPECT_NEAR(sum, whole[k][l], 1e-12 * (1 + std::abs(whole[k][l])));
        EXPECT_NEAR(sum_driver, whole[k][l], 1e-12 * (1 + std::abs(whole[k][l])));
        // Along x every nucleus sits at 0, so the cells' dipoles about their nuclei
        // add up to the molecular dipole there; along y and z the nuclear offsets
        // move charge between cells, and no sum rule ties the atoms to the molecule.
        if (k == 0 && l == 0) {
          EXPECT_LT(rel(sum, mol[n][0][0]), 1e-3) << n;  // the grid's accuracy
        }
      }
  }
  // The oxygen carries most of the response; the two hydrogens are mirror images.
  EXPECT_GT(atoms[0][0][2][2], atoms[1][0][2][2]);
  // The hydrogens are equivalent by symmetry but not treated identically by the numerical grid, so
  // they are compared with a tolerance and not bit for bit.
  EXPECT_NEAR(atoms[1][0][2][2], atoms[2][0][2][2], 1e-6);
}

// Floating-point addition is not associative, so equal bits require that no sum is split or
// ordered according to the number of threads. Both the molecular and the per-atom driver are held
// to this.
TEST(Polarizability, OneAndEightThreadsGiveTheSameBits) {
  const auto& w = water_rhf();
  const quelix::core::BasisSet set = quelix::core::bundled("cc-pvdz");
  const std::vector<double> nodes{0.0, 0.1, 0.5, 1.0, 2.0, 5.0};
  const auto run = [&](int threads) {
    return quelix::core::pool::with_threads(threads, [&] {
      return std::make_pair(rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf,
                                                                  Operator::coulomb(), {}, nodes),
                            rpa::pdep_polarizability_becke_dynamic(
                                w.mol, w.basis, set, w.aux, w.scf, Operator::coulomb(), {}, nodes));
    });
  };
  const auto one = run(1);
  const auto eight = run(8);
  EXPECT_EQ(one.first, eight.first);
  EXPECT_EQ(one.second, eight.second);
}

TEST(Polarizability, FrequencyPlanCountsTheScratchOfEveryJob) {
  // naux = 84, nov = 95: the resident plan is the band, one scaled copy and one ε̃;
  // every further job running at once adds a scaled copy and an ε̃.
  const auto& w = water_rhf();
  const std::uint64_t resident = 8 * (2 * 84 * 95 + 84 * 84);
  const std::uint64_t per_job = 8 * (84 * 95 + 84 * 84);
  rpa::PdepRpaOptions o;
  // The budget is exactly 184128 + 120288 = 304416 bytes, enough for two jobs at once. Four
  // threads on four nodes need three extra jobs, 184128 + 3 * 120288 = 544992 bytes, and are
  // refused.
  o.memory_budget = resident + per_job;
  const std::vector<double> nodes{0.1, 0.2, 0.3, 0.4};
  const auto run = [&](int threads) {
    return quelix_test::error_text([&] {
      quelix::core::pool::with_threads(threads, [&] {
        rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf, Operator::coulomb(), o,
                                              nodes);
      });
    });
  };
  EXPECT_EQ(run(2), "no error");
  const std::string refused = run(4);
  EXPECT_EQ(refused.rfind("General error: molecular_dynamic_polarizability (naux=84, nocc=5, nvir=19)", 0),
            0u)
      << refused;
  EXPECT_NE(refused.find("per-omega b_scaled + eps_mat of the other jobs"), std::string::npos);
  // A single node needs one job's scratch only, whatever the pool.
  EXPECT_EQ(quelix_test::error_text([&] {
              quelix::core::pool::with_threads(4, [&] {
                rpa::molecular_dynamic_polarizability(w.mol, w.basis, w.aux, w.scf,
                                                      Operator::coulomb(), o, {0.5});
              });
            }),
            "no error");
}

TEST(Polarizability, DielectricSolveAndPreflights) {
  const Mat id = Mat::Identity(4, 4);
  const std::array<std::vector<double>, 3> rhs{std::vector<double>{1, 2, 3, 4},
                                               std::vector<double>(4, 0.0),
                                               std::vector<double>{-1, 0, 0, 1}};
  // The Cholesky factor of the identity is the identity itself, so the solve returns the
  // right-hand sides exactly, the all-zero one included.
  EXPECT_EQ(rpa::solve_dielectric_3(id, rhs), rhs);
  Mat bad = id;
  // The NaN is placed in both triangles, so the factorization meets it whichever one it reads. It
  // then spoils a pivot, and the failure must surface as an error instead of NaN results.
  bad(2, 1) = bad(1, 2) = std::numeric_limits<double>::quiet_NaN();
  const std::string text = quelix_test::error_text([&] { rpa::solve_dielectric_3(bad, rhs); });
  EXPECT_EQ(text.rfind("LAPACK error: dielectric Cholesky factorization failed", 0), 0u) << text;

  const std::string plan = quelix_test::error_text(
      [] { rpa::preflight_molecular_path("stage one (naux=84)", 1, 84, 95, 1); });
  EXPECT_EQ(plan.rfind("General error: stage one (naux=84)", 0), 0u) << plan;
  EXPECT_NE(plan.find("b_scaled (naux,nov) per spin"), std::string::npos) << plan;
  // When the plan fits, the preflight hands back the budget it was given.
  EXPECT_EQ(rpa::preflight_molecular_path("s", 1ull << 40, 84, 95, 2), 1ull << 40);
  const std::string grid = quelix_test::error_text(
      [] { rpa::preflight_grid_path("grid stage", 1, 84, 5, 19, 1500, 24, 3); });
  EXPECT_EQ(grid.rfind("General error: grid stage requires", 0), 0u) << grid;

  // The memory refusal of a driver names its stage with the real counts.
  const auto& w = water_rhf();
  rpa::PdepRpaOptions o;
  // A thousand bytes cannot hold even one 84 by 84 matrix of doubles, which takes 56448, so the
  // refusal does not depend on the details of the plan.
  o.memory_budget = 1000;
  EXPECT_EQ(quelix_test::error_text([&] {
              rpa::pdep_polarizability_static(w.mol, w.basis, w.aux, w.scf, Operator::coulomb(), o);
            }).rfind("General error: pdep_polarizability_static (naux=84, nocc=5, nvir=19)", 0),
            0u);
}

}  // namespace
