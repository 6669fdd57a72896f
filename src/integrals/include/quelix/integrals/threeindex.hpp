#pragma once
// Dense density-fitting integrals of one two-electron operator: the two-centre metric
// (P|Q) over an auxiliary basis and the three-centre integrals (P|mu nu) between an
// auxiliary and an orbital basis (all auxiliary functions, a contiguous band of them,
// or all of them with QQR screening).
//
// Every routine builds its engines at precision 1e-14, throws the engine-construction
// QuelixError unchanged (before computing anything) and otherwise returns a complete,
// freshly allocated array. Arrays start zero-filled: blocks the integral library
// screens out (or that QQR skips) stay exactly 0.0. All routines may be called from any
// thread, pool workers included, and block until the result is complete. Results do not
// depend on the number of threads: every element is written from one integral block.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/zeroed_buffer.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

class QqrBounds3;

// A three-index array (rows, nbf, nbf), dense row-major with the last index fastest:
// element [r, mu, nu] at (r*nbf + mu)*nbf + nu. Every nbf x nbf slice is symmetric and
// both triangles are stored.
struct Eri3Array {
  std::size_t rows = 0;
  std::size_t nbf = 0;
  std::vector<double> data;  // rows * nbf * nbf values

  double operator()(std::size_t r, std::size_t mu, std::size_t nu) const {
    return data[(r * nbf + mu) * nbf + nu];
  }
  // Start of row r (nbf * nbf values).
  const double* row(std::size_t r) const { return data.data() + r * nbf * nbf; }
  double* row(std::size_t r) { return data.data() + r * nbf * nbf; }
};

// The metric (P|Q), naux x naux, both triangles stored (exactly symmetric).
Mat coulomb_metric_2c(const Operator& op, const PreparedBasis& aux);

// (P|mu nu) for every auxiliary function: rows = naux, row P = auxiliary function P.
Eri3Array eri3_tensor(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux);

// The band [p0, p1) of auxiliary functions: rows = p1 - p0, row r = function p0 + r.
// The caller guarantees p0 <= p1 <= naux. Only auxiliary shells that overlap the band
// are computed; a shell cut by a band edge is computed in full and only the band's
// functions are kept.
Eri3Array eri3_block(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                     std::size_t p0, std::size_t p1);

// The orbital function pairs that a packed three-index row keeps: the symmetry-unique
// pairs (mu >= nu) of the shell pairs (i >= j) that survive screening. Packed index order:
// shell pairs in the order (0,0), (1,0), (1,1), (2,0), ... (i fastest-growing, j <= i),
// within a pair (i > j) a*nj + b, within a diagonal pair (i, i) a(a+1)/2 + b with b <= a,
// for the functions mu = off_i + a, nu = off_j + b. A packed row of a slice (P|mu nu)
// holds value k at (P| mu[k] nu[k]); every pair left out is 0 in the full slice.
struct Eri3Pairs {
  static constexpr std::uint64_t kDropped = ~std::uint64_t{0};

  std::size_t nao = 0;
  std::size_t nshells = 0;
  // Per shell pair i(i+1)/2 + j: its first packed index, or kDropped.
  std::vector<std::uint64_t> shell_pair_start;
  std::vector<std::uint32_t> mu, nu;  // the functions of every packed index

  std::size_t size() const { return mu.size(); }
  // Whether every function pair is kept (the packed row is the full lower triangle).
  bool complete() const { return size() == nao * (nao + 1) / 2; }
  bool kept(std::size_t i, std::size_t j) const {
    return shell_pair_start[i * (i + 1) / 2 + j] != kDropped;
  }
};

// Every shell pair of `basis`.
Eri3Pairs all_eri3_pairs(const PreparedBasis& basis);
// The shell pairs (i, j) whose bound Q_ij * max_P sqrt((P|P)) on every |(P|mu nu)| is at
// least `threshold` (Q the Schwarz bound of `op`). Operators without Schwarz bounds keep
// every pair. Errors: the engines' errors.
Eri3Pairs significant_eri3_pairs(const Operator& op, const PreparedBasis& basis,
                                 const PreparedBasis& aux, double threshold);

// The band [p0, p1) packed on `pairs`: (p1 - p0) rows of pairs.size() values, row-major,
// row r = auxiliary function p0 + r. Shell pairs that `pairs` drops are not computed.
// The caller guarantees p0 <= p1 <= naux.
std::vector<double> eri3_block_packed(const Operator& op, const PreparedBasis& basis,
                                      const PreparedBasis& aux, const Eri3Pairs& pairs,
                                      std::size_t p0, std::size_t p1);
// The same values in a buffer whose zeros are written on the pool (for the large bands of
// the three-index store, where clearing on one thread would take longer than the fill).
core::ZeroedBuffer eri3_block_packed_buffer(const Operator& op, const PreparedBasis& basis,
                                            const PreparedBasis& aux, const Eri3Pairs& pairs,
                                            std::size_t p0, std::size_t p1);

// The full tensor with every triple (P shell, mu shell, nu shell <= mu) skipped whose
// QQR estimate is below `threshold` (strictly; NaN estimates are computed).
struct ScreenedEri3 {
  Eri3Array tensor;
  std::uint64_t kept = 0;        // triples computed for which the library delivered a block
  std::uint64_t considered = 0;  // triples visited: naux_shells * nsh(nsh+1)/2
};
ScreenedEri3 eri3_tensor_screened_qqr(const Operator& op, const PreparedBasis& basis,
                                      const PreparedBasis& aux, const QqrBounds3& bounds,
                                      double threshold);

}  // namespace quelix::integrals
