/*
 * Computes closed-shell MP2 and MP3 correlation energies from density-fitted integrals, working in
 * spin orbitals. Three-index factors are built per orbital block and contracted to spatial
 * four-index integrals, which are then expanded to antisymmetrised spin-orbital tensors.
 * First-order amplitudes come from the oovv block, and the MP3 energy is the sum of a particle
 * ladder, a hole ladder and a ring term. Large tensors are released right after their last use to
 * limit peak memory.
 */
#include "quelix/mp2/mp3.hpp"

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/spinorbital.hpp"
#include "quelix/tensors/einsum.hpp"

namespace quelix::mp2 {

namespace {

using tensors::Axes;
using tensors::Tensor;

// The result's axes are a_free followed by b_free, and shape must list their extents in that
// order. No batch axes are used. A TensorError is reported as an internal assertion, since the
// axis lists are fixed in this file.
Tensor contract(const Tensor& a, const Axes& a_free, const Axes& a_con, const Tensor& b,
                const Axes& b_free, const Axes& b_con, const std::vector<std::size_t>& shape) {
  try {
    return tensors::einsum_binary_batched(a.view(), {}, a_free, a_con, b.view(), {}, b_free, b_con,
                                          shape, 1.0);
  } catch (const tensors::TensorError&) {
    QUELIX_ASSERT(false, "einsum_binary_batched failed");
  }
  return {};
}

// Pairs axes by position without permuting, so both tensors must already share one index order.
double full_dot(const Tensor& a, const Tensor& b) {
  const Tensor s = contract(a, {}, {0, 1, 2, 3}, b, {}, {0, 1, 2, 3}, {});
  QUELIX_ASSERT(!s.data.empty(), "einsum scalar: empty result");
  return s.data[0];
}

// Spatial (pq|rs) = sum_Q B1[Q,p,q] B2[Q,r,s].
Tensor spatial(const BFactor& b1, const BFactor& b2) {
  const auto& s1 = b1.array.shape;
  const auto& s2 = b2.array.shape;
  return contract(b1.array, {1, 2}, {0}, b2.array, {1, 2}, {0}, {s1[1], s1[2], s2[1], s2[2]});
}

}  // namespace

Mp3Energies mp3_energy(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                       const integrals::PreparedBasis& aux, const integrals::Operator& op,
                       const scf::ScfResult& scf, std::uint64_t frozen_core,
                       std::optional<std::uint64_t> memory_budget_bytes) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t no = ri::active_occ(nocc, frozen_core);
  const std::vector<double>& eps = scf.eps_r();
  const Mat& c = scf.mos_r();
  const std::uint64_t nbf = static_cast<std::uint64_t>(c.cols());
  const std::uint64_t nv = nbf - nocc;
  const auto [c_occ, c_vir] = ri::orbital_blocks(c, nocc, frozen_core);

  const std::uint64_t v2 = 2 * nv;
  // Sixteen bytes per VVVV element: nv = 10 gives v2 = 20, 160000 elements and 2560000 bytes. This
  // runs before any integrals are computed.
  const std::uint64_t need = core::sat_mul(16, core::sat_mul(core::sat_mul(v2, v2), core::sat_mul(v2, v2)));
  core::check_alloc(
      fmt::format("MP3 (no={}, nv={} spatial; VVVV block over {} spin-orbital virtuals)", no, nv, v2),
      need, core::resolve_budget_bytes(memory_budget_bytes));

  Mp3Energies e;
  e.e_hf = scf.energy;
  // With no active occupied or no virtual orbitals there is nothing to correlate, so the total is
  // the reference energy.
  if (no == 0 || nv == 0) {
    e.e_total = e.e_hf;
    return e;
  }

