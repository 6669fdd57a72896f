// The eigenpotential RPA energy of water (cc-pVDZ, cc-pVDZ-RI) against the
// plasmon formula of the same RI factor, the untruncated check, the open-shell path
// on a closed-shell determinant and the solver choices.

#include <tbb/task_arena.h>

#include <Eigen/LU>

#include "../mp2/mp2_systems.hpp"
#include "error_text.hpp"
#include "plasmon.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/lanczos.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/rpa/screen.hpp"
#include "quelix/rpa/sternheimer.hpp"
#include "quelix/rpa/sternheimer_sparse.hpp"
#include "quelix/scf/uhf.hpp"

namespace {

using quelix::Mat;
namespace rpa = quelix::rpa;
namespace ri = quelix::ri;
using quelix::integrals::Operator;
using quelix_test::water_rhf;

double plasmon_energy(const ri::RpaIntermediates& ri, const std::vector<double>& eps) {
  const std::vector<double> occ(eps.begin() + static_cast<long>(ri.frozen_core),
                                eps.begin() + static_cast<long>(ri.frozen_core + ri.n_active_occ));
  const std::vector<double> vir(eps.begin() + static_cast<long>(ri.nocc),
                                eps.begin() + static_cast<long>(ri.nocc + ri.nvir));
  return quelix_test::plasmon_energy(ri.b_ov, occ, vir);
}

rpa::PdepRpaOptions options() {
  rpa::PdepRpaOptions o;
  o.n_quad = 40;
  o.keep_freq_eigenvalues = true;
  return o;
}

TEST(PdepRpaWater, MatchesThePlasmonFormulaAndTheUntruncatedCheck) {
  const auto& w = water_rhf();
  ri::RiMp2Config cfg;
  const auto ri = ri::compute_rpa_intermediates(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, cfg);
  const double plasmon = plasmon_energy(ri, w.scf.eps);
  rpa::PdepRpaOptions o = options();
  o.trunc_thresh = 0.0;
  o.run_diagnostics = true;
  const auto full = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  // The 40-node frequency rule integrates the trace-log to 1e-7.
  EXPECT_NEAR(full.e_rpa, plasmon, 1e-7);
  ASSERT_TRUE(full.e_rpa_dft_diag);
  EXPECT_NEAR(full.e_rpa, *full.e_rpa_dft_diag, 1e-10);
  EXPECT_EQ(full.eigenpotentials.rows(), static_cast<Eigen::Index>(ri.naux));
  // Eigenpotentials are the eigenvectors in the raw auxiliary basis: with the metric
  // S = L Lᵀ the dressed functions are χ L⁻ᵀ, so c = L⁻ᵀ u, and S c = L u.
  const Mat metric = ri.metric_inv_sqrt.inverse() * ri.metric_inv_sqrt.inverse().transpose();
  const Mat sc = metric * full.eigenpotentials;
  EXPECT_LT((ri.metric_inv_sqrt * sc - full.eigenvectors_static).norm(), 1e-9);

  // The default truncation keeps fewer eigenpotentials and loses little energy.
  o.trunc_thresh = 1e-4;
  const auto cut = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  EXPECT_LT(cut.n_eigenpotentials, ri.naux);
  EXPECT_GE(cut.e_rpa, *full.e_rpa_dft_diag);
  EXPECT_NEAR(cut.e_rpa, *full.e_rpa_dft_diag, 1e-6);
  for (double l : cut.eigenvalues_static) EXPECT_GT(std::abs(l - 1), 1e-4);

  // The trace-log route (no table kept) gives the same energy.
  o.keep_freq_eigenvalues = false;
  o.run_diagnostics = false;
  const auto trace = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  EXPECT_EQ(trace.eigenvalues_freq.size(), 0);
  EXPECT_NEAR(trace.e_rpa, cut.e_rpa, 1e-12);
  EXPECT_FALSE(trace.e_rpa_dft_diag);
  o.keep_inverse_dielectric = true;
  const auto inv = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  ASSERT_TRUE(inv.inv_dielectric_freq);
  EXPECT_EQ(inv.inv_dielectric_freq->size(), 40u);
}

TEST(PdepRpaWater, DavidsonPathsAgreeWithTheFullRankEigenpairs) {
  const auto& w = water_rhf();
  rpa::PdepRpaOptions o = options();
  const auto lanczos = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  // Static Davidson from the identity: trunc 0 disables the atom seed.
  o.use_davidson = true;
  o.trunc_thresh = 0.0;
  const auto stat = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  for (std::size_t i = 0; i < lanczos.eigenvalues_static.size(); ++i)
    EXPECT_NEAR(stat.eigenvalues_static[i], lanczos.eigenvalues_static[i], 1e-10) << i;
  // Seeded from the auxiliary atoms: the leading twenty to the solver tolerance.
  o.trunc_thresh = 1e-4;
  o.n_eigenpotentials = 20;
  const auto seeded = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  ASSERT_GE(seeded.eigenvalues_static.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_NEAR(seeded.eigenvalues_static[i], lanczos.eigenvalues_static[i], 1e-6) << i;
}

TEST(PdepRpaWater, UnrestrictedDeterminantOfWaterEqualsTheClosedShell) {
  const auto& w = water_rhf();
  const auto uhf = quelix::scf::solve_uhf(quelix::core::ParallelContext{}, w.mol, w.basis, w.bounds,
                                          quelix_test::tight_scf());
  const rpa::PdepRpaOptions o = options();
  const auto closed = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  const auto open = rpa::run_u_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), uhf, o);
  EXPECT_NEAR(open.e_rpa, closed.e_rpa, 1e-9);
  EXPECT_EQ(open.n_eigenpotentials, closed.n_eigenpotentials);
  EXPECT_EQ(quelix_test::error_text([&] {
              rpa::run_u_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
            }),
            "General error: run_u_pdep_rpa: use run_pdep_rpa for closed-shell results");
}

