// Spin-orbital CCSD on eleven antisymmetrised fitted blocks: tau and the one- and
// two-body intermediates, the singles and doubles residuals, DIIS on the doubles.

#include <cmath>
#include <string>

#include "blocks.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/mp2/spinorbital.hpp"

namespace quelix::cc {

namespace {

using detail::add_to;
using detail::ein;
using detail::lin;

// Needed because ein puts the free axes of its first operand first, which can leave a matrix as
// [a,i] where the caller needs [i,a].
Tensor transposed(const Tensor& x) { return permuted(x, {1, 0}); }

// The antisymmetrised blocks the iteration reads.
struct SoBlocks {
  // The letters give the axis order, with o running over 2no and v over 2nv spin orbitals: ovvo is
  // <mb||ej> at [m,b,e,j].
  Tensor oooo, ooov, oovo, oovv, ovoo, ovov, ovvo, ovvv, vovv, vvvo, vvvv;
};

// Takes spatial counts and returns spin-orbital blocks. Each block needs a direct and an exchange
// product of the factors, whose pairs must follow the axis order of the target.
SoBlocks so_blocks(const detail::DressedFactors& bf, std::size_t no, std::size_t nv) {
  const Tensor& b_ov = bf.ov;
  const Tensor& b_oo = bf.oo;
  const Tensor& b_vv = bf.vv;
  const Tensor b_vo = permuted(b_ov, {0, 2, 1});
  // block[P,Q,R,S] = X[p,r,q,s] - Y[p,s,q,r] on the spin pairings; X = B1 B2, Y = B3 B4.
  const auto make = [](const Tensor& b1, const Tensor& b2, const Tensor& b3, const Tensor& b4,
                       std::size_t np, std::size_t nq, std::size_t nr, std::size_t ns) {
    // Both chemist blocks are spatial temporaries of this call. For vvvv they are the two nv^4
    // arrays that the plan lists as the d/e blocks.
    return mp2::asym_phys(detail::chemist_block(b1, b2), detail::chemist_block(b3, b4), np, nq,
                          nr, ns);
  };
  SoBlocks s;
  s.oooo = make(b_oo, b_oo, b_oo, b_oo, no, no, no, no);
  // Worked case: with P, Q, R occupied and S virtual, the direct part (pr|qs) takes oo then ov,
  // and the exchange part (ps|qr) takes ov then oo.
  s.ooov = make(b_oo, b_ov, b_ov, b_oo, no, no, no, nv);
  s.oovo = make(b_ov, b_oo, b_oo, b_ov, no, no, nv, no);
  s.oovv = make(b_ov, b_ov, b_ov, b_ov, no, no, nv, nv);
  s.ovoo = make(b_oo, b_vo, b_oo, b_vo, no, nv, no, no);
  s.ovov = make(b_oo, b_vv, b_ov, b_vo, no, nv, no, nv);
  s.ovvo = make(b_ov, b_vo, b_oo, b_vv, no, nv, nv, no);
  s.ovvv = make(b_ov, b_vv, b_ov, b_vv, no, nv, nv, nv);
  s.vovv = make(b_vv, b_ov, b_vv, b_ov, nv, no, nv, nv);
  s.vvvo = make(b_vv, b_vo, b_vo, b_vv, nv, nv, nv, no);
  s.vvvv = make(b_vv, b_vv, b_vv, b_vv, nv, nv, nv, nv);
  return s;
}

// The singles and doubles residual numerators of one iteration.
struct Residuals {
  // These are r1[i,a] and r2[i,j,a,b] before division by the orbital-energy denominators, which
  // the caller applies.
  Tensor r1, r2;
};

// Builds tau, then the one-body and two-body intermediates, then both residuals, all from one
// consistent pair t1, t2. The Fock matrix enters only through the caller's denominators, so the
// equations hold for canonical orbitals. The inputs are not modified.
Residuals residuals(const SoBlocks& b, const Tensor& t1, const Tensor& t2) {
  // Intermediates.
  const Tensor t1t1 = permuted(ein(t1, {0, 1}, {}, t1, {0, 1}, {}), {0, 2, 1, 3});
  // p_ij_ab turns t1[i,a] t1[j,b] into four terms that are equal in pairs, so 0.25 gives half of
  // the antisymmetrised product. The full tau below takes that product with weight one through
  // p_ij.
  const Tensor tau_tilde = lin(1.0, t2, 0.25, p_ij_ab(t1t1));
  const Tensor tau = lin(1.0, t2, 1.0, p_ij(t1t1));
  // fae[a,e] begins as -1/2 sum over m, n, f of tau_tilde[m,n,a,f] <mn||ef>. The zero operand is
  // there only so that lin can scale.
  Tensor fae = lin(-0.5, ein(tau_tilde, {2}, {0, 1, 3}, b.oovv, {2}, {0, 1, 3}), 0.0,
                   detail::zeros({t1.shape[1], t1.shape[1]}));
  add_to(fae, 1.0, ein(t1, {}, {0, 1}, b.vovv, {0, 2}, {1, 3}));
  Tensor fmi = lin(0.5, transposed(ein(tau_tilde, {0}, {1, 2, 3}, b.oovv, {0}, {1, 2, 3})), 0.0,
                   detail::zeros({t1.shape[0], t1.shape[0]}));
  add_to(fmi, 1.0, ein(t1, {}, {0, 1}, b.ooov, {0, 2}, {1, 3}));
  // fme[m,e] is sum_nf t1[n,f] <mn||ef>. It vanishes with t1, so it contributes nothing in the
  // first iteration.
  const Tensor fme = ein(t1, {}, {0, 1}, b.oovv, {0, 2}, {1, 3});

  Tensor wmnij = b.oooo;
  {
    // q[m,n,i,j] is sum_e t1[j,e] <mn||ie>. The next two lines add it and take away its i,j
    // exchange, which keeps wmnij antisymmetric.
    const Tensor q = permuted(ein(t1, {0}, {1}, b.ooov, {0, 1, 2}, {3}), {1, 2, 3, 0});
    add_to(wmnij, 1.0, q);
    add_to(wmnij, -1.0, permuted(q, {0, 1, 3, 2}));
    // The weight is a quarter here and in wabef because the term with two tau factors arises from
    // both ladders. Each ladder adds half of a quarter, together the required quarter.
    add_to(wmnij, 0.25, permuted(ein(tau, {0, 1}, {2, 3}, b.oovv, {0, 1}, {2, 3}), {2, 3, 0, 1}));
  }
  Tensor wabef = b.vvvv;
  {
    // y[b,a,e,f] = sum_m t1[m,b] vovv[a,m,e,f]; accumulated in place, one (2nv)^4
    // temporary at a time.
    Tensor y = ein(t1, {1}, {0}, b.vovv, {0, 2, 3}, {1});
    add_to(wabef, -1.0, permuted(y, {1, 0, 2, 3}));
    // Read as [a,b,e,f], the unpermuted y is sum_m t1[m,a] <bm||ef>, the a,b partner of the term
    // just subtracted.
    add_to(wabef, 1.0, y);
    y = ein(tau, {2, 3}, {0, 1}, b.oovv, {2, 3}, {0, 1});
    add_to(wabef, 0.25, y);
  }
  Tensor wmbej = b.ovvo;
  add_to(wmbej, 1.0, permuted(ein(t1, {0}, {1}, b.ovvv, {0, 1, 2}, {3}), {1, 2, 3, 0}));
  // Takes away sum_n t1[n,b] <mn||ej>. The product comes out as [b,m,e,j], so its first two axes
  // are swapped to match wmbej.
  add_to(wmbej, -1.0, permuted(ein(t1, {1}, {0}, b.oovo, {0, 2, 3}, {1}), {1, 0, 2, 3}));
  {
    const Tensor p = permuted(ein(t1, {0, 1}, {}, t1, {0, 1}, {}), {0, 2, 1, 3});
    // Only t2 is halved: the ring term multiplies it by t2 again and antisymmetrises, so that
    // product arises twice. The t1 t1 part has no such partner.
    const Tensor thalf = lin(0.5, t2, 1.0, p);  // [j,n,f,b]
    add_to(wmbej, -1.0,
           permuted(ein(thalf, {0, 3}, {1, 2}, b.oovv, {0, 2}, {1, 3}), {2, 1, 3, 0}));
  }

  // Singles.
  Residuals r;
  r.r1 = lin(1.0, ein(t1, {0}, {1}, fae, {0}, {1}), -1.0,
             transposed(ein(t1, {1}, {0}, fmi, {1}, {0})));
  add_to(r.r1, 1.0, ein(t2, {0, 2}, {1, 3}, fme, {}, {0, 1}));
  add_to(r.r1, -1.0, transposed(ein(t1, {}, {0, 1}, b.ovov, {1, 2}, {0, 3})));
  // Contracts t2[i,m,e,f] with <ma||ef>. The half offsets the free sum over the antisymmetric pair
  // e,f.
  add_to(r.r1, -0.5, ein(t2, {0}, {1, 2, 3}, b.ovvv, {1}, {0, 2, 3}));
  // (1, 0, 2): <nm||ei> pairs m with the integral's second index.
  add_to(r.r1, -0.5, transposed(ein(t2, {2}, {0, 1, 3}, b.oovo, {3}, {1, 0, 2})));

  // Doubles.
  r.r2 = b.oovv;
  {
    // The half-weighted fme dressing belongs to the doubles alone, so it goes into new arrays here
    // and in fmj, while the singles use the undressed fae and fmi.
    const Tensor fbe = lin(1.0, fae, -0.5, ein(t1, {1}, {0}, fme, {1}, {0}));
    add_to(r.r2, 1.0, p_ab(ein(t2, {0, 1, 2}, {3}, fbe, {0}, {1})));
    const Tensor fmj = lin(1.0, fmi, 0.5, transposed(ein(t1, {0}, {1}, fme, {0}, {1})));
    add_to(r.r2, -1.0, p_ij(permuted(ein(t2, {0, 2, 3}, {1}, fmj, {1}, {0}), {0, 3, 1, 2})));
  }
  add_to(r.r2, 0.5, permuted(ein(tau, {2, 3}, {0, 1}, wmnij, {2, 3}, {0, 1}), {2, 3, 0, 1}));
  add_to(r.r2, 0.5, ein(tau, {0, 1}, {2, 3}, wabef, {0, 1}, {2, 3}));
  {
    Tensor ring = permuted(ein(t2, {0, 2}, {1, 3}, wmbej, {1, 3}, {0, 2}), {0, 3, 1, 2});
    // Going through v[a,b,e,j] = sum_m t1[m,a] <mb||ej> applies the two t1 factors one after the
    // other and avoids a t1 t1 array.
    const Tensor v = ein(t1, {1}, {0}, b.ovvo, {1, 2, 3}, {0});  // [a,b,e,j]
    // This product has to leave ring before p_ij_ab acts, because it needs the same exchanges of
    // i,j and a,b as the t2 term.
    add_to(ring, -1.0, permuted(ein(t1, {0}, {1}, v, {0, 1, 3}, {2}), {0, 3, 1, 2}));
    add_to(r.r2, 1.0, p_ij_ab(ring));
  }
  add_to(r.r2, 1.0, p_ij(permuted(ein(t1, {0}, {1}, b.vvvo, {0, 1, 3}, {2}), {0, 3, 1, 2})));
  add_to(r.r2, -1.0, p_ab(permuted(ein(t1, {1}, {0}, b.ovoo, {1, 2, 3}, {0}), {2, 3, 0, 1})));
  return r;
}

}  // namespace

// Holds the blocks fixed and repeats residuals, update and energy until the energy test passes.
// Doubles go through DIIS, while singles are taken directly from their residual.
CcResult ccsd(const core::Molecule& mol, const integrals::PreparedBasis& basis,
              const integrals::PreparedBasis& aux, const integrals::Operator& op,
              const scf::ScfResult& scf, const CcOptions& opts) {
  using core::sat_mul;
  detail::SpinSpaces s = detail::spin_spaces(mol, basis, aux, scf, opts.frozen_core);
  const std::uint64_t no = s.no, nv = s.nv;
  const std::uint64_t o = 2 * no, v = 2 * nv;
  const std::uint64_t dsub = std::max<std::uint64_t>(opts.diis_subspace, 1);
  // nv4 counts the spatial blocks used while building and v4 the spin-orbital arrays, sixteen
  // times larger: for nv = 10 they are 10,000 and 160,000 elements.
  const std::uint64_t nv4 = sat_mul(sat_mul(nv, nv), sat_mul(nv, nv));
  const std::uint64_t v4 = sat_mul(sat_mul(v, v), sat_mul(v, v));
  const std::uint64_t oovv = sat_mul(sat_mul(o, o), sat_mul(v, v));
  auto plan = core::MemoryPlan::resolve(
      opts.memory_budget, "CCSD (no=" + std::to_string(no) + ", nv=" + std::to_string(nv) +
                              " spatial; VVVV block over " + std::to_string(v) +
                              " spin-orbital virtuals)");
  using K = core::ReservationKind;
  plan.reserve("eri3_ao (P|mn)", sat_mul(s.nbf, sat_mul(s.naux, s.nbf)), K::Transient)
      .reserve("VVVV build: d/e spatial chemist blocks", sat_mul(2, nv4), K::Transient)
      .reserve("vvvv <ab||cd> (spin-orbital, loop-resident)", v4, K::Resident)
      .reserve("wabef <ab||ef> (rebuilt per iteration, co-resident with vvvv)", v4, K::Resident)
      // The wabef build holds one more (2nv)^4 term (and its permuted copy) beside them.
      .reserve("wabef build temporaries (term + permuted copy)", sat_mul(2, v4), K::Transient)
      .reserve("DIIS T2 amplitude + error history (2 x diis_subspace)",
               sat_mul(sat_mul(2, oovv), dsub), K::Resident);
  plan.check();

  SoBlocks b;
  {
    const detail::DressedFactors bf = detail::dressed_factors(basis, aux, op, s.c_occ, s.c_vir);
    b = so_blocks(bf, no, nv);
  }
  Tensor dia = detail::zeros({o, v});
  for (std::size_t i = 0; i < o; ++i)
    for (std::size_t a = 0; a < v; ++a) dia.data[i * v + a] = s.eps_o[i] - s.eps_v[a];
  const Tensor dijab = detail::pair_denominator(s);
  Tensor t1 = detail::zeros({o, v});
  // With t1 at zero, the bare integrals over the denominator give the MP2 doubles as the starting
  // point.
  Tensor t2 = detail::divided(b.oovv, dijab);
  detail::AmplitudeIteration iteration(opts);
  for (std::uint64_t k = 0; k < iteration.max_iter(); ++k) {
    // Both residuals are formed before either amplitude array changes; updating t2 first would mix
    // old and new amplitudes in the singles equation.
    const Residuals r = residuals(b, t1, t2);
    t2 = iteration.extrapolate(detail::divided(r.r2, dijab), t2);
    t1 = detail::divided(r.r1, dia);

    // w[j,b] is sum_ia <ij||ab> t1[i,a]. Contracting it with t1 gives the singles part of the
    // energy, at weight one half, without a four-index t1 t1 array.
    const Tensor w = ein(b.oovv, {1, 3}, {0, 2}, t1, {}, {0, 1});
    const double e = 0.25 * detail::full_dot(b.oovv, t2) + 0.5 * detail::full_dot(w, t1);
    if (iteration.converged(k, e))
      return detail::converged("spin-orbital CCSD", k, e, std::move(t2), std::move(t1));
  }
  throw QuelixError::convergence("spin-orbital CCSD did not converge");
}

}  // namespace quelix::cc
