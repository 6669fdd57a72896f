// Pair blocks, their algebra, the ragged conjugate-gradient solver and ring products.

#include "quelix/local/ragged.hpp"

#include <cmath>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/ri/gemm.hpp"

namespace quelix::local {

namespace {

using Index = Eigen::Index;

Index idx(std::uint64_t v) {
  return static_cast<Index>(v);
}

bool above(double value, double eps) {
  return std::abs(value) > eps;
}

// Map from pair to block index (pair spaces hold each pair once).
std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> pair_lookup(const Ragged& r) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> out;
  for (std::size_t b = 0; b < r.blocks.size(); ++b) out[{r.blocks[b].i, r.blocks[b].j}] = b;
  return out;
}

// Index matching of block (i, j) with the pair (i, k) = blocks[q], (k, j) = blocks[r].
// Returns false when the contribution is empty.
bool match_triple(const PairBlock& target, const PairBlock& ik, const PairBlock& kj,
                  RingTriple& t) {
  for (std::size_t p = 0; p < ik.cols.size(); ++p) {
    const std::uint64_t m = kj.row_map[ik.cols[p]];
    if (m != kAbsent) t.inner_pairs.emplace_back(p, m);
  }
  if (t.inner_pairs.empty()) return false;
  for (std::size_t s = 0; s < target.rows.size(); ++s) {
    const std::uint64_t m = ik.row_map[target.rows[s]];
    if (m != kAbsent) t.row_pairs.emplace_back(s, m);
  }
  for (std::size_t u = 0; u < target.cols.size(); ++u) {
    const std::uint64_t m = kj.col_map[target.cols[u]];
    if (m != kAbsent) t.col_pairs.emplace_back(u, m);
  }
  return !t.row_pairs.empty() && !t.col_pairs.empty();
}

// The triples of every block, each with its left factor gathered from `m`.
std::vector<std::vector<RingTriple>> build_triples(const Ragged& ragged, const BlockList& m) {
  QUELIX_ASSERT(m.size() == ragged.blocks.size(), "ring product: one matrix per block");
  const auto lookup = pair_lookup(ragged);
  std::vector<std::vector<RingTriple>> out(ragged.blocks.size());
  for (std::size_t b = 0; b < ragged.blocks.size(); ++b) {
    const PairBlock& blk = ragged.blocks[b];
    const auto it = ragged.by_i.find(blk.i);
    if (it == ragged.by_i.end()) continue;
    for (std::uint64_t q : it->second) {
      const std::uint64_t k = ragged.blocks[q].j;
      const auto f = lookup.find({k, blk.j});
      if (f == lookup.end()) continue;
      RingTriple t;
      t.kj_block = f->second;
      if (!match_triple(blk, ragged.blocks[q], ragged.blocks[f->second], t)) continue;
      t.left = Mat::Zero(idx(t.row_pairs.size()), idx(t.inner_pairs.size()));
      for (std::size_t s = 0; s < t.row_pairs.size(); ++s)
        for (std::size_t v = 0; v < t.inner_pairs.size(); ++v)
          t.left(idx(s), idx(v)) = m[q](idx(t.row_pairs[s].second), idx(t.inner_pairs[v].first));
      out[b].push_back(std::move(t));
    }
  }
  return out;
}

// Z = sum over triples of left * gathered y, scattered into the block.
Mat apply_triples(const std::vector<RingTriple>& triples, Index rows, Index cols,
                  const BlockList& y) {
  Mat z = Mat::Zero(rows, cols);
  for (const RingTriple& t : triples) {
    const Mat& yk = y[t.kj_block];
    Mat ysub(idx(t.inner_pairs.size()), idx(t.col_pairs.size()));
    for (std::size_t v = 0; v < t.inner_pairs.size(); ++v)
      for (std::size_t u = 0; u < t.col_pairs.size(); ++u)
        ysub(idx(v), idx(u)) = yk(idx(t.inner_pairs[v].second), idx(t.col_pairs[u].second));
    const Mat p = t.left * ysub;
    for (std::size_t s = 0; s < t.row_pairs.size(); ++s)
      for (std::size_t u = 0; u < t.col_pairs.size(); ++u)
        z(idx(t.row_pairs[s].first), idx(t.col_pairs[u].first)) += p(idx(s), idx(u));
  }
  return z;
}

BlockList precondition(const Ragged& ragged, const BlockList& v) {
  BlockList out(v.size());
  for (std::size_t b = 0; b < v.size(); ++b) out[b] = v[b].cwiseQuotient(ragged.blocks[b].denom);
  return out;
}

}  // namespace

