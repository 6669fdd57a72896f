#pragma once
// The exchange-correlation response of the Kohn-Sham second-order steps: the
// analytic kernel f_xc of an LDA or GGA functional at one pair of reference spin
// densities, handed out as the callback the Newton and augmented-Hessian steps
// call in every Hessian product. Exact exchange is added by the steps themselves;
// the non-local VV10 correlation has no response here, so its share of the Hessian
// is left out (the gradient, and hence the converged state, still includes it).
//
// A store is built for one second-order step and dropped after it; the callback
// borrows the store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/dft/fxc.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/quadrature/grid.hpp"
#include "second_order.hpp"

namespace quelix::scf {

struct ScfRun;

class FxcKernelStore {
 public:
  // Resolves `functional` for two spins and builds the LDA kernel when every
  // component is LDA, the GGA kernel otherwise, at (D_alpha, D_beta). General
  // errors: "fxc def for {name}: {resolver debug form}", "LdaFxcKernel: {text}",
  // "GgaFxcKernel: {text}".
  static FxcKernelStore build(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const quadrature::AtomicGridSpec& grid, const std::string& functional,
                              const Mat& d_alpha, const Mat& d_beta);

  // (dD_alpha, dD_beta) -> (dV_alpha, dV_beta); borrows the store.
  FxcResponse response() const;

  bool is_lda() const noexcept { return std::holds_alternative<Lda>(kernel_); }

 private:
  struct Lda {
    Vec rho_alpha, rho_beta;
    std::unique_ptr<dft::LdaFxcKernel> kernel;
  };
  struct Gga {
    std::unique_ptr<dft::GgaFxcKernel> kernel;
    std::unique_ptr<dft::UksDensityGrid> reference;
  };
  explicit FxcKernelStore(std::variant<Lda, Gga> kernel) : kernel_(std::move(kernel)) {}

  std::variant<Lda, Gga> kernel_;
};

// Bytes of the basis values and gradients a store keeps: 8 x 4 x nbf x (radial x
// atoms x angular), saturating.
std::uint64_t fxc_store_bytes(std::size_t nbf, std::size_t natoms,
                              const quadrature::AtomicGridSpec& grid) noexcept;

// What the memory check of each loop names.
inline constexpr std::string_view kRhfFxcWhat =
    "RHF/RKS Newton f_xc kernel (duplicate chi+dchi cache on the live KS grid)";
inline constexpr std::string_view kUhfFxcWhat =
    "UHF/UKS Newton f_xc kernel (duplicate chi+dchi cache on the live KS grid)";
inline constexpr std::string_view kRohfFxcWhat =
    "ROHF/ROKS second-order f_xc kernel (duplicate chi+dchi cache on the live KS grid)";

// StepFxc's refusal of a response kernel that does not fit the memory budget: a
// QuelixError of its own type, so that a stability check (an addition to a converged
// run) can tell it from every other error and report it, where any other error ends
// the call.
class FxcRefusal : public QuelixError {
 public:
  explicit FxcRefusal(const QuelixError& e) : QuelixError(e) {}
};

// The response of one second-order step of a loop: for a Kohn-Sham run a store at
// (D_alpha, D_beta) on the run's exchange-correlation grid, built after its size
// has been checked against what is left of the run's memory budget (FxcRefusal,
// a General error naming `what`, when it does not fit); nothing for Hartree-Fock.
class StepFxc {
 public:
  StepFxc(std::string_view what, const ScfRun& run, const Mat& d_alpha, const Mat& d_beta);
  StepFxc(const StepFxc&) = delete;
  StepFxc& operator=(const StepFxc&) = delete;

  // The callback for the step's inputs; null for Hartree-Fock.
  const FxcResponse* get() const noexcept { return fxc_ ? &*fxc_ : nullptr; }

 private:
  std::optional<FxcKernelStore> store_;
  std::optional<FxcResponse> fxc_;  // borrows store_
};

}  // namespace quelix::scf
