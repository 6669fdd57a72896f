// Linearised CCD with ladder terms only, in spin orbitals, for any two-electron
// operator; and the range-separated double hybrid built on it.

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "blocks.hpp"
#include "quelix/cc/cc.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_plan.hpp"
#include "quelix/mp2/spinorbital.hpp"
#include "quelix/jk/fock_select.hpp"

namespace quelix::cc {

const char* ladder_variant_name(LadderVariant v) {
  switch (v) {
    case LadderVariant::DriversOnly: return "DriversOnly";
    case LadderVariant::Hh: return "Hh";
    case LadderVariant::Full: return "Full";
  }
  // Reached only by a value outside the enumerators.
  return "DriversOnly";
}

CcResult linlccd(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::PreparedBasis& aux, const integrals::Operator& op,
                 const scf::ScfResult& scf, const CcOptions& opts, LadderVariant variant) {
  using core::sat_mul;
  const char* name = ladder_variant_name(variant);
  // True for Hh and for Full, since Full contains the hole-hole ladder as well.
  const bool hh = variant != LadderVariant::DriversOnly;
  const bool pp = variant == LadderVariant::Full;
  detail::SpinSpaces s = detail::spin_spaces(mol, basis, aux, scf, opts.frozen_core);
  const std::uint64_t no = s.no, nv = s.nv, naux = s.naux;
  // Amplitudes run over spin orbitals while the fitted factors stay spatial. With no = 5 and nv =
  // 20, o is 10, v is 40 and one oovv array has 160000 elements.
  const std::uint64_t o = 2 * no, v = 2 * nv;
  const std::uint64_t dsub = std::max<std::uint64_t>(opts.diis_subspace, 1);
  const std::uint64_t oovv = sat_mul(sat_mul(o, o), sat_mul(v, v));
  const std::uint64_t o4 = sat_mul(sat_mul(o, o), sat_mul(o, o));
  const std::uint64_t v4 = sat_mul(sat_mul(v, v), sat_mul(v, v));
  auto plan = core::MemoryPlan::resolve(
      opts.memory_budget, fmt::format("LinLCCD {} (no={}, nv={} spatial)", name, no, nv));
  using K = core::ReservationKind;
  plan.reserve("eri3_ao (P|mn)", sat_mul(naux, sat_mul(s.nbf, s.nbf)), K::Transient)
      .reserve("b_ov dressed RI block", sat_mul(naux, sat_mul(no, nv)), K::Resident)
      .reserve("v_oovv <ij||ab> + oovv_t clone", sat_mul(2, oovv), K::Resident)
      .reserve("d denominator + t/r/x amplitude working set (x5)", sat_mul(5, oovv), K::Resident);
  // The hh and pp reservations follow the same flags as the blocks built further down, so a change
  // to one side needs the matching change on the other.
  if (hh)
    plan.reserve("b_oo dressed RI block", sat_mul(naux, sat_mul(no, no)), K::Resident)
        .reserve("v_oooo <ij||kl>", o4, K::Resident)
        .reserve("g_ijkl einsum! intermediate", o4, K::Transient);
  if (pp)
    plan.reserve("b_vv dressed RI block", sat_mul(naux, sat_mul(nv, nv)), K::Resident)
        .reserve("v_vvvv <ab||cd>", v4, K::Resident)
        .reserve("g_abcd einsum! intermediate", v4, K::Transient);
  plan.reserve("DIIS amplitude + error history (2 x diis_subspace)",
               sat_mul(sat_mul(2, oovv), dsub), K::Resident);
  // The check comes before the fitted factors and the four-index blocks are built, so a plan that
  // does not fit fails before that work starts.
  plan.check();

  // v_oooo and v_vvvv stay empty when their ladder is off; each later use is guarded by the same
  // flag.
  Tensor v_oovv, v_oooo, v_vvvv;
  {
    // The inner scope frees the three-index factors before the iteration, which needs only the
    // antisymmetrised blocks.
    const detail::DressedFactors bf = detail::dressed_factors(basis, aux, op, s.c_occ, s.c_vir);
    v_oovv = mp2::asym_oovv(detail::chemist_block(bf.ov, bf.ov), no, nv);
    if (hh) v_oooo = mp2::asym_same(detail::chemist_block(bf.oo, bf.oo), no);
    if (pp) v_vvvv = mp2::asym_same(detail::chemist_block(bf.vv, bf.vv), nv);
  }
  const Tensor oovv_t = v_oovv;
  core::warn_if_rss_over("LinLCCD MO blocks built", plan.budget_bytes(), 1.1);

  const Tensor d = detail::pair_denominator(s);
  // The starting amplitudes are the driver over the denominator. For DriversOnly the loop forms
  // this same quotient on each pass, because r is then never changed.
  Tensor t = detail::divided(v_oovv, d);
  detail::AmplitudeIteration iteration(opts);
  for (std::uint64_t k = 0; k < iteration.max_iter(); ++k) {
    // Each pass restarts from the driver and adds the ladders of the current t, so contributions
    // do not pile up between iterations.
    Tensor r = v_oovv;
    // Contracts the occupied pair k,l of t[k,l,a,b] with v_oooo and leaves i,j,a,b in the order of
    // r. The sum is over all k and l, and both factors change sign when k and l are exchanged, so
    // each pair counts twice and the 0.5 corrects that.
    if (hh) detail::add_to(r, 0.5, detail::ein(v_oooo, {2, 3}, {0, 1}, t, {2, 3}, {0, 1}));
    // The same counting holds for the virtual pair c,d, here the last two axes of both t and
    // v_vvvv.
    if (pp) detail::add_to(r, 0.5, detail::ein(t, {0, 1}, {2, 3}, v_vvvv, {0, 1}, {2, 3}));
    t = iteration.extrapolate(detail::divided(r, d), t);
    // The factor 0.25 undoes the full sum over i,j,a,b: exchanging i with j, or a with b, flips
    // the sign of both arrays, so each distinct term appears four times. The energy belongs to the
    // extrapolated t, the same array that is returned.
    const double e = 0.25 * detail::full_dot(oovv_t, t);
    if (iteration.converged(k, e)) {
      CcResult res;
      res.t2 = std::move(t);
      res.correlation_energy = e;
      // k counts from zero, so convergence on the first pass reports one iteration.
      res.iterations = k + 1;
      return res;
    }
  }
  throw QuelixError::convergence(fmt::format("LinLCCD {} did not converge in {} iterations", name,
                                             opts.max_iter));
}

void validate(const Wb97xLvOptions& opts) {
  // Written as a negated range test because a NaN fails both comparisons and is thereby refused; 0
  // and 1 themselves are accepted.
  if (!(opts.lambda >= 0.0 && opts.lambda <= 1.0))
    throw QuelixError::general(
        fmt::format("double-hybrid lambda must lie in [0, 1]; got {}", opts.lambda));
  // A NaN omega would build an operator without attenuation: refused like omega <= 0.
  if (!(opts.omega > 0.0))
    throw QuelixError::general(fmt::format(
        "double-hybrid omega must be > 0 (short-range erfc attenuation); got {}", opts.omega));
}

Wb97xLvResult solve_wb97x_l_v(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                              const Wb97xLvOptions& opts) {
  if (!scf.converged) throw QuelixError::scf_convergence(scf.iterations, scf.energy);
  validate(opts);
  // The attenuated operator serves the correlation part only; the Kohn-Sham energy is taken from
  // `scf` as it stands.
  const integrals::Operator op = integrals::Operator::erfc_coulomb(opts.omega);
  const double e_c = linlccd(mol, basis, aux, op, scf, opts.cc, opts.variant).correlation_energy;
  Wb97xLvResult r;
  r.e_ks = scf.energy;
  r.e_c = e_c;
  // lambda scales the energy after the solve, so e_c is reported unscaled and lambda = 0 still
  // runs linlccd. With lambda = 0.6 and e_c = -0.5, -0.3 is added to the Kohn-Sham energy.
  r.lambda_e_c = opts.lambda * e_c;
  r.total = scf.energy + r.lambda_e_c;
  r.lambda = opts.lambda;
  r.omega = opts.omega;
  return r;
}

scf::RhfConfig wb97x_l_v_settings(const scf::RhfConfig& config) {
  scf::RhfConfig c = config.clone();
  c.functional = std::string("wB97X-L-V");
  // Each fitting set is tested separately: a caller who names only the Coulomb set keeps it and
  // gets the default for exchange.
  if (!c.df_j_aux) c.df_j_aux = std::string(jk::kDefaultJkFit);
  if (!c.df_k_aux) c.df_k_aux = std::string(jk::kDefaultJkFit);
  return c;
}

std::pair<Wb97xLvResult, scf::ScfResult> run_wb97x_l_v(
    const core::ParallelContext& ctx, const core::Molecule& mol,
    const integrals::PreparedBasis& basis, const integrals::PreparedBasis& aux,
    const jk::SchwarzBounds& schwarz, const std::vector<scf::Rung>& rungs,
    const Wb97xLvOptions& opts) {
  // The reference is converged with the full Coulomb operator; omega enters only later, inside
  // solve_wb97x_l_v.
  scf::LadderResult ladder = scf::solve_rhf_ladder(ctx, mol, basis, integrals::Operator::coulomb(),
                                                   schwarz, rungs);
  if (!ladder.converged)
    throw QuelixError::scf_convergence(ladder.result.iterations, ladder.result.energy);
  Wb97xLvResult r = solve_wb97x_l_v(mol, basis, aux, ladder.result, opts);
  // The reference is moved out only after solve_wb97x_l_v has read it; r holds plain numbers and
  // does not depend on it.
  return {r, std::move(ladder.result)};
}

}  // namespace quelix::cc
