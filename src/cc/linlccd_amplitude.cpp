// Closed-shell LinLCCD on a thresholded pair space of localised occupied orbitals,
// solved as one masked linear system by preconditioned conjugate gradients.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "blocks.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/mp2/ri.hpp"

namespace quelix::cc {

namespace {

// "1.23e-5" / "1.00e0": two decimals, the exponent without sign padding.
std::string short_exp(double x) {
  if (std::isnan(x)) return "NaN";
  if (!std::isfinite(x)) return x > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2e", x);
  std::string s(buf);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  int exponent = std::stoi(s.substr(e + 1));
  return mant + "e" + std::to_string(exponent);
}

// Pair-space arrays: row p = i * no + j (ordered occupied pair), column a * nv + b.
struct PairSystem {
  std::size_t no = 0, nv = 0;
  Mat fock_oo;               // localised occupied Fock block
  std::vector<double> eps_v;
  Mat mask;                  // 1 = retained amplitude
  std::optional<Mat> g_oo;   // [(i,j),(k,l)] = (ik|jl)
  std::optional<Mat> g_vv;   // [(a,b),(c,d)] = (ac|bd)
};

// (pair Fock operator + ladders) X on the retained elements.
Mat apply(const PairSystem& s, const Mat& x) {
  const std::size_t no = s.no, nv = s.nv, nv2 = nv * nv;
  Mat y(x.rows(), x.cols());
  for (Eigen::Index p = 0; p < x.rows(); ++p)
    for (std::size_t a = 0; a < nv; ++a)
      for (std::size_t b = 0; b < nv; ++b)
        y(p, a * nv + b) = (s.eps_v[a] + s.eps_v[b]) * x(p, a * nv + b);
  // - sum_k F_ik X_kj - sum_k F_jk X_ik
  {
    const Eigen::Map<const Mat> xk(x.data(), no, no * nv2);
    Eigen::Map<Mat> yk(y.data(), no, no * nv2);
    yk.noalias() -= s.fock_oo * xk;
    for (std::size_t i = 0; i < no; ++i) {
      const Eigen::Map<const Mat> xi(x.data() + i * no * nv2, no, nv2);
      Eigen::Map<Mat> yi(y.data() + i * no * nv2, no, nv2);
      yi.noalias() -= s.fock_oo * xi;
    }
  }
  if (s.g_oo) y.noalias() += *s.g_oo * x;
  if (s.g_vv) y.noalias() += x * *s.g_vv;
  return y.cwiseProduct(s.mask);
}

// Rearranges a Gram matrix [(p,q),(r,s)] of n x m pairs into [(p,r),(q,s)].
Mat regroup(const Mat& g, std::size_t n, std::size_t m) {
  Mat out(n * n, m * m);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < m; ++q)
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t t = 0; t < m; ++t) out(p * n + r, q * m + t) = g(p * m + q, r * m + t);
  return out;
}

// Largest magnitude; NaN when any element is NaN (a plain maximum would skip it).
double max_abs(const Mat& m) {
  if (m.size() == 0) return 0.0;
  if (m.hasNaN()) return std::numeric_limits<double>::quiet_NaN();
  return m.cwiseAbs().maxCoeff();
}

Mat as_matrix(const Tensor& b) {
  Mat m(b.shape[0], b.shape[1] * b.shape[2]);
  std::copy(b.data.begin(), b.data.end(), m.data());
  return m;
}

}  // namespace

