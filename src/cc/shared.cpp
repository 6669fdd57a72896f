// Contractions, element-wise arithmetic, the Pulay extrapolation and the orbital
// set-up shared by the coupled-cluster drivers.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::cc::detail {

// Contracts axes ac of a with axes bc of b, paired in list order, and keeps the rest: the result's
// axes are a's af followed by b's bf. With factors shaped {Q,i,a} and {Q,j,b}, free axes {1,2} and
// contracted axis {0} on both sides give {i,a,j,b}.
Tensor ein(const Tensor& a, const tensors::Axes& af, const tensors::Axes& ac, const Tensor& b,
           const tensors::Axes& bf, const tensors::Axes& bc) {
  std::vector<std::size_t> shape;
  for (std::size_t ax : af) shape.push_back(a.shape[ax]);
  for (std::size_t ax : bf) shape.push_back(b.shape[ax]);
  try {
    return tensors::einsum_binary_batched(a.view(), {}, af, ac, b.view(), {}, bf, bc, shape, 1.0);
  } catch (const tensors::TensorError& e) {
    // The shapes come from the amplitudes' own dimensions: a refused contraction is a
    // broken invariant, reported without ending the interpreter.
    QUELIX_ASSERT(false, "einsum_binary_batched failed: " + e.debug());
  }
  return {};
}

// Contracts every axis of both operands, so the result shape is empty and one element must come
// back. The axis list comes from a's rank, so b must have the same axes in the same order.
double full_dot(const Tensor& a, const Tensor& b) {
  tensors::Axes all(a.shape.size());
  for (std::size_t m = 0; m < all.size(); ++m) all[m] = m;
  const Tensor s = ein(a, {}, all, b, {}, all);
  QUELIX_ASSERT(s.data.size() == 1, "einsum scalar: empty result");
  return s.data[0];
}

// Compares only the element counts and gives the result a's shape, so both operands must use the
// same axis order for the sum to mean anything.
Tensor lin(double x, const Tensor& a, double y, const Tensor& b) {
  QUELIX_ASSERT(a.data.size() == b.data.size(), "element-wise operands differ in size");
  Tensor r = a;
  for (std::size_t n = 0; n < r.data.size(); ++n) r.data[n] = x * a.data[n] + y * b.data[n];
  return r;
}

void add_to(Tensor& r, double y, const Tensor& b) {
  QUELIX_ASSERT(r.data.size() == b.data.size(), "element-wise operands differ in size");
  for (std::size_t n = 0; n < r.data.size(); ++n) r.data[n] += y * b.data[n];
}

Tensor zeros(std::vector<std::size_t> shape) {
  Tensor t;
  // The product starts at 1, so an empty shape yields one element (a scalar) and a zero extent
  // yields none.
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  t.shape = std::move(shape);
  t.data.assign(n, 0.0);
  return t;
}

// Quotient by flat position in a's shape; d must share a's axis order and hold no zero element.
Tensor divided(const Tensor& a, const Tensor& d) {
  QUELIX_ASSERT(a.data.size() == d.data.size(), "element-wise operands differ in size");
  Tensor r = a;
  for (std::size_t n = 0; n < r.data.size(); ++n) r.data[n] /= d.data[n];
  return r;
}

CcResult converged(const char* method, std::uint64_t k, double energy, Tensor t2,
                   std::optional<Tensor> t1) {
  std::printf("%s converged in %llu iterations. E_corr = %.10f\n", method,
              static_cast<unsigned long long>(k), energy);
  // Flushed so that the line shows at once when stdout is a pipe or a file.
  std::fflush(stdout);
  CcResult res;
  res.t2 = std::move(t2);
  res.t1 = std::move(t1);
  res.correlation_energy = energy;
  res.iterations = k + 1;
  return res;
}

