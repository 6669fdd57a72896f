#pragma once
// Contraction of two dense f64 tensors over explicitly listed axes, mapped onto one
// matrix multiplication (or one per batch index). Axes are named by their zero-based
// positions. Results do not depend on the number of pool threads.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace quelix::tensors {

// A read-only n-dimensional view: element [i0, i1, ...] lives at
// data[i0 * strides[0] + i1 * strides[1] + ...] (strides in elements, any sign).
struct TensorView {
  const double* data = nullptr;
  std::vector<std::size_t> shape;
  std::vector<std::ptrdiff_t> strides;

  // A row-major (C-order) contiguous view of `shape` over `data`.
  static TensorView row_major(const double* data, std::vector<std::size_t> shape);
  std::size_t rank() const noexcept { return shape.size(); }
  std::size_t size() const noexcept;  // product of the extents (1 for rank 0)
};

// An owned row-major (C-order) contiguous tensor; rank 0 holds one element.
struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<double> data;

  TensorView view() const { return TensorView::row_major(data.data(), shape); }
};

// The error of a contraction; only a debug text, e.g.
// "ContractedDimMismatch { left: 6, right: 8 }" or "OutputReshape { got: 12, want: 10 }".
class TensorError : public std::exception {
 public:
  enum class Kind : int {
    ContractedDimMismatch = 0,  // two group sizes that must agree: left, right
    OutputReshape = 1,          // elements computed (got) vs. the output shape's count (want)
  };

  static TensorError contracted_dim_mismatch(std::uint64_t left, std::uint64_t right);
  static TensorError output_reshape(std::uint64_t got, std::uint64_t want);

  Kind kind() const noexcept { return kind_; }
  // left / got
  std::uint64_t first() const noexcept { return first_; }
  // right / want
  std::uint64_t second() const noexcept { return second_; }
  const std::string& debug() const noexcept { return debug_; }
  const char* what() const noexcept override { return debug_.c_str(); }

 private:
  TensorError(Kind kind, std::uint64_t first, std::uint64_t second);
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string debug_;
};

using Axes = std::vector<std::size_t>;

// C[i, j] = sum_k a[i, k] * b[k, j], with i the flattened index of `a_free`, k of
// `a_contracted` (paired with `b_contracted`) and j of `b_free` (each list in list
// order, last axis fastest), reshaped row-major to `out_shape`. The output axes are
// always a's free axes then b's. Each operand's lists must name each of its axes
// exactly once (a broken list is a fatal error of the caller).
// Throws TensorError on a contracted-size mismatch or an output shape that does not
// hold m * n elements. Once the process's interrupt flag is set, the product stops
// between blocks and the contraction throws the interrupt error (QuelixError
// Interrupted): a large contraction ends within a fraction of a second of a Ctrl-C and
// never returns a partial product.
Tensor einsum_binary(const TensorView& a, const Axes& a_free, const Axes& a_contracted,
                     const TensorView& b, const Axes& b_free, const Axes& b_contracted,
                     const std::vector<std::size_t>& out_shape);

// Element [p, i, j] = scale * sum_k a[p, i, k] * b[p, k, j], p the flattened batch
// index, reshaped row-major to `out_shape` (batch * m * n elements). An empty
// `a_batch` is einsum_binary, multiplied by `scale` unless it is exactly 1.0.
Tensor einsum_binary_batched(const TensorView& a, const Axes& a_batch, const Axes& a_free,
                             const Axes& a_contracted, const TensorView& b, const Axes& b_batch,
                             const Axes& b_free, const Axes& b_contracted,
                             const std::vector<std::size_t>& out_shape, double scale);

namespace detail {
// Rows [start, end) of each band of the parallel product of m rows on `threads`
// pool threads (exposed for tests).
std::size_t band_rows(std::size_t m, int threads);
std::vector<std::pair<std::size_t, std::size_t>> row_bands(std::size_t m, std::size_t band);
// Inner-dimension blocks of the k-blocked product.
std::vector<std::pair<std::size_t, std::size_t>> k_blocks(std::size_t k);
// Whether einsum_binary takes the row-banded path for an m x k x n product here.
bool uses_row_bands(std::size_t m, std::size_t k, std::size_t n);
}  // namespace detail

}  // namespace quelix::tensors
