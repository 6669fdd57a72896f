#include "quelix/jk/j_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include <immintrin.h>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/hermite.hpp"
#include "quelix/integrals/md3c1e.hpp"
#include "quelix/jk/direct_jk.hpp"

namespace quelix::jk {

namespace {

constexpr int kMaxShellL = 2;
constexpr int kMaxPairL = 2 * kMaxShellL;  // one Hermite pair
constexpr int kMaxL = 2 * kMaxPairL;       // bra + ket
constexpr std::size_t kLanes = 8;
constexpr std::uint32_t kAllLanes = (1u << kLanes) - 1;
// Bra chunks of a build (each with its own potential partial); fixed, so the sums do
// not depend on the thread count.
constexpr std::size_t kChunks = 64;
// Bras that walk the kets together.
constexpr std::size_t kBraTile = 8;
constexpr std::size_t kSuperLanes = 512;
constexpr double kTwoPi52 = 34.98683665524972;  // 2 pi^(5/2)

constexpr std::size_t nherm(int L) { return integrals::hermite::count(L); }
static_assert(kMaxL <= integrals::hermite::kMaxOrder, "bra and ket orders exceed the Hermite recursion's");

using integrals::hermite::RProgram;
using integrals::hermite::RStep;
using integrals::hermite::mul_add;
using integrals::hermite::r_program;

const std::vector<std::array<int, 3>>& hermite_triples() { return integrals::hermite::triples(); }
std::uint32_t hindex(int t, int u, int v) { return integrals::hermite::index(t, u, v); }

// slot(t, t') of R_(t + t') for a bra of order <= LP and a ket of order <= LQ,
// nherm(LP) x nherm(LQ).
const std::vector<std::uint16_t>& sum_index(int LP, int LQ) {
  static const std::vector<std::vector<std::uint16_t>> tables = [] {
    std::vector<std::vector<std::uint16_t>> all;
    const auto& tr = hermite_triples();
    for (int a = 0; a <= kMaxPairL; ++a)
      for (int b = 0; b <= kMaxPairL; ++b) {
        std::vector<std::uint16_t> t;
        for (std::size_t x = 0; x < nherm(a); ++x)
          for (std::size_t y = 0; y < nherm(b); ++y)
            t.push_back(static_cast<std::uint16_t>(
                hindex(tr[x][0] + tr[y][0], tr[x][1] + tr[y][1], tr[x][2] + tr[y][2])));
        all.push_back(std::move(t));
      }
    return all;
  }();
  return tables[static_cast<std::size_t>(LP * (kMaxPairL + 1) + LQ)];
}

double sign_of(int t, int u, int v) { return ((t + u + v) & 1) != 0 ? -1.0 : 1.0; }

// R^(0)_tuv(alpha, X) for t + u + v <= L, scaled by pref, one point (set-up and bounds).
void r_values(int L, double alpha, const std::array<double, 3>& x, double pref, double* out) {
  const RProgram& prog = r_program(L);
  std::vector<double> r(prog.slots, 0.0);
  std::array<double, kMaxL + 1> f{};
  integrals::boys_tabulated(L, alpha * (x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), f.data());
  double scale = pref;
  for (int m = 0; m <= L; ++m) {
    r[prog.base[m]] = scale * f[static_cast<std::size_t>(m)];
    scale *= -2.0 * alpha;
  }
  for (const RStep& s : prog.steps)
    r[s.dst] = r[s.src1] * x[s.axis] + (s.src2 >= 0 ? s.coefficient * r[static_cast<std::size_t>(s.src2)] : 0.0);
  std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(nherm(L)), out);
}

// (Lambda_t | Lambda_t') of one Hermite pair with itself: the metric of its charge
// distributions, nherm(L) x nherm(L), positive semi-definite.
std::vector<double> self_metric(double p, int L) {
  const std::size_t n = nherm(L);
  std::vector<double> r(nherm(2 * L));
  r_values(2 * L, 0.5 * p, {0.0, 0.0, 0.0}, kTwoPi52 / (p * p * std::sqrt(2.0 * p)), r.data());
  const auto& tr = hermite_triples();
  const std::vector<std::uint16_t>& idx = sum_index(L, L);
  std::vector<double> g(n * n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b)
      g[a * n + b] = sign_of(tr[b][0], tr[b][1], tr[b][2]) * r[idx[a * n + b]];
  return g;
}

double quadratic_form(const std::vector<double>& g, std::size_t n, std::size_t used, const double* x) {
  double s = 0.0;
  for (std::size_t a = 0; a < used; ++a) {
    double row = 0.0;
    for (std::size_t b = 0; b < used; ++b) row += g[a * n + b] * x[b];
    s += x[a] * row;
  }
  return std::max(s, 0.0);
}

// Tiers of the ket factor K, a factor 4 apart: floor(log4 K).
// A zero factor (a zero threshold's cutoff) lies below every tier, an infinite one above.
int k_tier(double k) {
  if (!(k > 0.0)) return std::numeric_limits<int>::min();
  const double t = std::floor(0.5 * std::log2(k));
  return t >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                     : static_cast<int>(t);
}

// Position of a point on a Morton curve over cells of 1.5 bohr from `origin`, so that
// kets next to each other in a lane block lie close together: their Boys arguments are
// then mostly all near or all far, and the far form is cheap.
std::uint64_t morton_place(const std::array<double, 3>& r, const std::array<double, 3>& origin) {
  std::uint64_t code = 0;
  std::array<std::uint64_t, 3> cell{};
  for (int x = 0; x < 3; ++x)
    cell[x] = static_cast<std::uint64_t>(std::clamp((r[x] - origin[x]) / 1.5, 0.0, 2097151.0));
  for (int bit = 20; bit >= 0; --bit)
    for (int x = 0; x < 3; ++x) code = (code << 1) | ((cell[x] >> bit) & 1u);
  return code;
}

// Kets of one order in lanes, by tier of K (largest first), then along the Morton curve:
// centre, exponent and rho_Q by component (component-major, `stride` entries each,
// zero-padded to whole lane blocks).
struct KetGroup {
  int L = 0;
  std::size_t count = 0, stride = 0;
  std::size_t part_offset = 0;  // first entry of the group in a potential partial
  std::vector<int> tier;        // tier of K_Q
  std::vector<int> cut;         // lowest ket tier the pair visits as a bra
  // Largest cut of each lane block and of each run of kSuperLanes kets: a bra whose tier
  // is at least that takes no ket of the run after itself.
  std::vector<int> block_cut, super_cut;
  std::vector<std::uint32_t> member;  // Hermite pair of each ket
  std::vector<double> qx, qy, qz, q, rho;
};

struct Bra {
  double p;
  std::array<double, 3> P;
  int L;
};

struct Scratch {
  std::vector<double> r, f;
};

// root[q] = sqrt(p + qe[q]) for the eight lanes.
__attribute__((target("avx2,fma"))) void roots_avx2(double p, const double* qe, double* root) {
  const __m256d pv = _mm256_set1_pd(p);
  for (std::size_t q = 0; q < kLanes; q += 4)
    _mm256_store_pd(root + q, _mm256_sqrt_pd(_mm256_add_pd(pv, _mm256_loadu_pd(qe + q))));
}

// One block of eight kets against a bra. `mask` says which lanes take part (bit q for
// lane q); their charges add into the bra's potential (acc), and with a bra density
// (`bra_rho`, unsigned) the bra's charge adds into the kets' potentials (`part`, laid out
// as the group's rho) for the lanes of `t_mask`, without the kets' sign (applied once
// when the partials are summed).
template <bool Fma>
[[gnu::always_inline]] inline void ket_block(const Bra& bra, const KetGroup& g, std::size_t k0, std::uint32_t mask,
                                             std::uint32_t t_mask, const double* bra_rho, double* part, double* acc,
                                             Scratch& s) {
  const int L = bra.L + g.L;
  const RProgram& prog = r_program(L);
  double* r = s.r.data();
  double* f = s.f.data();
  alignas(64) double x[3][kLanes], alpha[kLanes], scale[kLanes], arg[kLanes];
  const double* qe = g.q.data() + k0;
  const double* qx = g.qx.data() + k0;
  const double* qy = g.qy.data() + k0;
  const double* qz = g.qz.data() + k0;
  alignas(64) double root[kLanes];
  if constexpr (Fma) {
    // Where a vector square root exists; the scalar one checks its argument lane by lane.
    roots_avx2(bra.p, qe, root);
  } else {
    for (std::size_t q = 0; q < kLanes; ++q) root[q] = std::sqrt(bra.p + qe[q]);
  }
#pragma GCC ivdep
  for (std::size_t q = 0; q < kLanes; ++q) {
    const double pq = bra.p + qe[q];
    alpha[q] = bra.p * qe[q] / pq;
    scale[q] = kTwoPi52 / (bra.p * qe[q] * root[q]);
    x[0][q] = bra.P[0] - qx[q];
    x[1][q] = bra.P[1] - qy[q];
    x[2][q] = bra.P[2] - qz[q];
    arg[q] = alpha[q] * (x[0][q] * x[0][q] + x[1][q] * x[1][q] + x[2][q] * x[2][q]);
  }
  integrals::boys_tabulated_lanes(L, arg, f);
  for (int m = 0; m <= L; ++m) {
    double* dst = r + static_cast<std::size_t>(prog.base[m]) * kLanes;
    const double* fm = f + static_cast<std::size_t>(m) * kLanes;
#pragma GCC ivdep
    for (std::size_t q = 0; q < kLanes; ++q) {
      dst[q] = scale[q] * fm[q];
      scale[q] *= -2.0 * alpha[q];
    }
  }
  for (const RStep& st : prog.steps) {
    double* dst = r + static_cast<std::size_t>(st.dst) * kLanes;
    const double* s1 = r + static_cast<std::size_t>(st.src1) * kLanes;
    const double* xa = x[st.axis];
    if (st.src2 >= 0) {
      const double* s2 = r + static_cast<std::size_t>(st.src2) * kLanes;
      const double c = st.coefficient;
#pragma GCC ivdep
      for (std::size_t q = 0; q < kLanes; ++q) dst[q] = mul_add<Fma>(s1[q], xa[q], c * s2[q]);
    } else {
#pragma GCC ivdep
      for (std::size_t q = 0; q < kLanes; ++q) dst[q] = s1[q] * xa[q];
    }
  }
  const std::vector<std::uint16_t>& idx = sum_index(bra.L, g.L);
  const std::size_t np = nherm(bra.L), nq = nherm(g.L);
  // Lanes left out carry no charge (a copy of the block's charges with those set to zero).
  const double* rho = g.rho.data() + k0;
  std::size_t rs = g.stride;
  alignas(64) double masked[nherm(kMaxPairL) * kLanes];
  if (mask != kAllLanes) {
    for (std::size_t u = 0; u < nq; ++u)
      for (std::size_t q = 0; q < kLanes; ++q) masked[u * kLanes + q] = ((mask >> q) & 1u) != 0 ? rho[u * rs + q] : 0.0;
    rho = masked;
    rs = kLanes;
  }
  for (std::size_t t = 0; t < np; ++t) {
    alignas(64) double sum[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t u = 0; u < nq; ++u) {
      const double* rr = r + static_cast<std::size_t>(idx[t * nq + u]) * kLanes;
      const double* rh = rho + u * rs;
#pragma GCC ivdep
      for (std::size_t q = 0; q < kLanes; ++q) sum[q] = mul_add<Fma>(rr[q], rh[q], sum[q]);
    }
    double* a = acc + t * kLanes;
#pragma GCC ivdep
    for (std::size_t q = 0; q < kLanes; ++q) a[q] += sum[q];
  }
  if (bra_rho == nullptr || t_mask == 0) return;
  for (std::size_t u = 0; u < nq; ++u) {
    alignas(64) double sum[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t t = 0; t < np; ++t) {
      const double* rr = r + static_cast<std::size_t>(idx[t * nq + u]) * kLanes;
      const double c = bra_rho[t];
#pragma GCC ivdep
      for (std::size_t q = 0; q < kLanes; ++q) sum[q] = mul_add<Fma>(rr[q], c, sum[q]);
    }
    double* dst = part + u * g.stride + k0;
    if (t_mask == kAllLanes) {
#pragma GCC ivdep
      for (std::size_t q = 0; q < kLanes; ++q) dst[q] += sum[q];
    } else {
      for (std::size_t q = 0; q < kLanes; ++q)
        if (((t_mask >> q) & 1u) != 0) dst[q] += sum[q];
    }
  }
}

using KernelFn = void (*)(const Bra&, const KetGroup&, std::size_t, std::uint32_t, std::uint32_t, const double*,
                          double*, double*, Scratch&);

void ket_block_portable(const Bra& b, const KetGroup& g, std::size_t k0, std::uint32_t mask, std::uint32_t t_mask,
                        const double* bra_rho, double* part, double* acc, Scratch& s) {
  ket_block<false>(b, g, k0, mask, t_mask, bra_rho, part, acc, s);
}

__attribute__((target("avx2,fma"))) void ket_block_avx2(const Bra& b, const KetGroup& g, std::size_t k0,
                                                        std::uint32_t mask, std::uint32_t t_mask,
                                                        const double* bra_rho, double* part, double* acc,
                                                        Scratch& s) {
  ket_block<true>(b, g, k0, mask, t_mask, bra_rho, part, acc, s);
}

}  // namespace

