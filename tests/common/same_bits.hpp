// Bit-for-bit comparison of two matrices (shape and every byte of the data).
#pragma once

#include <cstddef>
#include <cstring>

#include "quelix/core/mat.hpp"

namespace quelix_test {

inline bool same_bits(const quelix::Mat& a, const quelix::Mat& b) {
  // memcmp must not see the null data pointer of an empty matrix.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 ||
          std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0);
}

}  // namespace quelix_test