// Pulay extrapolation: stores x with its error e, finds the coefficients with sum 1 that make the
// combined error smallest, and returns that combination of stored vectors. It returns x itself
// while fewer than two pairs are held or when no system can be solved.
Eigen::VectorXd PackedDiis::step(const Eigen::VectorXd& x, const Eigen::VectorXd& e) {
  // The oldest pair leaves both queues together, so that xs_[i] and es_[i] stay partners.
  if (xs_.size() == cap_) {
    xs_.pop_front();
    es_.pop_front();
  }
  xs_.push_back(x);
  es_.push_back(e);
  // Tries the longest history first and leaves out the oldest pair after each failure: with 5
  // pairs and u = 3, first = 2 selects entries 2 to 4. Pairs left out stay stored for the next
  // call.
  for (std::size_t u = xs_.size(); u >= 2; --u) {
    const std::size_t first = xs_.size() - u;
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(u + 1, u + 1);
    double biggest = 0.0;
    for (std::size_t k = 0; k < u; ++k)
      for (std::size_t l = 0; l < u; ++l) {
        b(k, l) = es_[first + k].dot(es_[first + l]);
        biggest = std::max(biggest, std::abs(b(k, l)));
      }
    if (!(biggest > 0.0) || !std::isfinite(biggest)) continue;
    // Dividing by the largest product brings the error block to the scale of the border of ones,
    // so small errors near convergence do not decide the rank test. The coefficients are
    // unchanged; only the multiplier in c(u) scales.
    b.topLeftCorner(u, u) /= biggest;
    for (std::size_t k = 0; k < u; ++k) b(u, k) = b(k, u) = 1.0;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(u + 1);
    rhs(u) = 1.0;
    Eigen::FullPivLU<Eigen::MatrixXd> lu(b);
    if (!lu.isInvertible()) continue;
    const Eigen::VectorXd c = lu.solve(rhs);
    if (!c.allFinite()) continue;
    Eigen::VectorXd y = Eigen::VectorXd::Zero(x.size());
    for (std::size_t k = 0; k < u; ++k) y += c(k) * xs_[first + k];
    return y;
  }
  return x;
}

// Flattens both tensors for the vector overload and restores x's shape. The map of e uses x's
// length, so e must hold as many elements.
Tensor PackedDiis::step(const Tensor& x, const Tensor& e) {
  const auto n = static_cast<Eigen::Index>(x.data.size());
  const Eigen::VectorXd y = step(Eigen::Map<const Eigen::VectorXd>(x.data.data(), n),
                                 Eigen::Map<const Eigen::VectorXd>(e.data.data(), n));
  Tensor r;
  r.shape = x.shape;
  r.data.assign(y.data(), y.data() + n);
  return r;
}

// The change made by one iteration serves as the error vector, since it vanishes at the fixed
// point.
Tensor AmplitudeIteration::extrapolate(const Tensor& next, const Tensor& current) {
  return diis_.step(next, lin(1.0, next, -1.0, current));
}

Eigen::VectorXd AmplitudeIteration::extrapolate(const Eigen::VectorXd& next,
                                                const Eigen::VectorXd& current) {
  return diis_.step(next, next - current);
}

// Call once per iteration, in order: it compares with the energy the previous call stored. The
// first call, k = 0, has nothing to compare with and is not accepted, and a NaN energy fails the
// comparison. With e_conv_ = 1e-8 the change must be below 1e-9.
bool AmplitudeIteration::converged(std::uint64_t k, double energy) {
  // Checked after the work of every iteration, so that amplitudes finished after an
  // interrupt are never returned as a result.
  core::ParallelContext{}.check_interrupted();
  // The change between two iterations understates the remaining error by the
  // contraction factor of the iteration (near 0.9 for the spin-orbital CCSD, whose
  // singles are not extrapolated): stopping at a tenth of e_conv keeps the energy
  // within e_conv of the converged one.
  const bool done = k > 0 && 0.1 * e_conv_ > std::abs(energy - e_prev_);
  e_prev_ = energy;
  return done;
}

namespace {
Tensor from_mo3(const ri::Mo3Array& m) {
  Tensor t;
  t.shape = {m.naux, m.np, m.nq};
  t.data = m.data;
  return t;
}
}  // namespace

// Applies the inverse square root of the metric to each three-index block, so that a four-index
// integral becomes a sum over Q of two factors, the product chemist_block forms. The
// atomic-orbital integrals are computed once and serve three transforms.
DressedFactors dressed_factors(const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const Mat& c_occ, const Mat& c_vir) {
  const Mat metric = integrals::coulomb_metric_2c(op, aux);
  const Mat linv = ri::cholesky_inverse_sqrt(metric);
  const integrals::Eri3Array eri3 = integrals::eri3_tensor(op, basis, aux);
  DressedFactors f;
  f.ov = from_mo3(ri::dress_3index(ri::transform_3center_ov(eri3, c_occ, c_vir), linv));
  f.oo = from_mo3(ri::dress_3index(ri::transform_3center_oo(eri3, c_occ), linv));
  // The same transform takes one coefficient matrix for both orbital indices, so passing c_vir
  // yields the virtual-virtual block.
  f.vv = from_mo3(ri::dress_3index(ri::transform_3center_oo(eri3, c_vir), linv));
  return f;
}

