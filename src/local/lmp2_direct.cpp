// Integral-direct local MP2: locality maps from orbital centres and supports, the
// half-transformed three-centre integrals (P i|a) of every occupied orbital built batch
// by batch straight from shell triples into per-orbital strips, the two-centre metric
// blocks the domains need, and every occupied pair fitted in the auxiliary domain of
// its two orbitals. The three-index tensor of the whole molecule is never formed.

#include <lapacke.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "local_common.hpp"
#include "quelix/core/worker_slots.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/phase_times.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/gemm.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace quelix::local {

namespace {

using Index = Eigen::Index;
Index idx(std::uint64_t v) {
  return static_cast<Index>(v);
}
using List = std::vector<std::uint64_t>;

// Engines of this assembly are made with the library's ordinary precision.
constexpr double kPrecision = 1e-14;

double dist2(const std::array<double, 3>& a, const Mat& c, Index row) {
  const double dx = a[0] - c(row, 0);
  const double dy = a[1] - c(row, 1);
  const double dz = a[2] - c(row, 2);
  return dx * dx + dy * dy + dz * dz;
}

// Ascending union of the lists indexed by `members`.
List union_of(const std::vector<List>& lists, const List& members) {
  std::set<std::uint64_t> s;
  for (std::uint64_t m : members) s.insert(lists[m].begin(), lists[m].end());
  return List(s.begin(), s.end());
}

// Shells on which a coefficient column reaches `tail` (NaN coefficients are ignored).
List supp_shells(const Mat& c, Index col, const integrals::PreparedBasis& basis, double tail) {
  List out;
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    double m = 0.0;
    for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu) {
      const double a = std::abs(c(idx(mu), col));
      if (a > m) m = a;
    }
    if (m >= tail) out.push_back(s);
  }
  return out;
}

// The functions of the given shells, shell by shell in the given order.
List shell_funcs(const integrals::PreparedBasis& b, const List& shells) {
  List out;
  for (std::uint64_t s : shells)
    for (std::size_t p = b.shell_offsets[s]; p < b.shell_offsets[s + 1]; ++p) out.push_back(p);
  return out;
}

// Position of every listed index (absent: kAbsent) over a range of n.
List positions(const List& members, std::size_t n) {
  List pos(n, kAbsent);
  for (std::size_t k = 0; k < members.size(); ++k) pos[members[k]] = k;
  return pos;
}

// Orbital batches: every orbital joins the atom nearest its centre (the lower atom index
// on a tie); one batch per atom in atom order, then, when batch_merge > 1, ordered along
// the axis of largest spread and joined in runs of batch_merge.
std::vector<List> orbital_batches(const core::Molecule& mol, const Mat& centres,
                                  std::uint64_t batch_merge) {
  std::map<std::size_t, List> by_atom;
  // Both refusals come from the caller's input (an empty molecule, a NaN position or
  // orbital centre), so they are errors, not broken invariants.
  if (centres.rows() > 0 && mol.atoms.empty())
    throw core::QuelixError::general("molecule has no atoms");
  for (Index i = 0; i < centres.rows(); ++i) {
    std::size_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
      const double d = dist2(mol.atoms[a].position, centres, i);
      if (std::isnan(d)) throw core::QuelixError::general("NaN centroid distance");
      if (d < best_d) {
        best_d = d;
        best = a;
      }
    }
    by_atom[best].push_back(static_cast<std::uint64_t>(i));
  }
  std::vector<std::pair<std::size_t, List>> batches(by_atom.begin(), by_atom.end());
  if (batch_merge > 1 && !batches.empty()) {
    std::array<double, 3> spread{0.0, 0.0, 0.0};
    const double n = static_cast<double>(std::max<std::size_t>(mol.atoms.size(), 1));
    for (std::size_t c = 0; c < 3; ++c) {
      double mean = 0.0;
      for (const core::Atom& a : mol.atoms) mean += a.position[c];
      mean /= n;
      for (const core::Atom& a : mol.atoms) {
        const double d = a.position[c] - mean;
        spread[c] += d * d;
      }
    }
    const double sx = std::max(spread[0], -1.0);
    const std::size_t axis = spread[2] > spread[1] && spread[2] > sx ? 2
                             : spread[1] > sx                        ? 1
                                                                     : 0;
    for (const auto& b : batches)
      if (std::isnan(mol.atoms[b.first].position[axis]))
        throw QuelixError::general("NaN atom coordinate");
    std::sort(batches.begin(), batches.end(), [&](const auto& x, const auto& y) {
      const double cx = mol.atoms[x.first].position[axis];
      const double cy = mol.atoms[y.first].position[axis];
      return cx < cy || (cx == cy && x.first < y.first);
    });
    std::vector<std::pair<std::size_t, List>> merged;
    for (std::size_t k = 0; k < batches.size(); k += batch_merge) {
      std::pair<std::size_t, List> m{batches[k].first, {}};
      for (std::size_t q = k; q < std::min(batches.size(), k + batch_merge); ++q)
        m.second.insert(m.second.end(), batches[q].second.begin(), batches[q].second.end());
      merged.push_back(std::move(m));
    }
    batches = std::move(merged);
  }
  std::vector<List> out;
  for (auto& b : batches) out.push_back(std::move(b.second));
  return out;
}

