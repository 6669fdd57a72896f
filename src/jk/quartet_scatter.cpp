// The inner kernel of the direct four-index builders: one bra shell pair against every
// ket pair that completes a symmetry-unique quartet, screened, evaluated and scattered
// with the eight permutational symmetries of real two-electron integrals.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/jk/pairs.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::jk {

std::vector<std::pair<std::size_t, std::size_t>> canonical_bra_pairs(std::size_t nshells) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(nshells * (nshells + 1) / 2);
  for (std::size_t i = 0; i < nshells; ++i)
    for (std::size_t j = 0; j <= i; ++j) out.emplace_back(i, j);
  return out;
}

JkMode JkMode::j_only(std::size_t n) {
  JkMode m;
  m.kind = Kind::JOnly;
  m.j = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  return m;
}

JkMode JkMode::k_only(std::size_t n) {
  JkMode m;
  m.kind = Kind::KOnly;
  m.k = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  return m;
}

JkMode JkMode::both(std::size_t n) {
  JkMode m;
  m.kind = Kind::Both;
  m.j = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  m.k = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  return m;
}

JkMode JkMode::new_uhf(std::size_t n, const Mat& d_alpha, const Mat& d_beta) {
  JkMode m;
  m.kind = Kind::Uhf;
  m.j = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  m.k = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  m.k_beta = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  m.d_alpha = &d_alpha;
  m.d_beta = &d_beta;
  return m;
}

JkMode JkMode::deferred(Kind kind, std::size_t n, const Mat* d_alpha, const Mat* d_beta) {
  JkMode m;
  m.kind = kind;
  m.d_alpha = d_alpha;
  m.d_beta = d_beta;
  m.deferred_dim = n;
  return m;
}

void JkMode::materialize() {
  if (deferred_dim == 0) return;
  const auto n = static_cast<Eigen::Index>(deferred_dim);
  deferred_dim = 0;
  // Compact exchange partials hold only the rows of their shells.
  const Eigen::Index k_rows = k_shells.empty() ? n : static_cast<Eigen::Index>(k_row_count);
  if (kind != Kind::KOnly) j = Mat::Zero(n, n);
  if (kind != Kind::JOnly) k = Mat::Zero(k_rows, n);
  if (kind == Kind::Uhf) k_beta = Mat::Zero(k_rows, n);
}

std::size_t JkMode::dim() const {
  return static_cast<std::size_t>(kind == Kind::KOnly ? k.cols() : j.rows());
}

double* JkMode::k_rows_of(Mat& m, std::size_t shell, std::size_t first_function) const {
  const std::size_t ld = static_cast<std::size_t>(m.cols());
  if (k_shells.empty()) return m.data() + first_function * ld;
  for (const KShellRows& e : k_shells)
    if (e.shell == shell) return m.data() + e.first_row * ld;
  QUELIX_ASSERT(false, "exchange update for a shell without rows in the compact partial");
  return nullptr;
}

std::size_t JkMode::matrices(Kind kind) {
  switch (kind) {
    case Kind::JOnly:
    case Kind::KOnly:
      return 1;
    case Kind::Both:
      return 2;
    case Kind::Uhf:
      return 3;
  }
  return 1;
}

