/*
 * Contracts pairs of strided tensors of doubles by turning each contraction into dense matrix
 * products for BLAS. Each operand's axes are grouped into free, contracted and, in one entry
 * point, batch lists, and each group is flattened into one matrix dimension. Unbatched operands
 * are used in place when their memory layout allows it and copied otherwise, while batched ones
 * are always copied. Large unbatched products are split into bands of output rows on the thread
 * pool; the rest run on the calling thread's path. A shared interrupt flag is polled between
 * pieces of work and once more at the end, so a partial result is never returned.
 */
#include "quelix/tensors/einsum.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::tensors {

namespace pool = core::pool;

// ---------------------------------------------------------------------------
// Views, tensors and errors

TensorView TensorView::row_major(const double* data, std::vector<std::size_t> shape) {
  TensorView v;
  v.data = data;
  v.strides.assign(shape.size(), 1);
  std::ptrdiff_t s = 1;
  // Strides are built from the last axis backwards, so shape {2, 3, 4} gives strides {12, 4, 1}.
  // The loop still reads `shape`, which is why it is moved into the view only afterwards.
  for (std::size_t i = shape.size(); i-- > 0;) {
    v.strides[i] = s;
    s *= static_cast<std::ptrdiff_t>(shape[i]);
  }
  v.shape = std::move(shape);
  return v;
}

// An empty shape gives 1, since a rank 0 view holds one scalar; a zero extent gives 0.
std::size_t TensorView::size() const noexcept {
  std::size_t n = 1;
  for (std::size_t e : shape) n *= e;
  return n;
}

TensorError::TensorError(Kind kind, std::uint64_t first, std::uint64_t second)
    : kind_(kind), first_(first), second_(second) {
  // The doubled braces are fmt escapes and print as single ones.
  debug_ = kind == Kind::ContractedDimMismatch
               ? fmt::format("ContractedDimMismatch {{ left: {}, right: {} }}", first, second)
               : fmt::format("OutputReshape {{ got: {}, want: {} }}", first, second);
}

TensorError TensorError::contracted_dim_mismatch(std::uint64_t left, std::uint64_t right) {
  return {Kind::ContractedDimMismatch, left, right};
}

TensorError TensorError::output_reshape(std::uint64_t got, std::uint64_t want) {
  return {Kind::OutputReshape, got, want};
}

namespace {

constexpr std::uint64_t kSerialFlops = 4194304;  // 2^22
constexpr std::size_t kKBlock = 128;
// Element count below which a permuting copy stays on the calling thread.
constexpr std::size_t kSerialCopy = 65536;

// ---------------------------------------------------------------------------
// Axis lists

// Product of the extents named by `axes`, at least 1.
std::size_t group_size(const TensorView& x, const Axes& axes) {
  // An empty list leaves 1, so an operand without free or without contracted axes becomes a matrix
  // with a single row or column.
  std::size_t n = 1;
  for (std::size_t a : axes) n *= x.shape[a];
  return n < 1 ? 1 : n;
}

// The lists of one operand together name each of its axes exactly once. The lists
// are constants of the calling code, so a broken one is a fault of that code.
void check_axes(const TensorView& x, std::initializer_list<const Axes*> lists) {
  std::vector<int> seen(x.rank(), 0);
  for (const Axes* list : lists) {
    for (std::size_t a : *list) {
      // The range check has to come first, because `seen` has just one entry per axis and is
      // indexed by `a` on the next line.
      QUELIX_ASSERT(a < x.rank(), "einsum: axis position outside the operand's rank");
      QUELIX_ASSERT(seen[a] == 0, "einsum: axis named twice");
      seen[a] = 1;
    }
  }
  for (int s : seen) QUELIX_ASSERT(s == 1, "einsum: axis missing from the axis lists");
}

Axes concat(std::initializer_list<const Axes*> lists) {
  Axes out;
  for (const Axes* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

bool is_identity(const Axes& order) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) return false;
  }
  return true;
}

