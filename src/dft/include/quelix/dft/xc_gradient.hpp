#pragma once
// Nuclear gradients of the exchange-correlation energy at a fixed density matrix.
//
// E_xc = sum_i w_i f(rho_i, sigma_i, tau_i) on an atom-centred grid whose points and
// weights move with the nuclei, so dE_xc/dR has three parts: the motion of the basis
// functions at fixed points, the change of the Becke weights, and the motion of every
// point together with the atom that owns it. The semilocal gradients carry all three
// (LDA, GGA incl. hybrid and range-separated GGA components, tau meta-GGA with a zero
// Laplacian; closed shell and spin-polarised). The VV10 gradient is taken at a frozen
// grid: only the basis functions move.
//
// Every result is a natoms x 3 array (ghost rows included) of dE/dR in hartree per
// bohr. The grid is processed in fixed batches whose partial gradients are added in
// batch order, so the bits do not depend on the number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::dft {

// Points with a density at or below this take no part in the basis-function and
// own-atom terms (they keep their weight term), as in the potential of the SCF.
inline constexpr double kXcGradRhoCut = 1e-10;

// Atom of every basis function from the per-shell atom, first-function and count lists.
std::vector<std::size_t> bf_to_atom(const std::vector<std::size_t>& shell_atoms,
                                    const std::vector<std::size_t>& shell_first,
                                    const std::vector<std::size_t>& shell_counts, std::size_t nbf);

// What the exchange-correlation gradients read of the prepared basis.
struct XcGradBasis {
  const core::BasisSet* basis = nullptr;
  std::vector<std::size_t> function_atom;  // nbf entries
};

// How the batches multiply by a density matrix: Factored takes a positive semidefinite
// density of low rank through a factor D = L L^T (the same gradient to rounding, fewer
// operations where the rank is well below a batch's function count), Dense always uses
// the blocks of D itself.
enum class XcDensityProducts : std::uint8_t { Factored, Dense };

// Closed shell: D is the total density matrix; the functional is evaluated
// unpolarised. `omega` overrides the range-separation parameter of the semilocal
// part (as the SCF's override does). A pruned grid is refused (General, from the
// response grid). Errors: functional resolution (General, "libxc" text), grid,
// basis-function evaluation and budget errors pass through.
Mat xc_gradient_closed_from_density(const core::Molecule& mol, const XcGradBasis& basis,
                                    const Mat& d, const std::string& functional,
                                    const quadrature::AtomicGridSpec& grid,
                                    std::optional<double> omega = std::nullopt,
                                    XcDensityProducts products = XcDensityProducts::Factored);

// Spin-polarised, from the alpha and beta density matrices.
Mat xc_gradient_uks_from_density(const core::Molecule& mol, const XcGradBasis& basis,
                                 const Mat& d_alpha, const Mat& d_beta,
                                 const std::string& functional,
                                 const quadrature::AtomicGridSpec& grid,
                                 std::optional<double> omega = std::nullopt,
                                 XcDensityProducts products = XcDensityProducts::Factored);

// VV10 non-local correlation of the total density D on the plain grid, grid frozen.
Mat vv10_gradient_from_density(const core::Molecule& mol, const XcGradBasis& basis, const Mat& d,
                               const Vv10Params& params, const quadrature::AtomicGridSpec& grid);

}  // namespace quelix::dft