// The half-transformed integrals (P i|a) of one occupied orbital i.
struct Strip {
  List aux_funcs;  // rows: the functions of ext_aux_domain[i], shell by shell
  List aux_row;    // one entry per auxiliary function: its row, or kAbsent
  List virtuals;   // columns: ext_virt_domain[i], ascending
  List virt_col;   // one entry per virtual: its column, or kAbsent
  Mat data;
};

// Everything the strip builds, the metric and the fits read.
struct Maps {
  std::vector<std::uint8_t> keep;  // o x o
  std::vector<List> partners, aux_domain, virt_domain, occ_support, virt_support;
  std::vector<List> ext_aux_domain, ext_virt_domain;
  std::vector<List> batches;
};

// Three-centre Schwarz data: shell-pair bounds of the orbital basis and one factor per
// auxiliary shell, q_P = sqrt(max_p |(p|p)|).
struct TripleBounds {
  Mat q_pair;
  std::vector<double> q_aux;
  double q_aux_max = 0.0;  // the largest of q_aux
};

using EngineSlots = core::LazyWorkerSlots<integrals::Engine>;
using BufferSlots = core::LazyWorkerSlots<std::vector<double>>;

struct BatchStrips {
  std::vector<std::pair<std::uint64_t, Strip>> strips;
  std::uint64_t evaluated = 0;
  std::uint64_t skipped = 0;
};

