#pragma once
// A 64-bit digest of a matrix's shape and exact bits: two matrices with equal digests
// are taken to be the same values (a cache key, not a checksum against tampering).

#include <cstdint>

#include "quelix/core/mat.hpp"

namespace quelix::core {

std::uint64_t fingerprint(const Mat& m) noexcept;

}  // namespace quelix::core