Tensor chemist_block(const Tensor& left, const Tensor& right) {
  return ein(left, {1, 2}, {0}, right, {1, 2}, {0});
}

Tensor exchange_block(const Tensor& b) {
  const std::size_t naux = b.shape[0], n = b.shape[1];
  QUELIX_ASSERT(b.shape.size() == 3 && b.shape[2] == n, "exchange block of a non-square factor");
  Tensor out = zeros({n, n, n, n});
  if (n == 0) return out;
  const Eigen::Map<const Mat> bm(b.data.data(), static_cast<Eigen::Index>(naux),
                                 static_cast<Eigen::Index>(n * n));
  const auto ni = static_cast<Eigen::Index>(n);
  core::pool::parallel_for(0, n, 1, [&](std::size_t a) {
    // Once interrupted, the remaining slabs are skipped; the check below fails.
    if (core::INTERRUPT.load(std::memory_order_relaxed)) return;
    // x[c, b*n + d] = sum_Q b[Q,a,c] b[Q,b,d]
    const Mat x = bm.middleCols(static_cast<Eigen::Index>(a) * ni, ni).transpose() * bm;
    // Each a owns a separate slab of n*n*n elements, so the parallel tasks write without locking.
    double* slab = out.data.data() + a * n * n * n;
    // Reorders x from c,(b,d) to b,c,d. With n = 3, b = 1, c = 2, d = 0, x(2, 3) goes to slab[15].
    for (Eigen::Index bb = 0; bb < ni; ++bb)
      for (Eigen::Index c = 0; c < ni; ++c)
        for (Eigen::Index d = 0; d < ni; ++d) slab[(bb * ni + c) * ni + d] = x(c, bb * ni + d);
  });
  core::ParallelContext{}.check_interrupted();
  return out;
}

// Elements pair up by flat position, so perm must leave the shape of x unchanged.
Tensor twice_minus_permuted(const Tensor& x, const std::vector<std::size_t>& perm) {
  Tensor y = permuted(x, perm);
  for (std::size_t n = 0; n < y.data.size(); ++n) y.data[n] = 2.0 * x.data[n] - y.data[n];
  return y;
}

SpinSpaces spin_spaces(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                       std::uint64_t frozen_core) {
  SpinSpaces s;
  s.nocc = closed_shell_occupied(mol, scf);
  s.no = ri::active_occ(s.nocc, frozen_core);
  s.nbf = basis.nbasis;
  s.naux = aux.nbasis;
  const std::uint64_t nmo = static_cast<std::uint64_t>(scf.mos_r().cols());
  // Must precede the subtraction below: the counts are unsigned and would wrap around.
  QUELIX_ASSERT(s.nocc <= nmo, "more occupied orbitals than molecular orbitals");
  s.nv = nmo - s.nocc;
  const ri::OrbitalBlocks cb = ri::orbital_blocks(scf.mos_r(), s.nocc, frozen_core);
  s.c_occ = cb.occ;
  s.c_vir = cb.vir;
  const auto& eps = scf.eps_r();
  // Each spatial energy is stored twice in a row, once per spin, so orbital p fills entries 2p and
  // 2p + 1. Occupied energies start after the frozen core, virtual ones at nocc, which still
  // counts the frozen orbitals.
  for (std::uint64_t p = 0; p < s.no; ++p)
    for (int spin = 0; spin < 2; ++spin) s.eps_o.push_back(eps[frozen_core + p]);
  for (std::uint64_t p = 0; p < s.nv; ++p)
    for (int spin = 0; spin < 2; ++spin) s.eps_v.push_back(eps[s.nocc + p]);
  return s;
}

// Stores e_i + e_j - e_a - e_b in the order i, j, a, b with b fastest, which the running index n
// relies on. Energies -0.5, -0.5, 0.2 and 0.3 give -1.5.
Tensor pair_denominator(const SpinSpaces& s) {
  const std::size_t o = s.eps_o.size(), v = s.eps_v.size();
  Tensor d = zeros({o, o, v, v});
  std::size_t n = 0;
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t j = 0; j < o; ++j)
      for (std::size_t a = 0; a < v; ++a)
        for (std::size_t b = 0; b < v; ++b)
          d.data[n++] = ((s.eps_o[i] + s.eps_o[j]) - s.eps_v[a]) - s.eps_v[b];
  return d;
}

}  // namespace quelix::cc::detail
