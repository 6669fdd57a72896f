/*
 * Expands spatial-orbital integral blocks into antisymmetrised spin-orbital tensors, and builds
 * and transposes tagged three-index factors. A spin-orbital index p stands for spatial orbital p /
 * 2 with spin p & 1, so the two spins of an orbital are neighbours and each axis doubles in
 * length. The asym_ functions hand expand a direct and an exchange callback, which test the spins
 * first and then read the spatial input through at4.
 */
#include "quelix/mp2/spinorbital.hpp"

#include "quelix/core/error.hpp"

namespace quelix::mp2 {

namespace {

// Bounds-checked element of a four-axis input.
double at4(const tensors::Tensor& t, std::size_t i, std::size_t j, std::size_t k, std::size_t l) {
  // The rank test comes first because the next check reads shape[0] to shape[3].
  QUELIX_ASSERT(t.shape.size() == 4, "array index out of bounds");
  QUELIX_ASSERT(i < t.shape[0] && j < t.shape[1] && k < t.shape[2] && l < t.shape[3],
                "array index out of bounds");
  return t.data[((i * t.shape[1] + j) * t.shape[2] + k) * t.shape[3] + l];
}

tensors::Tensor zeros4(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  tensors::Tensor t;
  t.shape = {a, b, c, d};
  t.data.assign(a * b * c * d, 0.0);
  return t;
}

bool same_spin(std::size_t p, std::size_t q) { return (p & 1u) == (q & 1u); }

// Visits every element [P,Q,R,S] of a (2a, 2b, 2c, 2d) output in order and stores
// direct - exchange; a term whose spin condition fails is not evaluated.
template <class Direct, class Exchange>
tensors::Tensor expand(std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                       Direct&& direct_ok_value, Exchange&& exchange_ok_value) {
  tensors::Tensor out = zeros4(2 * a, 2 * b, 2 * c, 2 * d);
  std::size_t idx = 0;
  // idx advances with the innermost loop, so the loop nesting must keep the row-major order that
  // at4 uses, last axis fastest.
  for (std::size_t p = 0; p < 2 * a; ++p)
    for (std::size_t q = 0; q < 2 * b; ++q)
      for (std::size_t r = 0; r < 2 * c; ++r)
        for (std::size_t s = 0; s < 2 * d; ++s, ++idx)
          out.data[idx] = direct_ok_value(p, q, r, s) - exchange_ok_value(p, q, r, s);
  return out;
}

}  // namespace

BFactor build_b(const ri::Mo3Array& mo3, const Mat& m, IndexSpace space1, IndexSpace space2) {
  ri::Mo3Array dressed = ri::dress_3index(mo3, m);
  BFactor b;
  // The extents are read before the data is moved out of dressed.
  b.array.shape = {dressed.naux, dressed.np, dressed.nq};
  b.array.data = std::move(dressed.data);
  b.tags = {IndexSpace::Auxiliary, space1, space2};
  return b;
}

BFactor transpose_b(const BFactor& b) {
  const std::size_t naux = b.array.shape[0], np = b.array.shape[1], nq = b.array.shape[2];
  BFactor out;
  out.array.shape = {naux, nq, np};
  out.array.data.assign(naux * np * nq, 0.0);
  for (std::size_t q0 = 0; q0 < naux; ++q0)
    for (std::size_t x = 0; x < nq; ++x)
      for (std::size_t y = 0; y < np; ++y)
        out.array.data[(q0 * nq + x) * np + y] = b.array.data[(q0 * np + y) * nq + x];
  // The tags are fixed rather than swapped from b.tags, so b has to be an occupied-virtual factor.
  out.tags = {IndexSpace::Auxiliary, IndexSpace::Virtual, IndexSpace::Occupied};
  return out;
}

// Element [i,j,a,b] is (ia|jb) - (ib|ja), with v stored as [i,a,j,b]. For i=0, j=2, a=0, b=2 both
// spin tests pass and the result is v[0,0,1,1] - v[0,1,1,0]; for i=0, j=1, a=0, b=1 only the
// direct term v[0,0,0,0] survives.
tensors::Tensor asym_oovv(const tensors::Tensor& v, std::size_t no, std::size_t nv) {
  return expand(
      no, no, nv, nv,
      [&](std::size_t i, std::size_t j, std::size_t a, std::size_t b) {
        return same_spin(i, a) && same_spin(j, b) ? at4(v, i / 2, a / 2, j / 2, b / 2) : 0.0;
      },
      [&](std::size_t i, std::size_t j, std::size_t a, std::size_t b) {
        return same_spin(i, b) && same_spin(j, a) ? at4(v, i / 2, b / 2, j / 2, a / 2) : 0.0;
      });
}

// Two inputs are needed because the terms pair different spaces: x is [occ,vir,vir,occ] and y is
// [occ,occ,vir,vir].
tensors::Tensor asym_ovvo(const tensors::Tensor& x, const tensors::Tensor& y, std::size_t no,
                          std::size_t nv) {
  return expand(
      no, nv, nv, no,
      [&](std::size_t i, std::size_t a, std::size_t b, std::size_t j) {
        return same_spin(i, b) && same_spin(a, j) ? at4(x, i / 2, b / 2, a / 2, j / 2) : 0.0;
      },
      [&](std::size_t i, std::size_t a, std::size_t b, std::size_t j) {
        return same_spin(i, j) && same_spin(a, b) ? at4(y, i / 2, j / 2, a / 2, b / 2) : 0.0;
      });
}

// Turns pair-ordered inputs into <pq||rs>: x is laid out [p,r,q,s] and y [p,s,q,r], in spatial
// extents, so the two shapes differ when n_r and n_s do.
tensors::Tensor asym_phys(const tensors::Tensor& x, const tensors::Tensor& y, std::size_t n_p,
                          std::size_t n_q, std::size_t n_r, std::size_t n_s) {
  return expand(
      n_p, n_q, n_r, n_s,
      [&](std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
        return same_spin(p, r) && same_spin(q, s) ? at4(x, p / 2, r / 2, q / 2, s / 2) : 0.0;
      },
      [&](std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
        return same_spin(p, s) && same_spin(q, r) ? at4(y, p / 2, s / 2, q / 2, r / 2) : 0.0;
      });
}

tensors::Tensor asym_same(const tensors::Tensor& v, std::size_t n) {
  return asym_phys(v, v, n, n, n, n);
}

}  // namespace quelix::mp2
