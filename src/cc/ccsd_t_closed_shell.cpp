// The (T) correction of closed-shell CCSD: a sum over occupied triples i <= j <= k,
// each evaluated independently on the pool and summed in triple order.

#include <cstdio>
#include <string>

#include <Eigen/Dense>

#include "blocks.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::cc {

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;

// Writes a shape for the error text, for example "[4, 20]"; an empty shape gives "[]".
std::string shape_text(const std::vector<std::size_t>& s) {
  std::string t = "[";
  for (std::size_t n = 0; n < s.size(); ++n) t += (n ? ", " : "") + std::to_string(s[n]);
  return t + "]";
}

// Filled once before the triples loop and then only read, so the pool tasks can share it without
// locks. eo holds the active occupied energies and ev the virtual ones, both counted from zero.
struct TripleInputs {
  Tensor ovvv, ovoo, ovov, t1, t2;
  std::vector<double> eo, ev;
  std::size_t no = 0, nv = 0;
};

// Returns the weighted contribution of one triple i <= j <= k. It first sums the connected part W
// over six orderings, then combines it with the t1 part and the denominator for every a, b, c. Its
// work arrays are local, so calls can run at the same time.
double triple_energy(const TripleInputs& in, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
  const std::size_t no = in.no, nv = in.nv, nv2 = nv * nv, nv3 = nv2 * nv;
  std::vector<double> w(nv3, 0.0);
  const std::array<std::uint64_t, 3> t{i, j, k};
  static constexpr int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                      {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  RowMat x(nv2, nv);
  for (const auto& p : perms) {
    // ip, jp, kp are the occupied orbitals in the order of this permutation. When two of them are
    // equal some passes repeat the same X, but still add it under different virtual indices.
    const std::size_t ip = t[p[0]], jp = t[p[1]], kp = t[p[2]];
    // term1[(a,b),c] = sum_d (ia|bd) t2[k,j,c,d]
    const CMap v(in.ovvv.data.data() + ip * nv3, nv2, nv, Eigen::OuterStride<>(nv));
    const CMap tkj(in.t2.data.data() + (kp * no + jp) * nv2, nv, nv, Eigen::OuterStride<>(nv));
    // v views ovvv[ip] as rows (a,b) and columns d, and tkj is t2[kp,jp]. The product with its
    // transpose sums over d and leaves c as the column.
    x.noalias() = v * tkj.transpose();
    // term2[a,(b,c)] = sum_m (ia|mj) t2[m,k,b,c]
    RowMat o(nv, no);
    // For fixed ip and jp the elements along m lie no apart in ovoo, so they are gathered into a
    // compact matrix for the product below.
    for (std::size_t a = 0; a < nv; ++a)
      for (std::size_t m = 0; m < no; ++m) o(a, m) = in.ovoo.data[((ip * nv + a) * no + m) * no + jp];
    // Views t2[kp] as no rows of nv2 elements, with m as the row and (b,c) as the column.
    const CMap tk(in.t2.data.data() + kp * nv2, no, nv2, Eigen::OuterStride<>(no * nv2));
    const RowMat term2 = o * tk;  // nv x nv2, same flat layout as x
    // x is viewed as nv by nv2 for the subtraction. Both views place (a,b,c) at a * nv2 + b * nv +
    // c, so no data has to move.
    Eigen::Map<RowMat>(x.data(), nv, nv2) -= term2;
    // W[y0,y1,y2] += X[y_p0, y_p1, y_p2]
    std::size_t y[3];
    // These are the strides of X along its three virtual axes. For p = {1, 2, 0}, X was built for
    // (j,k,i), so W[a,b,c] takes X[b,c,a] and each virtual index stays with its own occupied
    // orbital.
    const std::size_t st[3] = {nv2, nv, 1};
    for (y[0] = 0; y[0] < nv; ++y[0])
      for (y[1] = 0; y[1] < nv; ++y[1])
        for (y[2] = 0; y[2] < nv; ++y[2])
          w[(y[0] * nv + y[1]) * nv + y[2]] +=
              x.data()[y[p[0]] * st[0] + y[p[1]] * st[1] + y[p[2]] * st[2]];
  }
  const double* ovov = in.ovov.data.data();
  auto g = [&](std::size_t p, std::size_t a, std::size_t q, std::size_t b) {
    return ovov[((p * nv + a) * no + q) * nv + b];
  };
  const double* t1 = in.t1.data.data();
  const double eijk = in.eo[i] + in.eo[j] + in.eo[k];
  double s = 0.0;
  for (std::size_t a = 0; a < nv; ++a)
    for (std::size_t b = 0; b < nv; ++b)
      for (std::size_t c = 0; c < nv; ++c) {
        const auto W = [&](std::size_t p, std::size_t q, std::size_t r) {
          return w[(p * nv + q) * nv + r];
        };
        // vv is W plus the disconnected part, in which each t1 factor multiplies the integral over
        // the other two pairs, as in (ia|kc) t1[j,b].
        const double vv = W(a, b, c) + ((g(i, a, k, c) * t1[j * nv + b] +
                                         g(j, b, k, c) * t1[i * nv + a]) +
                                        g(i, a, j, b) * t1[k * nv + c]);
        // The weights 4, 1, 1, -2, -2, -2 add up to zero. z therefore vanishes, up to rounding,
        // where W is the same for all orders of a, b, c, as it is for i = j = k.
        double z = 4.0 * W(a, b, c);
        z += W(c, a, b);
        z += W(b, c, a);
        z += -2.0 * W(c, b, a);
        z += -2.0 * W(a, c, b);
        z += -2.0 * W(b, a, c);
        // Occupied minus virtual energies, negative when the occupied levels lie below the virtual
        // ones.
        const double d = ((eijk - in.ev[a]) - in.ev[b]) - in.ev[c];
        s = s + z * vv / d;
      }
  // Counts the distinct orderings of the triple: (2,2,2) has 1, (1,1,2) has 3 and (0,1,2) has 6.
  // Since i <= j <= k, comparing neighbours finds every equality.
  const double weight = (i == j && j == k) ? 1.0 : (i == j || j == k) ? 3.0 : 6.0;
  return weight * s;
}

}  // namespace