// The strips of one batch: the needed shell triples (P|mu nu), chunk by chunk over the
// batch's auxiliary shells, each contracted at once with the orbitals' own support
// coefficients. Each orbital's strip depends on its own supports only, so it is the same
// in whichever batch the orbital is built.
BatchStrips build_batch_strips(const List& batch, const Maps& maps,
                               const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const LocalizedSpaces& ls, const TripleBounds* bounds,
                               const Lmp2DirectConfig& config, std::size_t n_batches,
                               EngineSlots& engines, BufferSlots& buffers) {
  const List a_b = union_of(maps.ext_aux_domain, batch);
  const List m_b = union_of(maps.occ_support, batch);
  const List v_b = union_of(maps.ext_virt_domain, batch);
  const List n_b = union_of(maps.virt_support, v_b);
  const List r_funcs = shell_funcs(basis, m_b);
  const List k_funcs = shell_funcs(basis, n_b);
  const List pos_r = positions(r_funcs, basis.nbasis);
  const List pos_k = positions(k_funcs, basis.nbasis);
  std::vector<std::uint8_t> in_m(basis.nshells, 0), in_n(basis.nshells, 0);
  for (std::uint64_t s : m_b) in_m[s] = 1;
  for (std::uint64_t s : n_b) in_n[s] = 1;
  List u;
  {
    std::set<std::uint64_t> us(m_b.begin(), m_b.end());
    us.insert(n_b.begin(), n_b.end());
    u.assign(us.begin(), us.end());
  }
  const Index nr = idx(r_funcs.size());
  const Index nk = idx(k_funcs.size());
  const Index nbat = idx(batch.size());

  // c_i as the columns of one |R| x |B| matrix, W_i per orbital, both zero outside the
  // orbital's (or its virtuals') own support shells.
  Mat c_b = Mat::Zero(nr, nbat);
  std::vector<Mat> w(batch.size());
  BatchStrips out;
  for (std::size_t m = 0; m < batch.size(); ++m) {
    const std::uint64_t i = batch[m];
    for (std::uint64_t s : maps.occ_support[i])
      for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu)
        c_b(idx(pos_r[mu]), idx(m)) = ls.c_occ(idx(mu), idx(i));
    const List& vd = maps.ext_virt_domain[i];
    w[m] = Mat::Zero(nk, idx(vd.size()));
    for (std::size_t k = 0; k < vd.size(); ++k)
      for (std::uint64_t s : maps.virt_support[vd[k]])
        for (std::size_t nu = basis.shell_offsets[s]; nu < basis.shell_offsets[s + 1]; ++nu)
          w[m](idx(pos_k[nu]), idx(k)) = ls.c_vir(idx(nu), idx(vd[k]));
    Strip st;
    st.aux_funcs = shell_funcs(aux, maps.ext_aux_domain[i]);
    st.aux_row = positions(st.aux_funcs, aux.nbasis);
    st.virtuals = vd;
    st.virt_col = positions(vd, ls.v);
    st.data = Mat::Zero(idx(st.aux_funcs.size()), idx(vd.size()));
    out.strips.emplace_back(i, std::move(st));
  }
  // Which orbitals of the batch hold each auxiliary shell as strip rows.
  std::vector<std::vector<std::size_t>> holders(aux.nshells);
  for (std::size_t m = 0; m < batch.size(); ++m)
    for (std::uint64_t p : maps.ext_aux_domain[batch[m]]) holders[p].push_back(m);

  // Chunk size in auxiliary functions: the budget shared by the tasks that can run at once.
  const std::uint64_t tasks = std::min<std::uint64_t>(
      std::max<std::uint64_t>(n_batches, 1),
      std::max<std::uint64_t>(static_cast<std::uint64_t>(core::pool::worker_count()), 1));
  const std::uint64_t per_aux = std::max<std::uint64_t>(r_funcs.size(), 1) *
                                std::max<std::uint64_t>(k_funcs.size(), 1) * 8;
  const std::uint64_t f_max =
      std::max<std::uint64_t>(1, (config.strip_budget_bytes / tasks) / per_aux);
  const std::size_t block = static_cast<std::size_t>(nr) * static_cast<std::size_t>(nk);

  for (std::size_t start = 0; start < a_b.size();) {
    std::size_t end = start + 1;
    std::uint64_t funcs = aux.shell_dims[a_b[start]];
    while (end < a_b.size() && funcs + aux.shell_dims[a_b[end]] <= f_max) {
      funcs += aux.shell_dims[a_b[end]];
      ++end;
    }
    std::vector<std::uint64_t> evaluated(end - start, 0), skipped(end - start, 0);
    core::pool::parallel_for_isolated(start, end, 1, [&](std::size_t c) {
      core::poll_interrupt();
      const std::uint64_t shell_p = a_b[c];
      const auto held_engine = engines.borrow(
          [&] { return integrals::Engine::new_3center(op, basis, aux, kPrecision); });
      integrals::Engine& engine = *held_engine;
      const std::size_t np = aux.shell_dims[shell_p];
      // The chunk's rows of T are used shell by shell and never read across shells, so
      // each shell fills its own rows in this worker's scratch, which the next shell on
      // the worker overwrites; the chunk never needs all its rows at once.
      const auto held_scratch = buffers.borrow([] { return std::vector<double>(); });
      std::vector<double>& scratch = *held_scratch;
      scratch.assign(np * block, 0.0);
      double* tp = scratch.data();
      // An orbital-shell pair is skipped for every auxiliary shell or for none, judged
      // by its bound with the largest auxiliary factor. A pair skipped for some shells
      // only leaves fits of a density whose overlaps with the others are missing: the
      // inverse metric amplifies that inconsistency without limit (an energy of -4e4 Eh
      // for water at a threshold of 1). Dropping the whole product instead fits the
      // density without it, so the energy moves by no more than that product explains
      // and reaches the full one as the threshold falls.
      const double qp = bounds ? bounds->q_aux_max : 0.0;
      for (std::size_t b = 0; b < u.size(); ++b) {
        const std::uint64_t mu = u[b];
        for (std::size_t k = 0; k <= b; ++k) {
          const std::uint64_t nu = u[k];
          const bool direct = in_m[mu] != 0 && in_n[nu] != 0;
          const bool swapped = in_m[nu] != 0 && in_n[mu] != 0;
          if (!direct && !swapped) continue;
          if (bounds && config.schwarz_skip > qp * bounds->q_pair(idx(mu), idx(nu))) {
            ++skipped[c - start];
            continue;
          }
          const std::span<const double> blk = engine.compute_eri3(basis, aux, shell_p, mu, nu);
          ++evaluated[c - start];
          if (blk.empty()) continue;
          const std::size_t o_mu = basis.shell_offsets[mu];
          const std::size_t o_nu = basis.shell_offsets[nu];
          const std::size_t n_mu = basis.shell_dims[mu];
          const std::size_t n_nu = basis.shell_dims[nu];
          for (std::size_t p = 0; p < np; ++p) {
            double* dst = tp + p * block;
            for (std::size_t x = 0; x < n_mu; ++x)
              for (std::size_t y = 0; y < n_nu; ++y) {
                const double v = blk[(p * n_mu + x) * n_nu + y];
                if (direct)
                  dst[pos_r[o_mu + x] * static_cast<std::size_t>(nk) + pos_k[o_nu + y]] = v;
                if (swapped)
                  dst[pos_r[o_nu + y] * static_cast<std::size_t>(nk) + pos_k[o_mu + x]] = v;
              }
          }
        }
      }
      // Contract this shell's rows: w = T_p^T c_i for the whole batch at once, then
      // W_i^T w into the rows of every strip that holds shell P.
      if (holders[shell_p].empty()) return;
      const std::size_t unb = batch.size();
      const std::size_t unr = r_funcs.size();
      const std::size_t unk = k_funcs.size();
      Mat z(idx(np) * nbat, nk);
      for (std::size_t p = 0; p < np; ++p)
        ri::detail::gemm(true, false, unb, unk, unr, 1.0, c_b.data(), unb, tp + p * block, unk,
                         0.0, z.data() + p * unb * unk, unk);
      Mat rows(idx(np), nk);
      for (std::size_t m : holders[shell_p]) {
        Strip& st = out.strips[m].second;
        for (std::size_t p = 0; p < np; ++p) rows.row(idx(p)) = z.row(idx(p) * nbat + idx(m));
        // Strip rows are contiguous per shell: W_i^T w goes straight into them.
        const std::size_t first = st.aux_row[aux.shell_offsets[shell_p]];
        const std::size_t nv = static_cast<std::size_t>(w[m].cols());
        ri::detail::gemm(false, false, np, nv, unk, 1.0, rows.data(), unk, w[m].data(), nv, 0.0,
                         st.data.data() + first * nv, nv);
      }
    });
    for (std::size_t c = 0; c < end - start; ++c) {
      out.evaluated += evaluated[c];
      out.skipped += skipped[c];
    }
    start = end;
  }
  return out;
}