bool is_row_major_contiguous(const TensorView& x) {
  // A view with a zero extent has no elements to misplace, so its strides don't matter.
  for (std::size_t e : x.shape) {
    if (e == 0) return true;
  }
  std::ptrdiff_t expected = 1;
  for (std::size_t i = x.rank(); i-- > 0;) {
    // The index on an axis of extent 1 is always 0 and its stride is never applied. Shape {3, 1,
    // 4} with strides {4, 99, 1} therefore still counts as contiguous.
    if (x.shape[i] == 1) continue;
    if (x.strides[i] != expected) return false;
    expected *= static_cast<std::ptrdiff_t>(x.shape[i]);
  }
  return true;
}

// Moves no elements: axis i of the result is axis order[i] of x, with its extent and stride. The
// view borrows x.data and is valid only as long as that storage.
TensorView permuted(const TensorView& x, const Axes& order) {
  TensorView v;
  v.data = x.data;
  for (std::size_t a : order) {
    v.shape.push_back(x.shape[a]);
    v.strides.push_back(x.strides[a]);
  }
  return v;
}

// Copies view elements [first, first + count) in row-major order into out.
void copy_row_major(const TensorView& v, std::size_t first, std::size_t count, double* out) {
  // Extents must be nonzero, as they serve as divisors below, and the requested range must lie
  // within the view.
  const std::size_t rank = v.rank();
  if (rank == 0) {
    if (count > 0) out[0] = v.data[0];
    return;
  }
  std::vector<std::size_t> idx(rank, 0);
  std::size_t rem = first;
  // Splits the flat position into one index per axis, last axis first. For shape {2, 3, 4} and
  // first = 17: 17 % 4 = 1, then 4 % 3 = 1, then 1 % 2 = 1, giving {1, 1, 1}, and indeed 12 + 4 +
  // 1 = 17.
  for (std::size_t i = rank; i-- > 0;) {
    idx[i] = rem % v.shape[i];
    rem /= v.shape[i];
  }
  std::ptrdiff_t offset = 0;
  for (std::size_t i = 0; i < rank; ++i)
    offset += static_cast<std::ptrdiff_t>(idx[i]) * v.strides[i];
  const std::size_t last = rank - 1;
  const std::ptrdiff_t inner_stride = v.strides[last];
  for (std::size_t done = 0; done < count;) {
    // Run along the last axis, then carry.
    const std::size_t run = std::min(v.shape[last] - idx[last], count - done);
    const double* src = v.data + offset;
    for (std::size_t j = 0; j < run; ++j)
      out[done + j] = src[static_cast<std::ptrdiff_t>(j) * inner_stride];
    done += run;
    offset += static_cast<std::ptrdiff_t>(run) * inner_stride;
    idx[last] += run;
    // Rewinds each finished axis and steps the one before it. With shape {2, 3} and strides {1,
    // 2}, the offset after the first row is 6; taking off 3 * 2 and adding 1 gives 1, the start of
    // the second row. Axis 0 is never rewound, as the copy is finished when it runs out.
    for (std::size_t i = last; i > 0 && idx[i] == v.shape[i]; --i) {
      offset -= static_cast<std::ptrdiff_t>(idx[i]) * v.strides[i];
      idx[i] = 0;
      ++idx[i - 1];
      offset += v.strides[i - 1];
    }
  }
}

// A row-major contiguous copy of a view of any strides; large copies fill slabs
// along the first axis in parallel.
std::vector<double> permute_to_owned(const TensorView& v) {
  const std::size_t total = v.size();
  std::vector<double> out(total, 0.0);
  // Returning here keeps zero extents away from the divisions in copy_row_major.
  if (total == 0) return out;
  // The contiguity test must stay ahead of v.shape[0]: a rank 0 view has no first axis, but it
  // always passes as contiguous and so ends the condition early.
  if (is_row_major_contiguous(v) || total < kSerialCopy || v.shape[0] < 2) {
    copy_row_major(v, 0, total, out.data());
    return out;
  }
  std::size_t slab = 1;
  for (std::size_t i = 1; i < v.rank(); ++i) slab *= v.shape[i];
  // Task i writes only out[i * slab, (i + 1) * slab), so the tasks need no locking.
  pool::parallel_for(0, v.shape[0], 1, [&](std::size_t i) {
    copy_row_major(v, i * slab, slab, out.data() + i * slab);
  });
  return out;
}

