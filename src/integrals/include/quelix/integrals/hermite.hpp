#pragma once
// McMurchie-Davidson building blocks shared by the integral kernels that work in Hermite
// Gaussians: the order of the Hermite functions Lambda_tuv, the expansion coefficients
// E^ij_t of a product of two Cartesian Gaussians in one direction, and the recursion of
// the Coulomb Hermite integrals R_tuv as a precompiled list of steps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelix::integrals::hermite {

// Highest order t + u + v served (two pairs of g shells, or four d shells).
inline constexpr int kMaxOrder = 8;

// Number of Hermite functions of order <= L.
constexpr std::size_t count(int L) { return static_cast<std::size_t>((L + 1) * (L + 2) * (L + 3) / 6); }

// Hermite functions by order, then t down, then v up, so those of order <= N are the
// first count(N); index(t, u, v) is the position of Lambda_tuv (t + u + v <= kMaxOrder).
const std::vector<std::array<int, 3>>& triples();
std::uint32_t index(int t, int u, int v);

// One step R^(m)_(t+1,u,v) = t R^(m+1)_(t-1,u,v) + X R^(m+1)_(t,u,v) (likewise in y, z):
// slots[dst] = slots[src1] * X_axis + coefficient * slots[src2] (no second term for
// src2 = -1).
struct RStep {
  double coefficient;
  std::uint32_t dst, src1;
  std::int32_t src2;
  std::uint32_t axis;
};

// The recursion to order L over slots: level m starts at base[m] and holds the count(L - m)
// functions of order <= L - m. Seeding slot base[m] with (-2 alpha)^m F_m(T) (times any
// common factor) and running the steps in order leaves R^(0)_tuv in the first count(L)
// slots.
struct RProgram {
  std::vector<std::uint32_t> base;  // L + 2 entries; base[L + 1] = slots
  std::uint32_t slots = 0;
  std::vector<RStep> steps;
};

// Cartesian components (lx, ly, lz) of angular momentum l in the basis' function order.
std::vector<std::array<int, 3>> cartesian_components(int l);

// Whether this processor runs the kernels compiled for AVX2 with fused multiply-add.
bool cpu_has_avx2_fma();

// The program of order L (0 <= L <= kMaxOrder), built once per process.
const RProgram& r_program(int L);

// a b + c, fused (one rounding) in the kernels compiled for FMA, plain in the portable ones.
template <bool Fma>
[[gnu::always_inline]] inline double mul_add(double a, double b, double c) {
  if constexpr (Fma)
    return __builtin_fma(a, b, c);
  else
    return a * b + c;
}

// E^ij_t of x_A^i x_B^j exp(-a x_A^2 - b x_B^2) = sum_t E^ij_t Lambda_t(x_P) for i <= la,
// j <= lb (x_A = x - xa, x_B = x - xb), into e: (la + 1) x (lb + 1) x (la + lb + 1), t fastest.
void expansion_1d(int la, int lb, double a, double b, double xa, double xb, std::vector<double>& e);

}  // namespace quelix::integrals::hermite
