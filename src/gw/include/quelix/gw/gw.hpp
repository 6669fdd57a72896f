#pragma once
// GW quasiparticle energies on a restricted reference: the correlation self-energy
// on the imaginary axis, its Padé continuation, the quasiparticle equation solver,
// G0W0, evGW0, evGW and static COHSEX behind run_gw.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/gw/mo_b.hpp"
#include "quelix/gw/options.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::gw {

using Complex = std::complex<double>;

struct GwOptions {
  GwMethod method = GwMethod::G0W0;
  std::optional<std::pair<std::size_t, std::size_t>> qp_mos;  // half-open absolute window
  std::optional<std::uint64_t> memory_budget;
  std::size_t max_ev_iter = 20;
  double ev_conv_thresh = 1e-4;
  std::size_t pade_npts = 0;  // 0: 18
  double qp_newton_damp = 1.0;
  std::size_t frozen_core = 0;
  bool verbose = false;
};

struct GwResult {
  rpa::PdepRpaResult screening;
  std::vector<std::size_t> mo_indices;
  std::vector<bool> qp_converged;
  std::vector<double> eps_mf;
  std::vector<double> eps_qp;
  std::vector<double> sigma_x;
  std::vector<double> sigma_c;
  std::vector<double> z_factor;
  std::size_t n_ev_iter = 0;
  bool outer_converged = true;
};

// Thiele continued fraction through N support points.
struct PadeCF {
  std::vector<Complex> z;
  std::vector<Complex> a;

  // Errors: Convergence on a zero denominator or a non-finite coefficient.
  static PadeCF fit(std::vector<Complex> z, const std::vector<Complex>& f);
  Complex eval(Complex x) const;
};

// -(1/pi) sum_m sum_k w_k S[m,k] (z - e_m) / ((z - e_m)^2 + w_k^2) with
// S[m,k] = sum_ab M[a,n,m] W_k[a,b] M[b,n,m].
Complex sigma_c_at_z(std::size_t n, const Tensor3& projected, const std::vector<Mat>& screening,
                     const std::vector<double>& weights, Complex z,
                     const std::vector<double>& freqs, const std::vector<double>& energies);

// The support-point indices into the 101-point imaginary-axis grid.
std::vector<std::size_t> pade_support_indices(std::size_t pade_npts);

struct QpSolution {
  double energy = 0.0;   // x
  double sigma_c = 0.0;  // Re Sigma_c(x)
  double z = 1.0;        // renormalisation at the reference energy
  bool converged = false;
};

QpSolution solve_qp_for_mo(std::size_t n, const Tensor3& projected,
                           const std::vector<Mat>& screening, const std::vector<double>& weights,
                           double eps0, double damping, double mu, double shift,
                           const std::vector<double>& freqs, const std::vector<double>& energies,
                           std::size_t pade_npts);

void warn_if_unconverged(std::string_view label, const std::vector<std::size_t>& mo_indices,
                         const std::vector<bool>& converged);

// Mid-gap energy of the tensor's energies.
double mid_gap(const std::vector<double>& eps, std::size_t n_active_occ);

GwResult run_g0w0(const MoB& mob, const Mat& redressed, rpa::PdepRpaResult screening,
                  std::size_t lo, std::size_t hi, const GwOptions& options,
                  const std::optional<std::vector<double>>& vxc);
GwResult run_evgw0(const MoB& mob, const Mat& redressed, rpa::PdepRpaResult screening,
                   std::size_t lo, std::size_t hi, const GwOptions& options,
                   const std::optional<std::vector<double>>& vxc);
GwResult run_evgw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                  const integrals::PreparedBasis& aux, const integrals::Operator& op,
                  const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                  const MoB& mob, rpa::PdepRpaResult screening, std::size_t lo, std::size_t hi,
                  const GwOptions& options, const std::optional<std::vector<double>>& vxc);

// SEX and COH of every active MO with w_k = 1/lambda_k - 1.
std::pair<std::vector<double>, std::vector<double>> cohsex_pieces(const MoB& mob,
                                                                  const Tensor3& projected,
                                                                  const std::vector<double>& w);
// Static COHSEX; with a v_xc diagonal (Kohn–Sham reference) the static exchange
// shift Sigma_x - v_xc is added to the quasiparticle energies.
GwResult run_cohsex(const MoB& mob, const Mat& redressed, rpa::PdepRpaResult screening,
                    std::size_t lo, std::size_t hi, const GwOptions& options,
                    const std::optional<std::vector<double>>& vxc);

// Refuses an ev_conv_thresh that is negative or NaN (it could never be met) or infinite
// (met by any first update):
// "{who}: ev_conv_thresh must be a finite number >= 0; got {value}", and a qp_newton_damp
// that is not finite and > 0: "{who}: qp_newton_damp must be finite and > 0 (got {})",
// and max_ev_iter = 0 for evGW0 or evGW, which would make no eigenvalue iteration.
void check_ev_conv_thresh(const char* who, const GwOptions& options);