namespace {


// Everything one block scatter needs, as raw pointers and strides.
struct Target {
  const double* d;   // density of J (and of K outside Uhf)
  std::size_t ldd;
  const double* ka_d;  // density of the first K matrix
  std::size_t lda;
  const double* kb_d;  // density of the second K matrix (Uhf)
  std::size_t ldb;
  double* j;
  double* ka;
  double* kb;
  std::size_t n;  // stride of the partial matrices
  double* jket;   // n_k * n_l scratch
  const double* ds = nullptr;  // D + D^T of the density of J, when the caller made it
  std::size_t lds = 0;
};

struct Shells {
  std::size_t na, nb, nc, nd;  // function counts of i, j, k, l
  std::size_t oi, oj, ok, ol;  // first functions
};

// Exchange additions of one element for one K matrix, d-independent targets summed
// over the innermost index first.
template <bool IJ, bool KL, bool BK>
inline void k_scatter(const double* v, const Shells& s, const double* dm, std::size_t ld,
                      double* k, std::size_t n) {
  for (std::size_t a = 0; a < s.na; ++a) {
    const std::size_t mu = s.oi + a;
    for (std::size_t b = 0; b < s.nb; ++b) {
      const std::size_t nu = s.oj + b;
      const double* dnu = dm + nu * ld;  // D(nu, .)
      const double* dmu = dm + mu * ld;  // D(mu, .)
      for (std::size_t c = 0; c < s.nc; ++c) {
        const std::size_t lam = s.ok + c;
        const double* blk = v + ((a * s.nb + b) * s.nc + c) * s.nd;
        double s1 = 0.0, s2 = 0.0, s5 = 0.0, s6 = 0.0;
        const double d_nu_lam = dnu[lam];
        const double d_mu_lam = dmu[lam];
        const double* dlam = dm + lam * ld;
        for (std::size_t d = 0; d < s.nd; ++d) {
          const std::size_t sig = s.ol + d;
          const double x = blk[d];
          // (mu nu|lam sig): K(mu,lam) += D(nu,sig) x
          s1 += dnu[sig] * x;
          // (nu mu|lam sig): K(nu,lam) += D(mu,sig) x
          if constexpr (IJ) s2 += dmu[sig] * x;
          // (mu nu|sig lam): K(mu,sig) += D(nu,lam) x
          if constexpr (KL) k[mu * n + sig] += d_nu_lam * x;
          // (nu mu|sig lam): K(nu,sig) += D(mu,lam) x
          if constexpr (IJ && KL) k[nu * n + sig] += d_mu_lam * x;
          if constexpr (BK) {
            const double* dsig = dm + sig * ld;
            // (lam sig|mu nu): K(lam,mu) += D(sig,nu) x
            s5 += dsig[nu] * x;
            // (lam sig|nu mu): K(lam,nu) += D(sig,mu) x
            if constexpr (IJ) s6 += dsig[mu] * x;
            // (sig lam|mu nu): K(sig,mu) += D(lam,nu) x
            if constexpr (KL) k[sig * n + mu] += dlam[nu] * x;
            // (sig lam|nu mu): K(sig,nu) += D(lam,mu) x
            if constexpr (KL && IJ) k[sig * n + nu] += dlam[mu] * x;
          }
        }
        k[mu * n + lam] += s1;
        if constexpr (IJ) k[nu * n + lam] += s2;
        if constexpr (BK) {
          k[lam * n + mu] += s5;
          if constexpr (IJ) k[lam * n + nu] += s6;
        }
      }
    }
  }
}

// Coulomb additions: the bra side J(mu,nu) collects the ket-contracted density, the ket
// side J(lam,sig) collects the bra-contracted density. With the symmetrised density
// S = D + D^T at hand (t.ds), D(lam,sig) + D(sig,lam) is read as one element of S, the
// same number, instead of from a row and a column of D.
template <bool IJ, bool KL, bool BK>
inline void j_scatter(const double* v, const Shells& s, const Target& t) {
  const std::size_t nkl = s.nc * s.nd;
  const bool sym = t.ds != nullptr;
  if constexpr (BK) std::fill(t.jket, t.jket + nkl, 0.0);
  for (std::size_t a = 0; a < s.na; ++a) {
    const std::size_t mu = s.oi + a;
    for (std::size_t b = 0; b < s.nb; ++b) {
      const std::size_t nu = s.oj + b;
      const double* blk = v + (a * s.nb + b) * nkl;
      double d_bra = 0.0;
      if constexpr (BK) {
        if constexpr (IJ) {
          d_bra = sym ? t.ds[mu * t.lds + nu] : t.d[mu * t.ldd + nu] + t.d[nu * t.ldd + mu];
        } else {
          d_bra = t.d[mu * t.ldd + nu];
        }
      }
      double sum = 0.0;
      for (std::size_t c = 0; c < s.nc; ++c) {
        const std::size_t lam = s.ok + c;
        const double* xrow = blk + c * s.nd;
        if (KL && sym) {
          const double* srow = t.ds + lam * t.lds + s.ol;
          for (std::size_t d = 0; d < s.nd; ++d) {
            const double x = xrow[d];
            sum += srow[d] * x;
            if constexpr (BK) t.jket[c * s.nd + d] += d_bra * x;
          }
          continue;
        }
        const double* drow = t.d + lam * t.ldd;
        for (std::size_t d = 0; d < s.nd; ++d) {
          const std::size_t sig = s.ol + d;
          const double x = xrow[d];
          double d_ket = drow[sig];
          if constexpr (KL) d_ket += t.d[sig * t.ldd + lam];
          sum += d_ket * x;
          if constexpr (BK) t.jket[c * s.nd + d] += d_bra * x;
        }
      }
      t.j[mu * t.n + nu] += sum;
      if constexpr (IJ) t.j[nu * t.n + mu] += sum;
    }
  }
  if constexpr (BK) {
    for (std::size_t c = 0; c < s.nc; ++c) {
      const std::size_t lam = s.ok + c;
      for (std::size_t d = 0; d < s.nd; ++d) {
        const std::size_t sig = s.ol + d;
        const double x = t.jket[c * s.nd + d];
        t.j[lam * t.n + sig] += x;
        if constexpr (KL) t.j[sig * t.n + lam] += x;
      }
    }
  }
}

template <bool DoJ, int NK, bool IJ, bool KL, bool BK>
void scatter_fixed(const double* v, const Shells& s, const Target& t) {
  if constexpr (DoJ) j_scatter<IJ, KL, BK>(v, s, t);
  if constexpr (NK >= 1) k_scatter<IJ, KL, BK>(v, s, t.ka_d, t.lda, t.ka, t.n);
  if constexpr (NK >= 2) k_scatter<IJ, KL, BK>(v, s, t.kb_d, t.ldb, t.kb, t.n);
}

template <bool DoJ, int NK>
void scatter_dispatch(const double* v, const Shells& s, const Target& t, bool ij, bool kl,
                      bool bk) {
  const int key = (ij ? 4 : 0) | (kl ? 2 : 0) | (bk ? 1 : 0);
  switch (key) {
    case 0: return scatter_fixed<DoJ, NK, false, false, false>(v, s, t);
    case 1: return scatter_fixed<DoJ, NK, false, false, true>(v, s, t);
    case 2: return scatter_fixed<DoJ, NK, false, true, false>(v, s, t);
    case 3: return scatter_fixed<DoJ, NK, false, true, true>(v, s, t);
    case 4: return scatter_fixed<DoJ, NK, true, false, false>(v, s, t);
    case 5: return scatter_fixed<DoJ, NK, true, false, true>(v, s, t);
    case 6: return scatter_fixed<DoJ, NK, true, true, false>(v, s, t);
    default: return scatter_fixed<DoJ, NK, true, true, true>(v, s, t);
  }
}

// add_j(J) and add_k(K, density of K) for the matrices of the mode's variant.
template <class AddJ, class AddK>
void for_mode_matrices(JkMode& mode, const Mat& density, AddJ& add_j, AddK& add_k) {
  switch (mode.kind) {
    case JkMode::Kind::JOnly:
      add_j(mode.j);
      break;
    case JkMode::Kind::KOnly:
      add_k(mode.k, density);
      break;
    case JkMode::Kind::Both:
      add_j(mode.j);
      add_k(mode.k, density);
      break;
    case JkMode::Kind::Uhf:
      add_j(mode.j);
      add_k(mode.k, *mode.d_alpha);
      add_k(mode.k_beta, *mode.d_beta);
      break;
  }
}

// A quartet of four single-function shells: the permutation table written out.
void scatter_single(double v, std::size_t mu, std::size_t nu, std::size_t lam, std::size_t sig,
                    bool ij, bool kl, bool bk, const Mat& density, JkMode& mode) {
  auto add_k = [&](Mat& k, const Mat& d) {
    k(mu, lam) += d(nu, sig) * v;
    if (ij) k(nu, lam) += d(mu, sig) * v;
    if (kl) k(mu, sig) += d(nu, lam) * v;
    if (ij && kl) k(nu, sig) += d(mu, lam) * v;
    if (bk) {
      k(lam, mu) += d(sig, nu) * v;
      if (ij) k(lam, nu) += d(sig, mu) * v;
      if (kl) k(sig, mu) += d(lam, nu) * v;
      if (ij && kl) k(sig, nu) += d(lam, mu) * v;
    }
  };
  auto add_j = [&](Mat& j) {
    const Mat& d = density;
    double ket = d(lam, sig);
    if (kl) ket += d(sig, lam);
    j(mu, nu) += ket * v;
    if (ij) j(nu, mu) += ket * v;
    if (bk) {
      double bra = d(mu, nu);
      if (ij) bra += d(nu, mu);
      j(lam, sig) += bra * v;
      if (kl) j(sig, lam) += bra * v;
    }
  };
  for_mode_matrices(mode, density, add_j, add_k);
}

// --- the symmetric path ---------------------------------------------------------
// With D = D^T the last four exchange updates of a quartet (bra and ket swapped) are the
// transposes of the first four, and the Coulomb bra update of (nu,mu) and ket update of
// (sig,lam) the transposes of those of (mu,nu) and (lam,sig). Only the first of each
// pair is accumulated here, into a half H of which the caller forms H + H^T. A quartet
// whose own symmetry makes an update its own transpose (bra pair of one shell, ket pair
// of one shell, bra equal to ket) is weighted 1/2 there instead, an exact factor. What
// is left reads rows of D only and writes rows of H only.

// Coulomb weights of the symmetric path: (KL ? 2 : 1) for the two orders of the other
// pair, (IJ ? 1 : 1/2) for an update that is its own transpose; likewise for the ket.
constexpr double bra_weight(bool ij, bool kl) { return (kl ? 2.0 : 1.0) * (ij ? 1.0 : 0.5); }
constexpr double ket_weight(bool ij, bool kl) { return (ij ? 2.0 : 1.0) * (kl ? 1.0 : 0.5); }

struct SymTarget {
  const double* dj;        // density of J
  std::size_t ldj;
  const double* dk[2];     // densities of the K matrices
  std::size_t ldk[2];
  double* j;
  double* ki[2];           // the K matrices at the first row of shell i, column 0
  double* kj[2];           // ... and at the first row of shell j
  std::size_t n;           // stride of the partial matrices
  double* work;            // scratch of the local exchange blocks
};

// Adds w * src (rows x cols, dense) into the block of dst at (r0, c0); COLS is cols
// when fixed at compile time (0: any).
template <std::size_t COLS>
inline void add_block(double* __restrict dst, std::size_t n, std::size_t r0, std::size_t c0,
                      const double* __restrict src, std::size_t rows, std::size_t cols, double w) {
  if constexpr (COLS != 0) cols = COLS;
  for (std::size_t r = 0; r < rows; ++r) {
    double* __restrict out = dst + (r0 + r) * n + c0;
    const double* __restrict in = src + r * cols;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < cols; ++c) out[c] += w * in[c];
  }
}

