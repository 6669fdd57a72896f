#pragma once
// The exchange-correlation response callbacks of the Kohn-Sham second-order steps,
// built on the run's exchange-correlation term at the current densities. The term
// must outlive the callback.

#include "quelix/core/mat.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "second_order.hpp"

namespace quelix::scf {

// Closed shell at the spin-summed density: (D1, D1) -> (V, V) with V the response of
// the potential to the total trial density 2 D1.
FxcResponse closed_shell_fxc_response(RhfXcTerm& xc, const Mat& density);

// Open shell at (D_alpha, D_beta): (dD_alpha, dD_beta) -> (dV_alpha, dV_beta).
FxcResponse open_shell_fxc_response(UksXcTerm& xc, const Mat& d_alpha, const Mat& d_beta);

}  // namespace quelix::scf