TEST(PdepRpaWater, RefusalsComeBeforeTheWork) {
  const auto& w = water_rhf();
  rpa::PdepRpaOptions o = options();
  o.memory_budget = 1000;
  const std::string text = quelix_test::error_text(
      [&] { rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o); });
  EXPECT_EQ(text.rfind("General error: PDEP-RPA preflight (naux=84, nocc=5, nvir=19, n_workers=", 0), 0u)
      << text;
  o.memory_budget.reset();
  o.frozen_core = 5;
  EXPECT_EQ(quelix_test::error_text(
                [&] { rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o); }),
            "General error: frozen_core = 5 freezes all 5 occupied orbitals — nothing left to "
            "correlate");
}

TEST(PdepRpaWater, ScreenedFactorsReproduceTheDenseOperator) {
  const auto& w = water_rhf();
  ri::RiMp2Config cfg;
  const auto ri = ri::compute_rpa_intermediates(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, cfg);
  const Mat c_occ = w.scf.mos.leftCols(5);
  const auto f = rpa::build_screened_bov(w.basis, w.aux, Operator::coulomb(), w.scf, 0.0,
                                         std::numeric_limits<double>::infinity(), 5, 5, c_occ);
  ASSERT_EQ(f.n_occ, 5u);
  // The canonical space is its own semicanonical space.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(f.orbital_energies[i], w.scf.eps[i], 1e-10);
  const std::vector<double> vir(w.scf.eps.begin() + 5, w.scf.eps.end());
  const Mat x = Mat::Random(static_cast<Eigen::Index>(ri.naux), 7);
  const Mat dense = rpa::dielectric_apply(x, ri.b_ov, f.orbital_energies, vir, 0.0);
  // Orbitals are fixed only up to sign, which the operator does not see.
  EXPECT_LT((rpa::dielectric_apply_screened(x, f, vir, 0.0) - dense).norm(), 1e-10 * dense.norm());
  const Mat v = rpa::qr_orthonormalize(Mat::Random(static_cast<Eigen::Index>(ri.naux), 6));
  EXPECT_LT((rpa::dielectric_matrix_screened(v, f, vir, 0.0) -
             rpa::dielectric_matrix(v, ri.b_ov, f.orbital_energies, vir, 0.0)).norm(), 1e-10);

  // The screened eigensolve feeds the same frequency stage and, at a tight screen,
  // finds the same eigenpotentials (an orbital that symmetry keeps off some shells
  // still couples to the virtual space there).
  rpa::PdepRpaOptions o = options();
  const auto plain = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  o.chi0_sparsity = rpa::Chi0BoysScreened{1e-8, std::numeric_limits<double>::infinity()};
  o.n_eigenpotentials = 80;
  const auto screened = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  EXPECT_TRUE(screened.eigensolver_converged);
  EXPECT_GE(screened.n_eigenpotentials + 2, plain.n_eigenpotentials);
  EXPECT_NEAR(screened.e_rpa, plain.e_rpa, 1e-9);
}