struct JEngine::Impl {
  const core::ParallelContext& ctx;
  const integrals::PreparedBasis& basis;
  double threshold;
  bool avx2 = false;

  struct HermitePair {
    double p = 0.0;
    std::array<double, 3> P{};
    int L = 0;
    double bound = 0.0;  // B_P
    std::uint64_t place = 0;  // Morton position of P
    std::size_t rho_offset = 0;
  };
  // One (shell pair, Hermite pair) product: coefficients (f_i nfunc_j + f_j) x nherm(L).
  struct Term {
    std::uint32_t shell_pair = 0, hermite_pair = 0;
    int L = 0;
    std::size_t offset = 0;
  };
  struct ShellPair {
    std::uint32_t i = 0, j = 0;
    std::size_t first = 0, end = 0;  // terms
  };

  std::vector<HermitePair> pairs;
  std::vector<Term> terms;                 // by shell pair
  std::vector<ShellPair> shell_pairs;
  std::vector<double> coefficients;
  std::vector<std::size_t> pair_terms_start;  // terms of each Hermite pair (CSR)
  std::vector<std::uint32_t> pair_terms;
  std::vector<std::size_t> fi, nfi;  // first function and count per shell
  std::size_t rho_size = 0;
  std::uint64_t last_count = 0;

  Impl(const core::ParallelContext& c, const integrals::PreparedBasis& b, const SchwarzBounds& bounds, double thr)
      : ctx(c), basis(b), threshold(thr) {
    avx2 = integrals::hermite::cpu_has_avx2_fma();
    prepare(bounds);
  }

