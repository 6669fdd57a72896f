#pragma once
// Exchange-correlation response kernels: the first-order change of the alpha and
// beta exchange-correlation potential matrices for a trial change of the alpha
// and beta density matrices, from libxc's spin-polarised second derivatives of
// the semilocal components at a fixed reference density. Exact exchange and VV10
// parameters of the functional are carried but never enter the response.
//
// A kernel evaluates the basis values and gradients on its (unpruned) grid once;
// the second derivatives are evaluated at the caller's reference data, so one
// kernel serves any number of references. The derivatives of the last reference
// are kept: the products of one second-order step or stability check share their
// reference, and libxc's evaluation on the grid is a large part of a product's cost
// (more than the rest of an LDA product). apply_with_ref may run on several
// threads at once; the assembly into matrices shares the kernel's scratch matrix,
// under its lock.

#include <memory>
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

// libxc's spin-polarised derivatives of a functional's semilocal components at a
// set of points (rho: alpha, beta per point; sigma: aa, ab, bb per point), each
// summed over the components with their weights. Per point: frr 3 values (aa, ab,
// bb), frs and fss 6 each in libxc's order, vsigma 3. LDA components add to frr
// alone; with `sigma` empty (an all-LDA functional) only frr is filled. The callers
// refuse meta-GGA components and those without second derivatives first.
struct PolarizedXcDerivatives {
  std::vector<double> frr, frs, fss, vsigma;
};
PolarizedXcDerivatives polarized_xc_derivatives(const XcDef& def, std::span<const double> rho,
                                                std::span<const double> sigma);

// What a kernel is built from: the functional, its grid and the basis values and
// gradients on the grid (values nbf x npts, gradients 3 x nbf x npts, row-major,
// point index fastest).
struct FxcKernelParts {
  XcDef definition;
  std::vector<GridPoint> grid;
  integrals::ao_grid::AoValues ao;
};

// What both kernels hold: the functional, the grid and the basis values on it.
class FxcKernelData {
 public:
  const XcDef& definition() const noexcept { return parts_.definition; }
  const std::vector<GridPoint>& grid() const noexcept { return parts_.grid; }
  std::size_t nbf() const noexcept { return parts_.ao.nbf; }
  std::size_t npts() const noexcept { return parts_.ao.npts; }
  AoBlock block() const noexcept;

  FxcKernelData(const FxcKernelData&) = delete;
  FxcKernelData& operator=(const FxcKernelData&) = delete;

 protected:
  explicit FxcKernelData(FxcKernelParts parts) : parts_(std::move(parts)) {}

  // The unpruned grid of `grid` and the basis values on it, for a functional
  // whose family the kernel has accepted. General QuelixError with the kernel's
  // text when a component has no second derivatives in libxc, or with the
  // evaluator's debug form when the basis values cannot be evaluated (or do not
  // fit the memory budget). `kernel` names the kernel in the text.
  static FxcKernelParts build_parts(const char* kernel, const core::Molecule& mol,
                                    const core::BasisSet& basis, XcDef definition,
                                    const quadrature::AtomicGridSpec& grid);

  // Per-point weights times values.
  Vec weighted(const Vec& values) const;
  // Sum over points of f chi chi^T for the weighted per-point factors f, through
  // the scratch matrix (its lock held by the caller).
  Mat local_term(const Vec& weighted_values, Mat& scratch) const;
  // polarized_xc_derivatives of the functional at (rho, sigma), the same values
  // for the same reference whether evaluated now or kept from the last call.
  std::shared_ptr<const PolarizedXcDerivatives> derivatives_at(std::vector<double> rho,
                                                               std::vector<double> sigma) const;

  FxcKernelParts parts_;
  mutable std::mutex lock_;
  mutable VxcScratch scratch_;  // nbf x npts once applied; 0 x 0 before

 private:
  // The last reference's inputs and derivatives, under their own lock.
  mutable std::mutex kept_lock_;
  mutable std::vector<double> kept_rho_, kept_sigma_;
  mutable std::shared_ptr<const PolarizedXcDerivatives> kept_;
};

// Kernel of a functional whose components are all LDA.
class LdaFxcKernel : public FxcKernelData {
 public:
  // General error "LdaFxcKernel: all sub-functionals must be LDA-family ..." for
  // any other component, else as build_parts.
  static std::unique_ptr<LdaFxcKernel> create(const core::Molecule& mol,
                                              const core::BasisSet& basis, XcDef definition,
                                              const quadrature::AtomicGridSpec& grid);

  // (rho_alpha, rho_beta) on the kernel's points.
  std::pair<Vec, Vec> reference_density(const Mat& d_alpha, const Mat& d_beta) const;
  // (dV_alpha, dV_beta) of the trial pair at the reference densities.
  std::pair<Mat, Mat> apply_with_ref(const Vec& rho_alpha, const Vec& rho_beta, const Mat& dd_alpha,
                                     const Mat& dd_beta) const;

 private:
  using FxcKernelData::FxcKernelData;
};

// Kernel of any LDA/GGA functional (hybrid and range-separated GGA components
// included); meta-GGA components are refused.
class GgaFxcKernel : public FxcKernelData {
 public:
  // General error "GgaFxcKernel: meta-GGA f_xc response ..." for a meta-GGA
  // component, else as build_parts.
  static std::unique_ptr<GgaFxcKernel> create(const core::Molecule& mol,
                                              const core::BasisSet& basis, XcDef definition,
                                              const quadrature::AtomicGridSpec& grid);

  UksDensityGrid reference_density(const Mat& d_alpha, const Mat& d_beta) const;
  std::pair<Mat, Mat> apply_with_ref(const UksDensityGrid& reference, const Mat& dd_alpha,
                                     const Mat& dd_beta) const;

 private:
  using FxcKernelData::FxcKernelData;
};

}  // namespace quelix::dft
