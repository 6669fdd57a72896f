#pragma once
// Two- and three-centre integrals of the tempered error-function kernels
//   terf(r)  = [erf(w (r - r0)) + erf(w (r + r0))] / (2r),   terfc(r) = 1/r - terf(r),
// by McMurchie-Davidson over Cartesian Gaussians with a two-argument boundary function
// G_m(T, U) read from precomputed tables (or summed from its series where no table
// reaches). G_m(T, 0) is the Boys function F_m(T).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "onebody_kernel.hpp"

namespace quelix::integrals::detail {

struct TerfcTable {
  std::int32_t nT = 0, nU = 0, nM = 0, nK = 0;
  double t_spacing = 0.0, u_spacing = 0.0;
  double tmax = 0.0, umax = 0.0;
  std::vector<double> values;  // ((i*nU + j)*nM + m)*nK + k
};

struct TerfcTableSet {
  std::array<TerfcTable, 4> tables;
};

// File name, points per unit, Tmax and Umax of the four tables, in lookup order.
struct TerfcTableSpec {
  const char* file;
  int ppu;
  int tmax;
  int umax;
};
inline constexpr std::array<TerfcTableSpec, 4> kTerfcTableSpecs{{
    {"16_4_2.bin", 16, 4, 2},
    {"8_10_5.bin", 8, 10, 5},
    {"4_20_20.bin", 4, 20, 20},
    {"2_20_80.bin", 2, 20, 80},
}};

// Reads the four tables of `dir`; null when a file is missing, short or malformed.
std::shared_ptr<const TerfcTableSet> load_terfc_tables(const std::string& dir);

// G_m(T, U) interpolated from the first table that covers (T, U); false when none does.
bool interp_G(const TerfcTableSet& tables, double T, double U, int m, int k, double& out);
// G_0 .. G_mmax from the series (Boys values where the kernel is plain Coulomb there).
void terf_G_series(double T, double U, int mmax, double* out);
// F_0 .. F_mmax.
void boys_upto(int mmax, double x, double* out);

std::vector<std::array<int, 3>> cart_components(int l);

// Cartesian blocks; false when no primitive combination was done. `plain` selects the
// Coulomb kernel (tables unused).
bool compute_cart_eri2(const PlainShell& a, const PlainShell& b, const TerfcTableSet* tables,
                       double omega, double r0, bool plain, std::vector<double>& out);
bool compute_cart_eri3(const PlainShell& P, const PlainShell& a, const PlainShell& b,
                       const TerfcTableSet* tables, double omega, double r0, bool plain,
                       std::vector<double>& out);
void transform_cart_to_pure2(const PlainShell& a, const PlainShell& b,
                             const std::vector<double>& cart, std::vector<double>& out);
void transform_cart_to_pure3(const PlainShell& P, const PlainShell& a, const PlainShell& b,
                             const std::vector<double>& cart, std::vector<double>& out);

}  // namespace quelix::integrals::detail
