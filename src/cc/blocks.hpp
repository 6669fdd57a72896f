#pragma once
// Shared pieces of the closed-shell drivers: one contraction with the fatal-stop
// convention, and the dressed three-index factors of the active spaces.

#include "quelix/cc/cc.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::cc::detail {

// One contraction; output axes are a's free axes then b's. A failed contraction is an
// internal fault that stops the process.
Tensor ein(const Tensor& a, const tensors::Axes& af, const tensors::Axes& ac, const Tensor& b,
           const tensors::Axes& bf, const tensors::Axes& bc);

// B[Q,p,q] with (pq|rs) = sum_Q B[Q,p,q] B[Q,r,s], for the occupied-virtual,
// occupied-occupied and virtual-virtual pairs.
struct DressedFactors {
  Tensor ov, oo, vv;
};
DressedFactors dressed_factors(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const Mat& c_occ, const Mat& c_vir);
// X[p,q,r,s] = sum_Q left[Q,p,q] right[Q,r,s]
Tensor chemist_block(const Tensor& left, const Tensor& right);

}  // namespace quelix::cc::detail