TEST(PdepRpaWater, OneAndEightThreadsGiveTheSameBits) {
  const auto& w = water_rhf();
  rpa::PdepRpaOptions o = options();
  o.run_diagnostics = true;
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute(
        [&] { return rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o); });
  };
  const auto one = run(1), eight = run(8);
  EXPECT_EQ(one.e_rpa, eight.e_rpa);
  EXPECT_EQ(*one.e_rpa_dft_diag, *eight.e_rpa_dft_diag);
  EXPECT_EQ(one.eigenvalues_freq, eight.eigenvalues_freq);
}

}  // namespace

namespace {

TEST(PdepRpaWater, SeededDavidsonConvergesForEveryEigenpotentialCount) {
  const auto& w = water_rhf();
  rpa::PdepRpaOptions o = options();
  const auto lanczos = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
  o.use_davidson = true;
  // 0 asks for 3·naux, 84 for naux: the basis may grow to the whole auxiliary space,
  // and only the eigenpotentials the truncation keeps must converge.
  for (const std::uint64_t n : {0u, 20u, 60u, 84u}) {
    o.n_eigenpotentials = n;
    const auto d = rpa::run_pdep_rpa(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, o);
    EXPECT_TRUE(d.eigensolver_converged) << n;
    const std::size_t m = std::min<std::size_t>(n == 0 ? 84 : n, lanczos.eigenvalues_static.size());
    ASSERT_GE(d.eigenvalues_static.size(), std::min<std::size_t>(m, lanczos.eigenvalues_static.size())) << n;
    for (std::size_t i = 0; i < std::min<std::size_t>(m, 20); ++i)
      EXPECT_NEAR(d.eigenvalues_static[i], lanczos.eigenvalues_static[i], 1e-6) << n << " " << i;
    if (n != 20) {
      EXPECT_NEAR(d.e_rpa, lanczos.e_rpa, 1e-8) << n;
    }
  }
}

TEST(PdepRpaWater, BoysScreeningAtZeroIsDenseAndTheRadiusCutsRows) {
  const auto& w = water_rhf();
  ri::RiMp2Config cfg;
  const auto ri = ri::compute_rpa_intermediates(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf, cfg);
  const double inf = std::numeric_limits<double>::infinity();
  const auto [f, loc] = rpa::build_screened_bov_boys(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                                     0.0, inf, 0);
  ASSERT_EQ(loc.c_occ_loc.cols(), 5);
  // The localised orbitals differ from the canonical ones; their semicanonical
  // energies are the canonical ones.
  EXPECT_GT((loc.c_occ_loc - w.scf.mos.leftCols(5)).cwiseAbs().maxCoeff(), 1e-2);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(f.orbital_energies[i], w.scf.eps[i], 1e-9);
  const std::vector<double> vir(w.scf.eps.begin() + 5, w.scf.eps.end());
  const Mat x = Mat::Random(static_cast<Eigen::Index>(ri.naux), 7);
  const Mat dense = rpa::dielectric_apply(x, ri.b_ov, f.orbital_energies, vir, 0.0);
  EXPECT_LT((rpa::dielectric_apply_screened(x, f, vir, 0.0) - dense).norm(), 1e-10 * dense.norm());

  // The radius attenuates the bounds beyond it: far beyond the molecule it keeps
  // everything the plain screen keeps, at 0.1 bohr it drops rows and pairs.
  auto screened = [&](double thresh, double r_ref) {
    const auto s = rpa::build_screened_bov_boys(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                                                thresh, r_ref, 0).first;
    std::size_t n = 0;
    for (const auto& l : s.aux_lists) n += l.size();
    return std::make_pair(n, rpa::dielectric_apply_screened(x, s, vir, 0.0));
  };
  for (const double thresh : {1e-3, 1e-2}) {
    const auto all = screened(thresh, inf);
    const auto far = screened(thresh, 1000.0);
    EXPECT_EQ(far.first, all.first);
    EXPECT_EQ(far.second, all.second);
    const auto near = screened(thresh, 0.1);
    EXPECT_LE(near.first, all.first);
    EXPECT_GT((near.second - all.second).norm(), 1e-8 * all.second.norm()) << thresh;
  }
}

}  // namespace