// ---------------------------------------------------------------------------
// Matrices for the product: a pointer with one unit stride.

struct Matrix {
  // Element (r, c) lies at data[r * row_stride + c * col_stride]. The pointer refers either to the
  // caller's tensor or to `owned`.
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::size_t row_stride = 0, col_stride = 1;  // one of them is 1
  std::vector<double> owned;                   // set when the matrix is a copy

  // The block borrows this matrix's storage and leaves its own `owned` empty, so it must not
  // outlive the source. Keeping both strides makes it work for plain and transposed layouts alike.
  Matrix block(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) const {
    Matrix m;
    m.data = data + r0 * row_stride + c0 * col_stride;
    m.rows = r1 - r0;
    m.cols = c1 - c0;
    m.row_stride = row_stride;
    m.col_stride = col_stride;
    return m;
  }
};

// Picks the cheapest of three routes: use the data as they are, use them as a transpose, or copy
// them into the wanted axis order. Callers must have ruled out zero extents, which group_size
// would report as 1.
Matrix to_2d_or_transpose(const TensorView& x, const Axes& rows, const Axes& columns,
                          const char* /*name: "left" or "right"*/) {
  Matrix m;
  m.rows = group_size(x, rows);
  m.cols = group_size(x, columns);
  const bool contiguous = is_row_major_contiguous(x);
  if (contiguous && is_identity(concat({&rows, &columns}))) {
    m.data = x.data;
    m.row_stride = m.cols;
    m.col_stride = 1;
    return m;
  }
  if (contiguous && is_identity(concat({&columns, &rows}))) {
    // The data are a row-major cols x rows matrix: use its transpose in place.
    m.data = x.data;
    // For a contiguous 2 x 3 view with rows = {1} and columns = {0}, this gives a 3 x 2 matrix
    // with row stride 1 and column stride 3, so element (r, c) is at r + 3 * c.
    m.row_stride = 1;
    m.col_stride = m.rows;
    return m;
  }
  const TensorView p = permuted(x, concat({&rows, &columns}));
  m.owned = permute_to_owned(p);
  QUELIX_ASSERT(m.owned.size() == m.rows * m.cols, "einsum: 2D reshape after permutation");
  // `data` points into this object's own vector. Moving the matrix keeps that buffer and the
  // pointer valid, but a copy would still point into the source's buffer.
  m.data = m.owned.data();
  m.row_stride = m.cols;
  m.col_stride = 1;
  return m;
}

// Contiguous row-major storage of batch x rows x cols, so matrix q starts at q * rows * cols.
struct Batched {
  std::vector<double> data;
  std::size_t batch = 0, rows = 0, cols = 0;
};

Batched to_3d(const TensorView& x, const Axes& l1, const Axes& l2, const Axes& l3,
              const char* /*name*/) {
  Batched b;
  b.batch = group_size(x, l1);
  b.rows = group_size(x, l2);
  b.cols = group_size(x, l3);
  b.data = permute_to_owned(permuted(x, concat({&l1, &l2, &l3})));
  QUELIX_ASSERT(b.data.size() == b.batch * b.rows * b.cols, "einsum: 3D reshape after permutation");
  return b;
}

