#include "quelix/tddft/tddft.hpp"

#include <fmt/format.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::tddft {

using core::QuelixError;
using core::ReservationKind;

namespace {

// The k lowest eigenpairs of the symmetric `a` (its lower triangle) by LAPACK's
// relatively robust representations: for a few roots of a large A this skips most of
// the work and the workspace of the whole decomposition.
core::Eigh lowest_eigenpairs(const Mat& a, std::size_t k) {
  const auto n = static_cast<lapack_int>(a.rows());
  const auto want = static_cast<lapack_int>(k);
  // The row-major lower triangle is the column-major upper one.
  std::vector<double> buf(a.data(), a.data() + a.size());
  std::vector<double> w(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n) * k);
  std::vector<lapack_int> support(2 * k);
  lapack_int found = 0;
  const lapack_int info =
      LAPACKE_dsyevr(LAPACK_COL_MAJOR, 'V', 'I', 'U', n, buf.data(), n, 0.0, 0.0, 1, want,
                     LAPACKE_dlamch('S'), &found, w.data(), z.data(), n, support.data());
  if (info != 0 || found != want) {
    throw QuelixError::lapack(fmt::format(
        "dsyevr_: failed to converge or bad argument (info={}, {} of {} pairs)", info, found,
        want));
  }
  core::Eigh out;
  out.values.assign(w.begin(), w.begin() + found);
  out.vectors = Eigen::Map<const Eigen::MatrixXd>(z.data(), n, found);
  return out;
}

}  // namespace

std::string_view tddft_method_name(TddftMethod m) noexcept {
  return m == TddftMethod::Tda ? "Tda" : "Casida";
}

Mat build_a_matrix(const std::vector<double>& eps, std::size_t nocc, std::size_t nvir,
                   const Mat& b_ov, double c_hf, const Mat& b_oo, const Mat& b_vv) {
  const auto u = static_cast<Eigen::Index>(nocc * nvir);
  Mat a = Mat::Zero(u, u);
  for (std::size_t i = 0; i < nocc; ++i)
    for (std::size_t x = 0; x < nvir; ++x) {
      const auto d = static_cast<Eigen::Index>(i * nvir + x);
      a(d, d) = eps[nocc + x] - eps[i];
    }
  Mat k;
  core::gemm(b_ov, true, b_ov, false, k);
  a += 2.0 * k;
  if (c_hf != 0.0) {
    Mat x;  // (ij|ab) at [i*nocc + j, a*nvir + b]
    core::gemm(b_oo, true, b_vv, false, x);
    for (std::size_t i = 0; i < nocc; ++i)
      for (std::size_t aa = 0; aa < nvir; ++aa)
        for (std::size_t j = 0; j < nocc; ++j)
          for (std::size_t b = 0; b < nvir; ++b)
            a(static_cast<Eigen::Index>(i * nvir + aa), static_cast<Eigen::Index>(j * nvir + b)) -=
                c_hf * x(static_cast<Eigen::Index>(i * nocc + j),
                         static_cast<Eigen::Index>(aa * nvir + b));
  }
  return a;
}