// The default window HOMO-2 ... LUMO+2 cut at the ends of the MO range.
std::pair<std::size_t, std::size_t> default_qp_window(std::size_t nocc, std::size_t nmo);

// Closed-shell GW. `vxc` is the Kohn–Sham v_xc diagonal by absolute MO index
// (exact-exchange part of a hybrid included); absent for Hartree–Fock.
GwResult run_gw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                const integrals::PreparedBasis& aux, const integrals::Operator& op,
                const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                const GwOptions& options, const std::optional<std::vector<double>>& vxc);

// The summary lines of a result on standard error: an outer loop that did not converge,
// then the unconverged Newton solves. run_gw prints them once; the method loops and the
// fronts do not repeat the outer-loop line.
void warn_gw_unconverged(const GwResult& result, const GwOptions& options);

}  // namespace quelix::gw

namespace quelix::gw {

// Per-spin quasiparticle data of an open-shell result, one entry per window MO.
struct SpinQp {
  std::vector<bool> qp_converged;
  std::vector<double> eps_mf;
  std::vector<double> eps_qp;
  std::vector<double> sigma_x;
  std::vector<double> sigma_c;
  std::vector<double> z_factor;
};

struct UGwResult {
  rpa::PdepRpaResult screening;
  std::vector<std::size_t> mo_indices;  // shared by both spins
  SpinQp alpha;
  SpinQp beta;
  std::size_t n_ev_iter = 0;
  bool outer_converged = true;
};

// Refuses, before either is built, the two spins' projected tensors (n_modes x d x d
// each, d = nmo_a, nmo_b) that together with their b_full tensors (naux x d x d) exceed
// the budget.
void guard_m_proj_both_spins(std::size_t n_modes, std::size_t nmo_a, std::size_t nmo_b,
                             std::size_t naux, std::optional<std::uint64_t> memory_budget);

// Puts each occupation block of each spin of an open-shell reference (doubly, singly
// and unoccupied for a restricted open-shell one) in ascending order of orbital
// energy; the determinant is unchanged. The maximum-overlap rule of the SCF keeps the
// occupied set but not its order, and the quasiparticle window counts MOs by index.
void order_within_occupations(const core::Molecule& mol, scf::ScfResult& scf);

// Kohn–Sham v_xc diagonals (alpha, beta) by absolute MO index; absent for Hartree–Fock.
using SpinVxc = std::pair<std::optional<std::vector<double>>, std::optional<std::vector<double>>>;

// The open-shell methods: one screening (taken over) for both spins, each spin solved
// with its own tensor, exchange diagonal, Green's function and mid-gap energy; the
// outer loops test the largest change over both spins. Each admits both spins'
// projections with guard_m_proj_both_spins before building them (evGW before every
// sweep) and reports its unconverged solves per spin ("U-G0W0 (alpha)", ...) and an
// exhausted outer loop. evGW0 without a sweep (max_ev_iter = 0) returns the reference
// energies as converged; evGW without one is not converged.
UGwResult run_u_g0w0(const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                     std::size_t lo, std::size_t hi, const GwOptions& options,
                     const Mat& redressed, const SpinVxc& vxc);
UGwResult run_u_evgw0(const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                      std::size_t lo, std::size_t hi, const GwOptions& options,
                      const Mat& redressed, const SpinVxc& vxc);
UGwResult run_u_evgw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const integrals::PreparedBasis& aux, const integrals::Operator& op,
                     const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                     const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                     std::size_t lo, std::size_t hi, const GwOptions& options,
                     const SpinVxc& vxc);
UGwResult run_u_cohsex(const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                       std::size_t lo, std::size_t hi, const GwOptions& options,
                       const Mat& redressed, const SpinVxc& vxc);

// Open-shell GW (G0W0, evGW0, evGW, static COHSEX) on an Unrestricted or
// RestrictedOpen reference: the screening, both spins' tensors and the redressed
// eigenpotentials, then the method, then warn_u_gw_unconverged. `vxc` (alpha, beta),
// by absolute MO index, is the Kohn–Sham diagonal; its static shift Sigma_x - v_xc
// enters each spin's solve.
UGwResult run_u_gw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, const integrals::Operator& op,
                   const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                   const GwOptions& options,
                   const std::optional<std::pair<std::vector<double>, std::vector<double>>>& vxc);

// The summary lines of an open-shell result on standard error: an outer loop that did
// not converge, then the unconverged solves of alpha and of beta. run_u_gw prints them
// once; the method loops and the fronts do not repeat them.
void warn_u_gw_unconverged(const UGwResult& result, const GwOptions& options);

}  // namespace quelix::gw