// C (row-major, leading dimension ldc) = alpha A B + beta C.
void gemm(double alpha, const Matrix& a, const Matrix& b, double beta, double* c, std::size_t ldc) {
  const auto m = static_cast<blasint>(a.rows);
  const auto n = static_cast<blasint>(b.cols);
  const auto k = static_cast<blasint>(a.cols);
  // A unit column stride means plain row-major; otherwise the matrix goes to BLAS as a transpose.
  // Both strides can be 1: a 1 x 5 matrix taken as a transpose is then passed as plain, and its
  // leading dimension is raised from 1 to the required 5. That is harmless, as there is no second
  // row to step to.
  const bool a_rows = a.col_stride == 1;
  const bool b_rows = b.col_stride == 1;
  // BLAS requires leading dimensions of at least max(1, extent).
  const auto lda = static_cast<blasint>(std::max<std::size_t>(
      a_rows ? a.row_stride : a.col_stride, std::max<std::size_t>(1, a_rows ? a.cols : a.rows)));
  const auto ldb = static_cast<blasint>(std::max<std::size_t>(
      b_rows ? b.row_stride : b.col_stride, std::max<std::size_t>(1, b_rows ? b.cols : b.rows)));
  cblas_dgemm(CblasRowMajor, a_rows ? CblasNoTrans : CblasTrans, b_rows ? CblasNoTrans : CblasTrans,
              m, n, k, alpha, a.data, lda, b.data, ldb, beta, c, static_cast<blasint>(ldc));
}

// Set once an interrupt has arrived: the product stops between blocks, and the
// contraction throws instead of returning what it has.
bool interrupted() { return core::INTERRUPT.load(std::memory_order_relaxed); }

// One product accumulated in blocks of 128 along the inner dimension, in increasing order.
void gemm_kblocked(const Matrix& a, const Matrix& b, double* c, std::size_t ldc) {
  const std::size_t k = a.cols;
  if (k <= kKBlock) {
    gemm(1.0, a, b, 0.0, c, ldc);
    return;
  }
  for (auto [s, e] : detail::k_blocks(k)) {
    if (interrupted()) return;
    // The first block uses beta 0 and overwrites C, and later ones use beta 1 and add to it.
    // Starting each block with 0 would keep only the last block's sum.
    gemm(1.0, a.block(0, a.rows, s, e), b.block(s, e, 0, b.cols), s == 0 ? 0.0 : 1.0, c, ldc);
  }
}

// Bands of output rows in parallel on the pool, each writing only its own rows of C.
void gemm_row_banded(const Matrix& a, const Matrix& b, double* c, std::size_t band) {
  const std::vector<std::pair<std::size_t, std::size_t>> bands = detail::row_bands(a.rows, band);
  const std::size_t n = b.cols;
  // BLAS is held to one thread here because the pool already supplies the parallelism.
  core::with_blas_threads(1, [&] {
    pool::parallel_for(0, bands.size(), 1, [&](std::size_t i) {
      // Leaves only this band undone; the caller has to test the flag again before using C.
      if (interrupted()) return;
      const auto [start, end] = bands[i];
      gemm_kblocked(a.block(start, end, 0, a.cols), b, c + start * n, n);
    });
  });
}

std::size_t product(const std::vector<std::size_t>& shape) {
  std::size_t w = 1;
  for (std::size_t e : shape) w *= e;
  return w;
}

bool has_zero_extent(const TensorView& x) {
  return std::find(x.shape.begin(), x.shape.end(), std::size_t{0}) != x.shape.end();
}

// Product of the extents of `axes` without the floor of 1 (0 for a zero extent).
std::size_t true_size(const TensorView& x, const Axes& axes) {
  std::size_t n = 1;
  for (std::size_t a : axes) n *= x.shape[a];
  return n;
}

// Contractions over zero-size operands or into a zero-size shape: the sizes are
// checked as usual with their true (possibly zero) values, and the result is a
// zero-filled array of the requested shape (an empty sum is zero).
Tensor zero_size_result(std::size_t k_a, std::size_t k_b, std::size_t count,
                        const std::vector<std::size_t>& out_shape) {
  // A 3 x 0 operand times a 0 x 4 one into {3, 4} passes both checks, with 0 == 0 and 12 == 12,
  // and gives twelve zeros.
  if (k_a != k_b) throw TensorError::contracted_dim_mismatch(k_a, k_b);
  if (product(out_shape) != count) throw TensorError::output_reshape(count, product(out_shape));
  return Tensor{out_shape, std::vector<double>(count, 0.0)};
}

