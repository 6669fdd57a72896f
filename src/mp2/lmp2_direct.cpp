// Integral-direct local MP2: locality maps from orbital centres and supports,
// three-centre integrals evaluated per orbital batch into per-orbital strips (P|ia),
// and every occupied pair fitted in the auxiliary domain of its two orbitals.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <Eigen/Cholesky>

#include "local_common.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/mp2/local.hpp"
#include "quelix/mp2/ri.hpp"

namespace quelix::mp2 {

namespace {

using Index = Eigen::Index;
Index idx(std::uint64_t v) {
  return static_cast<Index>(v);
}
using List = std::vector<std::uint64_t>;

// Squared distance from a point to row `row` of a table of centres. Callers compare it with a
// squared radius, which saves the square root.
double dist2(const std::array<double, 3>& a, const Mat& c, Index row) {
  const double dx = a[0] - c(row, 0);
  const double dy = a[1] - c(row, 1);
  const double dz = a[2] - c(row, 2);
  return dx * dx + dy * dy + dz * dz;
}

// Ascending union of the lists indexed by `members`.
List union_of(const std::vector<List>& lists, const List& members) {
  // The set removes duplicates and sorts: lists {0, 2} and {2, 5} give {0, 2, 5}. The order
  // matters to callers, which look for runs of consecutive shells and use whole lists as map keys.
  std::set<std::uint64_t> s;
  for (std::uint64_t m : members) s.insert(lists[m].begin(), lists[m].end());
  return List(s.begin(), s.end());
}

// Shells on which a coefficient column reaches `tail` (NaN never does).
List supp_shells(const Mat& c, Index col, const integrals::PreparedBasis& basis, double tail) {
  List out;
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    double m = 0.0;
    for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu) {
      const double a = std::abs(c(idx(mu), col));
      if (a > m) m = a;
    }
    // A shell is kept or dropped as a whole, judged by its largest coefficient. A tail of 0 keeps
    // every shell, which switches the truncation off.
    if (m >= tail) out.push_back(s);
  }
  return out;
}

// The functions of a list of shells, ascending.
List functions_of(const integrals::PreparedBasis& b, const List& shells) {
  List out;
  for (std::uint64_t s : shells)
    for (std::size_t p = b.shell_offsets[s]; p < b.shell_offsets[s + 1]; ++p) out.push_back(p);
  return out;
}

// Orbital batches: every orbital joins the atom nearest its centre (first atom on a
// tie); atoms in index order, then, when batch_merge > 1, ordered along the axis of
// largest spread and joined in runs of batch_merge.
std::vector<List> orbital_groups(const core::Molecule& mol, const Mat& centres,
                                 std::uint64_t batch_merge) {
  std::map<std::size_t, List> by_atom;
  for (Index i = 0; i < centres.rows(); ++i) {
    std::size_t best = 0;
    // Starting from infinity with a strict comparison lets the first atom win a tie. Atoms that
    // attract no orbital get no entry in the map, so no batch is empty.
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
      const double d = dist2(mol.atoms[a].position, centres, i);
      if (d < best_d) {
        best_d = d;
        best = a;
      }
    }
    by_atom[best].push_back(static_cast<std::uint64_t>(i));
  }
  std::vector<std::pair<std::size_t, List>> groups(by_atom.begin(), by_atom.end());
  if (batch_merge > 1 && !groups.empty()) {
    std::array<double, 3> spread{0.0, 0.0, 0.0};
    const double n = static_cast<double>(mol.atoms.size());
    for (int c = 0; c < 3; ++c) {
      double mean = 0.0;
      for (const core::Atom& a : mol.atoms) mean += a.position[static_cast<std::size_t>(c)];
      mean /= n;
      for (const core::Atom& a : mol.atoms) {
        const double d = a.position[static_cast<std::size_t>(c)] - mean;
        spread[static_cast<std::size_t>(c)] += d * d;
      }
    }
    // Ties fall to a fixed axis: z must beat both others and y must beat x. Spreads (4, 4, 1)
    // choose x, and (1, 4, 4) choose y.
    const std::size_t axis = spread[2] > spread[0] && spread[2] > spread[1] ? 2
                             : spread[1] > spread[0]                        ? 1
                                                                            : 0;
    // std::sort needs a strict weak ordering, which a NaN coordinate would break, so it is ruled
    // out before the sort.
    for (const auto& g : groups)
      if (std::isnan(mol.atoms[g.first].position[axis]))
        throw QuelixError::general("NaN atom coordinate");
    std::sort(groups.begin(), groups.end(), [&](const auto& x, const auto& y) {
      const double cx = mol.atoms[x.first].position[axis];
      const double cy = mol.atoms[y.first].position[axis];
      return cx < cy || (cx == cy && x.first < y.first);
    });
    std::vector<std::pair<std::size_t, List>> merged;
    // Five groups with batch_merge = 2 become batches of 2, 2 and 1 groups. Orbital numbers in a
    // merged batch need not ascend, so later code addresses them by their position in the batch.
    for (std::size_t k = 0; k < groups.size(); k += batch_merge) {
      std::pair<std::size_t, List> m{groups[k].first, {}};
      for (std::size_t q = k; q < std::min(groups.size(), k + batch_merge); ++q)
        m.second.insert(m.second.end(), groups[q].second.begin(), groups[q].second.end());
      merged.push_back(std::move(m));
    }
    groups = std::move(merged);
  }
  std::vector<List> out;
  for (auto& g : groups) out.push_back(std::move(g.second));
  return out;
}

