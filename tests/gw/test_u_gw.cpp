// Open-shell GW: the unrestricted path on a closed-shell determinant reproduces the
// restricted one spin by spin, and the hydroxyl radical runs G0W0 and evGW0.

#include <string>
#include <tuple>

#include "../mp2/mp2_systems.hpp"
#include "error_text.hpp"
#include "quelix/core/error.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/gw/semicanonical.hpp"

namespace {

namespace gw = quelix::gw;
namespace rpa = quelix::rpa;
using quelix::integrals::Operator;

rpa::PdepRpaOptions screening_options() {
  rpa::PdepRpaOptions o;
  o.n_quad = 20;
  o.keep_freq_eigenvalues = true;
  return o;
}

TEST(UGw, UnrestrictedWaterEqualsTheRestrictedResultForBothSpins) {
  const auto& w = quelix_test::water_rhf();
  quelix::scf::ScfResult u = w.scf;  // the RHF determinant written as a UHF one
  u.spin = quelix::scf::Spin::Unrestricted;
  u.eps_beta = u.eps;
  u.mos_beta = u.mos;
  u.density_beta = u.density_alpha;
  u.fock_beta = u.fock;
  for (const auto method : {gw::GwMethod::G0W0, gw::GwMethod::EvGw0, gw::GwMethod::Cohsex}) {
    gw::GwOptions o;
    o.method = method;
    const auto r = gw::run_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                              screening_options(), o, std::nullopt);
    const auto ur = gw::run_u_gw(w.mol, w.basis, w.aux, Operator::coulomb(), u,
                                 screening_options(), o, std::nullopt);
    ASSERT_EQ(ur.mo_indices, r.mo_indices);
    EXPECT_EQ(ur.n_ev_iter, r.n_ev_iter);
    for (const auto* s : {&ur.alpha, &ur.beta}) {
      for (std::size_t k = 0; k < r.mo_indices.size(); ++k) {
        EXPECT_NEAR(s->eps_qp[k], r.eps_qp[k], 1e-6) << k;
        EXPECT_NEAR(s->sigma_x[k], r.sigma_x[k], 1e-10);
        EXPECT_NEAR(s->z_factor[k], r.z_factor[k], 1e-6);
      }
    }
  }
  // The restricted entry refuses the unrestricted result and the other way round.
  EXPECT_THROW(gw::run_u_gw(w.mol, w.basis, w.aux, Operator::coulomb(), w.scf,
                            screening_options(), gw::GwOptions{}, std::nullopt),
               quelix::core::QuelixError);
}

TEST(UGw, HydroxylRunsG0W0AndEvGw0) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  gw::GwOptions o;
  const auto g0 = gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                               screening_options(), o, std::nullopt);
  // 9 electrons: n_alpha = 5, so the window is MOs 2 ... 7.
  EXPECT_EQ(g0.mo_indices, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7}));
  for (const bool c : g0.alpha.qp_converged) EXPECT_TRUE(c);
  for (const bool c : g0.beta.qp_converged) EXPECT_TRUE(c);
  // The alpha HOMO (MO 4) is ionised below Koopmans' value, as in the closed shell.
  EXPECT_GT(g0.alpha.eps_qp[2], g0.alpha.eps_mf[2]);
  o.method = gw::GwMethod::EvGw0;
  const auto ev = gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                               screening_options(), o, std::nullopt);
  EXPECT_TRUE(ev.outer_converged);
  EXPECT_LE(ev.n_ev_iter, 20u);
  // Static COHSEX per spin: Z = 1 and eps_qp = eps_mf + sigma_c in both channels.
  o.method = gw::GwMethod::Cohsex;
  const auto cx = gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                               screening_options(), o, std::nullopt);
  for (const auto* s : {&cx.alpha, &cx.beta})
    for (std::size_t k = 0; k < cx.mo_indices.size(); ++k) {
      EXPECT_EQ(s->z_factor[k], 1.0);
      EXPECT_EQ(s->eps_qp[k], s->eps_mf[k] + s->sigma_c[k]);
    }
  o.qp_mos = std::pair<std::size_t, std::size_t>{2, oh.scf.eps.size() + 1};
  EXPECT_THROW(gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                            screening_options(), o, std::nullopt),
               quelix::core::QuelixError);
}

}  // namespace

