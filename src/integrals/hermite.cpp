/*
 * Supplies the pieces of a Hermite Gaussian integral scheme: a fixed numbering of (t, u, v)
 * triples, step lists for the recursion over them, and one-dimensional expansion coefficients of
 * Gaussian products. The numbering is built once on first use, and the step lists take their slot
 * positions from it. The expansion, component list and CPU check stand apart and share no state.
 */
#include "quelix/integrals/hermite.hpp"

#include <cmath>

namespace quelix::integrals::hermite {

namespace {

constexpr int kSide = kMaxOrder + 1;

struct Table {
  std::vector<std::array<int, 3>> triples;
  std::array<std::uint16_t, kSide * kSide * kSide> index{};
};

const Table& table() {
  static const Table h = [] {
    Table out;
    // Triples with t + u + v above kMaxOrder keep 65535, which is no valid position.
    out.index.fill(65535);
    // Ascending order keeps the triples up to any N in a prefix, so one index serves levels of
    // every length.
    for (int N = 0; N <= kMaxOrder; ++N)
      for (int t = N; t >= 0; --t)
        for (int v = 0; v <= N - t; ++v) {
          const int u = N - t - v;
          out.index[static_cast<std::size_t>((t * kSide + u) * kSide + v)] =
              static_cast<std::uint16_t>(out.triples.size());
          out.triples.push_back({t, u, v});
        }
    return out;
  }();
  return h;
}

RProgram make_r_program(int L) {
  RProgram p;
  p.base.assign(static_cast<std::size_t>(L) + 2, 0);
  // Level m holds orders up to L - m: for L = 2 the levels take 10, 4 and 1 slots, so base is 0,
  // 10, 14, 15.
  for (int m = 0; m <= L; ++m) p.base[m + 1] = p.base[m] + static_cast<std::uint32_t>(count(L - m));
  p.slots = p.base[static_cast<std::size_t>(L) + 1];
  const auto& tr = triples();
  // Order N reads only orders N - 1 and N - 2 of level m + 1, written earlier. No step writes the
  // order-zero slot of a level; these must be filled before the steps run.
  for (int N = 1; N <= L; ++N)
    for (int m = 0; m <= L - N; ++m)
      for (std::size_t k = count(N - 1); k < count(N); ++k) {
        const auto [t, u, v] = tr[k];
        const std::uint32_t from = p.base[m + 1];
        RStep s{};
        s.dst = p.base[m] + index(t, u, v);
        // -1 marks a missing second term; the coefficient is then 0.
        s.src2 = -1;
        if (t > 0) {
          s.axis = 0;
          s.src1 = from + index(t - 1, u, v);
          if (t >= 2) s.src2 = static_cast<std::int32_t>(from + index(t - 2, u, v));
          s.coefficient = t - 1;
        } else if (u > 0) {
          s.axis = 1;
          s.src1 = from + index(0, u - 1, v);
          if (u >= 2) s.src2 = static_cast<std::int32_t>(from + index(0, u - 2, v));
          s.coefficient = u - 1;
        } else {
          s.axis = 2;
          s.src1 = from + index(0, 0, v - 1);
          if (v >= 2) s.src2 = static_cast<std::int32_t>(from + index(0, 0, v - 2));
          s.coefficient = v - 1;
        }
        p.steps.push_back(s);
      }
  return p;
}

}  // namespace

const std::vector<std::array<int, 3>>& triples() { return table().triples; }

std::uint32_t index(int t, int u, int v) {
  return table().index[static_cast<std::size_t>((t * kSide + u) * kSide + v)];
}

const RProgram& r_program(int L) {
  static const std::vector<RProgram> programs = [] {
    std::vector<RProgram> v;
    for (int l = 0; l <= kMaxOrder; ++l) v.push_back(make_r_program(l));
    return v;
  }();
  return programs[static_cast<std::size_t>(L)];
}

void expansion_1d(int la, int lb, double a, double b, double xa, double xb, std::vector<double>& e) {
  const double p = a + b, mu = a * b / p, xab = xa - xb;
  const int nt = la + lb + 1;
  e.assign(static_cast<std::size_t>((la + 1) * (lb + 1) * nt), 0.0);
  auto at = [&](int i, int j, int t) -> double& { return e[(static_cast<std::size_t>(i) * (lb + 1) + j) * nt + t]; };
  // Outside 0..i + j the coefficient is zero; without this guard t - 1 = -1 would read a
  // neighbouring block.
  auto get = [&](int i, int j, int t) { return (t < 0 || t > i + j) ? 0.0 : at(i, j, t); };
  const double xpa = -(b / p) * xab, xpb = (a / p) * xab, inv2p = 1.0 / (2.0 * p);
  at(0, 0, 0) = std::exp(-mu * xab * xab);
  for (int i = 0; i <= la; ++i)
    for (int j = 0; j <= lb; ++j) {
      if (i == 0 && j == 0) continue;
      for (int t = 0; t <= i + j; ++t) {
        // With a = b = 1 and xab = 1, e(0,0,0) = exp(-0.5) = 0.607, giving e(1,0,0) = -0.303 and
        // e(1,0,1) = 0.152.
        if (i > 0)
          at(i, j, t) = inv2p * get(i - 1, j, t - 1) + xpa * get(i - 1, j, t) + (t + 1) * get(i - 1, j, t + 1);
        else
          at(i, j, t) = inv2p * get(i, j - 1, t - 1) + xpb * get(i, j - 1, t) + (t + 1) * get(i, j - 1, t + 1);
      }
    }
}

std::vector<std::array<int, 3>> cartesian_components(int l) {
  std::vector<std::array<int, 3>> c;
  // For l = 2: xx, xy, xz, yy, yz, zz.
  for (int lx = l; lx >= 0; --lx)
    for (int lz = 0; lz <= l - lx; ++lz) c.push_back({lx, l - lx - lz, lz});
  return c;
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace quelix::integrals::hermite