// Coulomb half: H(mu,nu) collects the ket-contracted density, H(lam,sig) the
// bra-contracted one. D(lam,sig) + D(sig,lam) is 2 D(lam,sig) and the transposed
// update is left to H + H^T, so the weights w_bra and w_ket are powers of two. The
// ket's density block is gathered once, so that both sides run over the contiguous
// rows of the block. NC and ND are the ket's function counts when fixed at compile
// time (0: read from s), which lets the compiler unroll the ket loops.
template <bool BK, std::size_t NC, std::size_t ND>
void j_half(const double* __restrict v, const Shells& s, const SymTarget& t, double w_bra,
            double w_ket) {
  const std::size_t nc = NC != 0 ? NC : s.nc;
  const std::size_t nd = ND != 0 ? ND : s.nd;
  const std::size_t nkl = nc * nd;
  double* __restrict jket = t.work;
  double* __restrict dket = t.work + nkl;
  const double* __restrict dm = t.dj;
  const std::size_t ld = t.ldj;
  for (std::size_t c = 0; c < nc; ++c) {
    const double* drow = dm + (s.ok + c) * ld + s.ol;
    for (std::size_t d = 0; d < nd; ++d) dket[c * nd + d] = drow[d];
  }
  if constexpr (BK) {
#pragma GCC unroll 8
    for (std::size_t e = 0; e < nkl; ++e) jket[e] = 0.0;
  }
  for (std::size_t a = 0; a < s.na; ++a) {
    const double* __restrict dmu = dm + (s.oi + a) * ld + s.oj;
    double* __restrict jmu = t.j + (s.oi + a) * t.n + s.oj;
    for (std::size_t b = 0; b < s.nb; ++b) {
      const double* __restrict x = v + (a * s.nb + b) * nkl;
      // Four partial sums: independent chains instead of one of nkl additions.
      double p[4] = {0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 8
      for (std::size_t e = 0; e < nkl; ++e) p[e % 4] += dket[e] * x[e];
      jmu[b] += w_bra * ((p[0] + p[1]) + (p[2] + p[3]));
      if constexpr (BK) {
        const double d_bra = dmu[b];
#pragma GCC unroll 8
        for (std::size_t e = 0; e < nkl; ++e) jket[e] += d_bra * x[e];
      }
    }
  }
  if constexpr (BK) {
    add_block<ND>(t.j, t.n, s.ok, s.ol, jket, nc, nd, w_ket);
  }
}

// Exchange half of one K matrix: H(mu,lam) += D(nu,sig) x, H(nu,lam) += D(mu,sig) x,
// H(mu,sig) += D(nu,lam) x, H(nu,sig) += D(mu,lam) x, summed in local blocks first and
// added with weight w. NC and ND as for j_half.
template <bool IJ, bool KL, std::size_t NC, std::size_t ND>
void k_half(const double* __restrict v, const Shells& s, const double* __restrict dm,
            std::size_t ld, double* k_i, double* k_j, std::size_t n, double* work, double w) {
  const std::size_t na = s.na, nb = s.nb;
  const std::size_t nc = NC != 0 ? NC : s.nc;
  const std::size_t nd = ND != 0 ? ND : s.nd;
  double* __restrict k_ik = work;            // na x nc
  double* __restrict k_jk = k_ik + na * nc;  // nb x nc
  double* __restrict k_il = k_jk + nb * nc;  // na x nd
  double* __restrict k_jl = k_il + na * nd;  // nb x nd
  const std::size_t nwork = (na + nb) * (nc + nd);
  for (std::size_t e = 0; e < nwork; ++e) work[e] = 0.0;
  for (std::size_t a = 0; a < na; ++a) {
    const double* __restrict d_mu = dm + (s.oi + a) * ld;  // D(mu, .)
    double* __restrict kik_a = k_ik + a * nc;
    double* __restrict kil_a = k_il + a * nd;
    for (std::size_t b = 0; b < nb; ++b) {
      const double* __restrict d_nu = dm + (s.oj + b) * ld;  // D(nu, .)
      const double* __restrict x = v + (a * nb + b) * nc * nd;
      double* __restrict kjk_b = k_jk + b * nc;
      double* __restrict kjl_b = k_jl + b * nd;
      const double* __restrict d_nu_l = d_nu + s.ol;
      const double* __restrict d_mu_l = d_mu + s.ol;
#pragma GCC unroll 8
      for (std::size_t c = 0; c < nc; ++c) {
        const double* __restrict xr = x + c * nd;
        const double d_nu_lam = d_nu[s.ok + c];
        const double d_mu_lam = d_mu[s.ok + c];
        double s1 = 0.0, s2 = 0.0;
#pragma GCC unroll 8
        for (std::size_t d = 0; d < nd; ++d) {
          const double xv = xr[d];
          s1 += d_nu_l[d] * xv;
          if constexpr (IJ) s2 += d_mu_l[d] * xv;
          if constexpr (KL) kil_a[d] += d_nu_lam * xv;
          if constexpr (IJ && KL) kjl_b[d] += d_mu_lam * xv;
        }
        kik_a[c] += s1;
        if constexpr (IJ) kjk_b[c] += s2;
      }
    }
  }
  add_block<NC>(k_i, n, 0, s.ok, k_ik, na, nc, w);
  if constexpr (IJ) add_block<NC>(k_j, n, 0, s.ok, k_jk, nb, nc, w);
  if constexpr (KL) add_block<ND>(k_i, n, 0, s.ol, k_il, na, nd, w);
  if constexpr (IJ && KL) add_block<ND>(k_j, n, 0, s.ol, k_jl, nb, nd, w);
}

// One quartet on the symmetric path, for ket function counts NC x ND (0: any).
template <std::size_t NC, std::size_t ND>
void half_shape(const double* v, const Shells& s, const SymTarget& t, bool do_j, int nk, bool ij,
                bool kl, bool bk) {
  if (do_j) {
    const double w_bra = bra_weight(ij, kl);
    const double w_ket = ket_weight(ij, kl);
    if (bk) {
      j_half<true, NC, ND>(v, s, t, w_bra, w_ket);
    } else {
      j_half<false, NC, ND>(v, s, t, w_bra, w_ket);
    }
  }
  const double w = bk ? 1.0 : 0.5;
  for (int m = 0; m < nk; ++m) {
    const auto call = [&]<bool IJ, bool KL>() {
      k_half<IJ, KL, NC, ND>(v, s, t.dk[m], t.ldk[m], t.ki[m], t.kj[m], t.n, t.work, w);
    };
    switch ((ij ? 2 : 0) | (kl ? 1 : 0)) {
      case 0: call.template operator()<false, false>(); break;
      case 1: call.template operator()<false, true>(); break;
      case 2: call.template operator()<true, false>(); break;
      default: call.template operator()<true, true>(); break;
    }
  }
}

using HalfShapeFn = void (*)(const double*, const Shells&, const SymTarget&, bool, int, bool, bool, bool);

// The kernel of the ket shape: s, p, pure and Cartesian d shells have their own.
template <std::size_t NC>
HalfShapeFn half_shape_nd(std::size_t nd) {
  switch (nd) {
    case 1: return &half_shape<NC, 1>;
    case 3: return &half_shape<NC, 3>;
    case 5: return &half_shape<NC, 5>;
    case 6: return &half_shape<NC, 6>;
    default: return &half_shape<0, 0>;
  }
}

HalfShapeFn half_shape_of(std::size_t nc, std::size_t nd) {
  switch (nc) {
    case 1: return half_shape_nd<1>(nd);
    case 3: return half_shape_nd<3>(nd);
    case 5: return half_shape_nd<5>(nd);
    case 6: return half_shape_nd<6>(nd);
    default: return &half_shape<0, 0>;
  }
}

// The symmetric path of a quartet of four single-function shells.
void half_single(double v, std::size_t i, std::size_t j, std::size_t mu, std::size_t nu,
                 std::size_t lam, std::size_t sig, bool ij, bool kl, bool bk, const Mat& density,
                 JkMode& mode) {
  const double w = bk ? v : 0.5 * v;
  auto add_k = [&](Mat& k, const Mat& d) {
    double* k_mu = mode.k_rows_of(k, i, mu);
    double* k_nu = mode.k_rows_of(k, j, nu);
    k_mu[lam] += d(nu, sig) * w;
    if (ij) k_nu[lam] += d(mu, sig) * w;
    if (kl) k_mu[sig] += d(nu, lam) * w;
    if (ij && kl) k_nu[sig] += d(mu, lam) * w;
  };
  auto add_j = [&](Mat& j) {
    j(mu, nu) += bra_weight(ij, kl) * (density(lam, sig) * v);
    if (bk) j(lam, sig) += ket_weight(ij, kl) * (density(mu, nu) * v);
  };
  for_mode_matrices(mode, density, add_j, add_k);
}

void scatter_half(const double* v, const Shells& s, std::size_t i, std::size_t j,
                  const Mat& density, bool ij, bool kl, bool bk, JkMode& mode) {
  const std::size_t work = std::max((s.na + s.nb) * (s.nc + s.nd), 2 * s.nc * s.nd);
  if (mode.scratch.size() < work) mode.scratch.resize(work);
  // Every field the kernels read is set below (no value-initialisation: this runs once
  // per quartet).
  SymTarget t;
  t.j = nullptr;
  t.ki[0] = t.ki[1] = t.kj[0] = t.kj[1] = nullptr;
  t.dk[1] = nullptr;
  t.ldk[1] = 0;
  t.n = mode.dim();
  t.work = mode.scratch.data();
  t.dj = density.data();
  t.ldj = static_cast<std::size_t>(density.cols());
  bool do_j = true;
  int nk = 1;
  t.dk[0] = t.dj;
  t.ldk[0] = t.ldj;
  switch (mode.kind) {
    case JkMode::Kind::JOnly:
      t.j = mode.j.data();
      nk = 0;
      break;
    case JkMode::Kind::KOnly:
      t.ki[0] = mode.k_rows_of(mode.k, i, s.oi);
      t.kj[0] = mode.k_rows_of(mode.k, j, s.oj);
      do_j = false;
      break;
    case JkMode::Kind::Both:
      t.j = mode.j.data();
      t.ki[0] = mode.k_rows_of(mode.k, i, s.oi);
      t.kj[0] = mode.k_rows_of(mode.k, j, s.oj);
      break;
    case JkMode::Kind::Uhf:
      t.j = mode.j.data();
      t.ki[0] = mode.k_rows_of(mode.k, i, s.oi);
      t.kj[0] = mode.k_rows_of(mode.k, j, s.oj);
      t.ki[1] = mode.k_rows_of(mode.k_beta, i, s.oi);
      t.kj[1] = mode.k_rows_of(mode.k_beta, j, s.oj);
      t.dk[0] = mode.d_alpha->data();
      t.ldk[0] = static_cast<std::size_t>(mode.d_alpha->cols());
      t.dk[1] = mode.d_beta->data();
      t.ldk[1] = static_cast<std::size_t>(mode.d_beta->cols());
      nk = 2;
      break;
  }
  half_shape_of(s.nc, s.nd)(v, s, t, do_j, nk, ij, kl, bk);
}

}  // namespace

