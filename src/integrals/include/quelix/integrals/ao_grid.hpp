#pragma once
// Contracted Gaussian basis functions, and their first and second Cartesian
// derivatives, at arbitrary points and on regular cube grids: closed-form sums
// over primitives, no integral engine. Function order is that of the prepared
// basis (atoms in molecule order, each atom's element shells in basis order,
// each shell's components contiguous).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::integrals::ao_grid {

// The error of grid evaluation. It is a General QuelixError whose message is
// the display text, so callers that only pass errors on need nothing special.
class GtoEvalError : public QuelixError {
 public:
  enum class Kind { MissingElement, UnsupportedL, OutOfBudget };
  static GtoEvalError missing_element(std::int32_t z);
  static GtoEvalError unsupported_l(std::int32_t l);
  static GtoEvalError out_of_budget(std::string text);
  Kind gto_kind() const noexcept { return gto_kind_; }
  // Variant name and field, e.g. MissingElement { z: 8 }.
  const std::string& gto_debug() const noexcept { return debug_; }

 private:
  GtoEvalError(Kind kind, std::string display, std::string debug)
      : QuelixError(ErrorKind::General, std::move(display)), gto_kind_(kind), debug_(std::move(debug)) {}
  Kind gto_kind_;
  std::string debug_;
};

// The kind of buffer named in the budget message of the point evaluators.
enum class AoGridKind { ValueAndGrad, ValueGradHess };

// A regular grid in bohr; evaluation reads only the diagonal of `axes`.
struct GridSpec {
  std::array<double, 3> origin{};
  std::array<std::size_t, 3> counts{};
  std::array<std::array<double, 3>, 3> axes{};

  static GridSpec bounding_box(const core::Molecule& mol, double margin, double spacing);
};

using Point = std::array<double, 3>;

// Values (nbf, npts), gradients (3, nbf, npts) and Hessians (3, 3, nbf, npts),
// row-major, element [.., mu, p].
struct AoValues {
  std::size_t nbf = 0, npts = 0;
  std::vector<double> values;
  std::vector<double> gradients;
  std::vector<double> hessians;
};

// Number of functions of a shell.
std::size_t shell_nfunc(std::int32_t l, bool pure) noexcept;

std::vector<LocatedShell> collect_shells(const core::Molecule& mol, const core::BasisSet& basis);
std::size_t nbasis(const core::Molecule& mol, const core::BasisSet& basis);
std::size_t nbasis(std::span<const LocatedShell> shells);

// The distance from its centre beyond which every component of the shell and
// of its first derivatives stays below `threshold` in magnitude (0 for a shell
// whose values never reach it). Grid work skips shells farther than this from
// a block of points.
double shell_extent(const LocatedShell& shell, double threshold);

// A bound on the magnitude of every component of the shell's values and of their
// derivatives up to `order` (0, 1 or 2), at every point whose distance from the
// shell's centre lies in [rmin, rmax]: the evaluators' numbers stay below it up to
// rounding. Grid work skips shells whose bound over a block of points is negligible.
double shell_bound(const LocatedShell& shell, double rmin, double rmax, int order);

// Values of one shell's components at displacement (dx, dy, dz) = point - centre.
void eval_shell(const LocatedShell& shell, std::span<double> out, double dx, double dy, double dz);

// Values only, serial.
Mat eval_basis_on_points(const core::Molecule& mol, const core::BasisSet& basis,
                         std::span<const Point> points);
// Values and gradients, after a budget check.
AoValues eval_basis_and_grad_on_points(const core::Molecule& mol, const core::BasisSet& basis,
                                       std::span<const Point> points);
// Values and gradients without a budget check (callers that plan their own memory).
AoValues eval_basis_and_grad_on_points_unchecked(std::span<const LocatedShell> shells,
                                                 std::size_t nbf, std::span<const Point> points);
// The same values and gradients written into caller storage, on the calling
// thread: values (nbf x npts) and gradients (3 planes of nbf x npts), every
// element overwritten. nbf must be the shells' function count.
void eval_basis_and_grad_into(std::span<const LocatedShell> shells, std::size_t nbf,
                              std::span<const Point> points, double* values, double* gradients);
// Values, gradients and Hessians, after a budget check.
AoValues eval_basis_grad_hess_on_points(const core::Molecule& mol, const core::BasisSet& basis,
                                        std::span<const Point> points);
// Values, gradients and Hessians of the given shells without a budget check.
AoValues eval_basis_grad_hess_on_points_unchecked(std::span<const LocatedShell> shells,
                                                  std::size_t nbf, std::span<const Point> points);
// Values, gradients and the six distinct second derivatives (planes xx, xy, xz, yy,
// yz, zz) written into caller storage, on the calling thread: values (nbf x npts),
// gradients (3 planes of nbf x npts) and second derivatives (6 planes), every
// element overwritten. The numbers are those of eval_basis_grad_hess_on_points up to
// rounding.
void eval_basis_grad_hess6_into(std::span<const LocatedShell> shells, std::size_t nbf,
                                std::span<const Point> points, double* values, double* gradients,
                                double* hessians);
// Values on a cube grid, column (i ny + j) nz + k.
Mat eval_basis_on_grid(const core::Molecule& mol, const core::BasisSet& basis, const GridSpec& grid);

// The budget messages, for callers that check before evaluating.
std::uint64_t ao_grid_bytes(AoGridKind kind, std::size_t nbf, std::size_t npts) noexcept;
void check_ao_grid_budget(AoGridKind kind, std::size_t nbf, std::size_t npts);

}  // namespace quelix::integrals::ao_grid
