#include "quelix/dft/grid_batches.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::dft {

namespace ao = integrals::ao_grid;
using quadrature::GridPoint;

namespace {

// Recursive bisection of idx[lo, hi) (indices into grid) into runs of at most
// max_points; appends the runs in order.
// The first depth_left levels split their halves in parallel.
void bisect(std::span<const GridPoint> grid, std::vector<std::size_t>& idx, std::size_t lo,
            std::size_t hi, std::size_t max_points,
            std::vector<std::pair<std::size_t, std::size_t>>& out, int depth_left = 0) {
  if (hi - lo <= max_points) {
    if (hi > lo) out.emplace_back(lo, hi);
    return;
  }
  std::array<double, 3> mn{1e300, 1e300, 1e300}, mx{-1e300, -1e300, -1e300};
  for (std::size_t i = lo; i < hi; ++i)
    for (int k = 0; k < 3; ++k) {
      mn[k] = std::min(mn[k], grid[idx[i]].xyz[k]);
      mx[k] = std::max(mx[k], grid[idx[i]].xyz[k]);
    }
  int axis = 0;
  for (int k = 1; k < 3; ++k)
    if (mx[k] - mn[k] > mx[axis] - mn[axis]) axis = k;
  const std::size_t mid = lo + (hi - lo) / 2;
  // A total order (coordinate, then grid index) makes the split unique.
  auto less = [&](std::size_t a, std::size_t b) {
    const double xa = grid[a].xyz[axis], xb = grid[b].xyz[axis];
    return xa < xb || (xa == xb && a < b);
  };
  std::nth_element(idx.begin() + lo, idx.begin() + mid, idx.begin() + hi, less);
  if (depth_left == 0) {
    bisect(grid, idx, lo, mid, max_points, out);
    bisect(grid, idx, mid, hi, max_points, out);
    return;
  }
  // The halves are disjoint ranges of idx: split them side by side and append
  // their runs in order, the same runs as one after the other.
  std::vector<std::pair<std::size_t, std::size_t>> halves[2];
  const std::size_t bounds[3] = {lo, mid, hi};
  core::pool::parallel_for(0, 2, 1, [&](std::size_t h) {
    bisect(grid, idx, bounds[h], bounds[h + 1], max_points, halves[h], depth_left - 1);
  });
  for (const auto& h : halves) out.insert(out.end(), h.begin(), h.end());
}

// Whether some |row[p]| reaches the threshold (the largest magnitude is not
// needed, only whether it reaches: the scan stops at the first such value).
bool reaches(const double* row, std::size_t n, double threshold) {
  for (std::size_t p = 0; p < n; ++p)
    if (std::abs(row[p]) >= threshold) return true;
  return false;
}

}  // namespace

std::uint64_t GridBatches::screened_elements() const noexcept {
  std::uint64_t n = 0;
  for (const GridBatch& b : batches) n += 4ull * b.functions.size() * (b.end - b.begin);
  return n;
}