std::uint64_t saturating_flops(std::size_t m, std::size_t k, std::size_t n) {
  std::uint64_t r = 2;
  for (std::uint64_t f : {std::uint64_t{m}, std::uint64_t{k}, std::uint64_t{n}}) {
    // Saturating keeps a huge product from wrapping round to a small count and being taken for
    // cheap work.
    if (__builtin_mul_overflow(r, f, &r)) return std::numeric_limits<std::uint64_t>::max();
  }
  return r;
}

}  // namespace

namespace detail {

std::size_t band_rows(std::size_t m, int threads) {
  const std::size_t t = static_cast<std::size_t>(std::max(threads, 1));
  // Rounds m / (4 * t) up, aiming at about four bands per thread. With m = 1000 and 4 threads this
  // is 1015 / 16 = 63, which is within the limits and is then made even, 64. The upper limit is
  // even itself, so the increment can't exceed it.
  std::size_t band = (m + 4 * t - 1) / (4 * t);
  band = std::clamp<std::size_t>(band, 32, 256);
  if (band % 2 == 1) ++band;
  return band;
}

// The bands cover [0, m) in order without gaps. For m = 65 and band = 32 they are [0, 32) and [32,
// 65). `band` must be positive or the loop would not advance.
std::vector<std::pair<std::size_t, std::size_t>> row_bands(std::size_t m, std::size_t band) {
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  std::size_t start = 0;
  while (start < m) {
    std::size_t end = std::min(start + band, m);
    if (m - end == 1) end = m;  // a remainder of one row joins the band before it
    bands.emplace_back(start, end);
    start = end;
  }
  return bands;
}

std::vector<std::pair<std::size_t, std::size_t>> k_blocks(std::size_t k) {
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  // k = 300 gives [0, 128), [128, 256) and [256, 300).
  for (std::size_t s = 0; s < k; s += kKBlock) blocks.emplace_back(s, std::min(s + kKBlock, k));
  return blocks;
}

bool uses_row_bands(std::size_t m, std::size_t k, std::size_t n) {
  const int threads = pool::worker_count();
  const std::size_t band = band_rows(m, threads);
  // Banding needs enough work, at least two threads, more rows than one band and a caller that
  // isn't itself a pool task. A 128 x 128 x 128 product counts 2 * 128^3 = 4194304 flops and just
  // reaches the threshold.
  return !(saturating_flops(m, k, n) < kSerialFlops || threads < 2 || m <= band ||
           pool::in_pool_task());
}

}  // namespace detail

// The result is row-major over a_free followed by b_free, and out_shape must describe the elements
// in that order. Contracted axes pair up by position in their lists; only the products of their
// extents are compared, so callers must keep the two lists in matching order.
Tensor einsum_binary(const TensorView& a, const Axes& a_free, const Axes& a_contracted,
                     const TensorView& b, const Axes& b_free, const Axes& b_contracted,
                     const std::vector<std::size_t>& out_shape) {
  check_axes(a, {&a_free, &a_contracted});
  check_axes(b, {&b_free, &b_contracted});
  // Must come before the matrices are built, since group_size would turn a zero extent into 1.
  if (has_zero_extent(a) || has_zero_extent(b) || product(out_shape) == 0) {
    return zero_size_result(true_size(a, a_contracted), true_size(b, b_contracted),
                            true_size(a, a_free) * true_size(b, b_free), out_shape);
  }
  const Matrix am = to_2d_or_transpose(a, a_free, a_contracted, "left");
  const Matrix bm = to_2d_or_transpose(b, b_contracted, b_free, "right");
  if (am.cols != bm.rows) throw TensorError::contracted_dim_mismatch(am.cols, bm.rows);
  const std::size_t m = am.rows, k = am.cols, n = bm.cols;
  const std::size_t want = std::max<std::size_t>(product(out_shape), 1);
  // Only element counts must agree, so m = 6 and n = 4 fit an out_shape of {2, 3, 4} as well as
  // {6, 4}.
  if (want != m * n) throw TensorError::output_reshape(m * n, want);

  Tensor out{out_shape, std::vector<double>(m * n, 0.0)};
  if (detail::uses_row_bands(m, k, n)) {
    gemm_row_banded(am, bm, out.data.data(), detail::band_rows(m, pool::worker_count()));
  } else {
    core::with_blas_threads(core::opt_in_blas_threads(),
                            [&] { gemm_kblocked(am, bm, out.data.data(), n); });
  }
  // Both paths merely stop early on an interrupt, so this check is what discards an incomplete
  // `out`.
  if (interrupted()) throw QuelixError::interrupted();
  return out;
}