// Inverse of a symmetric positive definite matrix by Cholesky factorisation (dpotrf)
// and inversion (dpotri), both triangles filled; the linear-algebra failure as text.
std::optional<Mat> spd_inverse(Mat a, std::string& why) {
  const Index n = a.rows();
  if (n == 0) return a;
  const lapack_int ln = static_cast<lapack_int>(n);
  const auto [factor, invert] = core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    const lapack_int f = LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', ln, a.data(), ln);
    const lapack_int i = f == 0 ? LAPACKE_dpotri(LAPACK_ROW_MAJOR, 'L', ln, a.data(), ln) : 0;
    return std::make_pair(f, i);
  });
  if (factor > 0) {
    why = fmt::format("dpotrf: the leading minor of order {} is not positive definite", factor);
  } else if (factor < 0) {
    why = fmt::format("dpotrf: argument {} is invalid", -factor);
  } else if (invert > 0) {
    why = fmt::format("dpotri: the Cholesky factor is singular at diagonal element {}", invert);
  } else if (invert < 0) {
    why = fmt::format("dpotri: argument {} is invalid", -invert);
  } else {
    for (Index r = 0; r < n; ++r)
      for (Index c = r + 1; c < n; ++c) a(r, c) = a(c, r);
    return a;
  }
  return std::nullopt;
}

// Metric blocks (P|Q), P >= Q, of the shell pairs some extended domain needs.
class MetricBlocks {
 public:
  explicit MetricBlocks(std::size_t n_shells) : n_(n_shells), slot_(n_shells * n_shells, kAbsent) {}
  void insert(std::uint64_t p, std::uint64_t q) {
    std::uint64_t& s = slot_[p * n_ + q];
    if (s == kAbsent) {
      s = 0;
      ++count_;
    }
  }
  // Ascending by P, then Q; assigns each pair its storage slot.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(count_);
    for (std::uint64_t p = 0; p < n_; ++p)
      for (std::uint64_t q = 0; q <= p; ++q)
        if (slot_[p * n_ + q] != kAbsent) {
          slot_[p * n_ + q] = out.size();
          out.emplace_back(p, q);
        }
    blocks_.resize(out.size());
    return out;
  }
  Mat& block_at(std::size_t k) { return blocks_[k]; }
  // The block stored under (p, q), p >= q, or null.
  const Mat* find(std::uint64_t p, std::uint64_t q) const {
    const std::uint64_t s = slot_[p * n_ + q];
    return s == kAbsent ? nullptr : &blocks_[s];
  }
  std::size_t size() const { return blocks_.size(); }

 private:
  std::uint64_t n_;
  List slot_;
  std::uint64_t count_ = 0;
  std::vector<Mat> blocks_;
};

}  // namespace