GridBatches make_grid_batches(std::span<const GridPoint> grid,
                              std::span<const integrals::LocatedShell> shells,
                              std::size_t max_points, double threshold) {
  QUELIX_ASSERT(max_points >= 1, "a grid batch holds at least one point");
  GridBatches out;
  std::vector<std::size_t> first(shells.size());
  std::vector<double> extent(shells.size());
  for (std::size_t s = 0; s < shells.size(); ++s) {
    first[s] = out.nbf;
    out.nbf += ao::shell_nfunc(shells[s].l, shells[s].pure);
  }
  // Each extent is a radial scan of its own shell; the shells of one element share
  // their exponents and coefficients (and so their extent), which are scanned once.
  std::vector<std::size_t> owner(shells.size());
  std::unordered_map<const double*, std::size_t> first_of;
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const auto [it, fresh] = first_of.emplace(shells[s].exponents.data(), s);
    const integrals::LocatedShell& t = shells[it->second];
    const bool same = !fresh && t.coefficients.data() == shells[s].coefficients.data() &&
                      t.exponents.size() == shells[s].exponents.size() &&
                      t.coefficients.size() == shells[s].coefficients.size() && t.l == shells[s].l;
    owner[s] = same ? it->second : s;
  }
  core::pool::parallel_for(0, shells.size(), 4, [&](std::size_t s) {
    if (owner[s] == s) extent[s] = ao::shell_extent(shells[s], threshold);
  });
  for (std::size_t s = 0; s < shells.size(); ++s) extent[s] = extent[owner[s]];
  // Points of weight zero contribute nothing. The rest are bisected together, not
  // atom by atom: the outer shells of neighbouring atoms fill the same space, and
  // boxes drawn across atoms are smaller, so fewer functions reach each batch.
  std::vector<std::size_t> idx;
  idx.reserve(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i].weight != 0.0) idx.push_back(i);
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bisect(grid, idx, 0, idx.size(), max_points, runs, 6);
  // The runs are consecutive, so a batch's points start where its run starts; the
  // batches are filled in parallel, each on its own.
  out.points.resize(idx.size());
  out.source = idx;
  out.batches.resize(runs.size());
  core::pool::parallel_for(0, runs.size(), 4, [&](std::size_t r) {
    const auto [lo, hi] = runs[r];
    GridBatch& b = out.batches[r];
    b.begin = lo;
    std::array<double, 3> c{0, 0, 0};
    for (std::size_t i = lo; i < hi; ++i) {
      out.points[i] = grid[idx[i]];
      for (int k = 0; k < 3; ++k) c[k] += grid[idx[i]].xyz[k];
    }
    b.end = hi;
    for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(hi - lo);
    double radius = 0.0;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      const auto& p = out.points[i].xyz;
      radius = std::max(radius, std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]));
    }
    for (std::size_t s = 0; s < shells.size(); ++s) {
      const auto& a = shells[s].center;
      const double dist = std::hypot(a[0] - c[0], a[1] - c[1], a[2] - c[2]);
      if (dist - radius > extent[s]) continue;
      b.shells.push_back(static_cast<std::uint32_t>(s));
      const std::size_t nf = ao::shell_nfunc(shells[s].l, shells[s].pure);
      for (std::size_t m = 0; m < nf; ++m)
        b.functions.push_back(static_cast<std::uint32_t>(first[s] + m));
    }
  });
  return out;
}

ao::AoValues eval_batch(const GridBatches& g, const GridBatch& b,
                        std::span<const integrals::LocatedShell> shells) {
  std::vector<integrals::LocatedShell> sub;
  sub.reserve(b.shells.size());
  for (std::uint32_t s : b.shells) sub.push_back(shells[s]);
  std::vector<ao::Point> pts;
  pts.reserve(b.end - b.begin);
  for (std::size_t i = b.begin; i < b.end; ++i) pts.push_back(g.points[i].xyz);
  return ao::eval_basis_and_grad_on_points_unchecked(sub, b.functions.size(), pts);
}

void drop_insignificant(ao::AoValues& v, std::vector<std::uint32_t>& f, double threshold) {
  const std::size_t n = v.npts, nbf = v.nbf;
  QUELIX_ASSERT(f.size() == nbf, "one function index per row of the batch values");
  std::vector<std::size_t> keep;
  for (std::size_t mu = 0; mu < nbf; ++mu) {
    bool significant = false;
    for (std::size_t plane = 0; plane < 4 && !significant; ++plane) {
      const double* row = (plane == 0 ? v.values.data() : v.gradients.data() + (plane - 1) * nbf * n) + mu * n;
      significant = reaches(row, n, threshold);
    }
    if (significant) keep.push_back(mu);
  }
  if (keep.size() == nbf) return;
  const std::size_t k = keep.size();
  ao::AoValues out;
  out.nbf = k;
  out.npts = n;
  out.values.resize(k * n);
  out.gradients.resize(3 * k * n);
  std::vector<std::uint32_t> g(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t mu = keep[i];
    g[i] = f[mu];
    std::copy_n(v.values.data() + mu * n, n, out.values.data() + i * n);
    for (std::size_t x = 0; x < 3; ++x)
      std::copy_n(v.gradients.data() + x * nbf * n + mu * n, n, out.gradients.data() + x * k * n + i * n);
  }
  v = std::move(out);
  f = std::move(g);
}