// Yields n(n+1)(n+2)/6 triples in lexicographic order. For n = 2 they are (0,0,0), (0,0,1),
// (0,1,1) and (1,1,1); n = 0 gives an empty list.
std::vector<std::array<std::uint64_t, 3>> occ_triples_with_repeats(std::uint64_t n) {
  std::vector<std::array<std::uint64_t, 3>> out;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i; j < n; ++j)
      for (std::uint64_t k = j; k < n; ++k) out.push_back({i, j, k});
  return out;
}

// Validates the amplitudes, rebuilds the three integral blocks it needs and evaluates the triples
// in bands sized by the memory budget. The molecule, reference and frozen_core must be those of
// the CCSD run, because the amplitudes are indexed by the same orbital spaces.
double ccsd_t_closed_shell(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const integrals::PreparedBasis& aux, const integrals::Operator& op,
                           const scf::ScfResult& scf, const CcResult& cc, const CcOptions& opts) {
  using core::sat_add;
  using core::sat_mul;
  if (!cc.t1) throw QuelixError::general("closed-shell CCSD(T) requires T1 amplitudes");
  // The same occupied count as the CCSD run: half the electrons.
  const std::uint64_t nocc = closed_shell_occupied(mol, scf);
  const std::uint64_t fc = opts.frozen_core;
  const std::uint64_t no = ri::active_occ(nocc, fc);
  const std::uint64_t nv = static_cast<std::uint64_t>(scf.mos_r().cols()) - nocc;
  const std::vector<std::size_t> s1{no, nv}, s2{no, no, nv, nv};
  // Spin-orbital amplitudes have doubled dimensions and would be read at wrong offsets, so the
  // exact shapes are required before anything is indexed.
  if (cc.t1->shape != s1 || cc.t2.shape != s2)
    throw QuelixError::general("closed-shell CCSD(T) expects SPATIAL amplitudes t1" +
                               shape_text(s1) + " t2" + shape_text(s2) + ", got t1" +
                               shape_text(cc.t1->shape) + " t2" + shape_text(cc.t2.shape) +
                               " — pass the ccsd_closed_shell result, not the spin-orbital ccsd one");
  // Without active occupied or virtual orbitals there are no triples to sum, and the correction is
  // exactly zero.
  if (no == 0 || nv == 0) return 0.0;
  const std::uint64_t ov = sat_mul(no, nv), nv3 = sat_mul(sat_mul(nv, nv), nv);
  const std::uint64_t oovv = sat_mul(ov, ov);
  // Eight bytes for each element of ovvv, ovoo, ovov, t1 and t2. The amplitudes count because in
  // keeps its own copies.
  const std::uint64_t pre = sat_mul(
      8, sat_add(sat_add(sat_add(sat_add(sat_mul(no, nv3), sat_mul(sat_mul(no, no), ov)), oovv),
                         ov),
                 oovv));
  const std::uint64_t per_triple = sat_mul(48, nv3);
  const std::uint64_t budget = core::resolve_budget_bytes(opts.memory_budget);
  core::check_alloc("closed-shell CCSD(T) precomputed blocks + one per-triple block (no=" +
                        std::to_string(no) + ", nv=" + std::to_string(nv) + " spatial)",
                    sat_add(pre, per_triple), budget);

  const ri::OrbitalBlocks cb = ri::orbital_blocks(scf.mos_r(), nocc, fc);
  TripleInputs in;
  {
    const detail::DressedFactors f = detail::dressed_factors(basis, aux, op, cb.occ, cb.vir);
    in.ovvv = detail::chemist_block(f.ov, f.vv);
    in.ovoo = detail::chemist_block(f.ov, f.oo);
    in.ovov = detail::chemist_block(f.ov, f.ov);
  }
  const auto& eps = scf.eps_r();
  in.no = no;
  in.nv = nv;
  // eps still contains the frozen orbitals, so the active ones start at fc, while the virtual ones
  // start at nocc.
  for (std::uint64_t i = 0; i < no; ++i) in.eo.push_back(eps[fc + i]);
  for (std::uint64_t a = 0; a < nv; ++a) in.ev.push_back(eps[nocc + a]);
  in.t1 = *cc.t1;
  in.t2 = cc.t2;
  const auto triples = occ_triples_with_repeats(no);

  // Bands of triples whose working blocks fit half of what the blocks leave.
  const std::uint64_t avail = budget > pre ? budget - pre : 0;
  const std::uint64_t share = std::max<std::uint64_t>(avail / 2, 1);
  // With nv = 100 a triple is charged 48 * 10^6 bytes, so a share of 5 * 10^9 bytes gives a band
  // of 104 triples.
  std::uint64_t band = share / std::max<std::uint64_t>(per_triple, 1);
  if (band <= 1 && triples.size() >= 2)
    std::fprintf(stderr,
                 "ccsd_t_closed_shell: memory budget floors the triple band at 1 (nv=%llu, %zu "
                 "triples, %.2f GiB remaining after precomputed blocks) — the (T) triples loop "
                 "will run effectively serially. Raise the memory budget to widen the band.\n",
                 static_cast<unsigned long long>(nv), triples.size(),
                 static_cast<double>(avail) / 1073741824.0);
  // A band of zero would leave start unchanged in the loop below, which would then never end.
  band = std::max<std::uint64_t>(band, 1);

  double sum = 0.0;
  std::vector<double> values;
  for (std::size_t start = 0; start < triples.size(); start += band) {
    // The last band may be shorter: ten triples with a band of four run as 4, 4 and 2.
    const std::size_t len = std::min<std::size_t>(band, triples.size() - start);
    core::ParallelContext{}.check_interrupted();
    values.assign(len, 0.0);
    // Each task writes only its own values[n], so no locking is needed.
    core::pool::parallel_for(0, len, 1, [&](std::size_t n) {
      // Once interrupted, the rest of the band is skipped; the check below fails.
      if (core::INTERRUPT.load(std::memory_order_relaxed)) return;
      const auto& t = triples[start + n];
      values[n] = triple_energy(in, t[0], t[1], t[2]);
    });
    // Adding the values serially in triple order gives a sum that depends neither on the thread
    // schedule nor on the band width.
    for (double v : values) sum += v;
  }
  // Covers an interrupt during the last band: skipped triples leave zeros in values, and without
  // this check the incomplete sum would be returned as a result.
  core::ParallelContext{}.check_interrupted();
  // The common factor of one third is applied once at the end. Together with the weights 6, 3 and
  // 1 it gives effective factors of 2, 1 and 1/3.
  return sum / 3.0;
}

}  // namespace quelix::cc
