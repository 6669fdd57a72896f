#pragma once
// Spin-orbital inputs of the correlation methods: density-fitted three-index factors
// tagged with their index spaces, and antisymmetrised spin-orbital blocks <PQ||RS>
// expanded from spatial four-index integrals.
//
// Spin-orbital P is spatial orbital P/2 with spin P%2 (the two spin-orbitals of one
// spatial orbital are adjacent). Four-index arrays are row-major tensors::Tensor
// values with four axes; every output extent is twice the spatial one.

#include <array>
#include <cstddef>
#include <cstdint>

#include "quelix/core/mat.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/tensors/einsum.hpp"

namespace quelix::mp2 {

// What an axis runs over (one-byte codes).
enum class IndexSpace : std::uint8_t {
  Occupied = 1,
  Virtual = 2,
  Auxiliary = 3,
};

// A dressed three-index factor B[Q, p, q] of shape (naux, n_p, n_q); tags name the
// space of each axis (the first is always Auxiliary). Nothing here reads the tags.
struct BFactor {
  tensors::Tensor array;
  std::array<IndexSpace, 3> tags{IndexSpace::Auxiliary, IndexSpace::Occupied,
                                 IndexSpace::Virtual};
};

// dress_3index(mo3, m) tagged (Auxiliary, space1, space2).
BFactor build_b(const ri::Mo3Array& mo3, const Mat& m, IndexSpace space1, IndexSpace space2);
// (Q, x, y) -> (Q, y, x), tagged (Auxiliary, Virtual, Occupied).
BFactor transpose_b(const BFactor& b);

// <IJ||AB> (2no, 2no, 2nv, 2nv) from v[i,a,j,b] = (ia|jb) of shape (no, nv, no, nv).
tensors::Tensor asym_oovv(const tensors::Tensor& v, std::size_t no, std::size_t nv);
// <IA||BJ> (2no, 2nv, 2nv, 2no) from x[i,b,a,j] = (ib|aj) (no, nv, nv, no) and
// y[i,j,a,b] = (ij|ab) (no, no, nv, nv).
tensors::Tensor asym_ovvo(const tensors::Tensor& x, const tensors::Tensor& y, std::size_t no,
                          std::size_t nv);
// <PQ||RS> over four spaces from x[p,r,q,s] = (pr|qs) (nP, nR, nQ, nS) and
// y[p,s,q,r] = (ps|qr) (nP, nS, nQ, nR).
tensors::Tensor asym_phys(const tensors::Tensor& x, const tensors::Tensor& y, std::size_t n_p,
                          std::size_t n_q, std::size_t n_r, std::size_t n_s);
// <PQ||RS> with all four indices in one space of n orbitals, from v[p,r,q,s] = (pr|qs).
tensors::Tensor asym_same(const tensors::Tensor& v, std::size_t n);

}  // namespace quelix::mp2