// The maximum-overlap rule can leave occupied columns out of energy order; the GW
// window counts MOs by index, so each spin's occupied and virtual blocks are put back
// in ascending order, each column moving with its energy.
TEST(UGw, OccupationBlocksArePutBackInEnergyOrder) {
  const auto& w = quelix_test::water_rhf();
  quelix::scf::ScfResult u = w.scf;
  u.spin = quelix::scf::Spin::Unrestricted;
  const auto swap = [](std::vector<double>& e, quelix::Mat& c, Eigen::Index i, Eigen::Index j) {
    std::swap(e[static_cast<std::size_t>(i)], e[static_cast<std::size_t>(j)]);
    c.col(i).swap(c.col(j));
  };
  std::vector<double> ea = u.eps, eb = u.eps;
  quelix::Mat ca = u.mos, cb = u.mos;
  swap(ea, ca, 0, 4);  // within the five occupied alpha orbitals
  swap(eb, cb, 1, 3);
  swap(eb, cb, 5, 9);  // within the virtuals
  u.eps = ea;
  u.mos = ca;
  u.eps_beta = eb;
  u.mos_beta = cb;
  gw::order_within_occupations(w.mol, u);
  EXPECT_EQ(u.eps, w.scf.eps);
  EXPECT_EQ(*u.eps_beta, w.scf.eps);
  EXPECT_EQ((u.mos - w.scf.mos).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ((*u.mos_beta - w.scf.mos).cwiseAbs().maxCoeff(), 0.0);

  // An occupied orbital above a virtual one stays occupied: only blocks are sorted.
  quelix::scf::ScfResult v = w.scf;
  v.spin = quelix::scf::Spin::Unrestricted;
  v.eps_beta = v.eps;
  v.mos_beta = v.mos;
  std::swap(v.eps[4], v.eps[5]);  // labels only: column 4 now claims the higher energy
  gw::order_within_occupations(w.mol, v);
  EXPECT_EQ(v.eps[4], w.scf.eps[5]);
  EXPECT_EQ(v.eps[5], w.scf.eps[4]);
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
  return n;
}

quelix::gw::UGwResult hydroxyl_gw(const quelix::gw::GwOptions& o, std::string* err) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  testing::internal::CaptureStderr();
  try {
    auto r = quelix::gw::run_u_gw(oh.mol, oh.basis, oh.aux, Operator::coulomb(), oh.scf,
                                  screening_options(), o, std::nullopt);
    *err = testing::internal::GetCapturedStderr();
    return r;
  } catch (...) {
    *err = testing::internal::GetCapturedStderr();
    throw;
  }
}

// A run without an eigenvalue iteration would hand back the mean-field energies as
// converged quasiparticle energies: both self-consistent methods refuse it up front,
// while G0W0 (which makes no such iteration) reads no max_ev_iter.
TEST(UGw, NoEigenvalueIterationIsRefusedForTheSelfConsistentMethods) {
  gw::GwOptions o;
  o.qp_mos = std::pair<std::size_t, std::size_t>{3, 6};
  o.max_ev_iter = 0;
  std::string err;
  for (const auto& [method, word] : {std::pair{gw::GwMethod::EvGw0, "evgw0"},
                                     std::pair{gw::GwMethod::EvGw, "evgw"}}) {
    o.method = method;
    EXPECT_EQ(quelix_test::error_text([&] { (void)hydroxyl_gw(o, &err); }),
              std::string("General error: run_u_gw: max_ev_iter must be >= 1 for method \"") +
                  word + "\" (got 0); a run without an eigenvalue iteration has no "
                         "self-consistent quasiparticle energies");
  }
  o.method = gw::GwMethod::G0W0;
  EXPECT_TRUE(hydroxyl_gw(o, &err).outer_converged);
}

