/*
 * Evaluates the reference spin densities once on the grid and reuses them each time the response
 * is applied to a trial pair. StepFxc drives the sequence: it checks the estimated size against
 * the memory budget, builds the store in place, and only then takes the callback. That order
 * matters because the callback points into the store.
 */
#include "fxc_store.hpp"

#include <fmt/format.h>

#include "kernel.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/dft/functionals.hpp"

namespace quelix::scf {

FxcKernelStore FxcKernelStore::build(const core::Molecule& mol,
                                     const integrals::PreparedBasis& basis,
                                     const quadrature::AtomicGridSpec& grid,
                                     const std::string& functional, const Mat& d_alpha,
                                     const Mat& d_beta) {
  dft::XcDef def = [&] {
    try {
      return dft::xc_def_from_name_nspin(functional, 2);
    } catch (const dft::LibxcError& e) {
      throw QuelixError::general(fmt::format("fxc def for {}: {}", functional, e.message()));
    }
  }();
  const core::BasisSet& set = basis.basis_set;
  if (def.all_lda()) {
    std::unique_ptr<dft::LdaFxcKernel> kernel;
    try {
      kernel = dft::LdaFxcKernel::create(mol, set, std::move(def), grid);
    } catch (const QuelixError& e) {
      // An interruption passes through with its kind intact; other errors are rewrapped as General
      // with the kernel's name in front.
      if (e.kind() == core::ErrorKind::Interrupted) throw;
      throw QuelixError::general("LdaFxcKernel: " + e.message());
    }
    auto [ra, rb] = kernel->reference_density(d_alpha, d_beta);
    return FxcKernelStore(Lda{std::move(ra), std::move(rb), std::move(kernel)});
  }
  std::unique_ptr<dft::GgaFxcKernel> kernel;
  try {
    kernel = dft::GgaFxcKernel::create(mol, set, std::move(def), grid);
  } catch (const QuelixError& e) {
    if (e.kind() == core::ErrorKind::Interrupted) throw;
    throw QuelixError::general("GgaFxcKernel: " + e.message());
  }
  auto reference =
      std::make_unique<dft::UksDensityGrid>(kernel->reference_density(d_alpha, d_beta));
  return FxcKernelStore(Gga{std::move(kernel), std::move(reference)});
}

// The lambdas capture a pointer into kernel_, so moving or destroying the store leaves the
// callback dangling.
FxcResponse FxcKernelStore::response() const {
  if (const Lda* l = std::get_if<Lda>(&kernel_))
    return [l](const Mat& da, const Mat& db) {
      return l->kernel->apply_with_ref(l->rho_alpha, l->rho_beta, da, db);
    };
  const Gga* g = std::get_if<Gga>(&kernel_);
  return [g](const Mat& da, const Mat& db) {
    return g->kernel->apply_with_ref(*g->reference, da, db);
  };
}

// Eight bytes for each of four numbers, a value and three gradient components. With nbf = 100, 3
// atoms and 75 x 302 points per atom this is 3200 x 67950 = 217440000 bytes.
std::uint64_t fxc_store_bytes(std::size_t nbf, std::size_t natoms,
                              const quadrature::AtomicGridSpec& grid) noexcept {
  using core::sat_mul;
  const std::uint64_t points =
      sat_mul(sat_mul(grid.n_radial, static_cast<std::uint64_t>(natoms)), grid.n_angular);
  return sat_mul(sat_mul(8 * 4, static_cast<std::uint64_t>(nbf)), points);
}

StepFxc::StepFxc(std::string_view what, const ScfRun& run, const Mat& d_alpha, const Mat& d_beta) {
  // Both members stay empty, so get() returns null.
  if (!run.rks_xc && !run.uks_xc) return;
  const quadrature::AtomicGridSpec grid = run.cfg.xc_grid.value_or(kDefaultXcGrid);
  const auto nbf = static_cast<std::size_t>(d_alpha.rows());
  try {
    core::check_alloc(what, fxc_store_bytes(nbf, run.mol.atoms.size(), grid),
                      core::available_budget_now(run.setup.budget_bytes));
  } catch (const QuelixError& e) {
    if (e.kind() == ErrorKind::Interrupted) throw;
    throw FxcRefusal(e);
  }
  // Relies on cfg.functional being set whenever the run has an exchange-correlation term.
  store_.emplace(
      FxcKernelStore::build(run.mol, run.basis, grid, *run.cfg.functional, d_alpha, d_beta));
  fxc_ = store_->response();
}

}  // namespace quelix::scf
