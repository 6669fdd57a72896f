/*
 * Computes first derivatives of overlap, kinetic and nuclear-attraction integrals for one pair of
 * contracted shells. For each pair of primitives, compute() builds Hermite expansion tables per
 * coordinate, forms Cartesian derivatives by raising and lowering powers, and adds them into one
 * Cartesian buffer. Nuclear attraction also runs the Boys function and a Hermite Coulomb recursion
 * for each charge. Once the primitives are summed, pure shells are transformed to solid harmonics
 * and the result goes to the caller's array. The work buffers are members overwritten by every
 * call, so one kernel object must not be used by two threads at once.
 */
#include <algorithm>
#include <cmath>

#include "onebody_kernel.hpp"
#include "quelix/integrals/ffi.hpp"

namespace quelix::integrals::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Lists the powers with lx falling first, then ly: l = 1 gives x, y, z and l = 2 gives xx, xy, xz,
// yy, yz, zz. The position in this list is the Cartesian index of the result blocks and of the
// solid-harmonic matrix columns, so the order must not change on its own.
void cart_components(int l, std::vector<std::array<int, 3>>& out) {
  out.clear();
  for (int lx = l; lx >= 0; --lx)
    for (int ly = l - lx; ly >= 0; --ly) out.push_back({lx, ly, l - lx - ly});
}

// Hermite expansion of x_A^i x_B^j exp(-a x_A^2 - b x_B^2) for i <= imax, j <= jmax:
// E[(i*(jmax+1) + j)*(tdim) + t], tdim = imax + jmax + 1.
void hermite_e(double a, double b, double A, double B, int imax, int jmax, std::vector<double>& e) {
  const int tdim = imax + jmax + 1;
  const std::size_t size = static_cast<std::size_t>(imax + 1) * (jmax + 1) * tdim;
  // The vector grows but does not shrink, so it may be longer than this table. Indexing relies on
  // jmax and tdim, not on e.size().
  if (e.size() < size) e.resize(size);
  std::fill(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(size), 0.0);
  const double p = a + b;
  const double mu = a * b / p;
  const double P = (a * A + b * B) / p;
  const double PA = P - A, PB = P - B, inv2p = 0.5 / p;
  auto at = [&](int i, int j, int t) -> double& {
    return e[(static_cast<std::size_t>(i) * (jmax + 1) + j) * tdim + t];
  };
  auto get = [&](int i, int j, int t) -> double {
    // Coefficients outside 0 <= t <= i + j are zero by definition. The recursions ask for t - 1 =
    // -1 and for t + 1 beyond the end, which would otherwise hit a neighbouring row.
    if (t < 0 || t > i + j) return 0.0;
    return e[(static_cast<std::size_t>(i) * (jmax + 1) + j) * tdim + t];
  };
  // The seed is the Gaussian product factor of the two centres; it equals 1 when A and B coincide.
  at(0, 0, 0) = std::exp(-mu * (A - B) * (A - B));
  // The i = 0 row is built first by raising j with PB, because the next loop raises i from
  // complete rows of i - 1. From the seed E, j = 1 gives PB * E at t = 0 and E / (2p) at t = 1.
  for (int j = 1; j <= jmax; ++j)
    for (int t = 0; t <= j; ++t)
      at(0, j, t) = inv2p * get(0, j - 1, t - 1) + PB * get(0, j - 1, t) + (t + 1) * get(0, j - 1, t + 1);
  for (int i = 1; i <= imax; ++i)
    for (int j = 0; j <= jmax; ++j)
      for (int t = 0; t <= i + j; ++t)
        at(i, j, t) = inv2p * get(i - 1, j, t - 1) + PA * get(i - 1, j, t) + (t + 1) * get(i - 1, j, t + 1);
}

}  // namespace