TddftResult excitations_from_matrices(const Mat& a, const std::optional<Mat>& b,
                                      const std::array<Eigen::VectorXd, 3>& d,
                                      std::size_t n_roots, TddftMethod method) {
  const Eigen::Index u = a.rows();
  std::vector<double> omega;
  // Transition vectors, one per column: the eigenvectors (Tda), or the columns of
  // Z, each mapped through S = (A-B)^1/2 for the roots reported only (Casida).
  Mat t, s;
  if (method == TddftMethod::Tda) {
    core::Eigh e;
    try {
      // A few roots of a large A: the lowest pairs alone, unless one of them would not
      // be reported (then more are needed and the whole decomposition is taken).
      const bool few = n_roots > 0 && 4 * n_roots < static_cast<std::size_t>(u);
      if (few) e = lowest_eigenpairs(a, n_roots);
      if (!few || !(e.values.front() > 1e-10)) e = core::eigh_dc(a, false);
    } catch (const QuelixError& err) {
      throw QuelixError::general(fmt::format("TDDFT TDA diagonalization failed: {}", err.message()));
    }
    omega = e.values;
    t = std::move(e.vectors);
  } else {
    QUELIX_ASSERT(b.has_value(), "Casida needs the B matrix");
    Mat apb = a + *b;
    Mat amb = a - *b;
    core::Eigh e;
    try {
      e = core::eigh_dc(amb, false);
    } catch (const QuelixError& err) {
      throw QuelixError::general(
          fmt::format("TDDFT: (A-B) diagonalization failed: {}", err.message()));
    }
    for (const double l : e.values) {
      if (l < 0.0) {
        throw QuelixError::general(fmt::format(
            "TDDFT: (A-B) has negative eigenvalue {} — RPA instability", core::exp_fixed(l, 6)));
      }
    }
    amb.resize(0, 0);  // the u x u matrices are large: each goes once it has served
    Eigen::VectorXd sq(u);
    for (Eigen::Index k = 0; k < u; ++k) sq(k) = std::sqrt(e.values[static_cast<std::size_t>(k)]);
    Mat m, sa;
    core::gemm(e.vectors * sq.asDiagonal(), false, e.vectors, true, s);
    e.vectors.resize(0, 0);
    core::gemm(s, false, apb, false, sa);
    apb.resize(0, 0);
    core::gemm(sa, false, s, false, m);
    sa.resize(0, 0);
    core::Eigh em;
    try {
      em = core::eigh_dc(m, false);
    } catch (const QuelixError& err) {
      throw QuelixError::general(fmt::format("TDDFT Casida diagonalization failed: {}", err.message()));
    }
    m.resize(0, 0);
    omega.resize(em.values.size());
    for (std::size_t k = 0; k < omega.size(); ++k) omega[k] = em.values[k] > 0.0 ? std::sqrt(em.values[k]) : 0.0;
    t = std::move(em.vectors);
  }
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < omega.size(); ++k)
    if (omega[k] > 1e-10) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return omega[x] < omega[y]; });
  if (order.size() > n_roots) order.resize(n_roots);
  TddftResult r;
  r.method = method;
  for (const std::size_t k : order) {
    Eigen::VectorXd tk = t.col(static_cast<Eigen::Index>(k));
    if (method == TddftMethod::Casida) tk = (s * tk) / std::sqrt(omega[k]);
    std::array<double, 3> td{};
    double t2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      td[c] = std::sqrt(2.0) * tk.dot(d[c]);
      t2 += td[c] * td[c];
    }
    r.excitation_energies.push_back(omega[k]);
    r.oscillator_strengths.push_back((2.0 / 3.0) * omega[k] * t2);
    r.transition_dipoles.push_back(td);
  }
  return r;
}