void scatter_block(std::span<const double> block, std::span<const std::size_t> counts,
                   std::span<const std::size_t> offsets, const Mat& density, std::size_t i,
                   std::size_t j, std::size_t k, std::size_t l, JkMode& mode) {
  Shells s{counts[i], counts[j], counts[k], counts[l], offsets[i], offsets[j], offsets[k], offsets[l]};
  if (s.na == 0 || s.nb == 0 || s.nc == 0 || s.nd == 0) return;
  mode.materialize();
  QUELIX_ASSERT(block.size() >= s.na * s.nb * s.nc * s.nd, "integral block shorter than its quartet");
  const std::size_t n = mode.dim();
  const std::size_t reach =
      std::max({s.oi + s.na, s.oj + s.nb, s.ok + s.nc, s.ol + s.nd});
  QUELIX_ASSERT(reach <= n, "partial matrices do not cover the quartet's functions");

  if (mode.symmetric) {
    const bool ij = i != j, kl = k != l, bk = i != k || j != l;
    if (s.na == 1 && s.nb == 1 && s.nc == 1 && s.nd == 1) {
      half_single(block[0], i, j, s.oi, s.oj, s.ok, s.ol, ij, kl, bk, density, mode);
    } else {
      scatter_half(block.data(), s, i, j, density, ij, kl, bk, mode);
    }
    return;
  }
  if (s.na == 1 && s.nb == 1 && s.nc == 1 && s.nd == 1) {
    scatter_single(block[0], s.oi, s.oj, s.ok, s.ol, i != j, k != l, i != k || j != l, density, mode);
    return;
  }

  Target t{};
  t.n = n;
  t.d = density.data();
  t.ldd = static_cast<std::size_t>(density.cols());
  if (mode.scratch.size() < s.nc * s.nd) mode.scratch.resize(s.nc * s.nd);
  t.jket = mode.scratch.data();
  if (mode.d_sym != nullptr) {
    t.ds = mode.d_sym->data();
    t.lds = static_cast<std::size_t>(mode.d_sym->cols());
  }
  const bool ij = i != j;
  const bool kl = k != l;
  const bool bk = i != k || j != l;
  const double* v = block.data();
  switch (mode.kind) {
    case JkMode::Kind::JOnly:
      t.j = mode.j.data();
      scatter_dispatch<true, 0>(v, s, t, ij, kl, bk);
      break;
    case JkMode::Kind::KOnly:
      t.ka = mode.k.data();
      t.ka_d = t.d;
      t.lda = t.ldd;
      scatter_dispatch<false, 1>(v, s, t, ij, kl, bk);
      break;
    case JkMode::Kind::Both:
      t.j = mode.j.data();
      t.ka = mode.k.data();
      t.ka_d = t.d;
      t.lda = t.ldd;
      scatter_dispatch<true, 1>(v, s, t, ij, kl, bk);
      break;
    case JkMode::Kind::Uhf:
      t.j = mode.j.data();
      t.ka = mode.k.data();
      t.kb = mode.k_beta.data();
      t.ka_d = mode.d_alpha->data();
      t.lda = static_cast<std::size_t>(mode.d_alpha->cols());
      t.kb_d = mode.d_beta->data();
      t.ldb = static_cast<std::size_t>(mode.d_beta->cols());
      scatter_dispatch<true, 2>(v, s, t, ij, kl, bk);
      break;
  }
}

