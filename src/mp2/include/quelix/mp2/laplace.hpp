#pragma once
// Laplace-transformed closed-shell MP2 and SOS-MP2: the denominator 1/Delta is
// replaced by a minimax quadrature sum_k w_k exp(-t_k Delta). Full MP2 takes its
// Coulomb-like term from occupied/virtual pseudo-densities in the AO basis and its
// exchange-like term from weighted MO factors; SOS-MP2 has an MO formulation (the
// default), an AO formulation and a domain-restricted AO formulation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::mp2 {

// --- formulations and settings -------------------------------------------------

struct SosMo {};
struct SosAo {};
struct SosAoSparse {
  double domain_cutoff_bohr = 0.0;
};
using SosFormulation = std::variant<SosMo, SosAo, SosAoSparse>;

// The words "mo" (also when absent), "ao" and "ao-sparse" (which needs a finite
// positive cutoff; the others refuse one), compared exactly. Errors: General texts
// naming the accepted words.
SosFormulation parse_sos_formulation(const std::optional<std::string>& text,
                                     std::optional<double> domain_cutoff_bohr);

struct SosMp2Settings {
  std::optional<std::uint64_t> memory_budget_bytes;  // absent: the process budget
  std::optional<double> domain_cutoff_bohr;          // carried for the caller
  double c_os = 1.3;                                 // opposite-spin scale
  std::uint64_t frozen_core = 0;                     // lowest occupied orbitals left out
  std::uint64_t n_quad = 7;                          // quadrature points: 3, 5 or 7
};

struct LaplaceMp2Energies {
  double total_energy = 0.0;  // SCF energy + mp2_corr
  double mp2_corr = 0.0;      // e_os + e_ss
  double e_os = 0.0;
  double e_ss = 0.0;
};

struct SosMp2Energies {
  double total_energy = 0.0;  // SCF energy + sos_corr
  double sos_corr = 0.0;      // c_os * e_os
  double e_os = 0.0;          // unscaled opposite-spin energy
  double c_os = 0.0;
  std::uint64_t n_quad = 0;
};

// --- drivers -------------------------------------------------------------------

// One computation's quadrature; each compute_* replaces points and weights with the
// quadrature of the reference's orbital-energy range.
struct LaplaceMp2 {
  std::optional<std::uint64_t> memory_budget_bytes;  // absent: the process budget
  std::vector<double> points;                        // t_k, scaled to the energy range
  std::vector<double> weights;                       // w_k, scaled likewise
  std::uint64_t n_quad = 7;

  struct AoEnergies {
    double mp2_corr = 0.0;
    double e_os = 0.0;
    double e_ss = 0.0;
  };
  // Full MP2 (dense AO Coulomb term, MO exchange term).
  AoEnergies compute_ao(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                        const integrals::PreparedBasis& aux, const integrals::Operator& op,
                        const scf::ScfResult& scf, std::uint64_t frozen_core,
                        double domain_cutoff_bohr, bool domain_restricted);
  // Opposite-spin energy from pseudo-densities.
  double compute_sos_ao(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                        const integrals::PreparedBasis& aux, const integrals::Operator& op,
                        const scf::ScfResult& scf, std::uint64_t frozen_core,
                        double domain_cutoff_bohr, bool domain_restricted);
  // Opposite-spin energy from tau-weighted (P|ia) factors.
  double compute_sos_mo(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                        const integrals::PreparedBasis& aux, const integrals::Operator& op,
                        const scf::ScfResult& scf, std::uint64_t frozen_core);
};

// Dense AO formulation of the full MP2 energy. Errors: frozen-core refusal, the
// quadrature's errors, the "laplace-MP2 AO path needs ..." memory refusal, metric and
// integral errors.
LaplaceMp2Energies laplace_ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const integrals::PreparedBasis& aux,
                                  const integrals::Operator& op, const scf::ScfResult& scf,
                                  std::uint64_t n_quad, std::uint64_t frozen_core,
                                  std::optional<std::uint64_t> memory_budget_bytes);

// SOS-MP2 in the given formulation. Errors: General "laplace_sos_mp2: c_os must be
// finite (got {})" first, then those of the formulation ("ao-sparse" runs on
// Boys-localised occupied orbitals restricted to the cutoff's domains).
SosMp2Energies laplace_sos_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const scf::ScfResult& scf, const SosMp2Settings& settings,
                               const SosFormulation& formulation);

// --- kernels of one quadrature point ---------------------------------------------

// Entries of one square slice above a threshold, row by row, columns ascending.
struct SparseBSlice {
  struct Row {
    std::vector<std::uint16_t> cols;
    std::vector<double> vals;
  };
  std::vector<Row> rows;
  std::uint64_t dim = 0;

  // Keeps |value| > threshold (NaN dropped). More than 65 536 columns is a broken
  // invariant of the caller.
  static SparseBSlice from_dense(const double* slice, std::size_t n, double threshold);
};

// sum_i exp(+t eps[offset+i]) C[:,offset+i] C[:,offset+i]^T over i < count (occupied)
// and the same with exp(-t eps) (virtual); nbf x nbf.
Mat build_pseudo_density_occ(const Mat& c, const std::vector<double>& eps, std::size_t count,
                             std::size_t offset, double t);
Mat build_pseudo_density_vir(const Mat& c, const std::vector<double>& eps, std::size_t count,
                             std::size_t offset, double t);

// J = sum_PQ tr(B^P X B^Q Y)^2 in AO row blocks of width w.
double laplace_ao_coulomb_energy(const std::vector<SparseBSlice>& slices, const Mat& x,
                                 const Mat& y, std::size_t naux, std::size_t nbf, std::size_t w);
// K = sum_PQij T[(P,i),(Q,j)] T[(P,j),(Q,i)], T = B~ B~^T, in auxiliary blocks sized
// from the panel ceiling.
double laplace_exchange_energy(const Mat& b_tilde, std::size_t naux, std::size_t n_act,
                               std::size_t nvir, std::uint64_t ceiling);
// B_mo with element (P, i*nvir + a) times exp(-t (eps_vir[a] - eps_occ[i]) / 2).
Mat weighted_b_mo(const Mat& b_mo, const std::vector<double>& eps_occ,
                  const std::vector<double>& eps_vir, double t, std::size_t n_act,
                  std::size_t nvir);

// Panel ceiling max(budget/8, 64 MiB) and the AO row-block width of the Coulomb term.
std::uint64_t laplace_panel_ceiling(std::uint64_t budget_bytes);
std::size_t laplace_ao_block_width(std::uint64_t ceiling, std::size_t naux, std::size_t nbf);

// One warning when more than 8 pool workers may together exceed the budget.
void warn_if_task_workers_exceed_nominal(std::optional<std::uint64_t> memory_budget_bytes,
                                         const std::string& label);

}  // namespace quelix::mp2