namespace {

// The metric V_DD of an auxiliary shell domain from the cached shell-pair blocks.
Mat gather_vdd(const List& shells, const std::vector<std::size_t>& sizes,
               const MetricBlocks& metric, const std::string& label) {
  List off(shells.size() + 1, 0);
  for (std::size_t a = 0; a < shells.size(); ++a) off[a + 1] = off[a] + sizes[shells[a]];
  const Index n = idx(off.back());
  Mat v = Mat::Zero(n, n);
  for (std::size_t a = 0; a < shells.size(); ++a)
    for (std::size_t b = 0; b < shells.size(); ++b) {
      const std::uint64_t p = shells[a];
      const std::uint64_t q = shells[b];
      const Mat* blk = metric.find(std::max(p, q), std::min(p, q));
      if (blk == nullptr)
        throw QuelixError::general(
            fmt::format("lmp2_direct: metric block ({},{}) missing for {}", p, q, label));
      if (p >= q)
        v.block(idx(off[a]), idx(off[b]), blk->rows(), blk->cols()) = *blk;
      else
        v.block(idx(off[a]), idx(off[b]), blk->cols(), blk->rows()) = blk->transpose();
    }
  return v;
}

// The fitted diagonal bounds q_i[a] = f sqrt((ia|ia)) over orbital i's own domain, one
// per column of strip i, and their largest value (NaN ignored).
std::pair<std::vector<double>, double> schwarz_virtual_q(
    std::uint64_t i, const integrals::PreparedBasis& aux, const Maps& maps, double radius,
    const MetricBlocks& metric, const std::vector<Strip>& strips, double f) {
  const List funcs = shell_funcs(aux, maps.aux_domain[i]);
  if (funcs.empty())
    throw QuelixError::general(fmt::format(
        "lmp2_direct: empty aux domain for occupied {} at radius {} Bohr (virt_schwarz_kappa "
        "needs a nonempty D_i)",
        i, core::shortest(radius)));
  const Mat v = gather_vdd(maps.aux_domain[i], aux.shell_dims, metric,
                           fmt::format("occupied {} Schwarz diagonal", i));
  std::string why;
  const std::optional<Mat> vinv = spd_inverse(v, why);
  if (!vinv)
    throw QuelixError::general(fmt::format(
        "lmp2_direct V_DD Cholesky inverse (Schwarz diagonal, occupied {}): {}", i, why));
  const Strip& st = strips[i];
  Mat x(idx(funcs.size()), st.data.cols());
  for (std::size_t k = 0; k < funcs.size(); ++k) {
    const std::uint64_t r = st.aux_row[funcs[k]];
    if (r == kAbsent)
      throw QuelixError::general(
          fmt::format("lmp2_direct: strip {} missing aux row {} for the Schwarz diagonal — D_i "
                      "not covered by the extended domain (construction bug)",
                      i, funcs[k]));
    x.row(idx(k)) = st.data.row(idx(r));
  }
  Mat y;
  core::gemm(*vinv, false, x, false, y);
  std::vector<double> q(static_cast<std::size_t>(x.cols()));
  double q_max = 0.0;
  for (Index a = 0; a < x.cols(); ++a) {
    const double d = x.col(a).dot(y.col(a));
    q[static_cast<std::size_t>(a)] = f * std::sqrt(std::max(d, 0.0));
    if (q[static_cast<std::size_t>(a)] > q_max) q_max = q[static_cast<std::size_t>(a)];
  }
  return {q, q_max};
}

// The strip's values at the given auxiliary functions (rows) and candidate virtuals
// (columns), for pair (i, j).
Mat fit_domain_group(const Strip& strip, std::uint64_t k, const List& funcs, const List& cand,
                     std::uint64_t i, std::uint64_t j) {
  Mat x(idx(funcs.size()), idx(cand.size()));
  List rows(funcs.size());
  for (std::size_t r = 0; r < funcs.size(); ++r) {
    rows[r] = strip.aux_row[funcs[r]];
    if (rows[r] == kAbsent)
      throw QuelixError::general(
          fmt::format("lmp2_direct: strip {} missing aux row {} for pair ({},{}) — extended "
                      "domain does not cover the pair domain (construction bug)",
                      k, funcs[r], i, j));
  }
  List cols(cand.size());
  for (std::size_t c = 0; c < cand.size(); ++c) {
    cols[c] = strip.virt_col[cand[c]];
    if (cols[c] == kAbsent)
      throw QuelixError::general(
          fmt::format("lmp2_direct: strip {} missing virtual {} for pair ({},{})", k, cand[c], i, j));
  }
  // Row by row: both matrices are row-major.
  for (std::size_t r = 0; r < funcs.size(); ++r) {
    const double* src = strip.data.data() + idx(rows[r]) * strip.data.cols();
    double* dst = x.data() + idx(r) * x.cols();
    for (std::size_t c = 0; c < cols.size(); ++c) dst[c] = src[cols[c]];
  }
  return x;
}

struct PairRecord {
  std::uint64_t pair = 0;
  std::vector<PairBlock> blocks;
};

struct PairGroup {
  List domain;  // auxiliary shells D_i u D_j
  List pairs;   // pair indices, ascending
};

// Runs body(k) for k in [0, n) on the pool and rethrows the first error in item order.
template <class Body>
void parallel_first_error(std::size_t n, Body&& body) {
  std::vector<std::optional<QuelixError>> errors(n);
  core::pool::parallel_for(0, n, 1, [&](std::size_t k) {
    try {
      core::poll_interrupt();
      body(k);
    } catch (const QuelixError& e) {
      errors[k] = e;
    }
  });
  for (const auto& e : errors)
    if (e) throw *e;
}

// The fitted blocks of every pair of a group sharing one domain: one metric inverse for
// the group, G = X_i^T V^-1 X_j over each pair's candidates. An orbital j that stands on
// the right of several pairs of the group gets V^-1 X_j once, over the union of those
// pairs' candidates; each pair then reads its own candidate columns from it.
std::vector<PairRecord> fit_pair_group(
    const PairGroup& group, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
    const std::vector<List>& cand, const std::vector<Strip>& strips, const MetricBlocks& metric,
    const integrals::PreparedBasis& aux, double radius, double eps, double bound_scale,
    const LocalizedSpaces& ls, const std::vector<double>& eps_occ,
    const std::vector<double>& eps_vir) {
  const auto [i0, j0] = pairs[group.pairs.front()];
  const List funcs = shell_funcs(aux, group.domain);
  if (funcs.empty())
    throw QuelixError::general(fmt::format("lmp2_direct: empty aux domain for pair ({},{}) at "
                                           "radius {} Bohr",
                                           i0, j0, core::shortest(radius)));
  const Mat v =
      gather_vdd(group.domain, aux.shell_dims, metric, fmt::format("pair ({},{})", i0, j0));
  std::string why;
  const std::optional<Mat> vinv = spd_inverse(v, why);
  if (!vinv)
    throw QuelixError::general(fmt::format(
        "lmp2_direct V_DD Cholesky inverse (group of pair ({},{})): {}", i0, j0, why));

  // The right-hand orbitals of the group in order of first use, each with the union of its
  // pairs' candidates and the first pair that needs it (named by the strip messages).
  struct Right {
    std::uint64_t j = 0;
    std::uint64_t first_i = 0;
    List cols;
    List col_of;  // position of each virtual in `cols`
    Mat y;        // V^-1 X_j over `cols`
  };
  std::vector<Right> rights;
  std::map<std::uint64_t, std::size_t> right_of;
  {
    std::vector<std::set<std::uint64_t>> cols;
    for (std::uint64_t k : group.pairs) {
      if (cand[k].empty()) continue;
      const auto [i, j] = pairs[k];
      auto [it, fresh] = right_of.emplace(j, rights.size());
      if (fresh) {
        rights.push_back({j, i, {}, {}, {}});
        cols.emplace_back();
      }
      cols[it->second].insert(cand[k].begin(), cand[k].end());
    }
    for (std::size_t r = 0; r < rights.size(); ++r) {
      rights[r].cols.assign(cols[r].begin(), cols[r].end());
      rights[r].col_of = positions(rights[r].cols, ls.v);
    }
  }
  parallel_first_error(rights.size(), [&](std::size_t r) {
    Right& rt = rights[r];
    const Mat xj = fit_domain_group(strips[rt.j], rt.j, funcs, rt.cols, rt.first_i, rt.j);
    core::gemm(*vinv, false, xj, false, rt.y);
  });

  std::vector<PairRecord> out(group.pairs.size());
  parallel_first_error(group.pairs.size(), [&](std::size_t g) {
    const std::uint64_t k = group.pairs[g];
    const auto [i, j] = pairs[k];
    PairRecord& rec = out[g];
    rec.pair = k;
    const List& c = cand[k];
    if (c.empty()) return;
    const Right& rt = rights[right_of.at(j)];
    Mat y(idx(funcs.size()), idx(c.size()));
    List cols(c.size());
    for (std::size_t b = 0; b < c.size(); ++b) cols[b] = rt.col_of[c[b]];
    for (Index r = 0; r < y.rows(); ++r) {
      const double* src = rt.y.data() + r * rt.y.cols();
      double* dst = y.data() + r * y.cols();
      for (std::size_t b = 0; b < cols.size(); ++b) dst[b] = src[cols[b]];
    }
    const Mat xi = fit_domain_group(strips[i], i, funcs, c, i, j);
    Mat fitted;
    core::gemm(xi, true, y, false, fitted);
    if (!fitted.allFinite())
      throw QuelixError::general(fmt::format(
          "lmp2_direct: the fitted exchange block of pair ({},{}) is not finite", i, j));
    append_pair_blocks(rec.blocks, i, j, std::move(fitted), c, eps, bound_scale, ls.f_vv, eps_occ,
                       eps_vir);
  });
  return out;
}

}  // namespace