void significant_rows(const double* planes, std::size_t nplanes, std::size_t nbf, std::size_t n,
                      double threshold, std::vector<std::size_t>& keep) {
  keep.clear();
  for (std::size_t mu = 0; mu < nbf; ++mu) {
    bool significant = false;
    for (std::size_t p = 0; p < nplanes && !significant; ++p)
      significant = reaches(planes + (p * nbf + mu) * n, n, threshold);
    if (significant) keep.push_back(mu);
  }
}

namespace {

// Values and gradients of the batch's functions in per-thread storage, and the
// rows whose largest magnitude reaches the threshold; write(k, n, functions, row)
// stores the kept rows (row(plane, mu) points at a row of the full evaluation).
template <class Write>
auto select_significant(const GridBatches& g, const GridBatch& b,
                        std::span<const integrals::LocatedShell> shells, double threshold,
                        Write&& write) {
  thread_local std::vector<integrals::LocatedShell> sub;
  thread_local std::vector<ao::Point> pts;
  thread_local std::vector<double> all;
  thread_local std::vector<std::size_t> keep;
  sub.clear();
  for (std::uint32_t s : b.shells) sub.push_back(shells[s]);
  pts.clear();
  for (std::size_t i = b.begin; i < b.end; ++i) pts.push_back(g.points[i].xyz);
  const std::size_t nbf = b.functions.size(), n = pts.size();
  all.resize(4 * nbf * n);
  ao::eval_basis_and_grad_into(sub, nbf, pts, all.data(), all.data() + nbf * n);
  auto row = [&](std::size_t plane, std::size_t mu) -> const double* {
    return all.data() + (plane * nbf + mu) * n;
  };
  keep.clear();
  for (std::size_t mu = 0; mu < nbf; ++mu) {
    bool significant = false;
    for (std::size_t plane = 0; plane < 4 && !significant; ++plane)
      significant = reaches(row(plane, mu), n, threshold);
    if (significant) keep.push_back(mu);
  }
  std::vector<std::uint32_t> functions(keep.size());
  for (std::size_t i = 0; i < keep.size(); ++i) functions[i] = b.functions[keep[i]];
  return write(keep.size(), n, std::move(functions),
               [&](std::size_t plane, std::size_t i) { return row(plane, keep[i]); });
}

// Copies the kept rows: values (k x n) at `values`, the three gradient planes at `gradients`.
template <class Row>
void copy_rows(std::size_t k, std::size_t n, Row&& row, double* values, double* gradients) {
  for (std::size_t i = 0; i < k; ++i) {
    std::copy_n(row(0, i), n, values + i * n);
    for (std::size_t x = 0; x < 3; ++x) std::copy_n(row(x + 1, i), n, gradients + (x * k + i) * n);
  }
}

}  // namespace

SignificantValues significant_batch_values(const GridBatches& g, const GridBatch& b,
                                           std::span<const integrals::LocatedShell> shells,
                                           double threshold) {
  return select_significant(
      g, b, shells, threshold,
      [](std::size_t k, std::size_t n, std::vector<std::uint32_t> f, auto row) {
        SignificantValues out;
        out.values.nbf = k;
        out.values.npts = n;
        out.values.values.resize(k * n);
        out.values.gradients.resize(3 * k * n);
        copy_rows(k, n, row, out.values.values.data(), out.values.gradients.data());
        out.functions = std::move(f);
        return out;
      });
}

Mat gather_block(const Mat& d, std::span<const std::uint32_t> f) {
  const auto n = static_cast<Eigen::Index>(f.size());
  Mat out(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double* row = d.data() + static_cast<std::size_t>(f[i]) * static_cast<std::size_t>(d.cols());
    for (Eigen::Index j = 0; j < n; ++j) out(i, j) = row[f[j]];
  }
  return out;
}

void scatter_add(Mat& acc, const Mat& v, std::span<const std::uint32_t> f) {
  const auto n = static_cast<Eigen::Index>(f.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    double* row = acc.data() + static_cast<std::size_t>(f[i]) * static_cast<std::size_t>(acc.cols());
    for (Eigen::Index j = 0; j < n; ++j) row[f[j]] += v(i, j);
  }
}

}  // namespace quelix::dft