Tensor einsum_binary_batched(const TensorView& a, const Axes& a_batch, const Axes& a_free,
                             const Axes& a_contracted, const TensorView& b, const Axes& b_batch,
                             const Axes& b_free, const Axes& b_contracted,
                             const std::vector<std::size_t>& out_shape, double scale) {
  // b_batch isn't passed on, so if it names axes while a_batch is empty, check_axes finds them
  // missing from b's lists.
  if (a_batch.empty()) {
    Tensor t = einsum_binary(a, a_free, a_contracted, b, b_free, b_contracted, out_shape);
    if (!(scale == 1.0)) {
      for (double& x : t.data) x *= scale;
    }
    return t;
  }
  check_axes(a, {&a_batch, &a_free, &a_contracted});
  check_axes(b, {&b_batch, &b_free, &b_contracted});
  if (has_zero_extent(a) || has_zero_extent(b) || product(out_shape) == 0) {
    // Batch sizes are compared here because zero_size_result knows only the contracted sizes and
    // the total count.
    const std::size_t p_a = true_size(a, a_batch), p_b = true_size(b, b_batch);
    if (p_a != p_b) throw TensorError::contracted_dim_mismatch(p_a, p_b);
    return zero_size_result(true_size(a, a_contracted), true_size(b, b_contracted),
                            p_a * true_size(a, a_free) * true_size(b, b_free), out_shape);
  }
  // Putting the batch axes first makes each batch entry one contiguous matrix, and the output is
  // row-major over batch, a_free, b_free.
  const Batched a3 = to_3d(a, a_batch, a_free, a_contracted, "left");
  const Batched b3 = to_3d(b, b_batch, b_contracted, b_free, "right");
  if (a3.batch != b3.batch) throw TensorError::contracted_dim_mismatch(a3.batch, b3.batch);
  if (a3.cols != b3.rows) throw TensorError::contracted_dim_mismatch(a3.cols, b3.rows);
  const std::size_t p = a3.batch, m = a3.rows, k = a3.cols, n = b3.cols;
  const std::size_t want = std::max<std::size_t>(product(out_shape), 1);
  if (want != p * m * n) throw TensorError::output_reshape(p * m * n, want);

  Tensor out{out_shape, std::vector<double>(p * m * n, 0.0)};
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    for (std::size_t q = 0; q < p; ++q) {
      // Returns from the lambda only; the check after the loop turns the early stop into an
      // exception. Within one batch entry the flag isn't polled.
      if (interrupted()) return;
      Matrix am, bm;
      am.data = a3.data.data() + q * m * k;
      am.rows = m, am.cols = k, am.row_stride = k, am.col_stride = 1;
      bm.data = b3.data.data() + q * k * n;
      bm.rows = k, bm.cols = n, bm.row_stride = n, bm.col_stride = 1;
      // The scale is applied as BLAS alpha, so no second pass over the output is needed.
      gemm(scale, am, bm, 0.0, out.data.data() + q * m * n, n);
    }
  });
  if (interrupted()) throw QuelixError::interrupted();
  return out;
}

}  // namespace quelix::tensors