namespace {

// Walks the kets (k, l) <= (i, j) of one bra pair in canonical order and calls
// visit(k, l) for every quartet that passes the screen. Returns false when an interrupt
// check stopped the walk.
// `picked` is the caller's scratch: no thread-local state, because a thread waiting for
// pool work inside visit may run another item's walk meanwhile.
template <class Visit>
bool walk_kets(double threshold, const Mat& q, const DensityBound& bound, std::size_t i,
               std::size_t j, bool check_interrupt, const KetScreen* kets,
               std::vector<std::uint32_t>& picked, Visit&& visit) {
  const double q_ij = q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  auto test = [&](std::size_t k, std::size_t l) {
    const double b = bound.at(i, j, k, l);
    // Written as "skip when threshold > product" so that a NaN product is evaluated.
    if (threshold > q(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l)) * q_ij * b) return;
    visit(k, l);
  };
  auto interrupted = [&](std::size_t k) {
    return check_interrupt && k % 100 == 0 && core::INTERRUPT.load(std::memory_order_relaxed);
  };

  if (kets == nullptr) {
    for (std::size_t k = 0; k <= i; ++k) {
      if (interrupted(k)) return false;
      const std::size_t last = k == i ? j : k;
      for (std::size_t l = 0; l <= last; ++l) test(k, l);
    }
    return true;
  }

