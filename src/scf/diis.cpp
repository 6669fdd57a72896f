/*
 * Stores recent iterates with their error matrices and extrapolates from them by Pulay's method. A
 * step pushes into the rings, refreshes the Gram cache for the slot just written, then solves a
 * small bordered system over the newest entries and mixes the iterates with the resulting
 * coefficients. The iterate and error rings advance together, so one slot number means the same
 * step in each of them and in the cache. When the system cannot be solved, the oldest entries are
 * left out one at a time.
 */
#include "diis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quelix/core/error.hpp"

namespace quelix::scf {

namespace diis {

std::optional<std::vector<double>> solve_linear(std::vector<double> a, std::vector<double> b,
                                                std::size_t n) {
  QUELIX_ASSERT(a.size() >= n * n && b.size() >= n, "solve_linear: a needs n^2 and b n entries");
  double s = 0.0;
  for (std::size_t i = 0; i < n * n; ++i) {
    const double v = std::abs(a[i]);
    if (v > s) s = v;  // NaN never wins the comparison
  }
  // An all-zero matrix leaves s at 0 and stops here, as does an all-NaN one; an infinite entry
  // fails the second test.
  if (!(s > 0.0) || !std::isfinite(s)) return std::nullopt;
  const double inv = 1.0 / s;
  // Scaling both sides by the same factor leaves x unchanged and makes the pivot limit below
  // relative to the largest entry.
  for (std::size_t i = 0; i < n * n; ++i) a[i] *= inv;
  for (std::size_t i = 0; i < n; ++i) b[i] *= inv;

  for (std::size_t l = 0; l < n; ++l) {
    std::size_t p = l;
    double best = std::abs(a[l * n + l]);
    for (std::size_t r = l + 1; r < n; ++r) {
      const double v = std::abs(a[r * n + l]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (best < 1e-13) return std::nullopt;  // a NaN pivot passes and propagates
    if (p != l) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[l * n + c], a[p * n + c]);
      std::swap(b[l], b[p]);
    }
    for (std::size_t r = l + 1; r < n; ++r) {
      const double f = a[r * n + l] / a[l * n + l];
      for (std::size_t c = l; c < n; ++c) a[r * n + c] -= f * a[l * n + c];
      b[r] -= f * b[l];
    }
  }
  // Back substitution from the last row up: b[c] for c > q already holds the solution. The
  // decrement inside the condition lets the unsigned index reach row 0 without wrapping.
  for (std::size_t q = n; q-- > 0;) {
    double acc = b[q];
    for (std::size_t c = q + 1; c < n; ++c) acc -= a[q * n + c] * b[c];
    b[q] = acc / a[q * n + q];
  }
  b.resize(n);
  return b;
}

}  // namespace diis

namespace {

double frobenius_dot(const Mat& x, const Mat& y) {
  QUELIX_ASSERT(x.rows() == y.rows() && x.cols() == y.cols(),
                "DIIS history entries must share one shape");
  const double* a = x.data();
  const double* b = y.data();
  double s = 0.0;
  for (Eigen::Index i = 0, n = x.size(); i < n; ++i) s += a[i] * b[i];
  return s;
}

// Sum_k c_k ring[window_k], in window order, into a zero matrix of the given shape.
Mat combine(const RingHistory& ring, const std::vector<std::uint64_t>& window,
            const std::vector<double>& c, Eigen::Index rows, Eigen::Index cols) {
  Mat out = Mat::Zero(rows, cols);
  for (std::size_t k = 0; k < window.size(); ++k) {
    const Mat& v = ring.at(window[k]);
    QUELIX_ASSERT(v.rows() == rows && v.cols() == cols,
                  "DIIS history entries must share one shape");
    out.noalias() += c[k] * v;
  }
  return out;
}

}  // namespace

// A requested capacity of 0 becomes 1, which keeps the modulo in push valid.
RingHistory::RingHistory(std::uint64_t cap) : slots(std::max<std::uint64_t>(cap, 1)) {
  capacity = slots.size();
}

std::uint64_t RingHistory::push(Mat matrix) {
  const std::uint64_t slot = head;
  slots[slot] = std::move(matrix);
  head = (head + 1) % capacity;
  ++pushed;
  return slot;
}

std::vector<std::uint64_t> RingHistory::logical_order() const {
  std::vector<std::uint64_t> order;
  // Until the ring wraps, slots 0 to pushed - 1 are already in age order. After that head is the
  // oldest slot: with capacity 3 and 4 pushes head is 1, giving 1, 2, 0.
  if (pushed <= capacity) {
    order.reserve(pushed);
    for (std::uint64_t i = 0; i < pushed; ++i) order.push_back(i);
  } else {
    order.reserve(capacity);
    for (std::uint64_t i = 0; i < capacity; ++i) order.push_back((head + i) % capacity);
  }
  return order;
}

const Mat& RingHistory::at(std::uint64_t slot) const {
  QUELIX_ASSERT(slot < capacity && slots[slot].has_value(), "slot must be occupied");
  return *slots[slot];
}

void RingHistory::clear() {
  // Emptying the slots, not just the counters, makes at() fail on an entry from before the reset.
  for (auto& s : slots) s.reset();
  head = 0;
  pushed = 0;
}

GramCache::GramCache(std::uint64_t d) : dim(std::max<std::uint64_t>(d, 1)) {
  values.assign(dim * dim, 0.0);
}

// Must run after the push into ring and before the cache is read, since the slot's old products
// belong to the overwritten matrix. Only one row and column change, so the cost is one product per
// stored entry; order includes slot itself, which fills the diagonal.
void GramCache::update_slot(std::uint64_t slot, const std::vector<std::uint64_t>& order,
                            const RingHistory& ring) {
  const Mat& fresh = ring.at(slot);
  for (std::uint64_t e : order) {
    const double v = frobenius_dot(fresh, ring.at(e));
    values[slot * dim + e] = v;
    values[e * dim + slot] = v;
  }
}

void GramCache::clear() {
  std::fill(values.begin(), values.end(), 0.0);
}

Diis::Diis(std::uint64_t capacity)
    : vectors(capacity),
      errors(capacity),
      vectors_beta(capacity),
      errors_beta(capacity),
      gram(std::max<std::uint64_t>(capacity, 1)),
      gram_beta(std::max<std::uint64_t>(capacity, 1)) {}

// Solves [B 1; 1 0] [c; l] = [0; 1], with B the error products of the window; the last row forces
// the coefficients to sum to one. For a pair, the alpha and beta products are added first, so both
// spins share c.
std::optional<std::vector<double>> Diis::coefficients(const std::vector<std::uint64_t>& window,
                                                      bool with_beta) const {
  const std::size_t u = window.size();
  const std::size_t n = u + 1;
  std::vector<double> a(n * n, 0.0);
  double sigma = 0.0;
  for (std::size_t i = 0; i < u; ++i) {
    for (std::size_t j = 0; j < u; ++j) {
      double v = gram.get(window[i], window[j]);
      if (with_beta) v += gram_beta.get(window[i], window[j]);
      a[i * n + j] = v;
      const double av = std::abs(v);
      if (av > sigma) sigma = av;
    }
  }
  // Zero or overflowing error products carry no usable direction at this size.
  if (sigma == 0.0 || std::isinf(sigma)) return std::nullopt;
  // Dividing B by its largest magnitude puts it on the scale of the border of ones and changes
  // only the multiplier. Orthogonal errors with squared norms 1e-8 and 3e-8 become 1/3 and 1, and
  // c is still 3/4 and 1/4.
  for (std::size_t i = 0; i < u; ++i) {
    for (std::size_t j = 0; j < u; ++j) a[i * n + j] /= sigma;
    a[i * n + u] = 1.0;
    a[u * n + i] = 1.0;
  }
  a[u * n + u] = 0.0;
  std::vector<double> b(n, 0.0);
  b[u] = 1.0;
  auto x = diis::solve_linear(std::move(a), std::move(b), n);
  if (x) x->resize(u);  // the Lagrange multiplier is not needed
  return x;
}

Mat Diis::step(const Mat& vector, const Mat& error) {
  const std::uint64_t s_new = vectors.push(vector);
  errors.push(error);
  const std::vector<std::uint64_t> order = errors.logical_order();
  const std::size_t m = order.size();
  gram.update_slot(s_new, order, errors);
  if (m < 2) return vectors.at(s_new);
  // The window is the newest u entries: with four stored it tries 4, 3, then 2. A single entry
  // would get coefficient 1, which is the fallback below.
  for (std::size_t u = m; u >= 2; --u) {
    const std::vector<std::uint64_t> window(order.end() - static_cast<std::ptrdiff_t>(u),
                                            order.end());
    if (auto c = coefficients(window, false)) {
      return combine(vectors, window, *c, vector.rows(), vector.cols());
    }
  }
  return vectors.at(s_new);
}

std::pair<Mat, Mat> Diis::step_pair(const Mat& vector_alpha, const Mat& vector_beta,
                                    const Mat& error_alpha, const Mat& error_beta) {
  // The four pushes belong together: s_new and order come from one ring each but index all of
  // them.
  const std::uint64_t s_new = vectors.push(vector_alpha);
  errors.push(error_alpha);
  vectors_beta.push(vector_beta);
  errors_beta.push(error_beta);
  const std::vector<std::uint64_t> order = errors.logical_order();
  const std::size_t m = order.size();
  gram.update_slot(s_new, order, errors);
  gram_beta.update_slot(s_new, order, errors_beta);
  if (m < 2) return {vectors.at(s_new), vectors_beta.at(s_new)};
  for (std::size_t u = m; u >= 2; --u) {
    const std::vector<std::uint64_t> window(order.end() - static_cast<std::ptrdiff_t>(u),
                                            order.end());
    if (auto c = coefficients(window, true)) {
      return {combine(vectors, window, *c, vector_alpha.rows(), vector_alpha.cols()),
              combine(vectors_beta, window, *c, vector_beta.rows(), vector_beta.cols())};
    }
  }
  return {vectors.at(s_new), vectors_beta.at(s_new)};
}

// Clearing everything at once keeps the slot numbers of rings and caches aligned for the next
// push.
void Diis::reset() {
  vectors.clear();
  errors.clear();
  vectors_beta.clear();
  errors_beta.clear();
  gram.clear();
  gram_beta.clear();
}

}  // namespace quelix::scf
