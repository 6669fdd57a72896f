#pragma once
// The stability checks of the open-shell entries on the Hessian of the energy their
// run minimised. The Davidson iteration itself and the checks on the exact four-centre
// Hessian are declared with the second-order steps (second_order.hpp); the forms here
// take the two-electron response of the run's own fitted J/K, so that a run whose
// Coulomb or exchange matrices are fitted is checked on the Hessian of its fitted
// energy: the exact Hessian differs from it by the fitting error, the size of the
// instability threshold on a zero mode.

#include <optional>

#include "fock_assembly.hpp"
#include "kernel.hpp"
#include "quelix/jk/screening.hpp"
#include "second_order.hpp"

namespace quelix::scf {

// (dD_alpha, dD_beta) -> (J[dD_alpha + dD_beta] - x K[dD_alpha], ... - x K[dD_beta]) by the
// J/K method of `run` (fock_assembly.hpp) when that method is the fitted one; nothing
// (get() null) for the others, whose checks take one combined direct pass per product.
class RunTwoElectron {
 public:
  // From the run's own assembly `fock` (prepared as for the loops), borrowed rather than
  // prepared again: it must outlive this object.
  RunTwoElectron(const ScfRun& run, FockAssembly& fock);
  RunTwoElectron(const RunTwoElectron&) = delete;
  RunTwoElectron& operator=(const RunTwoElectron&) = delete;

  // Null unless the run's J and K are fitted.
  const SpinJk* get() const noexcept { return response_ ? &*response_ : nullptr; }

 private:
  std::optional<SpinJk> response_;  // borrows the caller's assembly
};

// uhf_lowest_hessian_mode and rohf_lowest_hessian_mode with the two-electron part of
// every product from `two_electron` (the direct combined pass when null).
HessianMode uhf_lowest_hessian_mode(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                    double unstable_below, double tol,
                                    std::uint64_t max_products, const SpinJk* two_electron);
RohfHessianMode rohf_lowest_hessian_mode(const core::ParallelContext& ctx,
                                         const RohfNewtonInputs& in, double unstable_below,
                                         double tol, std::uint64_t max_products,
                                         const SpinJk* two_electron);

}  // namespace quelix::scf
