/*
 * Chooses which new orbitals fill the occupied positions by how strongly they project onto a
 * reference set, then permutes coefficients and energies to match. mom_reorder asks mom_order for
 * a permutation and applies it to both. mom_order ranks the columns against the occupied reference
 * and, when open-shell positions are wanted, ranks the leftovers against the open-shell reference.
 * Both rankings go through projection_weights and the same stable sort. Nothing is kept between
 * calls, so the caller supplies the reference blocks each time.
 */
#include "mom.hpp"

#include <algorithm>
#include <numeric>

#include "quelix/core/error.hpp"

namespace quelix::scf {

namespace {

// Stable merge sort of idx by descending key[idx]. A right element moves ahead
// only when its key is strictly larger, so equal and NaN keys keep their
// relative order and the routine stays well defined for unordered keys (where
// std::stable_sort would need a strict weak ordering).
void sort_by_descending_key(std::vector<std::size_t>& idx, const std::vector<double>& key) {
  const std::size_t n = idx.size();
  std::vector<std::size_t> tmp(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Clamping to n handles a short tail: its right run is empty and the left one is copied
      // through, so tmp holds all n entries before the swap.
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) {
        // Keys {0.2, 0.9, 0.9} give the order 1, 2, 0: index 2 passes index 0 but not its equal,
        // index 1.
        if (key[idx[b]] > key[idx[a]]) {
          tmp[out++] = idx[b++];
        } else {
          tmp[out++] = idx[a++];
        }
      }
      while (a < mid) tmp[out++] = idx[a++];
      while (b < hi) tmp[out++] = idx[b++];
    }
    idx.swap(tmp);
  }
}

// Squared projection of every column of v onto the span of ref: column sums
// of (ref^T S v)^2, with ref^T S formed first.
std::vector<double> projection_weights(const Mat& ref, const Mat& s, const Mat& v) {
  const Mat rs = ref.transpose() * s;
  const Mat o = rs * v;
  std::vector<double> w(static_cast<std::size_t>(v.cols()), 0.0);
  // o(i, j) is the overlap of reference orbital i with column j. With S-orthonormal orbitals on
  // both sides the sum lies between 0 (no overlap) and 1 (column j lies inside the reference
  // span).
  for (Eigen::Index j = 0; j < o.cols(); ++j)
    w[static_cast<std::size_t>(j)] = o.col(j).squaredNorm();
  return w;
}

}  // namespace

std::vector<std::size_t> mom_order(const Mat& c, const Mat& s, const Mat& ref_occ,
                                   const Mat& ref_open, std::size_t n_occ, std::size_t n_open) {
  const std::size_t n = static_cast<std::size_t>(c.cols());
  QUELIX_ASSERT(n_occ + n_open <= n, "mom: more occupied positions than orbitals");
  QUELIX_ASSERT(s.rows() == c.rows() && s.cols() == c.rows(), "mom: overlap shape mismatch");

  std::vector<double> p(n, 0.0);
  if (n_occ > 0) {
    QUELIX_ASSERT(ref_occ.rows() == c.rows(), "mom: occupied reference row count");
    p = projection_weights(ref_occ, s, c);
  }
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  sort_by_descending_key(idx, p);

  std::vector<std::size_t> order(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n_occ));
  std::vector<std::size_t> candidates(idx.begin() + static_cast<std::ptrdiff_t>(n_occ), idx.end());
  std::vector<std::size_t> virt;

  if (n_open > 0) {
    QUELIX_ASSERT(ref_open.rows() == c.rows(), "mom: open-shell reference row count");
    // Only the leftover columns enter v, so an orbital already placed in the occupied set cannot
    // be picked twice. Column k of v is candidates[k], which is why pos has to be mapped back
    // through candidates below.
    Mat v(c.rows(), static_cast<Eigen::Index>(candidates.size()));
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      v.col(static_cast<Eigen::Index>(k)) = c.col(static_cast<Eigen::Index>(candidates[k]));
    }
    const std::vector<double> q = projection_weights(ref_open, s, v);
    std::vector<std::size_t> pos(candidates.size());
    std::iota(pos.begin(), pos.end(), std::size_t{0});
    sort_by_descending_key(pos, q);
    for (std::size_t k = 0; k < pos.size(); ++k) {
      if (k < n_open) {
        order.push_back(candidates[pos[k]]);
      } else {
        virt.push_back(candidates[pos[k]]);
      }
    }
  } else {
    virt = std::move(candidates);
  }
  // Undoes the overlap ranking. Example with n = 4 and one position of each kind: p = {0.1, 0.9,
  // 0, 0} leaves candidates 0, 2, 3; q = {0, 0.2, 0.8} picks column 3, and virt = 2, 0 becomes 0,
  // 2, so the order is 1, 3, 0, 2.
  std::sort(virt.begin(), virt.end());
  order.insert(order.end(), virt.begin(), virt.end());
  return order;
}

MomOrbitals mom_reorder(const Mat& c, const std::vector<double>& eps, const Mat& s,
                        const Mat& ref_occ, const Mat& ref_open, std::size_t n_occ,
                        std::size_t n_open) {
  QUELIX_ASSERT(eps.size() == static_cast<std::size_t>(c.cols()),
                "mom: one orbital energy per column required");
  MomOrbitals out;
  out.order = mom_order(c, s, ref_occ, ref_open, n_occ, n_open);
  out.mos.resize(c.rows(), c.cols());
  out.eps.resize(eps.size());
  for (std::size_t j = 0; j < out.order.size(); ++j) {
    out.mos.col(static_cast<Eigen::Index>(j)) = c.col(static_cast<Eigen::Index>(out.order[j]));
    out.eps[j] = eps[out.order[j]];
  }
  return out;
}

}  // namespace quelix::scf
