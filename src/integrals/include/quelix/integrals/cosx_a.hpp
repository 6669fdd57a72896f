#pragma once
// The matrix A_mu,nu(r_g) = <mu| 1/|r - r_g| |nu> of a unit charge at one point, through
// a nuclear-attraction engine: the cross-check backend of seminumerical exchange.

#include <array>
#include <cstddef>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/cosx_screen.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::integrals {

struct CosxAMatrix {
  Mat a;                        // nbf x nbf, exactly symmetric
  std::size_t evaluated = 0;    // shell pairs computed
  std::size_t visited = 0;      // shell pairs considered
};

// `engine` is a nuclear-attraction engine (Engine::new_1e, Nuclear) of `basis`, used
// exclusively; its charges are left set to the point. With bounds and threshold > 0,
// pairs whose bound stays below the threshold are skipped (exact zeros). Error
// (General): "cosx a_matrix_at_point: set_point_charges failed (rc={})".
CosxAMatrix a_matrix_at_point_with(Engine& engine, const PreparedBasis& basis,
                                   const std::array<double, 3>& point, const PairBounds* bounds,
                                   double threshold);

}  // namespace quelix::integrals
