#pragma once
// Coupled-cluster drivers on a closed-shell restricted reference, every two-electron
// integral density fitted: closed-shell (spatial-orbital) CCSD. Energies in hartree.
//
// Index conventions: active occupied i is MO column frozen_core + i, virtual a is MO
// column nocc + a; integral blocks are in chemists' notation, stored in the order of
// their name (ovov[i,a,j,b] = (ia|jb)).

#include <cstdint>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/ladder.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/tensors/einsum.hpp"

namespace quelix::cc {

using tensors::Tensor;

// Settings of every driver; callers fill every field.
struct CcOptions {
  std::optional<std::uint64_t> memory_budget;  // bytes; absent or 0: the process budget
  std::uint64_t frozen_core = 0;
  std::uint64_t max_iter = 50;
  // Energy accuracy of every amplitude driver (hartree): the iteration stops when the
  // energy changes by less than e_conv / 10 between two iterations (strict; a NaN or a
  // value <= 0 is never met).
  double e_conv = 1e-8;
  std::uint64_t diis_subspace = 6;  // 0 acts as 1
};

// Spatial drivers give t2 (no, no, nv, nv) and t1 (no, nv); spin-orbital drivers
// (interleaved: spin orbital 2p + s of spatial orbital p) give (2no, 2no, 2nv, 2nv)
// and (2no, 2nv).
struct CcResult {
  Tensor t2;
  double correlation_energy = 0.0;
  std::optional<Tensor> t1;  // (no, nv); absent for methods without singles
  std::uint64_t iterations = 0;  // amplitude updates made, the converging one included
};

// Antisymmetrisers of a four-axis array x[i,j,a,b] (never scaled):
// p_ab: x[i,j,a,b] - x[i,j,b,a]; p_ij: x[i,j,a,b] - x[j,i,a,b];
// p_ij_ab: x - x[j,i,a,b] - x[i,j,b,a] + x[j,i,b,a].
Tensor p_ab(const Tensor& x);
Tensor p_ij(const Tensor& x);
Tensor p_ij_ab(const Tensor& x);

// The array Y whose axis m is axis perm[m] of x, contiguous.
Tensor permuted(const Tensor& x, const std::vector<std::size_t>& perm);
// swap_pairs(x)[i,j,a,b] = x[j,i,b,a].
Tensor swap_pairs(const Tensor& x);
// tau_t1t1(t1)[i,j,a,b] = t1[i,a] * t1[j,b].
Tensor tau_t1t1(const Tensor& t1);

// Occupied count of a closed-shell reference: floor(nelec / 2) of the molecule, which
// must fall in a gap of the orbital energies (eps_HOMO < eps_LUMO). Errors: General.
std::uint64_t closed_shell_occupied(const core::Molecule& mol, const scf::ScfResult& scf);

// Closed-shell DF-CCSD. Prints "closed-shell CCSD converged in {k} iterations. E_corr =
// {:.10}" on convergence. Errors: General (frozen core, memory plan, occupied count),
// Convergence "closed-shell CCSD did not converge", the integral services' errors.
CcResult ccsd_closed_shell(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const integrals::PreparedBasis& aux, const integrals::Operator& op,
                           const scf::ScfResult& scf, const CcOptions& opts);

}  // namespace quelix::cc

namespace quelix::cc {

// Every (i, j, k) with 0 <= i <= j <= k < n, i slowest.
std::vector<std::array<std::uint64_t, 3>> occ_triples_with_repeats(std::uint64_t n);

// The perturbative triples correction E(T) of closed-shell CCSD from its spatial
// amplitudes (reads memory_budget and frozen_core of `opts`). Errors: General (no
// t1, amplitudes of another shape, memory), the integral services' errors.
double ccsd_t_closed_shell(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                           const integrals::PreparedBasis& aux, const integrals::Operator& op,
                           const scf::ScfResult& scf, const CcResult& cc, const CcOptions& opts);

}  // namespace quelix::cc