void Ragged::index() {
  by_i.clear();
  by_j.clear();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    by_i[blocks[b].i].push_back(b);
    by_j[blocks[b].j].push_back(b);
  }
}

std::uint64_t Ragged::kept_elements() const {
  std::uint64_t n = 0;
  for (const PairBlock& b : blocks)
    for (std::uint8_t m : b.mask) n += m == 1 ? 1 : 0;
  return n;
}

std::optional<PairBlock> pair_block_from_g_cand(std::uint64_t i, std::uint64_t j, const Mat& g_cand,
                                                const std::vector<std::uint64_t>& cand, double eps,
                                                const Mat& f_vv, const std::vector<double>& eps_occ,
                                                const std::vector<double>& eps_vir) {
  const std::size_t nc = cand.size();
  if (nc == 0) return std::nullopt;
  QUELIX_ASSERT(i < eps_occ.size() && j < eps_occ.size(), "pair block: occupied index");
  QUELIX_ASSERT(g_cand.rows() >= idx(nc) && g_cand.cols() >= idx(nc),
                "pair block: coupling smaller than the candidate list");
  const bool keep_all = eps == 0.0;
  auto kept = [&](std::size_t a, std::size_t b) {
    return keep_all || above(g_cand(idx(a), idx(b)), eps) || above(g_cand(idx(b), idx(a)), eps);
  };
  std::vector<std::size_t> pos_rows;
  std::vector<std::size_t> pos_cols;
  for (std::size_t a = 0; a < nc; ++a) {
    bool row = false;
    bool col = false;
    for (std::size_t b = 0; b < nc && !(row && col); ++b) {
      if (kept(a, b)) row = true;
      if (kept(b, a)) col = true;
    }
    if (row) pos_rows.push_back(a);
    if (col) pos_cols.push_back(a);
  }
  if (pos_rows.empty() || pos_cols.empty()) return std::nullopt;
  PairBlock blk;
  blk.i = i;
  blk.j = j;
  const std::size_t nvir = eps_vir.size();
  for (std::size_t p : pos_rows) {
    QUELIX_ASSERT(cand[p] < nvir, "pair block: candidate outside the virtual space");
    blk.rows.push_back(cand[p]);
  }
  for (std::size_t p : pos_cols) blk.cols.push_back(cand[p]);
  const Index nr = idx(blk.rows.size());
  const Index nk = idx(blk.cols.size());
  blk.mask.assign(blk.rows.size() * blk.cols.size(), 0);
  blk.g = Mat::Zero(nr, nk);
  blk.denom = Mat(nr, nk);
  for (Index r = 0; r < nr; ++r) {
    for (Index c = 0; c < nk; ++c) {
      const std::size_t a = pos_rows[static_cast<std::size_t>(r)];
      const std::size_t b = pos_cols[static_cast<std::size_t>(c)];
      if (kept(a, b)) {
        blk.mask[static_cast<std::size_t>(r * nk + c)] = 1;
        blk.g(r, c) = g_cand(idx(a), idx(b));
      }
      blk.denom(r, c) = eps_vir[blk.rows[static_cast<std::size_t>(r)]] +
                        eps_vir[blk.cols[static_cast<std::size_t>(c)]] - eps_occ[i] - eps_occ[j];
    }
  }
  blk.f_rows = Mat(nr, nr);
  for (Index r = 0; r < nr; ++r)
    for (Index s = 0; s < nr; ++s)
      blk.f_rows(r, s) = f_vv(idx(blk.rows[static_cast<std::size_t>(r)]),
                              idx(blk.rows[static_cast<std::size_t>(s)]));
  blk.f_cols = Mat(nk, nk);
  for (Index r = 0; r < nk; ++r)
    for (Index s = 0; s < nk; ++s)
      blk.f_cols(r, s) = f_vv(idx(blk.cols[static_cast<std::size_t>(r)]),
                              idx(blk.cols[static_cast<std::size_t>(s)]));
  blk.row_map.assign(nvir, kAbsent);
  blk.col_map.assign(nvir, kAbsent);
  for (std::size_t r = 0; r < blk.rows.size(); ++r) blk.row_map[blk.rows[r]] = r;
  for (std::size_t c = 0; c < blk.cols.size(); ++c) blk.col_map[blk.cols[c]] = c;
  return blk;
}

