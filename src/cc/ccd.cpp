// Spin-orbital CCD: antisymmetrised fitted blocks built once, MP2 amplitudes as the
// start, DIIS on the doubles, quadratic terms through small intermediates.

#include <cmath>
#include <string>

#include "blocks.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/mp2/spinorbital.hpp"

namespace quelix::cc {

using detail::add_to;
using detail::ein;

// Spatial counts come from spin_spaces and are doubled for the spin-orbital blocks. The memory
// plan is checked before the first integral block is built, and the loop then alternates a full
// residual, a DIIS step and an energy. The result carries no t1, so ccsd_t_closed_shell refuses
// it.
CcResult ccd(const core::Molecule& mol, const integrals::PreparedBasis& basis,
             const integrals::PreparedBasis& aux, const integrals::Operator& op,
             const scf::ScfResult& scf, const CcOptions& opts) {
  using core::sat_add;
  using core::sat_mul;
  detail::SpinSpaces s = detail::spin_spaces(mol, basis, aux, scf, opts.frozen_core);
  const std::uint64_t no = s.no, nv = s.nv, nbf = s.nbf, naux = s.naux;
  // Each spatial orbital gives two spin orbitals, so the four-index sizes grow sixteenfold: nv =
  // 10 means v = 20 and v^4 = 160,000 elements against 10,000 spatial ones.
  const std::uint64_t o = 2 * no, v = 2 * nv;
  const std::uint64_t dsub = std::max<std::uint64_t>(opts.diis_subspace, 1);
  const std::uint64_t v4 = sat_mul(sat_mul(v, v), sat_mul(v, v));
  const std::uint64_t o4 = sat_mul(sat_mul(o, o), sat_mul(o, o));
  const std::uint64_t oovv = sat_mul(sat_mul(o, o), sat_mul(v, v));
  auto plan = core::MemoryPlan::resolve(
      opts.memory_budget, "CCD (no=" + std::to_string(no) + ", nv=" + std::to_string(nv) +
                              " spatial; " + std::to_string(o) + "o/" + std::to_string(v) +
                              "v spin-orbital)");
  using K = core::ReservationKind;
  plan.reserve("eri3_ao (P|mn)", sat_mul(naux, sat_mul(nbf, nbf)), K::Transient)
      .reserve("b_ov/b_vo/b_oo/b_vv dressed RI blocks",
               sat_mul(naux, sat_add(sat_add(sat_mul(2, sat_mul(no, nv)), sat_mul(no, no)),
                                     sat_mul(nv, nv))),
               K::Resident)
      .reserve("v_vvvv <ab||cd>", v4, K::Resident)
      .reserve("g_abcd einsum! intermediate", v4, K::Transient)
      .reserve("v_oovv <ij||ab> + oovv_t clone", sat_mul(2, oovv), K::Resident)
      .reserve("v_oooo <ij||kl>", o4, K::Resident)
      .reserve("v_ovvo <ia||bj>", oovv, K::Resident)
      .reserve("d denominator + t/r/x amplitude working set (x6)", sat_mul(6, oovv), K::Resident)
      .reserve("DIIS amplitude + error history (2 x diis_subspace)", sat_mul(sat_mul(2, dsub), oovv),
               K::Resident);
  plan.check();

  Tensor v_oovv, v_vvvv, v_oooo, v_ovvo;
  {
    // The scope frees the three-index factors as soon as the four-index blocks exist; the
    // iteration reads none of them.
    const detail::DressedFactors bf = detail::dressed_factors(basis, aux, op, s.c_occ, s.c_vir);
    const Tensor b_vo = permuted(bf.ov, {0, 2, 1});
    const auto block = detail::chemist_block;
    v_oovv = mp2::asym_oovv(block(bf.ov, bf.ov), no, nv);
    v_vvvv = mp2::asym_same(block(bf.vv, bf.vv), nv);
    v_oooo = mp2::asym_same(block(bf.oo, bf.oo), no);
    // An ovvo element needs two different pairings, (ia|bj) from the ov and vo factors and (ij|ab)
    // from oo and vv, whereas the other three blocks antisymmetrise a single chemist block.
    v_ovvo = mp2::asym_ovvo(block(bf.ov, b_vo), block(bf.oo, bf.vv), no, nv);
  }
  const Tensor oovv_t = v_oovv;
  core::warn_if_rss_over("CCD AO->MO transform complete", plan.budget_bytes(), 1.1);

  const Tensor d = detail::pair_denominator(s);
  Tensor t = detail::divided(v_oovv, d);
  detail::AmplitudeIteration iteration(opts);
  for (std::uint64_t k = 0; k < iteration.max_iter(); ++k) {
    // The residual starts from the bare integrals and leaves out the d * t term, so r / d is the
    // complete new amplitude array and not an increment to t.
    Tensor r = v_oovv;
    // Adds half of sum_cd t[i,j,c,d] <ab||cd>. The factor offsets the free sum over c and d, which
    // meets each antisymmetric pair twice.
    add_to(r, 0.5, ein(t, {0, 1}, {2, 3}, v_vvvv, {0, 1}, {2, 3}));
    add_to(r, 0.5, ein(v_oooo, {2, 3}, {0, 1}, t, {2, 3}, {0, 1}));
    {
      const Tensor x3 = ein(v_ovvo, {1, 3}, {0, 2}, t, {1, 3}, {0, 2});  // [a,i,j,b]
      // The permutation puts x3 at [j,i,b,a]. With the labels renamed, the element at [i,j,a,b] is
      // sum_kc <kb||cj> t[k,i,c,a].
      add_to(r, 1.0, p_ij_ab(permuted(x3, {2, 1, 3, 0})));
    }
    {
      // Contracting t with the integrals first leaves only an o^4 intermediate. The quarter below
      // covers two free pair sums, c,d here and k,l in the next product.
      const Tensor w = ein(t, {0, 1}, {2, 3}, oovv_t, {0, 1}, {2, 3});  // [i,j,k,l]
      add_to(r, 0.25, ein(w, {0, 1}, {2, 3}, t, {2, 3}, {0, 1}));
    }
    {
      const Tensor g = ein(t, {0, 2}, {1, 3}, oovv_t, {1, 3}, {0, 2});   // [i,a,k,c]
      const Tensor x5 = ein(g, {0, 1}, {2, 3}, t, {0, 2}, {1, 3});       // [i,a,j,b]
      // x5 is unchanged when (i,a) and (j,b) trade places, so the antisymmetriser meets each
      // contribution twice and the half restores single counting.
      add_to(r, 0.5, p_ij_ab(permuted(x5, {0, 2, 1, 3})));
    }
    {
      const Tensor f = ein(oovv_t, {2}, {0, 1, 3}, t, {2}, {0, 1, 3});  // [c,b]
      add_to(r, -0.5, p_ab(ein(t, {0, 1, 2}, {3}, f, {1}, {0})));
    }
    {
      // h[k,j] sums <kl||cd> t[j,l,c,d] over l, c and d. The next product leaves j as the last
      // axis, hence the permutation back to [i,j,a,b].
      const Tensor h = ein(oovv_t, {0}, {1, 2, 3}, t, {0}, {1, 2, 3});  // [k,j]
      const Tensor x7 = ein(t, {0, 2, 3}, {1}, h, {1}, {0});            // [i,a,b,j]
      add_to(r, -0.5, p_ij(permuted(x7, {0, 3, 1, 2})));
    }

    t = iteration.extrapolate(detail::divided(r, d), t);
    // The energy uses the extrapolated t, the same array that is returned. The free sums meet each
    // pair i<j with a<b four times, which the factor 0.25 removes.
    const double e = 0.25 * detail::full_dot(oovv_t, t);
    if (iteration.converged(k, e))
      return detail::converged("spin-orbital CCD", k, e, std::move(t), std::nullopt);
  }
  // With max_iter at 0 or 1 the run ends here, since iteration 0 has no earlier energy to compare
  // with and cannot pass the test.
  throw QuelixError::convergence("spin-orbital CCD did not converge");
}

}  // namespace quelix::cc