  // Upper bound of the density factor over every ket of this bra.
  double b_up = bound.value;
  if (bound.kind == DensityBound::Kind::AllPairs || bound.kind == DensityBound::Kind::CoulombPairs) {
    b_up = kets->d_max_all;
  } else if (bound.kind == DensityBound::Kind::ExchangePairs) {
    b_up = std::max(kets->d_row_max[i], kets->d_row_max[j]);
  }
  // Monotone in the key: a ket whose exact test passes also passes this one (its key and
  // density factor are no larger), so skipping what fails here drops nothing.
  auto may_pass = [&](double key) { return !(threshold > key * q_ij * b_up); };
  if (interrupted(0)) return false;
  if (!may_pass(kets->q_max)) return true;
  for (std::size_t k = 0; k <= i; ++k) {
    if (interrupted(k)) return false;
    if (!may_pass(kets->row_q_max[k])) continue;
    const std::size_t last = k == i ? j : k;
    const auto& row = kets->rows[k];
    const auto end = std::partition_point(row.begin(), row.end(),
                                          [&](const KetScreen::Entry& e) { return may_pass(e.q); });
    const std::size_t n_pass = static_cast<std::size_t>(end - row.begin());
    if (4 * n_pass >= last + 1) {
      for (std::size_t l = 0; l <= last; ++l) test(k, l);
      continue;
    }
    picked.clear();
    for (auto it = row.begin(); it != end; ++it)
      if (it->l <= last) picked.push_back(it->l);
    std::sort(picked.begin(), picked.end());
    for (std::uint32_t l : picked) test(k, l);
  }
  return true;
}

}  // namespace