double dot_blocks(const BlockList& a, const BlockList& b) {
  double acc = -0.0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    double s = -0.0;
    const Index len = a[k].size();
    const double* pa = a[k].data();
    const double* pb = b[k].data();
    for (Index e = 0; e < len; ++e) s += pa[e] * pb[e];
    acc += s;
  }
  return acc;
}

void apply_pattern(Mat& m, const std::vector<std::uint8_t>& mask, std::size_t row_stride) {
  for (Index r = 0; r < m.rows(); ++r)
    for (Index c = 0; c < m.cols(); ++c)
      if (mask[static_cast<std::size_t>(r) * row_stride + static_cast<std::size_t>(c)] == 0)
        m(r, c) = 0.0;
}

void gather_into(Mat& out, const PairBlock& source, const PairBlock& target, const Mat& m,
                 std::uint64_t& counter, double scale) {
  // The shared columns once, as runs that are consecutive in both blocks (domains are
  // ascending, so most shared columns fall into a few long runs), then one pass per
  // shared row.
  struct Run {
    Index c = 0;
    Index cb = 0;
    Index len = 0;
  };
  std::vector<Run> runs;
  std::uint64_t shared = 0;
  for (std::size_t c = 0; c < target.cols.size(); ++c) {
    const std::uint64_t cb = source.col_map[target.cols[c]];
    if (cb == kAbsent) continue;
    ++shared;
    if (!runs.empty() && runs.back().c + runs.back().len == idx(c) &&
        runs.back().cb + runs.back().len == idx(cb))
      ++runs.back().len;
    else
      runs.push_back({idx(c), idx(cb), 1});
  }
  if (runs.empty()) return;
  QUELIX_ASSERT(out.data() != m.data(), "gather_into: output aliases the source");
  for (std::size_t r = 0; r < target.rows.size(); ++r) {
    const std::uint64_t ra = source.row_map[target.rows[r]];
    if (ra == kAbsent) continue;
    double* dst = out.data() + idx(r) * out.cols();
    const double* src = m.data() + idx(ra) * m.cols();
    for (const Run& run : runs)
      Eigen::Map<Eigen::ArrayXd>(dst + run.c, run.len) +=
          Eigen::Map<const Eigen::ArrayXd>(src + run.cb, run.len) * scale;
    counter += shared;
  }
}

BlockList matvec_indexed(const Ragged& ragged, const Mat& f_oo, const BlockList& x,
                         std::uint64_t& counter) {
  const std::size_t nb = ragged.blocks.size();
  QUELIX_ASSERT(x.size() == nb, "matvec_indexed: one matrix per block");
  BlockList y(nb);
  std::vector<std::uint64_t> work(nb, 0);
  core::pool::parallel_for(0, nb, 1, [&](std::size_t b) {
    const PairBlock& blk = ragged.blocks[b];
    // F_rows x + x F_cols by BLAS.
    const std::size_t nr = blk.rows.size();
    const std::size_t nc = blk.cols.size();
    QUELIX_ASSERT(x[b].rows() == idx(nr) && x[b].cols() == idx(nc),
                  "matvec_indexed: matrix shape differs from its block");
    Mat out(idx(nr), idx(nc));
    ri::detail::gemm(false, false, nr, nc, nr, 1.0, blk.f_rows.data(), nr, x[b].data(), nc, 0.0,
                     out.data(), nc);
    ri::detail::gemm(false, false, nr, nc, nc, 1.0, x[b].data(), nc, blk.f_cols.data(), nc, 1.0,
                     out.data(), nc);
    std::uint64_t w = 0;
    const auto jt = ragged.by_j.find(blk.j);
    QUELIX_ASSERT(jt != ragged.by_j.end(), "no entry found for key");
    for (std::uint64_t q : jt->second) {
      const double c = f_oo(idx(blk.i), idx(ragged.blocks[q].i));
      if (c != 0.0) gather_into(out, ragged.blocks[q], blk, x[q], w, -c);
    }
    const auto it = ragged.by_i.find(blk.i);
    QUELIX_ASSERT(it != ragged.by_i.end(), "no entry found for key");
    for (std::uint64_t q : it->second) {
      const double c = f_oo(idx(ragged.blocks[q].j), idx(blk.j));
      if (c != 0.0) gather_into(out, ragged.blocks[q], blk, x[q], w, -c);
    }
    apply_pattern(out, blk.mask, blk.cols.size());
    work[b] = nr * nc * (nr + nc) + w;
    y[b] = std::move(out);
  });
  for (std::uint64_t w : work) counter += w;
  return y;
}