void boys_function(int mmax, double x, double* out) {
  // Near zero the first two Taylor terms suffice, and the division by x in the upward recursion is
  // avoided. At x = 0 this gives 1, 1/3, 1/5 and so on.
  if (x < 1e-13) {
    for (int m = 0; m <= mmax; ++m) out[m] = 1.0 / (2 * m + 1) - x / (2 * m + 3);
    return;
  }
  const double e = std::exp(-x);
  if (x > 30.0 && x > mmax + 0.5) {
    // Upward recursion is stable here: each step damps errors by (2m+1)/(2x) < 1.
    out[0] = 0.5 * std::sqrt(kPi / x) * std::erf(std::sqrt(x));
    for (int m = 0; m < mmax; ++m) out[m + 1] = ((2 * m + 1) * out[m] - e) / (2.0 * x);
    return;
  }
  // Series at the highest order, then stable downward recursion.
  double term = 1.0 / (2 * mmax + 1);
  double sum = term;
  // Each term multiplies the last by 2x / (2 mmax + 2k + 1). All terms are positive, so nothing
  // cancels, and the loop ends once a term no longer matters relative to the sum.
  for (int k = 1; k < 2000; ++k) {
    term *= 2.0 * x / (2 * mmax + 2 * k + 1);
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  out[mmax] = e * sum;
  for (int m = mmax - 1; m >= 0; --m) out[m] = (2.0 * x * out[m + 1] + e) / (2 * m + 1);
}

std::size_t OneBodyDerivKernel::compute(OneBodyKind kind, const PlainShell& a, const PlainShell& b,
                                        const PointCharge* charges, std::size_t ncharges,
                                        double* out) {
  const int la = a.l, lb = b.l;
  const int nca = ncart(la), ncb = ncart(lb);
  const bool nuclear = kind == OneBodyKind::Nuclear;
  // Blocks 0 to 2 are d/dA, 3 to 5 are d/dB, and each charge adds three more. Two charges
  // therefore give 12 components.
  const std::size_t ncomp = nuclear ? 6 + 3 * ncharges : 6;
  const std::size_t cblock = static_cast<std::size_t>(nca) * ncb;
  if (cart_.size() < ncomp * cblock) cart_.resize(ncomp * cblock);
  // Primitive pairs accumulate with +=, and the buffer still holds the previous call's values, so
  // it must be cleared here.
  std::fill(cart_.begin(), cart_.begin() + static_cast<std::ptrdiff_t>(ncomp * cblock), 0.0);

  cart_components(la, ca_);
  cart_components(lb, cb_);
  const std::vector<std::array<int, 3>>& ca = ca_;
  const std::vector<std::array<int, 3>>& cb = cb_;

  // Differentiating a Gaussian raises its power by one, hence la + 1. For nuclear attraction the
  // second shell is differentiated too, which needs lb + 1; otherwise the kinetic operator's
  // second derivative reaches lb + 2.
  const int imax = la + 1;
  const int jmax = nuclear ? lb + 1 : lb + 2;
  const int tdim = imax + jmax + 1;
  const std::array<double, 3>& A = a.origin;
  const std::array<double, 3>& B = b.origin;

  for (std::size_t pa = 0; pa < a.alpha.size(); ++pa) {
    const double alpha = a.alpha[pa];
    for (std::size_t pb = 0; pb < b.alpha.size(); ++pb) {
      const double beta = b.alpha[pb];
      const double cc = a.coeff[pa] * b.coeff[pb];
      const double p = alpha + beta;
      hermite_e(alpha, beta, A[0], B[0], imax, jmax, ex_);
      hermite_e(alpha, beta, A[1], B[1], imax, jmax, ey_);
      hermite_e(alpha, beta, A[2], B[2], imax, jmax, ez_);
      const std::vector<double>* E[3] = {&ex_, &ey_, &ez_};

      if (!nuclear) {
        // 1-D overlaps S[c][i][j] (j <= lb+2) and <i|d2/dx2|j> D[c][i][j] (j <= lb).
        const int sj = jmax + 1, dj = lb + 1;
        const std::size_t ssize = 3 * static_cast<std::size_t>(imax + 1) * sj;
        const std::size_t dsize = 3 * static_cast<std::size_t>(imax + 1) * dj;
        if (s_.size() < ssize) s_.resize(ssize);
        if (d_.size() < dsize) d_.resize(dsize);
        const double root = std::sqrt(kPi / p);
        // A 1-D overlap is the t = 0 Hermite coefficient times sqrt(pi / p), since higher Hermite
        // Gaussians integrate to zero.
        for (int c = 0; c < 3; ++c)
          for (int i = 0; i <= imax; ++i)
            for (int j = 0; j <= jmax; ++j)
              s_[(c * (imax + 1) + i) * sj + j] = (*E[c])[(i * (jmax + 1) + j) * tdim] * root;
        for (int c = 0; c < 3; ++c)
          for (int i = 0; i <= imax; ++i)
            for (int j = 0; j <= lb; ++j) {
              const double* srow = &s_[(c * (imax + 1) + i) * sj];
              // The second derivative of x^j exp(-beta x^2) is j(j-1) x^(j-2) - 2 beta (2j+1) x^j
              // + 4 beta^2 x^(j+2), each power giving one overlap. For j = 0 that is -2 beta S_0 +
              // 4 beta^2 S_2.
              double v = -2.0 * beta * (2 * j + 1) * srow[j] + 4.0 * beta * beta * srow[j + 2];
              // For j below 2 the factor j(j-1) is zero, and the test also keeps the index from
              // going before the start of the row.
              if (j >= 2) v += j * (j - 1) * srow[j - 2];
              d_[(c * (imax + 1) + i) * dj + j] = v;
            }
        auto S = [&](int c, int i, int j) { return s_[(c * (imax + 1) + i) * sj + j]; };
        auto D = [&](int c, int i, int j) { return d_[(c * (imax + 1) + i) * dj + j]; };
        // Value of the operator over Cartesian components (i[3] | j[3]).
        auto value = [&](const int* i, const int* j) {
          const double sx = S(0, i[0], j[0]), sy = S(1, i[1], j[1]), sz = S(2, i[2], j[2]);
          if (kind == OneBodyKind::Overlap) return sx * sy * sz;
          // Kinetic energy is -1/2 times the Laplacian: one coordinate carries the second
          // derivative while the other two carry plain overlaps.
          return -0.5 * (D(0, i[0], j[0]) * sy * sz + sx * D(1, i[1], j[1]) * sz +
                         sx * sy * D(2, i[2], j[2]));
        };
        for (int ia = 0; ia < nca; ++ia) {
          const int ai[3] = {ca[ia][0], ca[ia][1], ca[ia][2]};
          for (int ib = 0; ib < ncb; ++ib) {
            const int bj[3] = {cb[ib][0], cb[ib][1], cb[ib][2]};
            const std::size_t pos = static_cast<std::size_t>(ia) * ncb + ib;
            for (int k = 0; k < 3; ++k) {
              int up[3] = {ai[0], ai[1], ai[2]};
              up[k] += 1;
              // d/dA of x^i exp(-alpha x^2) is 2 alpha times the function with power i + 1, minus
              // i times the one with i - 1. For a p_x function and k = 0, this is 2 alpha (200|b)
              // - (000|b).
              double dv = 2.0 * alpha * value(up, bj);
              if (ai[k] > 0) {
                int dn[3] = {ai[0], ai[1], ai[2]};
                dn[k] -= 1;
                dv -= ai[k] * value(dn, bj);
              }
              dv *= cc;
              // The operators are translation invariant: d/dB = -d/dA.
              cart_[k * cblock + pos] += dv;
              cart_[(3 + k) * cblock + pos] -= dv;
            }
          }
        }
        // The rest of the loop body handles nuclear attraction only.
        continue;
      }

      // Nuclear attraction: V = -q (2 pi / p) sum E_t E_u E_v R_tuv(p, P - C).
      const int L = la + lb + 1;
      const int rd = L + 1;
      const std::size_t rsize = static_cast<std::size_t>(rd) * rd * rd;
      if (r_.size() < rsize) r_.resize(rsize);
      if (rn_.size() < rsize * rd) rn_.resize(rsize * rd);
      const double P[3] = {(alpha * A[0] + beta * B[0]) / p, (alpha * A[1] + beta * B[1]) / p,
                           (alpha * A[2] + beta * B[2]) / p};
      // boys_function writes L + 1 values. With both shells at kOneBodyDerivMaxL = 10, L is 21 and
      // 22 entries are used.
      double F[64];
      for (std::size_t q = 0; q < ncharges; ++q) {
        const PointCharge& C = charges[q];
        const double X = P[0] - C.r[0], Y = P[1] - C.r[1], Z = P[2] - C.r[2];
        boys_function(L, p * (X * X + Y * Y + Z * Z), F);
        auto RN = [&](int n, int t, int u, int v) -> double& {
          return rn_[((static_cast<std::size_t>(n) * rd + t) * rd + u) * rd + v];
        };
        double scale = 1.0;
        // The recursion starts from R^n_000 = (-2p)^n F_n, with scale carrying the power.
        for (int n = 0; n <= L; ++n) {
          RN(n, 0, 0, 0) = scale * F[n];
          scale *= -2.0 * p;
        }
        // Order n is built from order n + 1, so n must descend; within it tot stops at L - n, as
        // higher totals would need orders beyond L. The integrals used afterwards are those at n =
        // 0.
        for (int n = L - 1; n >= 0; --n) {
          for (int tot = 1; tot <= L - n; ++tot)
            for (int t = tot; t >= 0; --t)
              for (int u = tot - t; u >= 0; --u) {
                const int v = tot - t - u;
                double val;
                // Any nonzero index can be lowered; taking t, then u, then v gives each entry one
                // defined route. For example, R_200 = X * R_100 + R_000, with the right side taken
                // at n + 1.
                if (t > 0) {
                  val = X * RN(n + 1, t - 1, u, v);
                  if (t > 1) val += (t - 1) * RN(n + 1, t - 2, u, v);
                } else if (u > 0) {
                  val = Y * RN(n + 1, t, u - 1, v);
                  if (u > 1) val += (u - 1) * RN(n + 1, t, u - 2, v);
                } else {
                  val = Z * RN(n + 1, t, u, v - 1);
                  if (v > 1) val += (v - 1) * RN(n + 1, t, u, v - 2);
                }
                RN(n, t, u, v) = val;
              }
        }
        // The z sums first, once per charge: W[sz][iz,jz][t][u] = sum_v E^z_{iz jz,v} R_{t,u,v+sz}.
        const int nz = (imax + 1) * (jmax + 1);
        const std::size_t wsize = 2 * static_cast<std::size_t>(nz) * rd * rd;
        if (w_.size() < wsize) w_.resize(wsize);
        std::fill(w_.begin(), w_.begin() + static_cast<std::ptrdiff_t>(wsize), 0.0);
        // sz = 0 serves the derivatives on A and B, and sz = 1 the shift in v for the z derivative
        // on the charge.
        for (int sz = 0; sz < 2; ++sz)
          for (int iz = 0; iz <= imax; ++iz)
            for (int jz = 0; jz <= jmax; ++jz) {
              const int zz = iz * (jmax + 1) + jz;
              const double* e2 = &ez_[static_cast<std::size_t>(zz) * tdim];
              double* w = &w_[(static_cast<std::size_t>(sz) * nz + zz) * rd * rd];
              // v + sz reaches iz + jz + sz, so this bound keeps t + u + v + sz within L. When
              // both z powers are raised to their maximum it is negative and the entry stays zero;
              // H does not ask for such a pair.
              const int tumax = L - (iz + jz) - sz;
              for (int t = 0; t <= tumax; ++t)
                for (int u = 0; u <= tumax - t; ++u) {
                  double sv = 0.0;
                  for (int v = 0; v <= iz + jz; ++v) sv += e2[v] * RN(0, t, u, v + sz);
                  w[t * rd + u] = sv;
                }
            }
        // The minus sign makes a positive charge attractive, and the contraction coefficients
        // enter here once for all three kinds of derivative.
        const double pref = -C.q * 2.0 * kPi / p * cc;
        // sum_tuv E^x_{ij,t} E^y E^z R_{t+s0, u+s1, v+s2}
        auto H = [&](const int* i, const int* j, int s0, int s1, int s2) {
          const double* e0 = &ex_[(i[0] * (jmax + 1) + j[0]) * tdim];
          const double* e1 = &ey_[(i[1] * (jmax + 1) + j[1]) * tdim];
          const double* w =
              &w_[(static_cast<std::size_t>(s2) * nz + i[2] * (jmax + 1) + j[2]) * rd * rd];
          double sum = 0.0;
          for (int t = 0; t <= i[0] + j[0]; ++t) {
            // Zero coefficients are common: when A and B share this coordinate, every t with i + j
            // - t odd vanishes.
            if (e0[t] == 0.0) continue;
            const double* wt = w + (t + s0) * rd + s1;
            double su = 0.0;
            for (int u = 0; u <= i[1] + j[1]; ++u) su += e1[u] * wt[u];
            sum += e0[t] * su;
          }
          return sum;
        };
        // Charge q owns components 6 + 3q to 8 + 3q, so the second charge writes blocks 9, 10 and
        // 11.
        const std::size_t cq = 6 + 3 * q;
        for (int ia = 0; ia < nca; ++ia) {
          const int ai[3] = {ca[ia][0], ca[ia][1], ca[ia][2]};
          for (int ib = 0; ib < ncb; ++ib) {
            const int bj[3] = {cb[ib][0], cb[ib][1], cb[ib][2]};
            const std::size_t pos = static_cast<std::size_t>(ia) * ncb + ib;
            for (int k = 0; k < 3; ++k) {
              int up[3] = {ai[0], ai[1], ai[2]};
              up[k] += 1;
              double da = 2.0 * alpha * H(up, bj, 0, 0, 0);
              if (ai[k] > 0) {
                int dn[3] = {ai[0], ai[1], ai[2]};
                dn[k] -= 1;
                da -= ai[k] * H(dn, bj, 0, 0, 0);
              }
              int bup[3] = {bj[0], bj[1], bj[2]};
              bup[k] += 1;
              // The potential depends on the charge position as well, so d/dB is not simply -d/dA
              // as in the branch above and is computed by raising and lowering on the second
              // shell.
              double db = 2.0 * beta * H(ai, bup, 0, 0, 0);
              if (bj[k] > 0) {
                int bdn[3] = {bj[0], bj[1], bj[2]};
                bdn[k] -= 1;
                db -= bj[k] * H(ai, bdn, 0, 0, 0);
              }
              // d/dC R_tuv(P - C) = -R_{t+1,u,v} (and likewise u, v).
              const double dc = -H(ai, bj, k == 0, k == 1, k == 2);
              cart_[k * cblock + pos] += pref * da;
              cart_[(3 + k) * cblock + pos] += pref * db;
              cart_[(cq + k) * cblock + pos] += pref * dc;
            }
          }
        }
      }
    }
  }

  // Solid-harmonic transformation of every component.
  const int na = nfunc(a), nb = nfunc(b);
  // A null matrix marks a Cartesian shell, whose transformation is skipped; its function count
  // then equals its Cartesian count.
  const double* sha = a.pure ? solid_harmonic_matrix(la) : nullptr;
  const double* shb = b.pure ? solid_harmonic_matrix(lb) : nullptr;
  const std::size_t hsize = static_cast<std::size_t>(na) * ncb;
  if (half_.size() < hsize) half_.resize(hsize);
  const std::size_t block = static_cast<std::size_t>(na) * nb;
  for (std::size_t c = 0; c < ncomp; ++c) {
    const double* src = &cart_[c * cblock];
    // Output is assigned rather than accumulated, so the caller's array needs room for ncomp *
    // block values but no clearing. A pure d with a Cartesian p shell gives 5 * 3 = 15 values per
    // component.
    double* dst = out + c * block;
    const double* rows = src;
    // The first index is transformed into half_, giving na x ncb values. Without this step rows
    // still points at the Cartesian block, which has the same shape because na equals nca.
    if (sha) {
      for (int m = 0; m < na; ++m)
        for (int jb = 0; jb < ncb; ++jb) {
          double s = 0.0;
          for (int ia = 0; ia < nca; ++ia) s += sha[m * nca + ia] * src[ia * ncb + jb];
          half_[m * ncb + jb] = s;
        }
      rows = half_.data();
    }
    // The second index is transformed straight into the output, reading either the
    // half-transformed or the Cartesian rows.
    if (shb) {
      for (int i = 0; i < na; ++i)
        for (int m = 0; m < nb; ++m) {
          double s = 0.0;
          for (int jb = 0; jb < ncb; ++jb) s += rows[i * ncb + jb] * shb[m * ncb + jb];
          dst[i * nb + m] = s;
        }
    } else {
      // Here nb equals ncb, so the rows already have the output's shape and size.
      std::copy(rows, rows + block, dst);
    }
  }
  return ncomp * block;
}

}  // namespace quelix::integrals::detail