std::uint64_t scatter_bra_pair(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                               std::span<const std::size_t> counts,
                               std::span<const std::size_t> offsets, double threshold,
                               const Mat& q, const DensityBound& bound, const Mat& density,
                               std::size_t i, std::size_t j, JkMode& mode, bool check_interrupt,
                               const KetScreen* kets) {
  QUELIX_ASSERT(i < static_cast<std::size_t>(q.rows()) && j < static_cast<std::size_t>(q.cols()) &&
                    i < counts.size() && i < offsets.size() && j <= i,
                "index out of bounds: bra shell beyond the shell tables");
  std::uint64_t count = 0;
  std::vector<std::uint32_t> picked;
  walk_kets(threshold, q, bound, i, j, check_interrupt, kets, picked, [&](std::size_t k, std::size_t l) {
    std::span<const double> block = engine.compute_quartet(basis, i, j, k, l);
    if (block.empty()) return;
    ++count;
    scatter_block(block, counts, offsets, density, i, j, k, l, mode);
  });
  return count;
}

namespace {

// Adds the time of its lifetime to one counter of the stats (nothing without stats).
// A monotonic clock read costs far less than a thread's processor-time query, and a
// task of the pool runs without waits, so its wall time is its processor time unless
// the system takes the processor away.
class TimedSpan {
 public:
  TimedSpan(ScatterStats* stats, std::atomic<std::uint64_t> ScatterStats::*field)
      : counter_(stats != nullptr ? &(stats->*field) : nullptr),
        t0_(counter_ != nullptr ? now() : 0.0) {}
  ~TimedSpan() {
    if (counter_ == nullptr) return;
    const double dt = now() - t0_;
    counter_->fetch_add(static_cast<std::uint64_t>(std::max(dt, 0.0) * 1e9), std::memory_order_relaxed);
  }
  TimedSpan(const TimedSpan&) = delete;
  TimedSpan& operator=(const TimedSpan&) = delete;

  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  std::atomic<std::uint64_t>* counter_;
  double t0_;
};

}  // namespace

QuartetBatches::QuartetBatches(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                               std::span<const std::size_t> counts,
                               std::span<const std::size_t> offsets, const Mat& density,
                               JkMode& mode, ScatterStats* stats)
    : pool_(pool),
      basis_(basis),
      counts_(counts),
      offsets_(offsets),
      densities_{&density},
      modes_(&mode, 1),
      stats_(stats) {}

QuartetBatches::QuartetBatches(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                               std::span<const std::size_t> counts,
                               std::span<const std::size_t> offsets,
                               std::span<const Mat* const> densities, std::span<JkMode> modes,
                               ScatterStats* stats)
    : pool_(pool),
      basis_(basis),
      counts_(counts),
      offsets_(offsets),
      densities_(densities.begin(), densities.end()),
      modes_(modes),
      stats_(stats) {
  QUELIX_ASSERT(densities_.size() == modes_.size(), "one density per scatter target");
}

std::uint64_t QuartetBatches::scratch_bytes(std::size_t max_shell_functions) {
  const std::uint64_t block = static_cast<std::uint64_t>(max_shell_functions) * max_shell_functions *
                              max_shell_functions * max_shell_functions;
  // Two batches (one scattered while the next is computed), each at most one block past
  // its value limit, with their quartet records and the engine's view of them.
  constexpr std::uint64_t per_quartet = sizeof(Quartet) + 4 * sizeof(int) + sizeof(std::size_t) +
                                        sizeof(std::uint8_t) + 2 * sizeof(std::uint32_t);
  return 2 * ((kValues + block) * sizeof(double) + (kQuartets + 1) * per_quartet +
              (kSortKeys + 1) * sizeof(std::uint32_t));
}

void QuartetBatches::compute(Batch& b) {
  if (b.capacity < b.used) {
    b.values.reset(new double[b.used]);
    b.capacity = b.used;
  }
  // Quartets of one angular-momentum class and of few primitives next to each other (a
  // counting sort), so that a range holds several of a class: the engine computes those
  // four of a class at a time. A quartet's values do not depend on the range it falls in.
  const std::size_t nq = b.quartets.size();
  b.order.resize(nq);
  b.key.resize(nq);
  b.start.assign(kSortKeys + 1, 0);
  for (std::size_t t = 0; t < nq; ++t) {
    const Quartet& qt = b.quartets[t];
    std::size_t k = 0, prims = 1;
    for (const std::uint32_t sh : {qt.i, qt.j, qt.k, qt.l}) {
      k = 4 * k + static_cast<std::size_t>(std::min(basis_.shell_l[sh], 3));
      prims *= basis_.shell_exponents[sh].size();
    }
    b.key[t] = static_cast<std::uint32_t>(2 * k + (prims <= 4 ? 1 : 0));
    ++b.start[b.key[t] + 1];
  }
  for (std::size_t k = 0; k < kSortKeys; ++k) b.start[k + 1] += b.start[k];
  for (std::size_t t = 0; t < nq; ++t) b.order[b.start[b.key[t]]++] = static_cast<std::uint32_t>(t);
  b.shells.resize(4 * nq);
  b.at.resize(nq);
  b.present.resize(nq);
  for (std::size_t t = 0; t < nq; ++t) {
    const Quartet& qt = b.quartets[b.order[t]];
    int* s = b.shells.data() + 4 * t;
    s[0] = static_cast<int>(qt.i);
    s[1] = static_cast<int>(qt.j);
    s[2] = static_cast<int>(qt.k);
    s[3] = static_cast<int>(qt.l);
    b.at[t] = qt.offset;
  }
  core::pool::parallel_for_range(0, nq, 64, [&](std::size_t lo, std::size_t hi) {
    const TimedSpan span(stats_, &ScatterStats::compute_ns);
    auto engine = pool_.acquire();
    engine->compute_quartets(basis_, std::span<const int>(b.shells).subspan(4 * lo, 4 * (hi - lo)),
                             std::span<const std::size_t>(b.at).subspan(lo, hi - lo), b.values.get(),
                             std::span<std::uint8_t>(b.present).subspan(lo, hi - lo));
  });
  for (std::size_t t = 0; t < nq; ++t) b.quartets[b.order[t]].present = b.present[t] != 0;
}