TddftResult run_tddft(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                      const TddftOptions& options, double c_hf) {
  if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
  if (scf.spin != scf::Spin::Restricted)
    throw QuelixError::general("TDDFT: closed-shell (restricted) references only");
  const std::size_t nbf = basis.nbasis;
  if (static_cast<std::size_t>(scf.mos.cols()) != nbf || scf.eps.size() != nbf) {
    throw QuelixError::general(fmt::format(
        "TDDFT: the reference carries {} MOs for {} basis functions; a full MO set is needed",
        scf.mos.cols(), nbf));
  }
  // A functional whose kernel cannot be built is refused before any work.
  if (options.xc) (void)kernel_functional(options.xc->functional);
  if (!options.xc && c_hf != 1.0) {
    core::write_stderr(fmt::format(
        "[tddft] WARNING: the XC-kernel response (ia|f_xc|jb) is not implemented; with c_hf = "
        "{} (a DFT reference) the excitation energies omit that term and are APPROXIMATE. Only "
        "a pure-HF reference (c_hf = 1.0) is exact here.\n",
        core::shortest(c_hf)));
  }
  const std::size_t nocc = static_cast<std::size_t>(mol.nelec() / 2);
  const std::size_t nvir = nbf - std::min(nbf, nocc);
  const std::uint64_t u = static_cast<std::uint64_t>(nocc) * nvir;
  if (u == 0) throw QuelixError::general("TDDFT: no excitations possible (nocc*nvir = 0)");
  const Mat c_occ = scf.mos.leftCols(static_cast<Eigen::Index>(nocc));
  const Mat c_vir = scf.mos.rightCols(static_cast<Eigen::Index>(nvir));
  const bool casida = options.method == TddftMethod::Casida;
  auto plan = core::MemoryPlan::resolve(options.memory_budget,
                                        std::string_view(casida ? "TDDFT/Casida" : "TDDFT/TDA"));
  const std::uint64_t u2 = core::sat_mul(u, u);
  plan.reserve("A (ia,jb)", u2, ReservationKind::Resident);
  if (casida) {
    for (const char* name : {"B (ia,jb)", "A+B", "A-B", "(A-B) eigenvectors", "(A-B)^1/2",
                             "M = (A-B)^1/2 (A+B) (A-B)^1/2", "M eigenvectors Z",
                             "X = (A-B)^1/2 Z"})
      plan.reserve(name, u2, ReservationKind::Resident);
  } else {
    plan.reserve("build_a_matrix scratch", core::sat_mul(2, u2), ReservationKind::Transient);
    plan.reserve("eigh eigenvectors", u2, ReservationKind::Transient);
  }
  const auto op = integrals::Operator::coulomb();
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat factor = ri::metric_inverse_sqrt(metric, op);
  const std::uint64_t naux = static_cast<std::uint64_t>(factor.rows());
  plan.reserve("B(P|ia) [b_ov]", core::sat_mul(naux, u), ReservationKind::Resident);
  plan.reserve("B(P|ij) [b_oo]", core::sat_mul(naux, core::sat_mul(nocc, nocc)),
               ReservationKind::Resident);
  plan.reserve("B(P|ab) [b_vv]", core::sat_mul(naux, core::sat_mul(nvir, nvir)),
               ReservationKind::Resident);
  if (options.xc) {
    plan.reserve("f_xc (ia,jb)", u2, ReservationKind::Resident);
    plan.reserve("f_xc grid batch", xc_kernel_batch_elements(u), ReservationKind::Transient);
  }
  plan.check();
  Mat b_ov, b_oo, b_vv;
  {
    const core::ScopedPhase phase("tddft: three-index");
    auto source = integrals::ThreeIndexSource::build(op, basis, aux,
                                                     ri::eri3_budget_bytes(options.memory_budget));
    b_ov = ri::stream_dressed_mo_band(source, factor, c_occ, c_vir, std::nullopt);
    b_oo = ri::stream_dressed_mo_band(source, factor, c_occ, c_occ, std::nullopt);
    b_vv = ri::stream_dressed_mo_band(source, factor, c_vir, c_vir, std::nullopt);
  }
  std::optional<Mat> fxc;
  if (options.xc) {
    const core::ScopedPhase phase("tddft: f_xc kernel");
    fxc = singlet_xc_kernel(mol, basis, *options.xc, scf.density, c_occ, c_vir);
  }
  std::optional<core::ScopedPhase> assembly(std::in_place, "tddft: A and B");
  // The dense steps run outside the pool: BLAS and LAPACK may use the opted-in threads.
  const std::uint64_t blas_threads = core::opt_in_blas_threads_for(u);
  Mat a = core::with_blas_threads(blas_threads, [&] {
    return build_a_matrix(scf.eps, nocc, nvir, b_ov, c_hf, b_oo, b_vv);
  });
  if (fxc) a += *fxc;
  std::optional<Mat> b;
  if (casida) {
    Mat k;
    core::with_blas_threads(blas_threads, [&] { core::gemm(b_ov, true, b_ov, false, k); });
    Mat bm = 2.0 * k;
    if (c_hf != 0.0) {
      for (std::size_t i = 0; i < nocc; ++i)
        for (std::size_t aa = 0; aa < nvir; ++aa)
          for (std::size_t j = 0; j < nocc; ++j)
            for (std::size_t bb = 0; bb < nvir; ++bb)
              bm(static_cast<Eigen::Index>(i * nvir + aa), static_cast<Eigen::Index>(j * nvir + bb)) -=
                  c_hf * k(static_cast<Eigen::Index>(i * nvir + bb),
                           static_cast<Eigen::Index>(j * nvir + aa));
    }
    if (fxc) bm += *fxc;
    b = std::move(bm);
  }
  fxc.reset();
  assembly.reset();
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  std::array<Eigen::VectorXd, 3> d;
  for (int c = 0; c < 3; ++c) {
    const Mat m = c_occ.transpose() * dip[c] * c_vir;
    d[c] = Eigen::Map<const Eigen::VectorXd>(m.data(), m.size());
  }
  TddftResult r = core::with_blas_threads(blas_threads, [&] {
    const core::ScopedPhase phase("tddft: eigensolve");
    return excitations_from_matrices(a, b, d, options.n_roots, options.method);
  });
  core::report_phase_totals("tddft");
  return r;
}

}  // namespace quelix::tddft