DirectAssembly assemble_ragged_direct_local(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const integrals::PreparedBasis& aux,
                                            const integrals::Operator& op,
                                            const LocalizedSpaces& ls, double eps,
                                            double bound_scale, std::optional<double> gate_cal,
                                            const Lmp2DirectConfig& config) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t o = ls.o;
  const std::uint64_t v = ls.v;
  DirectAssembly out;
  Lmp2DirectStats& st = out.stats;

  // Stage 1: locality maps.
  std::optional<core::ScopedPhase> phase(std::in_place, "lmp2_direct: maps");
  Maps maps;
  maps.keep.assign(o * o, 1);
  if (gate_cal) {
    auto g = pair_gate_keep(ls.occ_centres, ls.spreads, o, eps, *gate_cal);
    maps.keep = std::move(g.first);
    st.n_pairs_gated = g.second;
  }
  maps.partners.resize(o);
  for (std::uint64_t i = 0; i < o; ++i)
    for (std::uint64_t j = 0; j < o; ++j)
      if (maps.keep[i * o + j] != 0) maps.partners[i].push_back(j);
  // The batches come first: they refuse orbitals without a nearest atom before any
  // atom index is read.
  maps.batches = orbital_batches(mol, ls.occ_centres, config.batch_merge);
  const double raux2 = config.aux_radius_bohr * config.aux_radius_bohr;
  maps.aux_domain.resize(o);
  maps.virt_domain.resize(o);
  maps.occ_support.resize(o);
  maps.virt_support.resize(v);
  for (std::uint64_t i = 0; i < o; ++i) {
    for (std::size_t p = 0; p < aux.nshells; ++p) {
      QUELIX_ASSERT(aux.shell_atom[p] < mol.atoms.size(), "auxiliary shell on a missing atom");
      if (dist2(mol.atoms[aux.shell_atom[p]].position, ls.occ_centres, idx(i)) <= raux2)
        maps.aux_domain[i].push_back(p);
    }
    for (std::uint64_t a = 0; a < v; ++a) {
      bool in = true;
      if (config.virt_radius_bohr) {
        const std::array<double, 3> r{ls.vir_centres(idx(a), 0), ls.vir_centres(idx(a), 1),
                                      ls.vir_centres(idx(a), 2)};
        in = dist2(r, ls.occ_centres, idx(i)) <= *config.virt_radius_bohr * *config.virt_radius_bohr;
      }
      if (in) maps.virt_domain[i].push_back(a);
    }
    maps.occ_support[i] = supp_shells(ls.c_occ, idx(i), basis, config.ao_tail);
  }
  for (std::uint64_t a = 0; a < v; ++a)
    maps.virt_support[a] = supp_shells(ls.c_vir, idx(a), basis, config.ao_tail);
  maps.ext_aux_domain.resize(o);
  maps.ext_virt_domain.resize(o);
  for (std::uint64_t i = 0; i < o; ++i) {
    maps.ext_aux_domain[i] = union_of(maps.aux_domain, maps.partners[i]);
    maps.ext_virt_domain[i] = union_of(maps.virt_domain, maps.partners[i]);
  }
  st.t_maps_s = seconds_since(t0);

  // Stage 2: strips of (P i|a), batch by batch.
  phase.reset();
  phase.emplace("lmp2_direct: strips");
  const auto t_eri = std::chrono::steady_clock::now();
  { integrals::Engine validating = integrals::Engine::new_3center(op, basis, aux, kPrecision); }
  std::optional<TripleBounds> bounds;
  if (config.schwarz_skip > 0.0) {
    TripleBounds b;
    try {
      b.q_pair = jk::SchwarzBounds::compute(op, basis).q;
    } catch (const QuelixError& e) {
      throw QuelixError::general(fmt::format(
          "lmp2_direct: schwarz_skip = {} requires shell-pair Schwarz bounds, unavailable for "
          "operator {} ({}); set schwarz_skip = 0.0 for this operator",
          core::shortest(config.schwarz_skip), integrals::kind_name(op.kind), e.what()));
    }
    integrals::Engine engine = integrals::Engine::new_2center(op, aux, kPrecision);
    b.q_aux.assign(aux.nshells, 0.0);
    for (std::size_t p = 0; p < aux.nshells; ++p) {
      const std::span<const double> blk = engine.compute_eri2(aux, p, p);
      const std::size_t n = aux.shell_dims[p];
      double m = 0.0;
      if (blk.size() >= n * n)
        for (std::size_t k = 0; k < n; ++k) {
          const double d = std::abs(blk[k * n + k]);
          if (d > m) m = d;
        }
      b.q_aux[p] = std::sqrt(m);
      b.q_aux_max = std::max(b.q_aux_max, b.q_aux[p]);
    }
    bounds = std::move(b);
  }
  std::vector<Strip> strips(o);
  {
    const std::size_t nb = maps.batches.size();
    EngineSlots engines;
    BufferSlots buffers;
    std::vector<BatchStrips> built(nb);
    core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
      core::poll_interrupt();
      built[b] = build_batch_strips(maps.batches[b], maps, basis, aux, op, ls,
                                    bounds ? &*bounds : nullptr, config, nb, engines, buffers);
    });
    std::vector<std::uint8_t> have(o, 0);
    for (BatchStrips& b : built) {
      st.n_eri3_shell_triples += b.evaluated;
      st.n_eri3_skipped += b.skipped;
      for (auto& [i, s] : b.strips) {
        strips[i] = std::move(s);
        have[i] = 1;
      }
    }
    for (std::uint64_t i = 0; i < o; ++i)
      if (have[i] == 0) throw QuelixError::general(fmt::format("lmp2_direct: no strip built for i={}", i));
  }
  std::uint64_t rows_total = 0;
  std::uint64_t cols_total = 0;
  for (const Strip& s : strips) {
    rows_total += s.aux_funcs.size();
    cols_total += s.virtuals.size();
    st.strip_rows_max = std::max<std::uint64_t>(st.strip_rows_max, s.aux_funcs.size());
    st.strip_cols_max = std::max<std::uint64_t>(st.strip_cols_max, s.virtuals.size());
    st.strip_bytes += 8 * s.aux_funcs.size() * s.virtuals.size();
  }
  st.strip_rows_mean = o == 0 ? 0.0 : static_cast<double>(rows_total) / static_cast<double>(o);
  st.strip_cols_mean = o == 0 ? 0.0 : static_cast<double>(cols_total) / static_cast<double>(o);
  st.t_eri3_s = seconds_since(t_eri);

  // Stage 3: the metric blocks of the extended domains.
  phase.reset();
  phase.emplace("lmp2_direct: metric");
  const auto t_met = std::chrono::steady_clock::now();
  MetricBlocks metric(aux.nshells);
  {
    const std::set<List> domains(maps.ext_aux_domain.begin(), maps.ext_aux_domain.end());
    for (const List& d : domains)
      for (std::size_t x = 0; x < d.size(); ++x)
        for (std::size_t y = 0; y <= x; ++y) metric.insert(d[x], d[y]);
    const auto shell_pairs = metric.pairs();
    { integrals::Engine validating = integrals::Engine::new_2center(op, aux, kPrecision); }
    EngineSlots engines;
    core::pool::parallel_for(0, shell_pairs.size(), 16, [&](std::size_t k) {
      const auto [p, q] = shell_pairs[k];
      const auto held =
          engines.borrow([&] { return integrals::Engine::new_2center(op, aux, kPrecision); });
      integrals::Engine& engine = *held;
      const std::span<const double> blk = engine.compute_eri2(aux, p, q);
      const Index np = idx(aux.shell_dims[p]);
      const Index nq = idx(aux.shell_dims[q]);
      Mat m = Mat::Zero(np, nq);
      if (!blk.empty()) m = Eigen::Map<const Mat>(blk.data(), np, nq);
      metric.block_at(k) = std::move(m);
    });
    st.n_metric_blocks = metric.size();
  }
  st.t_metric_s = seconds_since(t_met);

  // Stage 4: candidates, pair groups and the domain fits.
  phase.reset();
  phase.emplace("lmp2_direct: pair fits");
  const auto t_pairs = std::chrono::steady_clock::now();
  std::vector<double> eps_occ(o), eps_vir(v);
  for (std::uint64_t i = 0; i < o; ++i) eps_occ[i] = ls.f_oo(idx(i), idx(i));
  for (std::uint64_t a = 0; a < v; ++a) eps_vir[a] = ls.f_vv(idx(a), idx(a));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t i = 0; i < o; ++i)
    for (std::uint64_t j = i; j < o; ++j)
      if (maps.keep[i * o + j] != 0) pairs.emplace_back(i, j);
  const bool screen = eps > 0.0 && config.virt_schwarz_kappa.has_value();
  std::vector<std::vector<double>> q_i(o);
  std::vector<double> q_max(o, 0.0);
  if (screen) {
    const double f = std::sqrt(std::abs(bound_scale));
    parallel_first_error(o, [&](std::size_t i) {
      auto [q, m] =
          schwarz_virtual_q(i, aux, maps, config.aux_radius_bohr, metric, strips, f);
      q_i[i] = std::move(q);
      q_max[i] = m;
    });
  }
  std::vector<List> cand(pairs.size());
  std::uint64_t cand_total = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    const List un = union_of(maps.virt_domain, {i, j});
    if (screen) {
      const double tau = *config.virt_schwarz_kappa * eps;
      for (std::uint64_t a : un) {
        const double qia = q_i[i][strips[i].virt_col[a]];
        const double qja = q_i[j][strips[j].virt_col[a]];
        if (tau <= qia * q_max[j] || tau <= qja * q_max[i]) cand[k].push_back(a);
      }
    } else {
      cand[k] = un;
    }
    cand_total += cand[k].size();
    st.virt_cand_max = std::max<std::uint64_t>(st.virt_cand_max, cand[k].size());
  }
  st.virt_cand_mean =
      pairs.empty() ? 0.0 : static_cast<double>(cand_total) / static_cast<double>(pairs.size());
  std::vector<PairGroup> groups;
  {
    std::map<List, List> by_domain;
    for (std::size_t k = 0; k < pairs.size(); ++k)
      by_domain[union_of(maps.aux_domain, {pairs[k].first, pairs[k].second})].push_back(k);
    for (auto& [d, members] : by_domain) groups.push_back({d, std::move(members)});
    std::sort(groups.begin(), groups.end(), [](const PairGroup& x, const PairGroup& y) {
      return x.pairs.front() < y.pairs.front();
    });
  }
  std::vector<std::vector<PairRecord>> fitted(groups.size());
  parallel_first_error(groups.size(), [&](std::size_t g) {
    fitted[g] = fit_pair_group(groups[g], pairs, cand, strips, metric, aux,
                               config.aux_radius_bohr, eps, bound_scale, ls, eps_occ, eps_vir);
  });
  std::vector<std::optional<std::vector<PairBlock>>> slots(pairs.size());
  for (auto& records : fitted)
    for (PairRecord& r : records) slots[r.pair] = std::move(r.blocks);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (!slots[k])
      throw QuelixError::general(fmt::format("lmp2_direct: pair slot {} never filled (grouping bug)", k));
    for (PairBlock& b : *slots[k]) out.ragged.blocks.push_back(std::move(b));
  }
  out.ragged.index();
  st.t_pairs_s = seconds_since(t_pairs);
  return out;
}

