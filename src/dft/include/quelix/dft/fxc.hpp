#pragma once
// Exchange-correlation response kernels: the first-order change of the alpha and
// beta exchange-correlation potential matrices for a trial change of the alpha
// and beta density matrices, from libxc's spin-polarised second derivatives of
// the semilocal components at a fixed reference density. Exact exchange and VV10
// parameters of the functional are carried but never enter the response.
//
// A kernel evaluates the basis values and gradients on its (unpruned) grid once;
// every apply re-evaluates the second derivatives at the caller's reference data,
// so one kernel serves any number of references. apply_with_ref may run on several
// threads at once; only the assembly into matrices shares the kernel's scratch
// matrix, under its lock.

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/dft/density.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/vxc.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::dft {

// What both kernels hold: the functional, the grid and the basis values on it.
class FxcKernelData {
 public:
  const XcDef& definition() const noexcept { return definition_; }
  const std::vector<GridPoint>& grid() const noexcept { return grid_; }
  std::size_t nbf() const noexcept { return ao_.nbf; }
  std::size_t npts() const noexcept { return ao_.npts; }
  AoBlock block() const noexcept;

  FxcKernelData(const FxcKernelData&) = delete;
  FxcKernelData& operator=(const FxcKernelData&) = delete;

 protected:
  // Throws a General QuelixError with the kernel's text when the functional has
  // no second derivatives, or the basis values cannot be evaluated (the
  // evaluator's debug form). `kernel` names the kernel in the text.
  FxcKernelData(const char* kernel, const core::Molecule& mol, const core::BasisSet& basis,
                XcDef definition, const quadrature::AtomicGridSpec& grid);

  // Per-point weights times values.
  Vec weighted(const Vec& values) const;
  // Sum over points of w chi chi^T for the per-point factors (scratch held).
  Mat local_term(const Vec& weighted_values, Mat& scratch) const;

  XcDef definition_;
  std::vector<GridPoint> grid_;
  integrals::ao_grid::AoValues ao_;
  mutable std::mutex lock_;
  mutable VxcScratch scratch_;  // nbf x npts once applied; 0 x 0 before
};

// Kernel of a functional whose components are all LDA.
class LdaFxcKernel : public FxcKernelData {
 public:
  LdaFxcKernel(const core::Molecule& mol, const core::BasisSet& basis, XcDef definition,
               const quadrature::AtomicGridSpec& grid);

  // (rho_alpha, rho_beta) on the kernel's points.
  std::pair<Vec, Vec> reference_density(const Mat& d_alpha, const Mat& d_beta) const;
  // (dV_alpha, dV_beta) of the trial pair at the reference densities.
  std::pair<Mat, Mat> apply_with_ref(const Vec& rho_alpha, const Vec& rho_beta, const Mat& dd_alpha,
                                     const Mat& dd_beta) const;
};

// Kernel of any LDA/GGA functional (hybrid and range-separated GGA components
// included); meta-GGA components are refused.
class GgaFxcKernel : public FxcKernelData {
 public:
  GgaFxcKernel(const core::Molecule& mol, const core::BasisSet& basis, XcDef definition,
               const quadrature::AtomicGridSpec& grid);

  UksDensityGrid reference_density(const Mat& d_alpha, const Mat& d_beta) const;
  std::pair<Mat, Mat> apply_with_ref(const UksDensityGrid& reference, const Mat& dd_alpha,
                                     const Mat& dd_beta) const;
};

}  // namespace quelix::dft