// An exhausted evGW0 loop and unconverged Newton solves: the method's own Newton lines
// (one per spin labelled "U-evGW0 (alpha)" / "(beta)") and the driver's summary lines,
// each exactly once; the exhausted loop is reported by the driver's line alone. The smallest damping (0.1) cannot meet the step
// tolerance in 30 Newton steps. With max_ev_iter = 1 the only sweep is a G0W0 step.
TEST(UGw, OuterAndPerSpinWarningsArePrintedOnceEach) {
  gw::GwOptions o;
  o.qp_mos = std::pair<std::size_t, std::size_t>{3, 5};
  o.max_ev_iter = 1;
  o.ev_conv_thresh = 0.0;
  o.qp_newton_damp = 0.1;
  o.method = gw::GwMethod::EvGw0;
  std::string err;
  const auto ev = hydroxyl_gw(o, &err);
  EXPECT_FALSE(ev.outer_converged);
  EXPECT_EQ(ev.n_ev_iter, 1u);
  // The MO lists of the unconverged solves of one spin, as the two kinds of line write them.
  const auto unconverged = [&](const gw::SpinQp& s, std::size_t* n) {
    std::string list;
    *n = 0;
    for (std::size_t k = 0; k < s.qp_converged.size(); ++k) {
      if (s.qp_converged[k]) continue;
      list += (list.empty() ? "" : ", ") + std::to_string(ev.mo_indices[k]);
      ++*n;
    }
    return "[" + list + "]";
  };
  EXPECT_EQ(occurrences(err, "outer loop did not converge"), 0u) << err;
  std::vector<std::string> lines = {
      "warning: U-EvGw0 eigenvalue self-consistency did NOT converge in 1 iterations (thresh "
      "0.0e0); QP energies are the last sweep\n"};
  std::string beta_line;
  for (const auto& [spin, label] : {std::pair{&ev.alpha, "alpha"}, std::pair{&ev.beta, "beta"}}) {
    std::size_t n = 0;
    const std::string list = unconverged(*spin, &n);
    ASSERT_GT(n, 0u) << label;
    lines.push_back("quelix-gw WARNING: U-evGW0 (" + std::string(label) +
                    ") QP Newton solve did not converge for " + std::to_string(n) +
                    "/2 state(s) (MO indices " + list +
                    "); returned ε_qp for these states is the last Newton iterate, not a "
                    "converged root.\n");
    lines.push_back("warning: QP Newton solve did not converge for " + std::string(label) +
                    " MO(s) " + list + "; those QP energies are best-effort\n");
    beta_line = lines[lines.size() - 2];
  }
  for (const std::string& line : lines)
    EXPECT_EQ(occurrences(err, line), 1u) << line << "\n" << err;
  o.method = gw::GwMethod::G0W0;
  const auto g0 = hydroxyl_gw(o, &err);
  EXPECT_EQ(ev.alpha.eps_qp, g0.alpha.eps_qp);
  EXPECT_EQ(ev.beta.eps_qp, g0.beta.eps_qp);
  const std::string g0_line = "quelix-gw WARNING: U-G0W0 (beta)" + beta_line.substr(33);
  EXPECT_EQ(occurrences(err, g0_line), 1u) << g0_line << err;
  EXPECT_EQ(err.find("eigenvalue self-consistency"), std::string::npos) << err;
}

// Both spins' projections with their b_full tensors are admitted together: a budget one
// byte short of the pair is refused, the pair exactly is not.
TEST(UGw, TwoSpinGuard) {
  EXPECT_NO_THROW(gw::guard_m_proj_both_spins(10, 20, 30, 40, 8 * (50 * 400 + 50 * 900)));
  EXPECT_EQ(quelix_test::error_text([] {
              gw::guard_m_proj_both_spins(10, 20, 30, 40, 8 * (50 * 400 + 50 * 900) - 1);
            }),
            "General error: U-GW holds BOTH spin projections at once (alpha 10x20x20 + beta "
            "10x30x30, each with its co-resident b_full) = 0.00 GB, exceeding the memory budget "
            "(0.00 GB). Each spin's own guard passes because it is checked against the whole "
            "budget independently. Needs trunc_thresh > 0, a smaller active space, or a larger "
            "budget.");
}

// The guard runs where both projections are built: in every method before its
// projections, and in evGW before every sweep; an evGW with no sweep is refused for that
// before any projection.
TEST(UGw, EveryMethodAndEverySweepIsGuarded) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  gw::GwOptions o;
  o.qp_mos = std::pair<std::size_t, std::size_t>{3, 5};
  std::string err;
  const auto g0 = hydroxyl_gw(o, &err);
  const std::uint64_t m = static_cast<std::uint64_t>(g0.screening.eigenpotentials.cols());
  const std::uint64_t d = oh.scf.eps.size(), naux = oh.aux.nbasis;
  o.memory_budget = 2 * 8 * (m + naux) * d * d - 1;
  for (const auto method : {gw::GwMethod::G0W0, gw::GwMethod::EvGw0, gw::GwMethod::Cohsex,
                            gw::GwMethod::EvGw}) {
    o.method = method;
    o.max_ev_iter = 1;
    EXPECT_NE(quelix_test::error_text([&] { (void)hydroxyl_gw(o, &err); })
                  .find("U-GW holds BOTH spin projections at once"),
              std::string::npos);
  }
  o.max_ev_iter = 0;
  EXPECT_NE(quelix_test::error_text([&] { (void)hydroxyl_gw(o, &err); })
                .find("max_ev_iter must be >= 1"),
            std::string::npos);
}

}  // namespace

