// Closed-shell density-fitted CCSD in spatial orbitals: integral blocks from the RI
// layer, the spin-adapted amplitude equations, DIIS on the packed (t1, t2) vector.

#include <cmath>
#include <cstdlib>
#include <string>

#include "quelix/cc/cc.hpp"
#include "blocks.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"

namespace quelix::cc {


namespace {

using tensors::Axes;

using detail::add_to;
using detail::ein;
using detail::lin;
using detail::zeros;

// r += x + swap_pairs(x)
void add_symmetrised(Tensor& r, const Tensor& x) {
  // x is not changed between the two additions, so the swapped copy comes from the original
  // values. r and x must therefore be different tensors.
  add_to(r, 1.0, x);
  add_to(r, 1.0, swap_pairs(x));
}

std::string fmt_stage(std::uint64_t no, std::uint64_t nv) {
  return "closed-shell CCSD (no=" + std::to_string(no) + ", nv=" + std::to_string(nv) +
         " spatial)";
}

}  // namespace

// Both closed-shell drivers take the occupied count from here, so CCSD and (T) split the orbitals
// at the same place. Ten electrons give nocc = 5, with eps[4] as HOMO and eps[5] as LUMO.
std::uint64_t closed_shell_occupied(const core::Molecule& mol, const scf::ScfResult& scf) {
  const std::int32_t nelec = mol.nelec();
  if (nelec < 0) throw QuelixError::general("the molecule has a negative electron count");
  const std::uint64_t nocc = static_cast<std::uint64_t>(nelec) / 2;
  const auto& eps = scf.eps_r();
  if (nocc > eps.size())
    throw QuelixError::general("the reference has " + std::to_string(eps.size()) +
                               " orbitals, fewer than the " + std::to_string(nocc) +
                               " occupied ones");
  // The negated comparison rejects equal energies and NaN as well as a reversed order. The bounds
  // keep eps[nocc - 1] and eps[nocc] inside the array, so a reference without occupied or without
  // virtual orbitals skips the test.
  if (nocc > 0 && nocc < eps.size() && !(eps[nocc - 1] < eps[nocc]))
    throw QuelixError::general(
        "the reference's orbital energies have no gap at the occupied count " +
        std::to_string(nocc) + " (HOMO not below LUMO)");
  return nocc;
}

// Works with spatial amplitudes t1[i,a] and t2[i,j,a,b], where t2 is symmetric under a joint swap
// of (i,a) and (j,b). Most doubles terms are therefore computed once and completed by
// add_symmetrised. The returned shapes are the ones ccsd_t_closed_shell requires.
CcResult ccsd_closed_shell(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const integrals::PreparedBasis& aux, const integrals::Operator& op,
                           const scf::ScfResult& scf, const CcOptions& opts) {
  using core::sat_add;
  using core::sat_mul;
  // The electron count decides the occupied space: a cation can have bound virtuals,
  // so counting negative orbital energies would misplace the gap.
  const std::uint64_t nocc = closed_shell_occupied(mol, scf);
  const std::uint64_t fc = opts.frozen_core;
  const std::uint64_t no = ri::active_occ(nocc, fc);
  const auto& eps = scf.eps_r();
  const Mat& c = scf.mos_r();
  const std::uint64_t nbf = basis.nbasis;
  const std::uint64_t naux = aux.nbasis;
  // Virtuals are counted from the coefficient columns and not from nbf, since a reference can have
  // fewer orbitals than basis functions.
  const std::uint64_t nv = static_cast<std::uint64_t>(c.cols()) - nocc;
  const ri::OrbitalBlocks cb = ri::orbital_blocks(c, nocc, fc);

  const std::uint64_t dsub = std::max<std::uint64_t>(opts.diis_subspace, 1);
  const std::uint64_t nv2 = sat_mul(nv, nv), no2 = sat_mul(no, no);
  const std::uint64_t nv4 = sat_mul(nv2, nv2), ov = sat_mul(no, nv);
  const std::uint64_t oovv = sat_mul(no2, nv2), ovvv = sat_mul(ov, nv2);
  const std::uint64_t ooov = sat_mul(no2, ov);
  // Every array the iteration holds is named here; the integral blocks are built
  // once and only read afterwards.
  auto plan = core::MemoryPlan::resolve(opts.memory_budget, fmt_stage(no, nv));
  using K = core::ReservationKind;
  plan.reserve("eri3_ao (P|mn)", sat_mul(naux, sat_mul(nbf, nbf)), K::Transient)
      .reserve("b_ov/b_vo/b_oo/b_vv dressed RI blocks",
               sat_mul(naux, sat_add(sat_add(sat_mul(2, ov), no2), nv2)), K::Resident)
      .reserve("vvvv_p (ac|bd) at [a,b,c,d], the only nv^4 array", nv4, K::Resident)
      .reserve("ovvv (ia|bc)", ovvv, K::Resident)
      .reserve("l_ovvv 2(kd|ac) - (kc|ad)", ovvv, K::Resident)
      .reserve("oooo_p/ovov/oovv/ovvo/ovoo chemist blocks",
               sat_add(sat_add(sat_mul(no2, no2), sat_mul(3, oovv)), ooov), K::Resident)
      .reserve("l_ovov + l_ovoo spin-adapted blocks", sat_add(oovv, ooov), K::Resident)
      .reserve("t2-shaped no^2*nv^2 working set (t2, t2_prev, dijab, r2, tau, ...)",
               sat_mul(8, oovv), K::Resident)
      // Operands of the ovvv contractions that must be reordered for the product.
      .reserve("ovvv-shaped operand copies of the iteration", ovvv, K::Transient)
      .reserve("DIIS packed (t1,t2) amplitude + error history (2 x diis_subspace)",
               sat_mul(sat_mul(2, sat_add(ov, oovv)), dsub), K::Resident);
  // The check comes before the factors and blocks are built, so a plan beyond the budget is found
  // before the large allocations.
  plan.check();

  Tensor vvvv_p, t_ovvv, t_oooo_p, t_ovov, t_oovv, t_ovvo, t_ovoo;
  {
    // The factors live only in this scope. The iteration works on the four-index blocks, so the
    // three-index arrays can go once the blocks are complete.
    const detail::DressedFactors bf = detail::dressed_factors(basis, aux, op, cb.occ, cb.vir);
    const auto block = detail::chemist_block;
    t_oooo_p = permuted(block(bf.oo, bf.oo), {0, 2, 1, 3});  // (ki|lj) at [k,l,i,j]
    t_ovov = block(bf.ov, bf.ov);
    t_oovv = block(bf.oo, bf.vv);
    // Swapping the last two axes of the second factor gives (kc|ai) at [k,c,a,i], the order in
    // which the singles and wvoov read it.
    t_ovvo = block(bf.ov, permuted(bf.ov, {0, 2, 1}));
    t_ovoo = block(bf.ov, bf.oo);
    t_ovvv = block(bf.ov, bf.vv);
    vvvv_p = detail::exchange_block(bf.vv);
  }
  core::warn_if_rss_over("closed-shell CCSD AO->MO transform complete", plan.budget_bytes(), 1.1);

  // Spin-adapted combinations read by the iteration:
  // l_ovov[m,e,n,f] = 2(me|nf) - (mf|ne), l_ovoo[l,c,k,i] = 2(lc|ki) - (kc|li),
  // l_ovvv[k,d,a,c] = 2(kd|ac) - (kc|ad).
  const Tensor l_ovov = detail::twice_minus_permuted(t_ovov, {0, 3, 2, 1});
  const Tensor l_ovoo = detail::twice_minus_permuted(t_ovoo, {2, 1, 0, 3});
  const Tensor l_ovvv = detail::twice_minus_permuted(t_ovvv, {0, 3, 2, 1});

  Tensor dia = zeros({no, nv});
  Tensor dijab = zeros({no, no, nv, nv});
  // eps covers all orbitals, frozen ones included. With fc = 1 and nocc = 5, i = 0 reads eps[1]
  // and a = 0 reads eps[5]. The virtual offset is nocc and not no, which leaves out the frozen
  // core.
  for (std::size_t i = 0; i < no; ++i)
    for (std::size_t a = 0; a < nv; ++a) dia.data[i * nv + a] = eps[fc + i] - eps[nocc + a];
  {
    std::size_t n = 0;
    // n counts upward through the flat data, so the loop nest has to follow the axis order i, j,
    // a, b of the tensor.
    for (std::size_t i = 0; i < no; ++i)
      for (std::size_t j = 0; j < no; ++j)
        for (std::size_t a = 0; a < nv; ++a)
          for (std::size_t b = 0; b < nv; ++b)
            dijab.data[n++] = ((eps[fc + i] + eps[fc + j]) - eps[nocc + a]) - eps[nocc + b];
  }
  // (ia|jb) at [i,j,a,b]: the driver of the doubles residual.
  const auto k_ijab = [&] { return permuted(t_ovov, {0, 2, 1, 3}); };
  Tensor t1 = zeros({no, nv});
  // The residuals below leave out the denominator-times-amplitude terms, so each division gives
  // complete amplitudes. Applied to the bare integrals it gives the MP2 doubles.
  Tensor t2 = detail::divided(k_ijab(), dijab);

  detail::AmplitudeIteration iteration(opts);
  // These lengths fix the packed layout used below: t1 fills positions 0 to n1 - 1 and t2 the n2
  // positions after them.
  const std::size_t n1 = t1.data.size(), n2 = t2.data.size();
  for (std::uint64_t k = 0; k < iteration.max_iter(); ++k) {
    if (k == 1)
      core::warn_if_rss_over("closed-shell CCSD amplitude iteration", plan.budget_bytes(), 1.1);
    const Tensor tt = tau_t1t1(t1);
    const Tensor tau = lin(1.0, t2, 1.0, tt);
    // u[i,j,a,b] = 2 tau[i,j,a,b] - tau[i,j,b,a] carries the spin summation, so foo and fvv can
    // use the plain (ia|jb) block.
    const Tensor u = lin(2.0, tau, -1.0, permuted(tau, {0, 1, 3, 2}));

    // One-body intermediates.
    const Tensor foo = ein(t_ovov, {0}, {1, 2, 3}, u, {0}, {2, 1, 3});     // [m,i]
    const Tensor fvv = lin(-1.0, ein(u, {2}, {0, 1, 3}, t_ovov, {1}, {0, 2, 3}), 0.0,
                           zeros({nv, nv}));                                // [a,e]
    const Tensor fov = ein(l_ovov, {0, 1}, {2, 3}, t1, {}, {0, 1});        // [m,e]
    // loo[k,i] and lvv[a,c] add the t1 dressing to foo and fvv. Singles and doubles both use them,
    // so they must be complete before r1 is formed.
    const Tensor loo = lin(1.0, foo, 1.0, ein(l_ovoo, {2, 3}, {0, 1}, t1, {}, {0, 1}));
    const Tensor lvv = lin(1.0, fvv, 1.0, ein(l_ovvv, {2, 3}, {0, 1}, t1, {}, {0, 1}));

    // Singles residual.
    Tensor r1 = ein(t1, {0}, {1}, lvv, {0}, {1});
    add_to(r1, -1.0, ein(loo, {1}, {0}, t1, {1}, {0}));
    // This line and the next form sum_kc fov[k,c] (2 t2[k,i,c,a] - t2[i,k,c,a]), direct minus
    // exchange, without storing the combined array.
    add_to(r1, 2.0, ein(fov, {}, {0, 1}, t2, {1, 3}, {0, 2}));
    add_to(r1, -1.0, ein(fov, {}, {0, 1}, t2, {0, 3}, {1, 2}));
    add_to(r1, 1.0, ein(ein(fov, {0}, {1}, t1, {0}, {1}), {1}, {0}, t1, {1}, {0}));
    add_to(r1, 2.0, permuted(ein(t_ovvo, {2, 3}, {0, 1}, t1, {}, {0, 1}), {1, 0}));
    add_to(r1, -1.0, ein(t_oovv, {1, 2}, {0, 3}, t1, {}, {0, 1}));
    // Pairs l_ovvv[k,d,a,c] with t2[i,k,c,d]. The axis list 1, 3, 2 matches k, d, c in the order
    // of the integral block, and the result [a,i] is then transposed.
    add_to(r1, 1.0, permuted(ein(l_ovvv, {2}, {0, 1, 3}, t2, {0}, {1, 3, 2}), {1, 0}));
    add_to(r1, -1.0, ein(l_ovoo, {3}, {0, 1, 2}, t2, {2}, {1, 3, 0}));

    // woooo[k,l,i,j]
    Tensor woooo = t_oooo_p;
    {
      const Tensor r = ein(t_ovoo, {0, 2, 3}, {1}, t1, {0}, {1});  // r[x,y,z,w] = sum_c (xc|yz) t1[w,c]
      // At [k,l,i,j] this adds sum_c (lc|ki) t1[j,c], and the next line adds sum_c (kc|lj)
      // t1[i,c]. One array r serves both through different permutations.
      add_to(woooo, 1.0, permuted(r, {1, 0, 2, 3}));
      add_to(woooo, 1.0, permuted(r, {0, 1, 3, 2}));
      add_to(woooo, 1.0, ein(t_ovov, {0, 2}, {1, 3}, tau, {0, 1}, {2, 3}));
    }
    // wvoov[a,k,i,c], from (kc|ai) at [a,k,i,c]
    Tensor wvoov = permuted(t_ovvo, {2, 0, 3, 1});
    {
      add_to(wvoov, 1.0, permuted(ein(t_ovvv, {0, 1, 2}, {3}, t1, {0}, {1}), {2, 0, 3, 1}));
      // Takes away sum_l (kc|li) t1[l,a]. The product has axes [k,c,i,a], which the permutation
      // brings to the [a,k,i,c] of wvoov.
      add_to(wvoov, -1.0, permuted(ein(t_ovoo, {0, 1, 3}, {2}, t1, {1}, {0}), {3, 0, 2, 1}));
      // z[i,l,a,d] = t2[i,l,a,d] - 0.5 t2[i,l,d,a] - t1[i,d] t1[l,a]
      Tensor z = lin(1.0, t2, -0.5, permuted(t2, {0, 1, 3, 2}));
      // Exchanging the last two axes of tt turns t1[i,a] t1[l,d] into t1[i,d] t1[l,a], the product
      // that belongs in z.
      add_to(z, -1.0, permuted(tt, {0, 1, 3, 2}));
      add_to(wvoov, 1.0, permuted(ein(t_ovov, {2, 3}, {0, 1}, z, {0, 2}, {1, 3}), {3, 0, 2, 1}));
      // This is the exchange partner of the line above: it reads (lc|kd) where that one reads
      // (ld|kc), with the same t2[i,l,a,d] at weight one half.
      add_to(wvoov, -0.5, permuted(ein(t_ovov, {1, 2}, {0, 3}, t2, {0, 2}, {1, 3}), {3, 1, 2, 0}));
    }
    // wvovo[a,k,c,i], from (ki|ac) at [a,k,c,i]
    Tensor wvovo = permuted(t_oovv, {2, 0, 3, 1});
    {
      add_to(wvovo, 1.0, permuted(ein(t_ovvv, {0, 2, 3}, {1}, t1, {0}, {1}), {1, 0, 2, 3}));
      add_to(wvovo, -1.0, permuted(ein(t_ovoo, {1, 2, 3}, {0}, t1, {1}, {0}), {3, 1, 0, 2}));
      const Tensor z = lin(0.5, t2, 1.0, tt);  // z[i,l,d,a]
      // Contracts (lc|kd) with z[i,l,d,a] over l and d. The product [c,k,i,a] is reordered to
      // [a,k,c,i].
      add_to(wvovo, -1.0, permuted(ein(t_ovov, {1, 2}, {0, 3}, z, {0, 3}, {1, 2}), {3, 1, 0, 2}));
    }

    // Doubles residual: t1-driven terms and the bare integrals.
    Tensor r2 = k_ijab();
    {
      // sum_c (ia|cb) t1[j,c] - sum_k t1[k,a] sum_c (ki|bc) t1[j,c]
      Tensor z1 = permuted(ein(t_ovvv, {0, 1, 3}, {2}, t1, {0}, {1}), {0, 3, 1, 2});
      const Tensor q = ein(t_oovv, {0, 1, 2}, {3}, t1, {0}, {1});  // [k,i,b,j]
      // q already holds one t1 factor, so this second one needs only a five-index loop. The
      // product [a,i,b,j] is permuted to [i,j,a,b] before both parts are symmetrised together.
      add_to(z1, -1.0, permuted(ein(t1, {1}, {0}, q, {1, 2, 3}, {0}), {1, 3, 0, 2}));
      add_symmetrised(r2, z1);
      Tensor g2 = permuted(t_ovoo, {1, 3, 0, 2});  // (ia|jk) at [a,k,i,j]
      // Adds sum_c (kc|ai) t1[j,c] to g2, so the single contraction over k below covers both the
      // linear and the quadratic t1 term.
      add_to(g2, 1.0, permuted(ein(t_ovvo, {0, 2, 3}, {1}, t1, {0}, {1}), {1, 0, 2, 3}));
      const Tensor z3 = permuted(ein(g2, {0, 2, 3}, {1}, t1, {1}, {0}), {1, 2, 0, 3});
      // add_symmetrised can only add, so the sign goes into a negated copy; the second operand has
      // weight zero.
      add_symmetrised(r2, lin(-1.0, z3, 0.0, z3));
    }
    // Ladders. The particle ladder contracts the bare (ac|bd) with tau; its t1
    // dressing, -sum_k t1[k,a] (kc|bd) - sum_k t1[k,b] (kd|ac), is applied through
    // the ovvv block, so no second nv^4 array exists.
    add_to(r2, 1.0, ein(woooo, {2, 3}, {0, 1}, tau, {2, 3}, {0, 1}));
    // No factor of one half appears, unlike in the spin-orbital ladder: these spatial integrals
    // are not antisymmetrised, so (c,d) and (d,c) are separate contributions.
    add_to(r2, 1.0, ein(tau, {0, 1}, {2, 3}, vvvv_p, {0, 1}, {2, 3}));
    {
      // x[k,b,i,j] is sum_cd (kc|bd) tau[i,j,c,d]. Contracting it with t1[k,a] gives the first
      // dressing term, and the symmetrisation supplies the one with t1[k,b].
      const Tensor x = ein(t_ovvv, {0, 2}, {1, 3}, tau, {0, 1}, {2, 3});  // [k,b,i,j]
      const Tensor z = permuted(ein(t1, {1}, {0}, x, {1, 2, 3}, {0}), {2, 3, 0, 1});
      add_symmetrised(r2, lin(-1.0, z, 0.0, z));
    }
    // One-body and ring terms, each symmetrised over the pair exchange.
    {
      Tensor x = permuted(ein(lvv, {0}, {1}, t2, {0, 1, 3}, {2}), {1, 2, 0, 3});
      add_to(x, -1.0, ein(loo, {1}, {0}, t2, {1, 2, 3}, {0}));
      // raw has axes [a,i,j,b]. wvoov enters with 2 t2[k,j,c,b] - t2[k,j,b,c] and wvovo with
      // -t2[k,j,c,b], so one permutation places all three products.
      Tensor raw = lin(2.0, ein(wvoov, {0, 2}, {1, 3}, t2, {1, 3}, {0, 2}), -1.0,
                       ein(wvovo, {0, 3}, {1, 2}, t2, {1, 3}, {0, 2}));
      add_to(raw, -1.0, ein(wvoov, {0, 2}, {1, 3}, t2, {1, 2}, {0, 3}));
      add_to(x, 1.0, permuted(raw, {1, 2, 0, 3}));
      // Here the permutation ends in 3, 0 and not 0, 3, so a and b trade places: the element at
      // [i,j,a,b] is sum_kc wvovo[b,k,c,i] t2[k,j,a,c]. That is why this term cannot be part of
      // raw.
      add_to(x, -1.0, permuted(ein(wvovo, {0, 3}, {1, 2}, t2, {1, 2}, {0, 3}), {1, 2, 3, 0}));
      add_symmetrised(r2, x);
    }

    // New amplitudes, DIIS on the packed vector.
    Eigen::VectorXd xv(n1 + n2), cur(n1 + n2);
    // xv takes the newly computed amplitudes and cur those they came from. Their difference is the
    // DIIS error, so cur must be filled before t1 and t2 are overwritten.
    for (std::size_t n = 0; n < n1; ++n) {
      xv(n) = r1.data[n] / dia.data[n];
      cur(n) = t1.data[n];
    }
    for (std::size_t n = 0; n < n2; ++n) {
      xv(n1 + n) = r2.data[n] / dijab.data[n];
      cur(n1 + n) = t2.data[n];
    }
    // One packed vector means that singles and doubles are extrapolated with the same coefficients
    // and stay a matched pair.
    const Eigen::VectorXd y = iteration.extrapolate(xv, cur);
    for (std::size_t n = 0; n < n1; ++n) t1.data[n] = y(n);
    for (std::size_t n = 0; n < n2; ++n) t2.data[n] = y(n1 + n);

    // E = sum (t2 + t1 t1)[i,j,a,b] (2(ia|jb) - (ib|ja)), the second factor read
    // from l_ovov[i,a,j,b].
    const Tensor tt_new = tau_t1t1(t1);
    double energy = 0.0;
    {
      std::size_t n = 0;
      for (std::size_t i = 0; i < no; ++i)
        for (std::size_t j = 0; j < no; ++j)
          for (std::size_t a = 0; a < nv; ++a) {
            // l points to l_ovov[i,a,j,0]. With no = 2, nv = 3 and i = 1, a = 2, j = 1 the offset
            // is ((1 * 3 + 2) * 2 + 1) * 3 = 33, and b runs along the contiguous last axis.
            const double* l = l_ovov.data.data() + ((i * nv + a) * no + j) * nv;
            for (std::size_t b = 0; b < nv; ++b, ++n)
              energy += (t2.data[n] + tt_new.data[n]) * l[b];
          }
    }

    if (iteration.converged(k, energy))
      return detail::converged("closed-shell CCSD", k, energy, std::move(t2), std::move(t1));
  }
  throw QuelixError::convergence("closed-shell CCSD did not converge");
}

}  // namespace quelix::cc
