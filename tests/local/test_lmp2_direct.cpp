// Integral-direct local MP2: the wide-radius limit (canonical RI-MP2 and the
// amplitude-threshold driver), independence of the orbital batching, the chunk budget
// and the thread count, the per-shell three-centre Schwarz screen checked against a
// count made here, the fall of the evaluated shell triples with distance on a chain,
// the pair blocks' independence of the candidate screen and the thread count, and the
// refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "error_text.hpp"
#include "internal_error.hpp"
#include "../mp2/mp2_systems.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/local/local.hpp"

namespace {

namespace core = quelix::core;
namespace integrals = quelix::integrals;
namespace local = quelix::local;
using quelix::Mat;
using quelix_test::error_text;

// A water dimer (hydrogen-bonded, O-O 2.9 Angstrom), RHF/cc-pVDZ.
const quelix_test::Mp2System& water_dimer() {
  static const std::unique_ptr<quelix_test::Mp2System> s = [] {
    auto p = std::make_unique<quelix_test::Mp2System>(
        core::Molecule::parse_xyz("6\n\n"
                                  "O  -1.551007 -0.114520  0.000000\n"
                                  "H  -1.934259  0.762503  0.000000\n"
                                  "H  -0.599677  0.040712  0.000000\n"
                                  "O   1.350625  0.111469  0.000000\n"
                                  "H   1.680398 -0.373741 -0.758561\n"
                                  "H   1.680398 -0.373741  0.758561\n",
                                  0, 1),
        "cc-pvdz", "cc-pvdz-ri");
    p->scf =
        quelix::scf::solve_rhf(core::ParallelContext{}, p->mol, p->basis,
                               integrals::Operator::coulomb(), p->bounds, quelix_test::tight_scf());
    return p;
  }();
  return *s;
}

// psi4 1.3.2 (Debian): energy('mp2'), mp2_type df, scf_type pk, cc-pVDZ / cc-pVDZ-RI,
// symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9, on the
// dimer above in bohr (factor 1.8897261245650618).
constexpr double kPsi4DimerCorr = -0.41086090898577277;

// Every locality cut open: every shell a support, every virtual and auxiliary shell in
// every domain, nothing skipped.
local::Lmp2DirectConfig wide_open() {
  local::Lmp2DirectConfig c;
  c.virt_radius_bohr.reset();
  c.aux_radius_bohr = 1000.0;
  c.ao_tail = 0.0;
  c.schwarz_skip = 0.0;
  return c;
}

local::AmplitudeLmp2Options options(double eps, bool reference) {
  local::AmplitudeLmp2Options o;
  o.eps = eps;
  o.compute_reference = reference;
  return o;
}

TEST(LocalMp2Direct, WideRadiusLimitIsCanonicalRiMp2OnTheWaterDimer) {
  const auto& d = water_dimer();
  const auto op = integrals::Operator::coulomb();
  const auto dir =
      local::amplitude_lmp2_direct(d.mol, d.basis, d.aux, op, d.scf, options(0.0, true), wide_open());
  EXPECT_NEAR(dir.base.e_corr, dir.base.e_corr_canonical_ri, 1e-10);
  EXPECT_NEAR(dir.base.e_corr, kPsi4DimerCorr, 1e-8);
  const auto amp = local::amplitude_lmp2(d.mol, d.basis, d.aux, op, d.scf, options(0.0, false));
  EXPECT_NEAR(dir.base.e_corr, amp.e_corr, 1e-10);
  EXPECT_EQ(dir.base.keep_fraction, 1.0);
  EXPECT_EQ(dir.n_eri3_skipped, 0u);
  EXPECT_EQ(dir.n_pairs_gated, 0u);
  EXPECT_EQ(dir.strip_rows_max, d.aux.nbasis);
  EXPECT_EQ(dir.base.aux_per_pair_mean, dir.strip_rows_mean);
  EXPECT_EQ(dir.base.aux_per_pair_max, dir.strip_rows_max);
  // Without the virtual screen the candidates are the whole virtual domains.
  EXPECT_EQ(dir.virt_cand_max, dir.strip_cols_max);
}

TEST(LocalMp2Direct, EnergyDoesNotDependOnBatchingChunksOrThreads) {
  const auto& d = water_dimer();
  const auto op = integrals::Operator::coulomb();
  const auto o = options(1e-4, true);
  auto run = [&](std::uint64_t merge, std::uint64_t budget, int threads) {
    local::Lmp2DirectConfig c;
    c.batch_merge = merge;
    c.strip_budget_bytes = budget;
    return core::pool::with_threads(
        threads, [&] { return local::amplitude_lmp2_direct(d.mol, d.basis, d.aux, op, d.scf, o, c); });
  };
  const local::Lmp2DirectConfig defaults;
  const auto one = run(1, defaults.strip_budget_bytes, 8);
  const auto four = run(4, defaults.strip_budget_bytes, 8);
  EXPECT_NEAR(one.base.e_corr, four.base.e_corr, 1e-12);
  // Fewer, larger batches share shell triples between their orbitals.
  EXPECT_LT(four.n_eri3_shell_triples + four.n_eri3_skipped,
            one.n_eri3_shell_triples + one.n_eri3_skipped);
  EXPECT_EQ(one.strip_bytes, four.strip_bytes);
  // A budget below one shell still builds the strips, one auxiliary shell per chunk.
  const auto tiny = run(4, 1, 8);
  EXPECT_EQ(tiny.base.e_corr, four.base.e_corr);
  EXPECT_EQ(tiny.n_eri3_shell_triples, four.n_eri3_shell_triples);
  const auto serial = run(4, defaults.strip_budget_bytes, 1);
  EXPECT_EQ(serial.base.e_corr, four.base.e_corr);
  // The production defaults stay close to the canonical energy.
  EXPECT_NEAR(four.base.e_corr, four.base.e_corr_canonical_ri, 3e-3);
  EXPECT_GT(four.n_eri3_skipped, 0u);
  EXPECT_LT(four.base.keep_fraction, 1.0);
}

// The localised spaces of water on its local virtual space.
local::LocalizedSpaces water_spaces() {
  const auto& w = quelix_test::water_rhf();
  return local::localized_spaces(w.mol, w.basis, w.scf, 0,
                               local::build_vvhv(w.mol, w.basis, w.scf).c_vir);
}

TEST(LocalMp2Direct, TripleScreenDropsAnOrbitalShellPairForEveryAuxiliaryShell) {
  const auto& w = quelix_test::water_rhf();
  const auto op = integrals::Operator::coulomb();
  const local::LocalizedSpaces ls = water_spaces();
  // q_P = sqrt(max_p |(p|p)|) of each auxiliary shell and the shell-pair bounds Q.
  const Mat q = quelix::jk::SchwarzBounds::compute(op, w.basis).q;
  integrals::Engine e2 = integrals::Engine::new_2center(op, w.aux, 1e-14);
  std::vector<double> q_aux(w.aux.nshells, 0.0);
  for (std::size_t p = 0; p < w.aux.nshells; ++p) {
    const auto blk = e2.compute_eri2(w.aux, p, p);
    const std::size_t n = w.aux.shell_dims[p];
    for (std::size_t k = 0; k < n; ++k) q_aux[p] = std::max(q_aux[p], std::abs(blk[k * n + k]));
    q_aux[p] = std::sqrt(q_aux[p]);
  }
  const double q_global = *std::max_element(q_aux.begin(), q_aux.end());
  // One batch whose supports are every shell: every triple (P|mu nu), nu <= mu, is needed.
  // The threshold lies where a tenth of the orbital-shell pairs drop out (water is so
  // compact that this is far above the drivers' bound; the assembly takes any value).
  std::vector<double> pair_bounds;
  for (Eigen::Index mu = 0; mu < q.rows(); ++mu)
    for (Eigen::Index nu = 0; nu <= mu; ++nu) pair_bounds.push_back(q_global * q(mu, nu));
  std::sort(pair_bounds.begin(), pair_bounds.end());
  local::Lmp2DirectConfig c = wide_open();
  c.batch_merge = 1000;
  c.schwarz_skip = pair_bounds[pair_bounds.size() / 10];
  ASSERT_GT(c.schwarz_skip, 0.0);
  const auto st =
      local::assemble_ragged_direct_local(w.mol, w.basis, w.aux, op, ls, 1e-4, 1.0, {}, c).stats;
  // The rule counted here: an orbital-shell pair is skipped, for every auxiliary shell
  // at once, when the threshold exceeds its bound with the largest auxiliary factor.
  // Skipping it for some auxiliary shells only (by each shell's own factor) left fits of
  // inconsistent data that the inverse metric amplified into energies of -4e4 Eh.
  std::uint64_t total = 0, skipped = 0;
  for (std::size_t p = 0; p < w.aux.nshells; ++p)
    for (Eigen::Index mu = 0; mu < q.rows(); ++mu)
      for (Eigen::Index nu = 0; nu <= mu; ++nu) {
        ++total;
        skipped += c.schwarz_skip > q_global * q(mu, nu) ? 1 : 0;
      }
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(skipped % w.aux.nshells, 0u);  // whole pairs, over every auxiliary shell
  EXPECT_EQ(st.n_eri3_skipped, skipped);
  EXPECT_EQ(st.n_eri3_shell_triples, total - skipped);
}

// Three H2 molecules along z (bond 1.4 bohr) whose centres are `spacing` bohr apart.
std::unique_ptr<quelix_test::Mp2System> h2_chain(double spacing) {
  core::Molecule m;
  for (int k = 0; k < 3; ++k) {
    const double z = spacing * k;
    m.atoms.push_back(core::Atom{"H", {0.0, 0.0, z - 0.7}, 1, 0, false});
    m.atoms.push_back(core::Atom{"H", {0.0, 0.0, z + 0.7}, 1, 0, false});
  }
  auto s = std::make_unique<quelix_test::Mp2System>(m, "cc-pvdz", "cc-pvdz-ri");
  s->scf = quelix::scf::solve_rhf(core::ParallelContext{}, s->mol, s->basis,
                                  integrals::Operator::coulomb(), s->bounds,
                                  quelix_test::tight_scf());
  return s;
}

// In the whole-molecule domain a fitted element (ia|jb) does not depend on which other
// virtuals are candidates of its pair: the screened pair blocks read the same values as
// the unscreened ones (every orbital on the right of several pairs of the one group, each
// pair with its own candidate list), and one and eight threads build identical blocks.
TEST(LocalMp2Direct, PairBlocksDoNotDependOnTheCandidateScreenOrTheThreads) {
  const auto& d = water_dimer();
  const auto op = integrals::Operator::coulomb();
  const local::LocalizedSpaces ls = local::localized_spaces(
      d.mol, d.basis, d.scf, 0, local::build_vvhv(d.mol, d.basis, d.scf).c_vir);
  const double eps = 1e-4;
  local::Lmp2DirectConfig open = wide_open();
  open.batch_merge = 1;
  local::Lmp2DirectConfig screened = open;
  screened.virt_schwarz_kappa = 100.0;
  auto assemble = [&](const local::Lmp2DirectConfig& c, int threads) {
    return core::pool::with_threads(threads, [&] {
      return local::assemble_ragged_direct_local(d.mol, d.basis, d.aux, op, ls, eps, 1.0, {}, c);
    });
  };
  const local::DirectAssembly full = assemble(open, 8);
  const local::DirectAssembly cut = assemble(screened, 8);
  ASSERT_LT(cut.stats.virt_cand_mean, full.stats.virt_cand_mean);
  ASSERT_GT(cut.stats.virt_cand_mean, 0.0);
  std::size_t compared = 0;
  for (const local::PairBlock& b : cut.ragged.blocks) {
    const local::PairBlock* f = nullptr;
    for (const local::PairBlock& x : full.ragged.blocks)
      if (x.i == b.i && x.j == b.j) f = &x;
    ASSERT_NE(f, nullptr);
    for (std::size_t r = 0; r < b.rows.size(); ++r)
      for (std::size_t c = 0; c < b.cols.size(); ++c) {
        if (b.mask[r * b.cols.size() + c] == 0) continue;
        const auto fr = static_cast<Eigen::Index>(f->row_map[b.rows[r]]);
        const auto fc = static_cast<Eigen::Index>(f->col_map[b.cols[c]]);
        EXPECT_NEAR(b.g(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)), f->g(fr, fc),
                    1e-13);
        ++compared;
      }
  }
  EXPECT_GT(compared, 0u);
  const local::DirectAssembly serial = assemble(screened, 1);
  ASSERT_EQ(serial.ragged.blocks.size(), cut.ragged.blocks.size());
  for (std::size_t k = 0; k < cut.ragged.blocks.size(); ++k) {
    const local::PairBlock& a = serial.ragged.blocks[k];
    const local::PairBlock& b = cut.ragged.blocks[k];
    EXPECT_EQ(a.i, b.i);
    EXPECT_EQ(a.j, b.j);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.cols, b.cols);
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_TRUE(a.g == b.g) << "block " << k;
  }
  EXPECT_EQ(serial.stats.n_eri3_shell_triples, cut.stats.n_eri3_shell_triples);
  EXPECT_EQ(serial.stats.virt_cand_mean, cut.stats.virt_cand_mean);
}