namespace quelix::cc {

// Spin-orbital CCD on antisymmetrised fitted integrals, from the MP2 amplitudes. Prints
// "spin-orbital CCD converged in {k} iterations. E_corr = {:.10}". Errors: General
// (occupied count, frozen core, memory plan), Convergence "spin-orbital CCD did not
// converge", the integral services' errors. t1 is absent.
CcResult ccd(const core::Molecule& mol, const integrals::PreparedBasis& basis,
             const integrals::PreparedBasis& aux, const integrals::Operator& op,
             const scf::ScfResult& scf, const CcOptions& opts);

// Spin-orbital CCSD (DIIS on the doubles). Prints
// "spin-orbital CCSD converged in {k} iterations. E_corr = {:.10}". Errors as ccd,
// Convergence "spin-orbital CCSD did not converge".
CcResult ccsd(const core::Molecule& mol, const integrals::PreparedBasis& basis,
              const integrals::PreparedBasis& aux, const integrals::Operator& op,
              const scf::ScfResult& scf, const CcOptions& opts);

// Which ladder terms enter the linearised doubles residual.
enum class LadderVariant : std::uint8_t {
  DriversOnly = 0,  // the driver alone: spin-orbital RI-MP2
  Hh = 1,           // + hole-hole ladder
  Full = 2,         // + hole-hole and particle-particle ladders
};
// "DriversOnly", "Hh", "Full"
const char* ladder_variant_name(LadderVariant v);

// Linearised CCD restricted to its ladder terms, in spin orbitals, with any two-
// electron operator (both the three-index integrals and the metric use `op`). Prints
// nothing. Errors: General (occupied count, frozen core, memory plan), Convergence
// "LinLCCD {variant} did not converge in {max_iter} iterations".
CcResult linlccd(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::PreparedBasis& aux, const integrals::Operator& op,
                 const scf::ScfResult& scf, const CcOptions& opts, LadderVariant variant);

// The range-separated double hybrid E = E_KS + lambda * E_c(LinLCCD, erfc(omega)).
struct Wb97xLvOptions {
  CcOptions cc;
  double lambda = 0.6;
  double omega = 0.1;  // bohr^-1
  LadderVariant variant = LadderVariant::Hh;
};
struct Wb97xLvResult {
  double total = 0.0;
  double e_ks = 0.0;
  double e_c = 0.0;
  double lambda_e_c = 0.0;
  double lambda = 0.0;
  double omega = 0.0;
};
// On a converged Kohn-Sham reference computed elsewhere. Errors: ScfConvergence (the
// reference did not converge), General for lambda outside [0, 1] or not a number and
// for omega not > 0 (also not a number), then LinLCCD's errors.
// The double hybrid's own settings test: lambda in [0, 1] and omega > 0. Errors: General
// "double-hybrid lambda must lie in [0, 1]; got {}", "double-hybrid omega must be > 0
// (short-range erfc attenuation); got {}".
void validate(const Wb97xLvOptions& opts);
Wb97xLvResult solve_wb97x_l_v(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                              const Wb97xLvOptions& opts);

// The SCF settings of the double hybrid's own reference: a copy of `config` with the
// functional wB97X-L-V (whatever it named) and def2-universal-jkfit as the Coulomb and
// exchange fitting sets where none is set.
scf::RhfConfig wb97x_l_v_settings(const scf::RhfConfig& config);

// Converges the Kohn-Sham reference through `rungs` (a Kohn-Sham fallback ladder made
// from wb97x_l_v_settings) and runs solve_wb97x_l_v on it; returns the result and the
// reference. Errors: the ladder's errors, ScfConvergence when no rung converged, then
// those of solve_wb97x_l_v.
std::pair<Wb97xLvResult, scf::ScfResult> run_wb97x_l_v(
    const core::ParallelContext& ctx, const core::Molecule& mol,
    const integrals::PreparedBasis& basis, const integrals::PreparedBasis& aux,
    const jk::SchwarzBounds& schwarz, const std::vector<scf::Rung>& rungs,
    const Wb97xLvOptions& opts);

}  // namespace quelix::cc