// The (P|ia) of one orbital: rows the auxiliary functions of its domain, columns the
// virtuals of its virtual domain.
struct Strip {
  List rows;  // auxiliary functions, ascending
  List cols;  // virtuals, ascending
  Mat values;
};

// Position of every listed index (absent: kAbsent) over a range of n.
List positions(const List& members, std::size_t n) {
  // Inverse of a member list: {2, 5} with n = 6 puts 0 at entry 2 and 1 at entry 5, and kAbsent
  // elsewhere. Callers index with the result directly, so they must look up only listed members.
  List pos(n, kAbsent);
  for (std::size_t k = 0; k < members.size(); ++k) pos[members[k]] = k;
  return pos;
}

}  // namespace

// Builds locality maps, then one strip of (P|ia) per orbital, then fits each kept pair in its own
// auxiliary domain and passes the resulting blocks to solve_local_pairs. The maps come first
// because they fix the shape of every strip, and the strips must be complete before the pair loop
// reads them concurrently.
Lmp2DirectResult amplitude_lmp2_direct(const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const integrals::PreparedBasis& aux,
                                       const integrals::Operator& op, const scf::ScfResult& scf,
                                       const AmplitudeLmp2Options& options,
                                       const Lmp2DirectConfig& config) {
  const VvhvSpace space = checked_virtual_space(mol, basis, scf, "lmp2_direct");
  const auto t0 = std::chrono::steady_clock::now();
  const LocalizedBasis lb = localized_spaces(mol, basis, scf, options.frozen_core, space.c_vir);
  const std::uint64_t o = lb.o;
  const std::uint64_t v = lb.v;
  const Mat& c_vir = space.c_vir;
  Lmp2DirectResult res;

  // Locality maps.
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  Mat vc(idx(v), 3);
  // Virtual centres are diagonal dipole elements, in the same frame as the atom positions. They
  // are used only when a virtual radius is set.
  for (std::uint64_t a = 0; a < v; ++a)
    for (int k = 0; k < 3; ++k) vc(idx(a), k) = c_vir.col(idx(a)).dot(dip[k] * c_vir.col(idx(a)));
  // Without a gate every pair is kept. The partner lists read the whole mask but the pair list
  // reads only j >= i, so the mask has to be symmetric with its diagonal set for both strips to
  // cover a pair's domain.
  std::vector<std::uint8_t> keep(o * o, 1);
  std::uint64_t gated = 0;
  if (options.pair_gate_cal) {
    auto g = pair_gate_keep(lb.centres, lb.spreads, o, options.eps, *options.pair_gate_cal);
    keep = std::move(g.first);
    gated = g.second;
  }
  const double raux2 = config.aux_radius_bohr * config.aux_radius_bohr;
  std::vector<List> partners(o), near_aux(o), near_vir(o), supp_occ(o), supp_vir(v);
  for (std::uint64_t i = 0; i < o; ++i) {
    for (std::uint64_t j = 0; j < o; ++j)
      if (keep[i * o + j] != 0) partners[i].push_back(j);
    for (std::size_t p = 0; p < aux.nshells; ++p)
      if (dist2(mol.atoms[aux.shell_atom[p]].position, lb.centres, idx(i)) <= raux2)
        near_aux[i].push_back(p);
    for (std::uint64_t a = 0; a < v; ++a) {
      // With no virtual radius, each orbital keeps all v virtuals.
      bool in = true;
      if (config.virt_radius_bohr) {
        const std::array<double, 3> r{vc(idx(a), 0), vc(idx(a), 1), vc(idx(a), 2)};
        in = dist2(r, lb.centres, idx(i)) <= *config.virt_radius_bohr * *config.virt_radius_bohr;
      }
      if (in) near_vir[i].push_back(a);
    }
    supp_occ[i] = supp_shells(lb.c_occ, idx(i), basis, config.ao_tail);
  }
  for (std::uint64_t a = 0; a < v; ++a)
    supp_vir[a] = supp_shells(c_vir, idx(a), basis, config.ao_tail);
  std::vector<List> aux_dom(o), vir_dom(o);
  for (std::uint64_t i = 0; i < o; ++i) {
    // A strip must serve every pair its orbital takes part in, so its domain joins those of all
    // partners. If orbital 0 is near shells {0, 1} and its partner 1 near {1, 2}, strip 0 covers
    // {0, 1, 2}, which contains the fitting domain of the pair (0, 1).
    aux_dom[i] = union_of(near_aux, partners[i]);
    vir_dom[i] = union_of(near_vir, partners[i]);
  }
  const std::vector<List> groups = orbital_groups(mol, lb.centres, config.batch_merge);
  res.t_maps_s = seconds_since(t0);

  // Three-centre integrals, batch by batch, into per-orbital strips.
  const auto t_eri = std::chrono::steady_clock::now();
  // A skip threshold of zero or less keeps every shell pair. The pair list is made once and reused
  // for each auxiliary range, so the kept and skipped counts below are the same for each auxiliary
  // shell.
  const integrals::Eri3Pairs pairs =
      config.schwarz_skip > 0.0
          ? integrals::significant_eri3_pairs(op, basis, aux, config.schwarz_skip)
          : integrals::all_eri3_pairs(basis);
  const std::uint64_t all_shell_pairs = basis.nshells * (basis.nshells + 1) / 2;
  std::uint64_t kept_shell_pairs = 0;
  for (std::uint64_t sp = 0; sp < all_shell_pairs; ++sp)
    if (pairs.shell_pair_start[sp] != integrals::Eri3Pairs::kDropped) ++kept_shell_pairs;
  const Index nbf = idx(basis.nbasis);
  std::vector<Strip> strips(o);
  for (const List& g : groups) {
    const List aux_shells = union_of(aux_dom, g);
    const List occ_shells = union_of(supp_occ, g);
    const List w = union_of(vir_dom, g);
    const List vir_shells = union_of(supp_vir, w);
    // Coefficients restricted to the batch's support shells.
    Mat co = Mat::Zero(nbf, idx(g.size()));
    Mat cv = Mat::Zero(nbf, idx(w.size()));
    for (std::uint64_t s : occ_shells)
      for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu)
        for (std::size_t k = 0; k < g.size(); ++k)
          co(idx(mu), idx(k)) = lb.c_occ(idx(mu), idx(g[k]));
    for (std::uint64_t s : vir_shells)
      for (std::size_t mu = basis.shell_offsets[s]; mu < basis.shell_offsets[s + 1]; ++mu)
        for (std::size_t k = 0; k < w.size(); ++k) cv(idx(mu), idx(k)) = c_vir(idx(mu), idx(w[k]));
    const List aux_funcs = functions_of(aux, aux_shells);
    // (P|i a) for the batch: one matrix per orbital, rows aux_funcs, columns w.
    std::vector<Mat> batch(g.size(), Mat(idx(aux_funcs.size()), idx(w.size())));
    std::size_t row = 0;
    for (std::size_t k = 0; k < aux_shells.size();) {
      // Consecutive shells are joined so that one integral call covers a contiguous function
      // range: {3, 4, 5, 9} gives the runs 3-5 and 9. row tracks where a run starts in aux_funcs,
      // which holds only because both follow the same ascending shell order.
      std::size_t end = k + 1;
      while (end < aux_shells.size() && aux_shells[end] == aux_shells[end - 1] + 1) ++end;
      const std::size_t p0 = aux.shell_offsets[aux_shells[k]];
      const std::size_t p1 = aux.shell_offsets[aux_shells[end - 1] + 1];
      const std::vector<double> packed =
          integrals::eri3_block_packed(op, basis, aux, pairs, p0, p1);
      const std::size_t np = pairs.size();
      // Each task handles one auxiliary function and writes only row row + r of the batch
      // matrices, so no locking is needed.
      core::pool::parallel_for(0, p1 - p0, 1, [&](std::size_t r) {
        Mat x = Mat::Zero(nbf, nbf);
        const double* src = packed.data() + r * np;
        for (std::size_t q = 0; q < np; ++q) {
          // Unpacks the pair list into both triangles. Dropped pairs are not in the list and
          // remain zero from the initialisation.
          x(pairs.mu[q], pairs.nu[q]) = src[q];
          x(pairs.nu[q], pairs.mu[q]) = src[q];
        }
        // The virtual side is contracted first, then the occupied side, which leaves one row per
        // batch orbital and one column per entry of w.
        const Mat t = co.transpose() * (x * cv);
        for (std::size_t m = 0; m < g.size(); ++m) batch[m].row(idx(row + r)) = t.row(idx(m));
      });
      res.n_eri3_shell_triples += (end - k) * kept_shell_pairs;
      res.n_eri3_skipped += (end - k) * (all_shell_pairs - kept_shell_pairs);
      row += p1 - p0;
      k = end;
    }
    const List aux_pos = positions(aux_funcs, aux.nbasis);
    const List w_pos = positions(w, v);
    for (std::size_t m = 0; m < g.size(); ++m) {
      Strip& st = strips[g[m]];
      st.rows = functions_of(aux, aux_dom[g[m]]);
      st.cols = vir_dom[g[m]];
      st.values = Mat(idx(st.rows.size()), idx(st.cols.size()));
      // The batch covers the union of its orbitals' domains, so each strip copies out its own
      // part. The position lookups cannot miss, since both strip lists are subsets of the batch
      // lists.
      for (std::size_t r = 0; r < st.rows.size(); ++r)
        for (std::size_t c = 0; c < st.cols.size(); ++c)
          st.values(idx(r), idx(c)) = batch[m](idx(aux_pos[st.rows[r]]), idx(w_pos[st.cols[c]]));
    }
  }
  res.t_eri3_s = seconds_since(t_eri);

  // Metric over the auxiliary domains.
  const auto t_met = std::chrono::steady_clock::now();
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  {
    // Counts distinct metric shell blocks for the statistics; the metric above is computed in
    // full. Domains ascend, so y <= x stores each block once as (larger, smaller): domains {0, 1,
    // 2} and {1, 2, 3} need 6 + 6 - 3 = 9 blocks.
    std::set<std::pair<std::uint64_t, std::uint64_t>> blocks;
    for (const List& d : aux_dom)
      for (std::size_t x = 0; x < d.size(); ++x)
        for (std::size_t y = 0; y <= x; ++y) blocks.insert({d[x], d[y]});
    res.n_metric_blocks = blocks.size();
  }
  res.t_metric_s = seconds_since(t_met);

  // Pair fits, pairs sharing one auxiliary domain fitted together.
  const auto t_pairs = std::chrono::steady_clock::now();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (std::uint64_t i = 0; i < o; ++i)
    for (std::uint64_t j = i; j < o; ++j)
      if (keep[i * o + j] != 0) kept.emplace_back(i, j);
  // Keying by the whole domain lets pairs with identical auxiliary shells share one Cholesky
  // factorisation.
  std::map<List, List> by_domain;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    List d = union_of(near_aux, {kept[k].first, kept[k].second});
    by_domain[std::move(d)].push_back(k);
  }
  std::vector<std::pair<List, List>> pair_groups(by_domain.begin(), by_domain.end());
  // Orders the groups by their lowest pair number. Pairs are appended in ascending order, so
  // front() is the minimum, and each pair belongs to one group, so no two keys are equal.
  std::sort(pair_groups.begin(), pair_groups.end(),
            [](const auto& x, const auto& y) { return x.second.front() < y.second.front(); });
  std::vector<double> eps_occ(o), eps_vir(v);
  for (std::uint64_t i = 0; i < o; ++i) eps_occ[i] = lb.f_oo(idx(i), idx(i));
  for (std::uint64_t a = 0; a < v; ++a) eps_vir[a] = lb.f_vv(idx(a), idx(a));
  // Virtual Schwarz factors: column norms of each strip and their largest value.
  std::vector<std::vector<double>> q_fac(o);
  std::vector<double> x_scale(o, 0.0);
  for (std::uint64_t i = 0; i < o; ++i) {
    q_fac[i].resize(strips[i].cols.size());
    for (std::size_t c = 0; c < strips[i].cols.size(); ++c) {
      // The norms run over the strip's raw (P|ia), before the metric is applied, so they serve as
      // a size estimate for the candidate test below.
      q_fac[i][c] = strips[i].values.col(idx(c)).norm();
      if (q_fac[i][c] > x_scale[i]) x_scale[i] = q_fac[i][c];
    }
  }
  std::vector<std::vector<PairBlock>> pair_blocks(kept.size());
  std::vector<std::uint64_t> cand_sizes(kept.size(), 0);
  // One slot per group: a task records its failure here instead of letting it leave the parallel
  // loop. The first one in group order is rethrown afterwards, so the reported error does not
  // depend on scheduling.
  std::vector<std::optional<QuelixError>> errors(pair_groups.size());
  core::pool::parallel_for(0, pair_groups.size(), 1, [&](std::size_t gi) {
    try {
      const List funcs = functions_of(aux, pair_groups[gi].first);
      if (funcs.empty()) {
        const auto [i, j] = kept[pair_groups[gi].second.front()];
        throw QuelixError::general("lmp2_direct: empty aux domain for pair (" + std::to_string(i) +
                                   "," + std::to_string(j) + ") at radius " +
                                   core::shortest(config.aux_radius_bohr) + " Bohr");
      }
      const Index nd = idx(funcs.size());
      Mat vdd(nd, nd);
      for (Index x = 0; x < nd; ++x)
        for (Index y = 0; y < nd; ++y) vdd(x, y) = metric(idx(funcs[x]), idx(funcs[y]));
      // Factorises the metric restricted to this domain. Solving with the factor for each pair
      // avoids forming an inverse.
      const Eigen::LLT<Eigen::MatrixXd> llt(vdd);
      if (llt.info() != Eigen::Success)
        throw QuelixError::general(
            "lmp2_direct V_DD Cholesky inverse: matrix not positive definite");
      for (std::uint64_t k : pair_groups[gi].second) {
        const auto [i, j] = kept[k];
        // Candidates come from the two orbitals' own virtual domains, not from the wider partner
        // unions. Both strips contain all of them, which makes the position lookups below valid.
        std::set<std::uint64_t> un(near_vir[i].begin(), near_vir[i].end());
        un.insert(near_vir[j].begin(), near_vir[j].end());
        const List pos_i = positions(strips[i].cols, v);
        const List pos_j = positions(strips[j].cols, v);
        List cand;
        const bool screen = options.eps > 0.0 && config.virt_schwarz_kappa;
        for (std::uint64_t a : un) {
          if (screen) {
            const double t = *config.virt_schwarz_kappa * options.eps;
            // A virtual stays if its norm with one orbital times the other orbital's largest norm
            // reaches t. With kappa = 0.1 and eps = 1e-4, t is 1e-5: products 5e-6 and 2e-5 keep
            // it, because one side is enough.
            if (!(t <= q_fac[i][pos_i[a]] * x_scale[j] || t <= q_fac[j][pos_j[a]] * x_scale[i]))
              continue;
          }
          cand.push_back(a);
        }
        cand_sizes[k] = cand.size();
        // The pair yields no block, but its zero still counts in the candidate mean.
        if (cand.empty()) continue;
        const Index nc = idx(cand.size());
        // Copies the pair's part of a strip, with rows in funcs order and columns in cand order.
        // Both factors must share these orders for the product below to match up.
        auto gather = [&](std::uint64_t orb, const List& pos) {
          const List rpos = positions(strips[orb].rows, aux.nbasis);
          Mat b(nd, nc);
          for (Index r = 0; r < nd; ++r)
            for (Index c = 0; c < nc; ++c)
              b(r, c) = strips[orb].values(idx(rpos[funcs[r]]), idx(pos[cand[c]]));
          return b;
        };
        const Mat bi = gather(i, pos_i);
        const Mat bj = gather(j, pos_j);
        // Gives the fitted integrals (ia|jb) as B_i^T V^-1 B_j, with a along the rows and b along
        // the columns.
        const Mat g = bi.transpose() * llt.solve(Eigen::MatrixXd(bj));
        if (auto b = pair_block_from_g_cand(i, j, g, cand, options.eps, lb.f_vv, eps_occ, eps_vir))
          pair_blocks[k].push_back(std::move(*b));
        // The block for (j, i) is the transpose of the same integrals, so nothing is fitted twice.
        // A diagonal pair is its own transpose partner and would otherwise be stored twice.
        if (i != j) {
          const Mat gt = g.transpose();
          if (auto b =
                  pair_block_from_g_cand(j, i, gt, cand, options.eps, lb.f_vv, eps_occ, eps_vir))
            pair_blocks[k].push_back(std::move(*b));
        }
      }
    } catch (const QuelixError& e) {
      errors[gi] = e;
    }
  });
  for (const auto& e : errors)
    if (e) throw *e;
  Ragged ragged;
  // Flattens in pair order, with (i, j) ahead of (j, i), so the block order does not depend on
  // which task finished first. index() follows once all blocks are in place.
  for (auto& list : pair_blocks)
    for (PairBlock& b : list) ragged.blocks.push_back(std::move(b));
  ragged.index();
  res.t_pairs_s = seconds_since(t_pairs);
  const double t_assemble = seconds_since(t0);

  std::uint64_t rows_total = 0;
  std::uint64_t cols_total = 0;
  for (const Strip& s : strips) {
    rows_total += s.rows.size();
    cols_total += s.cols.size();
    res.strip_rows_max = std::max<std::uint64_t>(res.strip_rows_max, s.rows.size());
    res.strip_cols_max = std::max<std::uint64_t>(res.strip_cols_max, s.cols.size());
    res.strip_bytes += 8 * s.rows.size() * s.cols.size();
  }
  // Means are set to zero when there are no orbitals, which avoids a division by zero.
  res.strip_rows_mean = o == 0 ? 0.0 : static_cast<double>(rows_total) / static_cast<double>(o);
  res.strip_cols_mean = o == 0 ? 0.0 : static_cast<double>(cols_total) / static_cast<double>(o);
  std::uint64_t cand_total = 0;
  for (std::uint64_t c : cand_sizes) {
    cand_total += c;
    res.virt_cand_max = std::max(res.virt_cand_max, c);
  }
  res.virt_cand_mean =
      kept.empty() ? 0.0 : static_cast<double>(cand_total) / static_cast<double>(kept.size());

  res.base = solve_local_pairs(mol, basis, aux, op, scf, options, ragged, lb, "lmp2_direct");
  // These fields are set after solve_local_pairs because its result replaces the whole of
  // res.base.
  res.base.t_assemble_s = t_assemble;
  res.base.n_vv = space.n_vv;
  res.base.n_hv = space.n_hv;
  res.base.n_pairs_gated = gated;
  // Both auxiliary figures are strip row counts, so they describe an orbital's domain over all its
  // partners and not the smaller domain used to fit a single pair.
  res.base.aux_per_pair_mean = res.strip_rows_mean;
  res.base.aux_per_pair_max = res.strip_rows_max;
  return res;
}

}  // namespace quelix::mp2