TEST(LocalMp2Direct, EvaluatedShellTriplesFallWithDistanceOnAChain) {
  const auto op = integrals::Operator::coulomb();
  std::uint64_t previous = std::numeric_limits<std::uint64_t>::max();
  for (double spacing : {3.0, 5.0, 8.0}) {
    const auto s = h2_chain(spacing);
    const auto r = local::amplitude_lmp2_direct(s->mol, s->basis, s->aux, op, s->scf,
                                              options(1e-4, false), local::Lmp2DirectConfig{});
    EXPECT_LT(r.n_eri3_shell_triples, previous) << "spacing " << spacing;
    previous = r.n_eri3_shell_triples;
  }
}

TEST(LocalMp2Direct, Refusals) {
  const auto& w = quelix_test::water_rhf();
  const auto op = integrals::Operator::coulomb();
  const local::LocalizedSpaces ls = water_spaces();
  const local::Lmp2DirectConfig defaults;
  auto assemble = [&](const core::Molecule& mol, const local::LocalizedSpaces& spaces,
                      const integrals::Operator& kernel, const local::Lmp2DirectConfig& c) {
    return local::assemble_ragged_direct_local(mol, w.basis, w.aux, kernel, spaces, 1e-4, 1.0, {},
                                             c);
  };
  local::LocalizedSpaces nan_centre = ls;
  nan_centre.occ_centres(1, 2) = std::numeric_limits<double>::quiet_NaN();
  // Both come from the caller's input: General errors, not the panic of a broken invariant.
  EXPECT_EQ(error_text([&] { assemble(w.mol, nan_centre, op, defaults); }),
            "General error: NaN centroid distance");
  EXPECT_EQ(error_text([&] { assemble(core::Molecule{}, ls, op, defaults); }),
            "General error: molecule has no atoms");
  local::Lmp2DirectConfig wide_skip;
  wide_skip.schwarz_skip = 0.3;
  EXPECT_EQ(error_text([&] {
              local::amplitude_lmp2_direct(w.mol, w.basis, w.aux, op, w.scf,
                                           local::AmplitudeLmp2Options{}, wide_skip);
            }),
            "General error: lmp2_direct: schwarz_skip must be at most 0.001 (got 0.3): a "
            "larger threshold drops integrals the energy needs");
  EXPECT_EQ(error_text([&] {
              assemble(w.mol, ls, integrals::Operator::plain(integrals::OperatorKind::Yukawa, 1.0),
                       defaults);
            }),
            "General error: lmp2_direct: schwarz_skip = 0.00001 requires shell-pair Schwarz "
            "bounds, unavailable for operator Yukawa (libint error: operator Yukawa not "
            "implemented); set schwarz_skip = 0.0 for this operator");
  local::Lmp2DirectConfig screened;
  screened.aux_radius_bohr = 1e-6;
  screened.virt_schwarz_kappa = 1.0;
  EXPECT_EQ(error_text([&] { assemble(w.mol, ls, op, screened); }),
            "General error: lmp2_direct: empty aux domain for occupied 0 at radius 0.000001 Bohr "
            "(virt_schwarz_kappa needs a nonempty D_i)");
  screened.virt_schwarz_kappa.reset();
  EXPECT_EQ(error_text([&] { assemble(w.mol, ls, op, screened); }),
            "General error: lmp2_direct: empty aux domain for pair (0,0) at radius 0.000001 Bohr");
}

}  // namespace