  void prepare(const SchwarzBounds& bounds);
  std::uint64_t build(const Mat& density, Mat& j);
};

void JEngine::Impl::prepare(const SchwarzBounds& bounds) {
  const integrals::Md3c1e shells_md = integrals::Md3c1e::create(basis);
  const auto& shells = shells_md.shells();
  const std::size_t ns = shells.size();
  for (const auto& s : shells) {
    fi.push_back(s.first);
    nfi.push_back(s.nfunc);
  }
  // Primitives are identified by atom and exponent, so shells sharing exponents share pairs.
  std::map<std::pair<std::size_t, double>, std::uint32_t> sites;
  std::vector<std::vector<std::uint32_t>> shell_sites(ns);
  for (std::size_t s = 0; s < ns; ++s)
    for (double a : shells[s].exponents) {
      const auto key = std::make_pair(basis.shell_atom[s], a);
      auto it = sites.find(key);
      if (it == sites.end()) it = sites.emplace(key, static_cast<std::uint32_t>(sites.size())).first;
      shell_sites[s].push_back(it->second);
    }
  std::unordered_map<std::uint64_t, std::uint32_t> pair_of_sites;
  const double q_max = detail::max_abs(bounds.q);
  const double keep = 1e-4 * threshold;
  std::vector<std::vector<double>> cart2sph(kMaxShellL + 1);
  for (int l = 0; l <= kMaxShellL; ++l) {
    const double* sh = integrals::solid_harmonic_matrix(l);
    const std::size_t nc = static_cast<std::size_t>((l + 1) * (l + 2) / 2), np = static_cast<std::size_t>(2 * l + 1);
    cart2sph[static_cast<std::size_t>(l)].assign(sh, sh + nc * np);
  }

  for (std::size_t i = 0; i < ns; ++i)
    for (std::size_t jj = 0; jj <= i; ++jj) {
      if (bounds.q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(jj)) * q_max < keep) continue;
      const auto& si = shells[i];
      const auto& sj = shells[jj];
      const int L = si.l + sj.l;
      const std::size_t nh = nherm(L), nci = si.ncart, ncj = sj.ncart, nf = si.nfunc * sj.nfunc;
      const auto ci = integrals::hermite::cartesian_components(si.l), cj = integrals::hermite::cartesian_components(sj.l);
      ShellPair sp;
      sp.i = static_cast<std::uint32_t>(i);
      sp.j = static_cast<std::uint32_t>(jj);
      sp.first = terms.size();
      std::unordered_map<std::uint32_t, std::size_t> term_of_pair;
      std::vector<double> cart(nci * ncj * nh), half(si.nfunc * ncj * nh);
      for (std::size_t a = 0; a < si.exponents.size(); ++a)
        for (std::size_t b = 0; b < sj.exponents.size(); ++b) {
          const double al = si.exponents[a], be = sj.exponents[b], p = al + be;
          double r2 = 0.0;
          std::array<double, 3> P{};
          for (int x = 0; x < 3; ++x) {
            const double d = si.center[x] - sj.center[x];
            r2 += d * d;
            P[x] = (al * si.center[x] + be * sj.center[x]) / p;
          }
          const double c = si.coefficients[a] * sj.coefficients[b];
          if (std::abs(c) * std::exp(-al * be / p * r2) * std::pow(M_PI / p, 1.5) < 1e-20) continue;
          const std::uint32_t s1 = shell_sites[i][a], s2 = shell_sites[jj][b];
          const std::uint64_t key = (static_cast<std::uint64_t>(std::max(s1, s2)) << 32) | std::min(s1, s2);
          auto hp = pair_of_sites.find(key);
          if (hp == pair_of_sites.end()) {
            HermitePair h;
            h.p = p;
            h.P = P;
            hp = pair_of_sites.emplace(key, static_cast<std::uint32_t>(pairs.size())).first;
            pairs.push_back(h);
          }
          HermitePair& h = pairs[hp->second];
          h.L = std::max(h.L, L);
          // Cartesian coefficients, then both indices to the shells' functions.
          std::array<std::vector<double>, 3> e;
          for (int x = 0; x < 3; ++x) integrals::hermite::expansion_1d(si.l, sj.l, al, be, si.center[x], sj.center[x], e[x]);
          auto E = [&](int x, int ia, int jb, int t) {
            return e[x][(static_cast<std::size_t>(ia) * (sj.l + 1) + jb) * (L + 1) + t];
          };
          std::fill(cart.begin(), cart.end(), 0.0);
          for (std::size_t u = 0; u < nci; ++u)
            for (std::size_t w = 0; w < ncj; ++w) {
              double* row = cart.data() + (u * ncj + w) * nh;
              const auto& A = ci[u];
              const auto& B = cj[w];
              for (int t = 0; t <= A[0] + B[0]; ++t)
                for (int uu = 0; uu <= A[1] + B[1]; ++uu)
                  for (int v = 0; v <= A[2] + B[2]; ++v)
                    row[hindex(t, uu, v)] = c * E(0, A[0], B[0], t) * E(1, A[1], B[1], uu) * E(2, A[2], B[2], v);
            }
          std::fill(half.begin(), half.end(), 0.0);
          for (std::size_t f = 0; f < si.nfunc; ++f)
            for (std::size_t u = 0; u < nci; ++u) {
              const double w = si.pure ? cart2sph[static_cast<std::size_t>(si.l)][f * nci + u] : (f == u ? 1.0 : 0.0);
              if (w == 0.0) continue;
              for (std::size_t k = 0; k < ncj * nh; ++k) half[f * ncj * nh + k] += w * cart[u * ncj * nh + k];
            }
          auto tm = term_of_pair.find(hp->second);
          if (tm == term_of_pair.end()) {
            Term t;
            t.shell_pair = static_cast<std::uint32_t>(shell_pairs.size());
            t.hermite_pair = hp->second;
            t.L = L;
            t.offset = coefficients.size();
            coefficients.resize(coefficients.size() + nf * nh, 0.0);
            tm = term_of_pair.emplace(hp->second, terms.size()).first;
            terms.push_back(t);
          }
          double* out = coefficients.data() + terms[tm->second].offset;
          for (std::size_t f = 0; f < si.nfunc; ++f)
            for (std::size_t g = 0; g < sj.nfunc; ++g)
              for (std::size_t w = 0; w < ncj; ++w) {
                const double wt = sj.pure ? cart2sph[static_cast<std::size_t>(sj.l)][g * ncj + w] : (g == w ? 1.0 : 0.0);
                if (wt == 0.0) continue;
                const double* src = half.data() + (f * ncj + w) * nh;
                double* dst = out + (f * sj.nfunc + g) * nh;
                for (std::size_t k = 0; k < nh; ++k) dst[k] += wt * src[k];
              }
        }
      sp.end = terms.size();
      if (sp.end > sp.first) shell_pairs.push_back(sp);
    }

  std::array<double, 3> origin{1e300, 1e300, 1e300};
  for (const auto& h : pairs)
    for (int x = 0; x < 3; ++x) origin[x] = std::min(origin[x], h.P[x]);
  for (auto& h : pairs) h.place = morton_place(h.P, origin);

  // Bra bounds: sqrt((ab|ab)) of every function product, from the pair's self metric.
  std::vector<std::vector<double>> metric(pairs.size());
  for (std::size_t h = 0; h < pairs.size(); ++h) {
    pairs[h].rho_offset = rho_size;
    rho_size += nherm(pairs[h].L);
  }
  core::pool::parallel_for(0, pairs.size(), 64, [&](std::size_t h) { metric[h] = self_metric(pairs[h].p, pairs[h].L); });
  std::vector<std::vector<std::size_t>> by_pair(pairs.size());
  for (std::size_t t = 0; t < terms.size(); ++t) by_pair[terms[t].hermite_pair].push_back(t);
  pair_terms_start.assign(pairs.size() + 1, 0);
  for (std::size_t h = 0; h < pairs.size(); ++h) {
    pair_terms_start[h + 1] = pair_terms_start[h] + by_pair[h].size();
    for (std::size_t t : by_pair[h]) pair_terms.push_back(static_cast<std::uint32_t>(t));
  }
  core::pool::parallel_for(0, pairs.size(), 16, [&](std::size_t h) {
    const std::size_t n = nherm(pairs[h].L);
    double best = 0.0;
    for (std::size_t t : by_pair[h]) {
      const Term& term = terms[t];
      const ShellPair& sp = shell_pairs[term.shell_pair];
      const std::size_t nf = nfi[sp.i] * nfi[sp.j], nh = nherm(term.L);
      for (std::size_t f = 0; f < nf; ++f)
        best = std::max(best, quadratic_form(metric[h], n, nh, coefficients.data() + term.offset + f * nh));
    }
    pairs[h].bound = std::sqrt(best);
  });
}

