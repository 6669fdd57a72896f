#pragma once
// Shared pieces of the coupled-cluster drivers: one contraction with the broken-
// invariant convention, element-wise arithmetic, a Pulay extrapolation, the dressed
// three-index factors of the active spaces and the spin-orbital set-up.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "quelix/cc/cc.hpp"
#include "quelix/core/mat.hpp"

namespace quelix::cc::detail {

// One contraction; output axes are a's free axes then b's. A refused contraction is a
// broken internal invariant.
Tensor ein(const Tensor& a, const tensors::Axes& af, const tensors::Axes& ac, const Tensor& b,
           const tensors::Axes& bf, const tensors::Axes& bc);
// sum over every element of a * b (one full contraction of all axes).
double full_dot(const Tensor& a, const Tensor& b);

// x * a + y * b, a new array.
Tensor lin(double x, const Tensor& a, double y, const Tensor& b);
// r += y * b
void add_to(Tensor& r, double y, const Tensor& b);
Tensor zeros(std::vector<std::size_t> shape);
// Element-wise a / d.
Tensor divided(const Tensor& a, const Tensor& d);

// Prints "<method> converged in {k} iterations. E_corr = {:.10}" and returns the result
// (k + 1 amplitude updates made).
CcResult converged(const char* method, std::uint64_t k, double energy, Tensor t2,
                   std::optional<Tensor> t1);

// Pulay extrapolation over the newest stored (vector, error) pairs; with one pair, or
// when every smaller subspace is singular, the vector just given.
class PackedDiis {
 public:
  explicit PackedDiis(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Eigen::VectorXd step(const Eigen::VectorXd& x, const Eigen::VectorXd& e);
  // The same on the flat data of two arrays of one shape; the result has that shape.
  Tensor step(const Tensor& x, const Tensor& e);

 private:
  std::size_t cap_;
  std::deque<Eigen::VectorXd> xs_;
  std::deque<Eigen::VectorXd> es_;
};

// The amplitude iteration every driver runs: iteration k forms new amplitudes from
// the residual of the current ones, extrapolates them with one DIIS history (capacity
// max(diis_subspace, 1), never reset) on the error new - previous, evaluates the
// energy of the extrapolated amplitudes and is converged when k > 0 and the energy
// changed by less than e_conv / 10 (strictly; a NaN never passes), so that the energy
// is within e_conv of the converged one. Every iteration ends with the interrupt
// check, whose "Interrupted by user" error ends the iteration.
class AmplitudeIteration {
 public:
  explicit AmplitudeIteration(const CcOptions& opts)
      : diis_(std::max<std::uint64_t>(opts.diis_subspace, 1)),
        e_conv_(opts.e_conv),
        max_iter_(opts.max_iter) {}
  std::uint64_t max_iter() const { return max_iter_; }
  // DIIS on amplitudes `next` computed from `current`.
  Tensor extrapolate(const Tensor& next, const Tensor& current);
  Eigen::VectorXd extrapolate(const Eigen::VectorXd& next, const Eigen::VectorXd& current);
  // Records the energy of iteration k; true when it passes the test. Throws the
  // interrupt error once the interrupt flag is set.
  bool converged(std::uint64_t k, double energy);

 private:
  PackedDiis diis_;
  double e_conv_;
  std::uint64_t max_iter_;
  double e_prev_ = 0.0;
};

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
// X[a,b,c,d] = sum_Q b[Q,a,c] b[Q,b,d] = (ac|bd), built slab by slab of a on the pool
// so that only this one n^4 array is ever held.
Tensor exchange_block(const Tensor& b);
// 2 x - (x permuted by perm), with one array besides x.
Tensor twice_minus_permuted(const Tensor& x, const std::vector<std::size_t>& perm);

// The spaces of a spin-orbital driver on a closed-shell reference: the occupied count
// from the electron count (checked against the orbital gap), the active and virtual
// coefficient columns and the interleaved spin-orbital energies.
struct SpinSpaces {
  std::uint64_t nocc = 0, no = 0, nv = 0, nbf = 0, naux = 0;
  Mat c_occ, c_vir;
  std::vector<double> eps_o, eps_v;  // 2no and 2nv entries
};
SpinSpaces spin_spaces(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                       std::uint64_t frozen_core);
// d[i,j,a,b] = ((eps_o[i] + eps_o[j]) - eps_v[a]) - eps_v[b]
Tensor pair_denominator(const SpinSpaces& s);

}  // namespace quelix::cc::detail
