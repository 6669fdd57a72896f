#include "quelix/core/fingerprint.hpp"

#include <bit>

namespace quelix::core {

namespace {

// The finaliser of splitmix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t fingerprint(const Mat& m) noexcept {
  std::uint64_t h = mix(static_cast<std::uint64_t>(m.rows()) * 0x9e3779b97f4a7c15ULL +
                        static_cast<std::uint64_t>(m.cols()));
  const double* p = m.data();
  for (Eigen::Index i = 0; i < m.size(); ++i)
    h = mix(h ^ (std::bit_cast<std::uint64_t>(p[i]) + 0x9e3779b97f4a7c15ULL + (h << 6)));
  return h;
}

}  // namespace quelix::core
