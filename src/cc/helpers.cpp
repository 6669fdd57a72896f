// Permuted copies and the antisymmetrisers of four-axis amplitude arrays.

#include <cstdio>
#include <cstdlib>

#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"

namespace quelix::cc {

namespace {

// Elements [first, first + count) of the permuted array y, walking x with `stride`
// (the x stride of each y axis).
void copy_permuted(const Tensor& x, const std::vector<std::size_t>& y_shape,
                   const std::vector<std::size_t>& stride, std::size_t first, std::size_t count,
                   double* out) {
  const std::size_t rank = y_shape.size();
  std::vector<std::size_t> idx(rank, 0);
  std::size_t rem = first, src = 0;
  // Splits the flat position `first` into one index per axis, last axis fastest, so a copy can
  // start anywhere in y. With y_shape {2, 3} and first = 4, idx becomes {1, 1} and src is
  // stride[0] + stride[1].
  for (std::size_t m = rank; m-- > 0;) {
    idx[m] = rem % y_shape[m];
    rem /= y_shape[m];
    src += idx[m] * stride[m];
  }
  for (std::size_t n = 0; n < count; ++n) {
    out[n] = x.data[src];
    for (std::size_t m = rank; m-- > 0;) {
      ++idx[m];
      src += stride[m];
      if (idx[m] < y_shape[m]) break;
      // A wrapped axis has moved y_shape[m] strides from its start; taking them back before the
      // carry keeps src equal to the sum of idx[m] * stride[m].
      src -= stride[m] * y_shape[m];
      idx[m] = 0;
    }
  }
}

// Below this many elements a copy runs on the calling thread.
constexpr std::size_t kSerialCopy = 1 << 16;

}  // namespace

Tensor permuted(const Tensor& x, const std::vector<std::size_t>& perm) {
  const std::size_t rank = x.shape.size();
  QUELIX_ASSERT(perm.size() == rank, "permutation of the wrong rank");
  std::vector<std::size_t> in_stride(rank, 1);
  // Row-major strides of x: shape {2, 3, 4} gives {12, 4, 1}.
  for (std::size_t m = rank; m-- > 1;) in_stride[m - 1] = in_stride[m] * x.shape[m];
  Tensor y;
  y.shape.resize(rank);
  std::vector<std::size_t> stride(rank);
  for (std::size_t m = 0; m < rank; ++m) {
    y.shape[m] = x.shape[perm[m]];
    stride[m] = in_stride[perm[m]];
  }
  y.data.resize(x.data.size());
  const std::size_t total = y.data.size();
  // Returning here also keeps a zero extent out of the slab division below.
  if (total == 0) return y;
  // A first axis of length 1 would give a single slab, so there is nothing to share out.
  if (total < kSerialCopy || y.shape[0] < 2) {
    copy_permuted(x, y.shape, stride, 0, total, y.data.data());
    return y;
  }
  // Slabs of the first output axis in parallel; each task writes only its slab.
  const std::size_t slab = total / y.shape[0];
  core::pool::parallel_for(0, y.shape[0], 1, [&](std::size_t i) {
    copy_permuted(x, y.shape, stride, i * slab, slab, y.data.data() + i * slab);
  });
  return y;
}

Tensor swap_pairs(const Tensor& x) { return permuted(x, {1, 0, 3, 2}); }

namespace {
// Subtracts by flat position and takes the shape of x, so both operands need the same shape. For
// the antisymmetrisers this means the two swapped axes must have equal extents.
Tensor minus(const Tensor& x, const Tensor& y) {
  Tensor r = x;
  for (std::size_t n = 0; n < r.data.size(); ++n) r.data[n] -= y.data[n];
  return r;
}
}  // namespace

Tensor p_ab(const Tensor& x) { return minus(x, permuted(x, {0, 1, 3, 2})); }
Tensor p_ij(const Tensor& x) { return minus(x, permuted(x, {1, 0, 2, 3})); }
Tensor p_ij_ab(const Tensor& x) {
  const Tensor y1 = permuted(x, {1, 0, 2, 3});
  const Tensor y2 = permuted(x, {0, 1, 3, 2});
  // Swapping the last axes of y1 gives x[j,i,b,a]. Two exchanges restore the sign, hence the
  // addition below.
  const Tensor y3 = permuted(y1, {0, 1, 3, 2});
  Tensor r = minus(minus(x, y1), y2);
  for (std::size_t n = 0; n < r.data.size(); ++n) r.data[n] += y3.data[n];
  return r;
}

Tensor tau_t1t1(const Tensor& t1) {
  const std::size_t no = t1.shape[0];
  const std::size_t nv = t1.shape[1];
  Tensor r;
  r.shape = {no, no, nv, nv};
  r.data.resize(no * no * nv * nv);
  // The loops run in the storage order of r, so a plain counter addresses [i,j,a,b].
  std::size_t n = 0;
  for (std::size_t i = 0; i < no; ++i)
    for (std::size_t j = 0; j < no; ++j)
      for (std::size_t a = 0; a < nv; ++a)
        for (std::size_t b = 0; b < nv; ++b) r.data[n++] = t1.data[i * nv + a] * t1.data[j * nv + b];
  return r;
}

}  // namespace quelix::cc