std::uint64_t JEngine::Impl::build(const Mat& density, Mat& j) {
  // One shell quartet of the four-index builders holds many pairs of Hermite pairs, and
  // skipped Coulomb contributions add up with one sign: each pair is held to a hundredth
  // of the quartet threshold, which keeps the energy as close to the unscreened one as
  // the quartet screen does (and closer).
  const double pair_threshold = 1e-2 * threshold;
  const std::size_t npairs = pairs.size();
  // Ket densities rho_Q and their Schwarz factors K_Q.
  std::vector<double> rho(rho_size, 0.0);
  std::vector<double> kq(npairs, 0.0);
  const auto& tr = hermite_triples();
  core::pool::parallel_for(0, npairs, 16, [&](std::size_t h) {
    const HermitePair& hp = pairs[h];
    double* out = rho.data() + hp.rho_offset;
    std::vector<double> dt;
    for (std::size_t k = pair_terms_start[h]; k < pair_terms_start[h + 1]; ++k) {
      const Term& term = terms[pair_terms[k]];
      const ShellPair& sp = shell_pairs[term.shell_pair];
      const std::size_t ni = nfi[sp.i], nj = nfi[sp.j], nh = nherm(term.L);
      const double* m = coefficients.data() + term.offset;
      for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b) {
          const auto r = static_cast<Eigen::Index>(fi[sp.i] + a), c = static_cast<Eigen::Index>(fi[sp.j] + b);
          const double d = sp.i == sp.j ? density(r, c) : density(r, c) + density(c, r);
          if (d == 0.0) continue;
          const double* row = m + (a * nj + b) * nh;
          for (std::size_t t = 0; t < nh; ++t) out[t] += d * row[t];
        }
    }
    const std::size_t n = nherm(hp.L);
    bool any = false;
    for (std::size_t t = 0; t < n; ++t) any = any || out[t] != 0.0;
    if (!any) return;
    kq[h] = std::sqrt(quadratic_form(self_metric(hp.p, hp.L), n, n, out));
    for (std::size_t t = 0; t < n; ++t) out[t] *= sign_of(tr[t][0], tr[t][1], tr[t][2]);
  });

  // Kets by order, largest K first (ties by index), in lanes.
  std::array<KetGroup, kMaxPairL + 1> groups;
  std::vector<int> tier(npairs, std::numeric_limits<int>::min());  // ket tier; lowest for no ket
  std::vector<int> ket_group(npairs, -1);
  std::vector<std::size_t> ket_pos(npairs, 0);
  // Lowest ket tier a bra visits: every ket with K >= cutoff lies in a tier at or above
  // the cutoff's.
  auto cut_of = [&](double bound) {
    return bound > 0.0 ? k_tier(pair_threshold / bound) : std::numeric_limits<int>::max();
  };
  std::size_t part_size = 0;
  {
    std::array<std::vector<std::uint32_t>, kMaxPairL + 1> members;
    const double b_max = [&] {
      double b = 0.0;
      for (const auto& hp : pairs) b = std::max(b, hp.bound);
      return b;
    }();
    // A non-finite density reaches J as it would through the integrals.
    for (std::size_t h = 0; h < npairs; ++h)
      if ((kq[h] > 0.0 && kq[h] * b_max >= pair_threshold) || !std::isfinite(kq[h]))
        members[static_cast<std::size_t>(pairs[h].L)].push_back(static_cast<std::uint32_t>(h));
    for (int L = 0; L <= kMaxPairL; ++L) {
      auto& mem = members[static_cast<std::size_t>(L)];
      for (std::uint32_t h : mem) tier[h] = std::isfinite(kq[h]) ? k_tier(kq[h]) : std::numeric_limits<int>::max();
      std::sort(mem.begin(), mem.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (tier[a] != tier[b]) return tier[a] > tier[b];
        return pairs[a].place != pairs[b].place ? pairs[a].place < pairs[b].place : a < b;
      });
      KetGroup& g = groups[static_cast<std::size_t>(L)];
      g.L = L;
      g.count = mem.size();
      g.stride = (g.count + kLanes - 1) / kLanes * kLanes;
      g.part_offset = part_size;
      part_size += nherm(L) * g.stride;
      g.member = mem;
      g.tier.assign(g.stride, std::numeric_limits<int>::min());
      g.cut.assign(g.stride, std::numeric_limits<int>::max());
      g.qx.assign(g.stride, 0.0);
      g.qy.assign(g.stride, 0.0);
      g.qz.assign(g.stride, 0.0);
      g.q.assign(g.stride, 1.0);
      const std::size_t n = nherm(L);
      g.rho.assign(n * g.stride, 0.0);
      for (std::size_t k = 0; k < g.count; ++k) {
        const HermitePair& hp = pairs[mem[k]];
        ket_group[mem[k]] = L;
        ket_pos[mem[k]] = k;
        g.tier[k] = tier[mem[k]];
        g.cut[k] = cut_of(hp.bound);
        g.qx[k] = hp.P[0];
        g.qy[k] = hp.P[1];
        g.qz[k] = hp.P[2];
        g.q[k] = hp.p;
        for (std::size_t t = 0; t < n; ++t) g.rho[t * g.stride + k] = rho[hp.rho_offset + t];
      }
      g.block_cut.assign(g.stride / kLanes, std::numeric_limits<int>::min());
      g.super_cut.assign((g.stride + kSuperLanes - 1) / kSuperLanes, std::numeric_limits<int>::min());
      for (std::size_t k = 0; k < g.count; ++k) {
        g.block_cut[k / kLanes] = std::max(g.block_cut[k / kLanes], g.cut[k]);
        g.super_cut[k / kSuperLanes] = std::max(g.super_cut[k / kSuperLanes], g.cut[k]);
      }
      // Padding lanes: no charge at the first ket's centre.
      for (std::size_t k = g.count; k < g.stride; ++k) {
        g.qx[k] = g.qx[0];
        g.qy[k] = g.qy[0];
        g.qz[k] = g.qz[0];
        g.q[k] = g.q[0];
      }
    }
  }
  bool any_ket = false;
  for (const auto& g : groups) any_ket = any_ket || g.count > 0;
  last_count = 0;
  if (!any_ket) return 0;

  // Bra P takes the kets Q with tier(K_Q) >= cut(B_P). A pair that both take ("mutual")
  // is evaluated once, by the later of the two in ket order (order, then position), and
  // feeds both potentials; a pair only one takes is evaluated by that one, and also
  // feeds the other's potential when the other is a ket. Bras that are no kets (no
  // density of their own) come last and feed only themselves.
  std::vector<std::uint32_t> bras;
  for (const KetGroup& g : groups) bras.insert(bras.end(), g.member.begin(), g.member.end());
  for (std::size_t h = 0; h < npairs; ++h)
    if (ket_group[h] < 0 && pairs[h].bound > 0.0) bras.push_back(static_cast<std::uint32_t>(h));
  {
    const std::uint64_t nranks = ctx.size == 0 ? 1 : ctx.size;
    std::vector<std::uint32_t> mine;
    for (std::size_t b = 0; b < bras.size(); ++b)
      if (b % nranks == ctx.rank) mine.push_back(bras[b]);
    bras = std::move(mine);
  }
  // Ket range [0, n) of bra h in group g.
  auto ket_end = [&](std::uint32_t h, const KetGroup& g) {
    const int c = cut_of(pairs[h].bound);
    const auto end = std::partition_point(g.tier.begin(), g.tier.begin() + static_cast<std::ptrdiff_t>(g.count),
                                          [&](int t) { return t >= c; });
    return static_cast<std::size_t>(end - g.tier.begin());
  };
  // Chunks of bras of about equal work, fixed by the bra list alone; each chunk sums the
  // potentials it feeds into its own partial, and the partials are added in chunk order.
  // Kets of each order by the cut of their own bound, to estimate how many kets after a
  // bra leave the pair to it.
  std::array<std::vector<int>, kMaxPairL + 1> cuts_sorted;
  for (const KetGroup& g : groups) {
    auto& c = cuts_sorted[static_cast<std::size_t>(g.L)];
    c.assign(g.cut.begin(), g.cut.begin() + static_cast<std::ptrdiff_t>(g.count));
    std::sort(c.begin(), c.end());
  }
  std::vector<double> cost(bras.size(), 0.0);
  for (std::size_t b = 0; b < bras.size(); ++b) {
    const std::uint32_t h = bras[b];
    double c = 1.0;
    for (const KetGroup& g : groups) {
      if (g.count == 0) continue;
      const std::size_t n = ket_end(h, g);
      double lanes = static_cast<double>(n);
      if (ket_group[h] >= 0 && g.L >= ket_group[h]) {
        const std::size_t own = g.L == ket_group[h] ? std::min(n, ket_pos[h]) : 0;
        const auto& cs = cuts_sorted[static_cast<std::size_t>(g.L)];
        const auto left = static_cast<double>(cs.end() - std::upper_bound(cs.begin(), cs.end(), tier[h]));
        lanes = static_cast<double>(own) +
                static_cast<double>(n - own) * left / static_cast<double>(g.count);
      }
      // Per ket: the Boys values, the Hermite recursion and the two contractions.
      const double np = static_cast<double>(nherm(pairs[h].L)), nq = static_cast<double>(nherm(g.L));
      c += lanes * (30.0 + static_cast<double>(nherm(pairs[h].L + g.L)) + 2.0 * np * nq);
    }
    cost[b] = c;
  }
  const double total_cost = std::accumulate(cost.begin(), cost.end(), 0.0);
  const std::size_t nchunks = std::max<std::size_t>(1, std::min<std::size_t>(bras.size(), kChunks));
  std::vector<std::size_t> chunk_start{0};
  {
    double run = 0.0;
    for (std::size_t b = 0; b < bras.size(); ++b) {
      run += cost[b];
      if (chunk_start.size() < nchunks && run >= total_cost * static_cast<double>(chunk_start.size()) /
                                                      static_cast<double>(nchunks))
        chunk_start.push_back(b + 1);
    }
    if (chunk_start.back() != bras.size()) chunk_start.push_back(bras.size());
  }
  const std::size_t nch = chunk_start.size() - 1;

  std::vector<double> w(rho_size, 0.0);
  std::vector<std::vector<double>> partials(nch);
  std::vector<std::uint64_t> evaluated(nch, 0);
  KernelFn kernel = avx2 ? ket_block_avx2 : ket_block_portable;
  core::pool::parallel_for(0, nch, 1, [&](std::size_t c) {
    std::vector<double> part(part_size, 0.0);
    bool fed = false;
    Scratch s;
    s.r.resize(static_cast<std::size_t>(r_program(kMaxL).slots) * kLanes);
    s.f.resize(static_cast<std::size_t>(kMaxL + 1) * kLanes);
    constexpr std::size_t kMaxHerm = nherm(kMaxPairL);
    // A few bras walk the kets together, so that each block of kets (charges, centres
    // and the partial it feeds) is read once for all of them.
    struct TileBra {
      Bra bra;
      const double* feed;
      int group, tier;
      std::size_t pos, n, own;
      bool same;
      std::uint32_t h;
    };
    std::array<TileBra, kBraTile> tile{};
    std::vector<double> accs(kBraTile * kMaxHerm * kLanes), bra_rho(kBraTile * kMaxHerm);
    std::uint64_t count = 0;
    for (std::size_t b0 = chunk_start[c]; b0 < chunk_start[c + 1]; b0 += kBraTile) {
      const std::size_t nt = std::min(kBraTile, chunk_start[c + 1] - b0);
      std::fill(accs.begin(), accs.end(), 0.0);
      for (std::size_t x = 0; x < nt; ++x) {
        const std::uint32_t h = bras[b0 + x];
        const HermitePair& hp = pairs[h];
        TileBra& tb = tile[x];
        tb.bra = Bra{hp.p, hp.P, hp.L};
        tb.group = ket_group[h];
        tb.pos = ket_pos[h];
        tb.tier = tier[h];
        tb.h = h;
        tb.feed = nullptr;
        if (tb.group >= 0) {
          double* br = bra_rho.data() + x * kMaxHerm;
          for (std::size_t t = 0; t < nherm(hp.L); ++t) br[t] = sign_of(tr[t][0], tr[t][1], tr[t][2]) * rho[hp.rho_offset + t];
          tb.feed = br;
        }
      }
      for (const KetGroup& g : groups) {
        std::size_t n_max = 0;
        for (std::size_t x = 0; x < nt; ++x) {
          TileBra& tb = tile[x];
          tb.n = ket_end(tb.h, g);
          n_max = std::max(n_max, tb.n);
          const bool before = tb.group < 0 || g.L < tb.group;  // every pair here is this bra's
          tb.same = g.L == tb.group;
          // Kets [0, own) are this bra's alone; a ket after it is taken here unless the
          // ket takes this bra itself; the pair with itself is taken once.
          tb.own = before ? tb.n : tb.same ? std::min(tb.n, tb.pos) : 0;
        }
        if (n_max == 0) continue;
        double* gpart = part.data() + g.part_offset;
        // The pair with itself lies in [lo, hi) for this bra.
        auto holds_self = [&](const TileBra& tb, std::size_t lo, std::size_t hi) {
          return tb.same && tb.pos >= lo && tb.pos < hi && tb.pos < tb.n;
        };
        for (std::size_t s0 = 0; s0 < n_max; s0 += kSuperLanes) {
          const std::size_t s1 = std::min(s0 + kSuperLanes, n_max);
          std::uint32_t active = 0;
          for (std::size_t x = 0; x < nt; ++x) {
            const TileBra& tb = tile[x];
            if (s0 < tb.n && (s0 < tb.own || g.super_cut[s0 / kSuperLanes] > tb.tier || holds_self(tb, s0, s1)))
              active |= 1u << x;
          }
          if (active == 0) continue;
          for (std::size_t k0 = s0; k0 < s1; k0 += kLanes) {
            for (std::size_t x = 0; x < nt; ++x) {
              if (((active >> x) & 1u) == 0) continue;
              const TileBra& tb = tile[x];
              const std::size_t n = tb.n;
              if (k0 >= n) continue;
              const bool self = holds_self(tb, k0, k0 + kLanes);
              if (k0 >= tb.own && g.block_cut[k0 / kLanes] <= tb.tier && !self) continue;
              const std::uint32_t in_range = n - k0 >= kLanes ? kAllLanes : (1u << (n - k0)) - 1u;
              std::uint32_t mask = 0;
              if (k0 + kLanes <= tb.own) {
                mask = kAllLanes;
              } else {
                const int* cut = g.cut.data() + k0;
                for (std::size_t q = 0; q < kLanes; ++q)
                  mask |= static_cast<std::uint32_t>(k0 + q < tb.own || cut[q] > tb.tier) << q;
                mask &= in_range;
              }
              std::uint32_t t_mask = mask;
              if (self) {
                mask |= 1u << (tb.pos - k0);
                t_mask &= ~(1u << (tb.pos - k0));
              }
              if (mask == 0) continue;
              count += static_cast<std::uint64_t>(__builtin_popcount(mask));
              if (tb.feed != nullptr && t_mask != 0) fed = true;
              kernel(tb.bra, g, k0, mask, t_mask, tb.feed, gpart, accs.data() + x * kMaxHerm * kLanes, s);
            }
          }
        }
      }
      for (std::size_t x = 0; x < nt; ++x) {
        const HermitePair& hp = pairs[tile[x].h];
        const double* acc = accs.data() + x * kMaxHerm * kLanes;
        double* out = w.data() + hp.rho_offset;
        for (std::size_t t = 0; t < nherm(hp.L); ++t) {
          double sum = 0.0;
          for (std::size_t q = 0; q < kLanes; ++q) sum += acc[t * kLanes + q];
          out[t] = sum;
        }
      }
    }
    evaluated[c] = count;
    if (fed) partials[c] = std::move(part);
  });
  // Potentials fed by other bras, chunk by chunk, with the kets' sign.
  for (const KetGroup& g : groups) {
    const std::size_t n = nherm(g.L);
    core::pool::parallel_for(0, g.count, 64, [&](std::size_t k) {
      double* out = w.data() + pairs[g.member[k]].rho_offset;
      for (std::size_t t = 0; t < n; ++t) {
        double sum = 0.0;
        for (std::size_t c = 0; c < nch; ++c)
          if (!partials[c].empty()) sum += partials[c][g.part_offset + t * g.stride + k];
        out[t] += sign_of(tr[t][0], tr[t][1], tr[t][2]) * sum;
      }
    });
  }

  // J blocks from the potentials, one shell pair per task.
  core::pool::parallel_for(0, shell_pairs.size(), 16, [&](std::size_t p) {
    const ShellPair& sp = shell_pairs[p];
    const std::size_t ni = nfi[sp.i], nj = nfi[sp.j];
    std::array<double, 36> blk{};
    for (std::size_t t = sp.first; t < sp.end; ++t) {
      const Term& term = terms[t];
      const std::size_t nh = nherm(term.L);
      const double* m = coefficients.data() + term.offset;
      const double* wp = w.data() + pairs[term.hermite_pair].rho_offset;
      for (std::size_t f = 0; f < ni * nj; ++f) {
        double s = 0.0;
        for (std::size_t k = 0; k < nh; ++k) s += m[f * nh + k] * wp[k];
        blk[f] += s;
      }
    }
    for (std::size_t a = 0; a < ni; ++a)
      for (std::size_t b = 0; b < nj; ++b) {
        const auto r = static_cast<Eigen::Index>(fi[sp.i] + a), c = static_cast<Eigen::Index>(fi[sp.j] + b);
        j(r, c) += blk[a * nj + b];
        if (sp.i != sp.j) j(c, r) += blk[a * nj + b];
      }
  });
  last_count = std::accumulate(evaluated.begin(), evaluated.end(), std::uint64_t{0});
  return 0;
}