void QuartetBatches::scatter(const Batch& b) {
  const TimedSpan span(stats_, &ScatterStats::scatter_ns);
  for (const Quartet& qt : b.quartets) {
    if (!qt.present) continue;
    ++count_;
    const std::size_t size = counts_[qt.i] * counts_[qt.j] * counts_[qt.k] * counts_[qt.l];
    const std::span<const double> block(b.values.get() + qt.offset, size);
    for (std::size_t s = 0; s < modes_.size(); ++s)
      scatter_block(block, counts_, offsets_, *densities_[s], qt.i, qt.j, qt.k, qt.l, modes_[s]);
  }
}

void QuartetBatches::flush() {
  if (filling_.quartets.empty()) return;
  // Time inside flushes (which may run other pool work while waiting), kept apart so
  // that a caller's walk time stays its own.
  const double t0 = TimedSpan::now();
  struct Done {
    double t0;
    double& flushed;
    ~Done() { flushed += TimedSpan::now() - t0; }
  } done{t0, flushed_};
  if (have_ready_) {
    core::pool::parallel_for(0, 2, 1, [&](std::size_t part) {
      if (part == 0) {
        scatter(ready_);
      } else {
        compute(filling_);
      }
    });
  } else {
    compute(filling_);
  }
  std::swap(filling_, ready_);
  have_ready_ = true;
  filling_.quartets.clear();
  filling_.used = 0;
}

std::uint64_t QuartetBatches::finish() {
  flush();
  if (have_ready_) {
    scatter(ready_);
    have_ready_ = false;
    ready_.quartets.clear();
    ready_.used = 0;
  }
  return count_;
}

void write_build_timing(std::string_view builder, std::uint64_t build, std::size_t bra_pairs,
                        std::uint64_t quartets, double wall, double cpu, const ScatterStats& stats) {
  const int workers = std::max(core::pool::worker_count(), 1);
  auto seconds = [](const std::atomic<std::uint64_t>& ns) { return 1e-9 * static_cast<double>(ns.load()); };
  core::write_stderr(fmt::format(
      "[timing] {} build={} bra_pairs={} quartets={} wall={:.4f} cpu={:.4f} busy={:.3f} "
      "integrals={:.4f} scatter={:.4f} screen={:.4f}\n",
      builder, build, bra_pairs, quartets, wall, cpu, wall > 0.0 ? cpu / (wall * workers) : 0.0,
      seconds(stats.compute_ns), seconds(stats.scatter_ns), seconds(stats.screen_ns)));
}

std::uint64_t scatter_bra_pairs(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                                std::span<const std::size_t> counts,
                                std::span<const std::size_t> offsets, double threshold,
                                const Mat& q, const DensityBound& bound, const Mat& density,
                                std::span<const std::pair<std::size_t, std::size_t>> bras,
                                JkMode& mode, const KetScreen* kets, ScatterStats* stats) {
  const Mat* const one[1] = {&density};
  return scatter_bra_pairs(pool, basis, counts, offsets, threshold, q, bound,
                           std::span<const Mat* const>(one), bras, std::span<JkMode>(&mode, 1),
                           kets, stats);
}

std::uint64_t scatter_bra_pairs(integrals::EnginePool& pool, const integrals::PreparedBasis& basis,
                                std::span<const std::size_t> counts,
                                std::span<const std::size_t> offsets, double threshold,
                                const Mat& q, const DensityBound& bound,
                                std::span<const Mat* const> densities,
                                std::span<const std::pair<std::size_t, std::size_t>> bras,
                                std::span<JkMode> modes, const KetScreen* kets,
                                ScatterStats* stats) {
  // Blocks are computed on the pool, scattered here in list order.
  QuartetBatches batches(pool, basis, counts, offsets, densities, modes, stats);
  std::vector<std::uint32_t> picked;
  const double walk0 = stats != nullptr ? TimedSpan::now() : 0.0;
  for (const auto& [i, j] : bras) {
    QUELIX_ASSERT(i < static_cast<std::size_t>(q.rows()) && j < static_cast<std::size_t>(q.cols()) &&
                      i < counts.size() && i < offsets.size() && j <= i,
                  "index out of bounds: bra shell beyond the shell tables");
    if (core::INTERRUPT.load(std::memory_order_relaxed)) continue;
    walk_kets(threshold, q, bound, i, j, true, kets, picked,
              [&](std::size_t k, std::size_t l) { batches.add(i, j, k, l); });
  }
  if (stats != nullptr) {
    const double walk = TimedSpan::now() - walk0 - batches.flushed_seconds();
    stats->screen_ns.fetch_add(static_cast<std::uint64_t>(std::max(walk, 0.0) * 1e9),
                               std::memory_order_relaxed);
  }
  return batches.finish();
}

}  // namespace quelix::jk
