#pragma once
// Large zeroed arrays whose zeros are written by the pool's workers.
//
// A std::vector<double>(n) writes its n zeros on the constructing thread, and for an
// array of hundreds of megabytes the page faults behind those writes take longer than
// the parallel work that fills it. ZeroedBuffer allocates without writing and clears in
// pieces on the pool, so the pages are first touched by many threads at once. The
// values are zeros either way; only the thread that wrote them differs.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelix/core/pool.hpp"

namespace quelix::core {

// An allocator whose construct() without arguments leaves a value uninitialised
// (default-initialisation), so a vector sized with it writes nothing.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ZeroedBuffer = std::vector<double, DefaultInitAllocator<double>>;

// n zeros, cleared on the pool in pieces of 2^20 values (one piece without a pool task's
// worth of work).
inline ZeroedBuffer zeroed_buffer(std::size_t n) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  ZeroedBuffer v(n);
  double* d = v.data();
  if (n <= kPiece) {
    std::fill(d, d + n, 0.0);
    return v;
  }
  pool::parallel_for(0, (n + kPiece - 1) / kPiece, 1, [&](std::size_t p) {
    const std::size_t a = p * kPiece;
    std::fill(d + a, d + std::min(a + kPiece, n), 0.0);
  });
  return v;
}

}  // namespace quelix::core