bool JEngine::supports(const integrals::PreparedBasis& basis, const integrals::Operator& op) {
  if (op.kind != integrals::OperatorKind::Coulomb || op.omega != 0.0 || op.distance != 0.0 ||
      op.is_composite || op.num_components != 0)
    return false;
  for (std::size_t i = 0; i < op.c_coeffs.size(); ++i)
    if (op.c_coeffs[i] != 0.0 || op.c_omegas[i] != 0.0 || op.c_kinds[i] != integrals::OperatorKind::Coulomb)
      return false;
  for (std::size_t s = 0; s < basis.nshells; ++s)
    if (basis.shell_l[s] > kMaxShellL || (basis.shell_l[s] == 1 && basis.shell_pure[s])) return false;
  return true;
}

JEngine::JEngine(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                 const SchwarzBounds& bounds, double threshold, std::uint64_t budget_bytes) {
  (void)budget_bytes;
  for (std::size_t s = 0; s < basis.nshells; ++s)
    if (basis.shell_l[s] > kMaxShellL)
      throw QuelixError::general(
          fmt::format("JEngine: shell {} has l={} (supported 0..={})", s, basis.shell_l[s], kMaxShellL));
  impl_ = std::make_unique<Impl>(ctx, basis, bounds, threshold);
}

JEngine::~JEngine() = default;
JEngine::JEngine(JEngine&&) noexcept = default;

std::size_t JEngine::hermite_pairs() const { return impl_->pairs.size(); }
std::uint64_t JEngine::last_pair_count() const { return impl_->last_count; }

std::uint64_t JEngine::build(const Mat& density, Mat& j) {
  const core::ScopedPhase phase("fock: J-engine J");
  impl_->ctx.check_interrupted();
  const std::size_t nbf = impl_->basis.nbasis;
  QUELIX_ASSERT(static_cast<std::size_t>(density.rows()) >= nbf && static_cast<std::size_t>(density.cols()) >= nbf &&
                    static_cast<std::size_t>(j.rows()) >= nbf && static_cast<std::size_t>(j.cols()) >= nbf,
                "JEngine: matrices smaller than nbf x nbf");
  return impl_->build(density, j);
}

}  // namespace quelix::jk
