#pragma once
// First derivatives of one-electron integrals (overlap, kinetic energy, nuclear
// attraction with the operator-centre components) by McMurchie-Davidson, for every
// angular momentum the solid-harmonic table covers. The integral library of the
// platform has no one-body derivatives, so the flat interface serves them from here.

#include <array>
#include <cstddef>
#include <vector>

namespace quelix::integrals::detail {

// A shell as the integral library normalises it: the functions are
// coeff_k * x^lx y^ly z^lz exp(-alpha_k r^2) around `origin`, one factor for all components.
struct PlainShell {
  int l = 0;
  bool pure = false;
  std::array<double, 3> origin{};
  std::vector<double> alpha;
  std::vector<double> coeff;
};

struct PointCharge {
  double q = 0.0;
  std::array<double, 3> r{};
};

enum class OneBodyKind { Overlap, Kinetic, Nuclear };

// Number of Cartesian and of shell functions.
inline constexpr int ncart(int l) { return (l + 1) * (l + 2) / 2; }
inline int nfunc(const PlainShell& s) { return s.pure ? 2 * s.l + 1 : ncart(s.l); }

// Largest angular momentum the kernel accepts (solid-harmonic table limit).
inline constexpr int kOneBodyDerivMaxL = 10;

// Work space reused across calls (grows only).
class OneBodyDerivKernel {
 public:
  // Writes ncomp blocks of nfunc(a) x nfunc(b) values: d/dA x,y,z, d/dB x,y,z, and for
  // nuclear attraction d/dC x,y,z per charge. Returns the number of values written.
  std::size_t compute(OneBodyKind kind, const PlainShell& a, const PlainShell& b,
                      const PointCharge* charges, std::size_t ncharges, double* out);

 private:
  std::vector<double> ex_, ey_, ez_;  // Hermite expansion coefficients per coordinate
  std::vector<double> r_;             // Hermite Coulomb integrals R_tuv
  std::vector<double> rn_;            // recursion work space
  std::vector<double> w_;             // z-contracted Hermite integrals
  std::vector<double> s_, d_;         // 1-D overlap and second-derivative tables
  std::vector<double> cart_;          // Cartesian result, all components
  std::vector<double> half_;          // half-transformed block
  std::vector<std::array<int, 3>> ca_, cb_;  // Cartesian components of the two shells
};

// Boys function F_0..F_mmax at x.
void boys_function(int mmax, double x, double* out);

}  // namespace quelix::integrals::detail