OoGram OoGram::dense(Mat matrix, std::uint64_t n) {
  OoGram g;
  g.pair_slot.resize(n * n);
  for (std::uint64_t k = 0; k < n * n; ++k) g.pair_slot[k] = k;
  g.gram = std::move(matrix);
  g.n_occ = n;
  return g;
}

BlockList zero_blocks(const Ragged& ragged) {
  BlockList out;
  out.reserve(ragged.blocks.size());
  for (const PairBlock& b : ragged.blocks) out.push_back(Mat::Zero(b.g.rows(), b.g.cols()));
  return out;
}

RaggedCgResult solve_ragged_with(const Ragged& ragged, std::uint64_t max_iter, double tol,
                                 const RaggedOperator& op) {
  RaggedCgResult res;
  BlockList x = zero_blocks(ragged);
  BlockList b(ragged.blocks.size());
  for (std::size_t k = 0; k < b.size(); ++k) {
    b[k] = -ragged.blocks[k].g;
    apply_pattern(b[k], ragged.blocks[k].mask, ragged.blocks[k].cols.size());
  }
  const double bb = dot_blocks(b, b);
  if (bb == 0.0) {
    res.x = std::move(x);
    res.relres = 0.0;
    res.converged = true;
    return res;
  }
  // The right-hand side is only needed for its norm from here on: it becomes the residual.
  BlockList r = std::move(b);
  BlockList z = precondition(ragged, r);
  BlockList p = z;
  double rz = dot_blocks(r, z);
  if (max_iter == 0) {
    res.x = std::move(x);
    res.relres = 1.0;
    return res;
  }
  std::uint64_t counter = 0;
  std::uint64_t iters = 0;
  double relres = 1.0;
  bool converged = false;
  while (iters < max_iter) {
    const BlockList ap = op(p, counter);
    const double pap = dot_blocks(p, ap);
    ++iters;
    const double alpha = rz / pap;
    for (std::size_t k = 0; k < x.size(); ++k) {
      x[k] += alpha * p[k];
      r[k] -= alpha * ap[k];
    }
    relres = std::sqrt(dot_blocks(r, r)) / std::sqrt(bb);
    if (relres < tol) {
      converged = true;
      break;
    }
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = r[k].cwiseQuotient(ragged.blocks[k].denom);
    const double rz_new = dot_blocks(r, z);
    const double beta = rz_new / rz;
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = z[k] + beta * p[k];
    rz = rz_new;
  }
  res.x = std::move(x);
  res.iterations = iters;
  res.relres = relres;
  res.converged = converged;
  res.work_per_iteration = iters == 0 ? 0 : counter / iters;
  return res;
}

RaggedCgResult solve_ragged(const Ragged& ragged, const Mat& f_oo, std::uint64_t max_iter,
                            double tol) {
  return solve_ragged_with(ragged, max_iter, tol, [&](const BlockList& p, std::uint64_t& counter) {
    return matvec_indexed(ragged, f_oo, p, counter);
  });
}

RingPlan::RingPlan(const Ragged& ragged, const BlockList& m) {
  shapes.reserve(ragged.blocks.size());
  for (const PairBlock& b : ragged.blocks) shapes.emplace_back(b.rows.size(), b.cols.size());
  triples = build_triples(ragged, m);
}

BlockList ring_product_planned(const RingPlan& plan, const BlockList& y) {
  BlockList z(plan.shapes.size());
  core::pool::parallel_for(0, plan.shapes.size(), 1, [&](std::size_t b) {
    z[b] = apply_triples(plan.triples[b], idx(plan.shapes[b].first), idx(plan.shapes[b].second), y);
  });
  return z;
}

BlockList ring_product(const Ragged& ragged, const BlockList& x, const BlockList& y) {
  const RingPlan plan(ragged, x);
  return ring_product_planned(plan, y);
}

}  // namespace quelix::local