constexpr double kMaxSchwarzSkip = 1e-3;

void validate(const Lmp2DirectConfig& config) {
  constexpr std::string_view kLabel = "lmp2_direct";
  if (config.virt_radius_bohr)
    core::require_positive(kLabel, "virt_radius_bohr", *config.virt_radius_bohr);
  if (config.virt_schwarz_kappa)
    core::require_non_negative(kLabel, "virt_schwarz_kappa", *config.virt_schwarz_kappa);
  core::require_positive(kLabel, "aux_radius_bohr", config.aux_radius_bohr);
  core::require_threshold_below(kLabel, "ao_tail", config.ao_tail, 1.0);
  core::require_finite(kLabel, "schwarz_skip", config.schwarz_skip);
  // Past this the skipped products carry a visible part of the energy (water dimer,
  // cc-pVDZ: 1e-7 Eh at 1e-3, 5e-6 at 1e-2, 2.6e-3 at 0.3), and a large enough value
  // skips every integral and reports no correlation at all.
  if (config.schwarz_skip > kMaxSchwarzSkip)
    throw QuelixError::general(fmt::format(
        "lmp2_direct: schwarz_skip must be at most 0.001 (got {}): a larger threshold drops "
        "integrals the energy needs",
        core::shortest(config.schwarz_skip)));
  core::require_count(kLabel, "strip_budget_bytes", config.strip_budget_bytes);
}