namespace {

// The largest entry of the off-diagonal part of C^T F C over the columns [lo, hi).
double off_diagonal(const quelix::Mat& f, const quelix::Mat& c, Eigen::Index lo, Eigen::Index hi) {
  const quelix::Mat block = c.middleCols(lo, hi - lo);
  quelix::Mat m = block.transpose() * f * block;
  m.diagonal().setZero();
  return m.cwiseAbs().maxCoeff();
}

}  // namespace

// The spin Fock operators built on their own equal those of the unrestricted SCF loop at
// its converged densities: two routes to h + J[Da + Db] - K[Ds].
TEST(SemicanonicalReference, SpinFockMatricesEqualTheUnrestrictedLoopsOwn) {
  const auto& oh = quelix_test::hydroxyl_uhf();
  const auto [fa, fb] = gw::spin_fock_matrices(oh.mol, quelix::core::bundled("cc-pvdz"), oh.basis,
                                               std::nullopt, oh.scf);
  EXPECT_LT((fa - oh.scf.fock).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_LT((fb - *oh.scf.fock_beta).cwiseAbs().maxCoeff(), 1e-7);
  // An unrestricted result needs no semicanonical orbitals: it comes back as it is.
  const auto same = gw::semicanonical_reference(oh.mol, quelix::core::bundled("cc-pvdz"), oh.basis,
                                                std::nullopt, oh.scf);
  EXPECT_EQ(same.eps, oh.scf.eps);
  EXPECT_EQ(same.spin, quelix::scf::Spin::Unrestricted);
}

// Semicanonical orbitals of the hydroxyl ROHF determinant: each spin's Fock matrix is
// diagonal within that spin's occupied and within its virtual orbitals, with the diagonal
// as the orbital energies; the orbitals span the reference's spaces (their densities are
// the reference's), and the energy is unchanged.
TEST(SemicanonicalReference, EachSpinsFockBlocksAreDiagonalOnTheSameDeterminant) {
  const auto& oh = quelix_test::hydroxyl_rohf();
  ASSERT_EQ(oh.scf.spin, quelix::scf::Spin::RestrictedOpen);
  const auto sc = gw::semicanonical_reference(oh.mol, quelix::core::bundled("cc-pvdz"), oh.basis,
                                              std::nullopt, oh.scf);
  ASSERT_EQ(sc.spin, quelix::scf::Spin::Unrestricted);
  ASSERT_TRUE(sc.mos_beta && sc.eps_beta && sc.fock_beta && sc.density_beta);
  EXPECT_EQ(sc.energy, oh.scf.energy);
  const auto n = static_cast<Eigen::Index>(sc.eps.size());
  // 9 electrons, doublet: five alpha and four beta orbitals occupied.
  for (const auto& [c, eps, f, d, nocc] :
       {std::tuple{&sc.mos, &sc.eps, &sc.fock, &oh.scf.density_alpha, Eigen::Index{5}},
        std::tuple{&*sc.mos_beta, &*sc.eps_beta, &*sc.fock_beta, &*oh.scf.density_beta,
                   Eigen::Index{4}}}) {
    EXPECT_LT(off_diagonal(*f, *c, 0, nocc), 1e-10);
    EXPECT_LT(off_diagonal(*f, *c, nocc, n), 1e-10);
    const quelix::Mat m = c->transpose() * *f * *c;
    for (Eigen::Index p = 0; p < n; ++p)
      EXPECT_NEAR(m(p, p), (*eps)[static_cast<std::size_t>(p)], 1e-10) << p;
    const quelix::Mat occ = c->leftCols(nocc);
    EXPECT_LT((occ * occ.transpose() - *d).cwiseAbs().maxCoeff(), 1e-10);
    for (Eigen::Index p = 1; p < nocc; ++p)
      EXPECT_LE((*eps)[static_cast<std::size_t>(p - 1)], (*eps)[static_cast<std::size_t>(p)]);
  }
  // Koopmans on each spin's own operator: the singly occupied orbital is bound in the
  // alpha channel (its energy near the unrestricted alpha HOMO, -0.47 Eh for OH
  // cc-pVDZ) and lies above the beta channel's occupied ones as an empty orbital.
  const auto& u = quelix_test::hydroxyl_uhf();
  EXPECT_NEAR(sc.eps[4], u.scf.eps[4], 0.05);
  EXPECT_GT((*sc.eps_beta)[4], (*sc.eps_beta)[3]);
}
