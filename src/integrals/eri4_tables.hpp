#pragma once
// Cartesian function tables of the own four-centre kernel: every Cartesian function of
// angular momentum 0 .. kEri4Side in one index, by angular momentum, then in the basis'
// component order (x powers down, then y powers down), with the neighbours the
// recursions step to.

#include <array>

namespace quelix::integrals::detail {

inline constexpr int kEri4Side = 5;  // largest l_a + l_b (+ 1 for the derivative kernels)

constexpr int eri4_ncart(int l) { return (l + 1) * (l + 2) / 2; }
constexpr int eri4_offset(int l) { return l * (l + 1) * (l + 2) / 6; }  // first index of l
inline constexpr int kEri4Functions = eri4_offset(kEri4Side + 1);

constexpr int eri4_index(int lx, int ly, int lz) {
  const int l = lx + ly + lz;
  return eri4_offset(l) + (l - lx) * (l - lx + 1) / 2 + (l - lx - ly);
}

struct Eri4CartTables {
  std::array<std::array<int, 3>, kEri4Functions> comp{};  // powers
  std::array<int, kEri4Functions> l{};
  std::array<int, kEri4Functions> local{};  // position within its angular momentum
  std::array<int, kEri4Functions> dir{};    // direction the recursions build it along
  std::array<std::array<int, 3>, kEri4Functions> down{};  // index of n - 1_i, or -1
  std::array<std::array<int, 3>, kEri4Functions> up{};    // index of n + 1_i, or -1 beyond the side
};

constexpr Eri4CartTables make_eri4_tables() {
  Eri4CartTables t{};
  for (int l = 0; l <= kEri4Side; ++l)
    for (int lx = l; lx >= 0; --lx)
      for (int ly = l - lx; ly >= 0; --ly) {
        const int lz = l - lx - ly;
        const int n = eri4_index(lx, ly, lz);
        t.comp[n] = {lx, ly, lz};
        t.l[n] = l;
        t.local[n] = n - eri4_offset(l);
        t.dir[n] = lx > 0 ? 0 : (ly > 0 ? 1 : 2);
        const int p[3] = {lx, ly, lz};
        for (int i = 0; i < 3; ++i) {
          int q[3] = {p[0], p[1], p[2]};
          q[i] -= 1;
          t.down[n][i] = p[i] > 0 ? eri4_index(q[0], q[1], q[2]) : -1;
          q[i] += 2;
          t.up[n][i] = l < kEri4Side ? eri4_index(q[0], q[1], q[2]) : -1;
        }
      }
  return t;
}

inline constexpr Eri4CartTables kEri4Cart = make_eri4_tables();

}  // namespace quelix::integrals::detail