  const Mat m = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  const integrals::Eri3Array ao = integrals::eri3_tensor(op, basis, aux);
  const BFactor b_ov = build_b(ri::transform_3center(ao, c_occ, c_vir), m, IndexSpace::Occupied, IndexSpace::Virtual);
  const BFactor b_oo = build_b(ri::transform_3center(ao, c_occ, c_occ), m, IndexSpace::Occupied, IndexSpace::Occupied);
  const BFactor b_vv = build_b(ri::transform_3center(ao, c_vir, c_vir), m, IndexSpace::Virtual, IndexSpace::Virtual);
  const BFactor b_vo = transpose_b(b_ov);

  Tensor g = asym_oovv(spatial(b_ov, b_ov), no, nv);
  Tensor w_vvvv = asym_same(spatial(b_vv, b_vv), nv);
  Tensor w_oooo = asym_same(spatial(b_oo, b_oo), no);
  Tensor w_ovvo = asym_ovvo(spatial(b_ov, b_vo), spatial(b_oo, b_vv), no, nv);

  const std::size_t o2 = 2 * no;
  std::vector<double> e_o(o2), e_v(v2);
  // Both spins of a spatial orbital sit side by side and share its energy. With frozen_core = 1,
  // e_o[0] and e_o[1] both take eps[1].
  for (std::size_t i = 0; i < no; ++i) e_o[2 * i] = e_o[2 * i + 1] = eps[frozen_core + i];
  for (std::size_t a = 0; a < nv; ++a) e_v[2 * a] = e_v[2 * a + 1] = eps[nocc + a];

  Tensor t;
  t.shape = g.shape;
  t.data.resize(g.data.size());
  std::size_t idx = 0;
  // The loop nesting must follow the i, j, a, b storage order of g, because idx simply counts
  // upward.
  for (std::size_t i = 0; i < o2; ++i)
    for (std::size_t j = 0; j < o2; ++j)
      for (std::size_t a = 0; a < v2; ++a)
        for (std::size_t b = 0; b < v2; ++b, ++idx)
          t.data[idx] = g.data[idx] / (e_o[i] + e_o[j] - e_v[a] - e_v[b]);

  const double s2 = full_dot(t, g);
  g = Tensor{};
  Tensor x_pp = contract(t, {0, 1}, {2, 3}, w_vvvv, {2, 3}, {0, 1}, {o2, o2, v2, v2});
  w_vvvv = Tensor{};
  const double s_pp = full_dot(x_pp, t);
  x_pp = Tensor{};
  // w_oooo goes first so that the result comes out as i, j, a, b, matching t in the dot product.
  Tensor x_hh = contract(w_oooo, {0, 1}, {2, 3}, t, {2, 3}, {0, 1}, {o2, o2, v2, v2});
  w_oooo = Tensor{};
  const double s_hh = full_dot(x_hh, t);
  x_hh = Tensor{};
  // The result is ordered i, a, j, b, so t is reordered to match before the dot product. With o2 =
  // 2 and v2 = 4, element i=1, j=0, a=2, b=3 moves from offset 43 to 51.
  const Tensor r = contract(t, {0, 2}, {1, 3}, w_ovvo, {0, 2}, {3, 1}, {o2, v2, o2, v2});
  w_ovvo = Tensor{};
  Tensor tp;
  tp.shape = {o2, v2, o2, v2};
  tp.data.resize(t.data.size());
  for (std::size_t i = 0; i < o2; ++i)
    for (std::size_t j = 0; j < o2; ++j)
      for (std::size_t a = 0; a < v2; ++a)
        for (std::size_t b = 0; b < v2; ++b)
          tp.data[((i * v2 + a) * o2 + j) * v2 + b] = t.data[((i * o2 + j) * v2 + a) * v2 + b];
  const double s_ring = full_dot(r, tp);

  // The sums run over unrestricted indices, so a distinct pair i<j with a<b is counted four times,
  // hence the quarter.
  e.e_mp2 = 0.25 * s2;
  e.e_mp3 = 0.125 * s_pp + 0.125 * s_hh + s_ring;
  e.e_corr = e.e_mp2 + e.e_mp3;
  e.e_total = e.e_corr + e.e_hf;
  return e;
}

}  // namespace quelix::mp2