AmplitudeLinlccdResult amplitude_linlccd(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const integrals::PreparedBasis& aux,
                                         const integrals::Operator& op, const scf::ScfResult& scf,
                                         const LinlccdAmplitudeOptions& opts,
                                         LadderVariant variant) {
  using core::sat_mul;
  // A NaN threshold would keep nothing and report a zero correlation energy.
  if (std::isnan(opts.eps))
    throw QuelixError::general("linlccd_amplitude: the amplitude threshold eps is not a number");
  const detail::SpinSpaces sp = detail::spin_spaces(mol, basis, aux, scf, opts.frozen_core);
  const std::size_t no = sp.no, nv = sp.nv, naux = sp.naux;
  const bool hh = variant != LadderVariant::DriversOnly;
  const bool pp = variant == LadderVariant::Full;

  const std::uint64_t pairs = sat_mul(sat_mul(no, no), sat_mul(nv, nv));
  auto plan = core::MemoryPlan::resolve(
      opts.memory_budget, fmt::format("amplitude LinLCCD {} (no={}, nv={}, naux={})",
                                      ladder_variant_name(variant), no, nv, naux));
  using K = core::ReservationKind;
  plan.reserve("eri3_ao (P|mn)", sat_mul(naux, sat_mul(sp.nbf, sp.nbf)), K::Transient)
      .reserve("pair blocks: K, mask, T and the four CG vectors", sat_mul(7, pairs), K::Resident);
  if (hh) plan.reserve("oo_g (ik|jl) Gram", sat_mul(sat_mul(no, no), sat_mul(no, no)), K::Resident);
  if (pp) plan.reserve("vv_g (ac|bd) Gram", sat_mul(sat_mul(nv, nv), sat_mul(nv, nv)), K::Resident);
  plan.check();

  // Orbital spaces: localised active occupied, canonical virtuals; both must be
  // orthonormal and the virtuals orthogonal to every occupied orbital.
  const Mat s_ao = integrals::overlap(basis);
  const Mat c_loc =
      mp2::boys_localize(sp.c_occ, integrals::dipole(basis, {0.0, 0.0, 0.0}), 200).c_loc;
  {
    const Mat c_all_occ = scf.mos_r().leftCols(static_cast<Eigen::Index>(sp.nocc));
    const double orth = max_abs(sp.c_vir.transpose() * s_ao * sp.c_vir - Mat::Identity(nv, nv));
    const double span = max_abs(c_all_occ.transpose() * s_ao * sp.c_vir);
    // A NaN measure means the check could not be made: refused, not passed.
    if (!(orth <= 1e-8) || !(span <= 1e-8))
      throw QuelixError::general(
          fmt::format("linlccd_amplitude: orbital space check failed (orth {}, span {})",
                      short_exp(orth), short_exp(span)));
  }
  PairSystem sys;
  sys.no = no;
  sys.nv = nv;
  {
    const auto& eps = scf.eps_r();
    const Mat u = sp.c_occ.transpose() * s_ao * c_loc;  // canonical -> localised
    Eigen::VectorXd e(no);
    for (std::size_t i = 0; i < no; ++i) e(i) = eps[opts.frozen_core + i];
    sys.fock_oo = u.transpose() * e.asDiagonal() * u;
    for (std::size_t a = 0; a < nv; ++a) sys.eps_v.push_back(eps[sp.nocc + a]);
  }
  Mat kmat;
  {
    const detail::DressedFactors bf = detail::dressed_factors(basis, aux, op, c_loc, sp.c_vir);
    const Mat bov = as_matrix(bf.ov);
    kmat = regroup(bov.transpose() * bov, no, nv);  // [(i,j),(a,b)] = (ia|jb)
    if (hh) {
      const Mat boo = as_matrix(bf.oo);
      sys.g_oo = regroup(boo.transpose() * boo, no, no);
    }
    if (pp) {
      const Mat bvv = as_matrix(bf.vv);
      sys.g_vv = regroup(bvv.transpose() * bvv, nv, nv);
    }
  }

  // Retained amplitudes: |first-order amplitude| >= eps.
  const std::size_t np = no * no, nv2 = nv * nv;
  Mat denom(np, nv2);
  sys.mask = Mat::Zero(np, nv2);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < no; ++i)
    for (std::size_t j = 0; j < no; ++j)
      for (std::size_t a = 0; a < nv; ++a)
        for (std::size_t b = 0; b < nv; ++b) {
          const std::size_t p = i * no + j, q = a * nv + b;
          denom(p, q) = sys.eps_v[a] + sys.eps_v[b] - sys.fock_oo(i, i) - sys.fock_oo(j, j);
          if (std::abs(kmat(p, q) / denom(p, q)) >= opts.eps) {
            sys.mask(p, q) = 1.0;
            ++kept;
          }
        }

  // Preconditioned conjugate gradients on (A) T = -K, from T = 0.
  const Mat rhs = -kmat.cwiseProduct(sys.mask);
  const double bnorm = rhs.norm();
  // A non-finite right-hand side would otherwise pass as "nothing to solve".
  if (!std::isfinite(bnorm))
    throw QuelixError::general("linlccd_amplitude: the pair integrals (ia|jb) are not finite");
  Mat t = Mat::Zero(np, nv2);
  std::uint64_t iterations = 0;
  double relres = 0.0;
  if (bnorm > 0.0) {
    Mat r = rhs;
    Mat z = r.cwiseQuotient(denom);
    Mat p = z;
    double rz = (r.cwiseProduct(z)).sum();
    relres = 1.0;
    bool converged = false;
    while (iterations < opts.cg_max_iter) {
      const Mat ap = apply(sys, p);
      ++iterations;
      const double alpha = rz / (p.cwiseProduct(ap)).sum();
      t += alpha * p;
      r -= alpha * ap;
      relres = r.norm() / bnorm;
      if (relres < opts.cg_tol) {
        converged = true;
        break;
      }
      z = r.cwiseQuotient(denom);
      const double rz_new = (r.cwiseProduct(z)).sum();
      p = z + (rz_new / rz) * p;
      rz = rz_new;
    }
    if (!converged)
      throw QuelixError::general(
          fmt::format("linlccd_amplitude(ragged): CG failed to converge (relres {} after {} iters)",
                      short_exp(relres), iterations));
  }

  // E = sum over retained (ia|jb) (2 t_ij^ab - t_ij^ba).
  double e = 0.0;
  for (std::size_t p = 0; p < np; ++p)
    for (std::size_t a = 0; a < nv; ++a)
      for (std::size_t b = 0; b < nv; ++b)
        if (sys.mask(p, a * nv + b) != 0.0)
          e += kmat(p, a * nv + b) * (2.0 * t(p, a * nv + b) - t(p, b * nv + a));

  AmplitudeLinlccdResult res;
  res.e_corr = e;
  res.total_energy = scf.energy + e;
  res.keep_fraction = np * nv2 == 0 ? 0.0 : static_cast<double>(kept) / static_cast<double>(np * nv2);
  res.cg_iterations = iterations;
  res.cg_relres = relres;
  return res;
}

}  // namespace quelix::cc
