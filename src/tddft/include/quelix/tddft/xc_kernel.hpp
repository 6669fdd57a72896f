#pragma once
// The exchange–correlation part of the singlet response matrix of a closed-shell
// Kohn–Sham reference: (ia|f_xc|jb) from libxc's second derivatives at the
// ground-state density, on the reference's own exchange–correlation grid.
// LDA and GGA components (global hybrids through their semilocal part) are
// built; meta-GGA, range-separated and VV10 functionals are refused.

#include <cstdint>
#include <memory>
#include <string>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/ks.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::tddft {

// The functional of the reference and the grid its SCF integrated on.
struct XcKernelSettings {
  std::string functional;
  quadrature::AtomicGridSpec grid = dft::kDefaultXcGrid;
};

// The spin-polarised definition of `name` when its kernel can be built; General
// errors naming what is missing otherwise (and the resolver's own errors).
dft::XcDef kernel_functional(const std::string& name);

// Points whose values are held together while the kernel is contracted.
inline constexpr std::size_t kKernelBatchPoints = 128;

// Consecutive batches are contracted together: their transition-density columns
// (and weighted images) fill one group of about kKernelGroupBytes, within these
// column bounds, before the group is added to K tile by tile.
inline constexpr std::uint64_t kKernelGroupBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kKernelMinGroupColumns = 1024;
inline constexpr std::uint64_t kKernelMaxGroupColumns = 32768;
// Order of the square tiles of K, one pool task each.
inline constexpr Eigen::Index kKernelTile = 256;

// Columns of one group of a u-pair kernel.
Eigen::Index kernel_group_columns(std::uint64_t u) noexcept;

// f64 elements of the work of one group of a u-pair kernel (transition densities,
// their gradients and their weighted images).
std::uint64_t xc_kernel_batch_elements(std::uint64_t u) noexcept;

// How K is contracted over the grid: by the (ia) pair columns of groups of batches
// (tiles of K), or by blocks over (occupied orbital, basis function) pairs that keep
// only the functions significant at each batch and are taken to the virtual orbitals
// at the end. The two give the same K up to rounding; Auto takes the one with fewer
// multiply-adds (the blocks once the molecule is large enough for its functions to
// be local to the batches).
enum class KernelRoute : std::uint8_t { Auto, PairColumns, AoBlocks };

// f64 elements of the occupied-pair blocks of the block route (nocc (nocc + 1) / 2 blocks of
// nbf x nbf).
std::uint64_t xc_kernel_block_elements(std::uint64_t nocc, std::uint64_t nbf) noexcept;

// K[ia, jb] = sum_g w_g [ f rho_ia rho_jb + gradient terms ], ia = i * nvir + a,
// the singlet combination (f_aa + f_ab) of the spin kernels; exactly symmetric.
// `density` is the total closed-shell AO density; c_occ and c_vir hold the MO
// columns of the pairs. Runs on the pool; the sums have one order whatever the
// number of threads, so the result does not depend on it.
Mat singlet_xc_kernel(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const XcKernelSettings& xc, const Mat& density, const Mat& c_occ,
                      const Mat& c_vir, KernelRoute route = KernelRoute::Auto);

// Products of the singlet kernel with trial vectors, K x, without forming K: each
// vector's transition density and its gradient on the grid, their images under
// the point's kernel, and that potential taken back to the (ia) pairs. The grid,
// the batches and the point kernels are those of singlet_xc_kernel, so K x agrees
// with the formed K times x up to rounding. Each product costs about four times
// the grid work of one Kohn–Sham potential per vector, against nocc^2 / 2 such
// potentials for the whole K.
class XcKernelProducts {
 public:
  // Groups of batches, each summing into its own potentials in batch order.
  static constexpr std::size_t kMaxGroups = 32;
  // Largest number of vectors taken through the grid together.
  static constexpr std::size_t kMaxVectors = 16;

  // `vectors`: how many vectors go through the grid together (1 ... kMaxVectors);
  // their group potentials take vectors * potential_elements(nbf) f64 values. The
  // basis values on the grid are kept between products when they take at most
  // `keep_values_bytes`, and evaluated again for every product otherwise.
  XcKernelProducts(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                   const XcKernelSettings& xc, const Mat& density, const Mat& c_occ,
                   const Mat& c_vir, std::size_t vectors, std::uint64_t keep_values_bytes);
  ~XcKernelProducts();
  XcKernelProducts(const XcKernelProducts&) = delete;
  XcKernelProducts& operator=(const XcKernelProducts&) = delete;

  // The rows of K x for the rows x (each nocc * nvir long, ia = i * nvir + a). Runs
  // on the pool; the sums have one order whatever the number of threads.
  Mat apply(const Mat& x) const;

  // f64 elements of the group potentials of one vector.
  static std::uint64_t potential_elements(std::uint64_t nbf) noexcept;

 private:
  struct Grid;
  std::unique_ptr<Grid> grid_;
  Mat c_occ_, c_vir_;
  std::size_t vectors_ = 1;
};

}  // namespace quelix::tddft