Lmp2DirectResult amplitude_lmp2_direct_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const AmplitudeLmp2Options& options, const Lmp2DirectConfig& config,
    const VvhvSpace& virtuals) {
  validate(options, "lmp2_direct");
  validate(config);
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<core::ScopedPhase> phase(std::in_place, "lmp2_direct: localisation");
  const LocalizedSpaces ls = localized_spaces(mol, basis, scf, options.frozen_core, virtuals.c_vir);
  phase.reset();
  DirectAssembly assembled = assemble_ragged_direct_local(
      mol, basis, aux, op, ls, options.eps, 1.0, options.pair_gate_cal, config);
  const double t_assemble = seconds_since(t0);
  Lmp2DirectResult res;
  static_cast<Lmp2DirectStats&>(res) = assembled.stats;
  phase.emplace("lmp2_direct: pair solve");
  res.base = solve_local_pairs(mol, basis, aux, op, scf, options, assembled.ragged, ls.f_oo, ls.o,
                               ls.v, "lmp2_direct");
  phase.reset();
  res.base.t_assemble_s = t_assemble;
  res.base.n_vv = virtuals.n_vv;
  res.base.n_hv = virtuals.n_hv;
  res.base.n_pairs_gated = res.n_pairs_gated;
  res.base.aux_per_pair_mean = res.strip_rows_mean;
  res.base.aux_per_pair_max = res.strip_rows_max;
  return res;
}

Lmp2DirectResult amplitude_lmp2_direct(const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const integrals::PreparedBasis& aux,
                                       const integrals::Operator& op, const scf::ScfResult& scf,
                                       const AmplitudeLmp2Options& options,
                                       const Lmp2DirectConfig& config) {
  validate(options, "lmp2_direct");
  validate(config);
  require_electron_pairs("lmp2_direct", mol, scf);
  std::optional<core::ScopedPhase> phase(std::in_place, "lmp2_direct: virtual space");
  const VvhvSpace virtuals = checked_virtual_space(mol, basis, scf, "lmp2_direct");
  phase.reset();
  Lmp2DirectResult res =
      amplitude_lmp2_direct_with_virtuals(mol, basis, aux, op, scf, options, config, virtuals);
  core::report_phase_totals("lmp2_direct");
  return res;
}

}  // namespace quelix::local
