/*
 * Differentiates an energy numerically with respect to the nuclear positions and feeds energy and
 * gradient to a BFGS geometry optimiser. One set of routines accepts any energy callback; the
 * other supplies a callback that runs a fresh Hartree–Fock calculation and adds the RPA energy on
 * top. Gradients are natoms x 3, in the units of energy per unit of position.
 */
#include <cmath>
#include <string>
#include <variant>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/rpa/gradient.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/mp2/optimize.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/rhf.hpp"

namespace quelix::rpa {

// Costs six energy evaluations per atom, run one after another. An exception from the callback
// passes straight through, so no partly filled gradient is returned.
Mat central_difference_gradient(const core::Molecule& mol, double h, const TotalEnergyFn& energy) {
  // Written as a negated condition so that a NaN step is rejected along with zero, negative and
  // infinite ones.
  if (!(std::isfinite(h) && h > 0.0))
    throw core::QuelixError::general("finite-difference gradient: step h must be finite and > 0 (got " +
                                     core::shortest(h) + ")");
  const Eigen::Index n = static_cast<Eigen::Index>(mol.atoms.size());
  Mat g = Mat::Zero(n, 3);
  for (Eigen::Index a = 0; a < n; ++a)
    for (int x = 0; x < 3; ++x) {
      // Fresh copies for each coordinate keep displacements from accumulating and leave the
      // caller's molecule untouched.
      core::Molecule plus = mol, minus = mol;
      plus.atoms[static_cast<std::size_t>(a)].position[x] += h;
      minus.atoms[static_cast<std::size_t>(a)].position[x] -= h;
      const double ep = energy(plus);
      const double em = energy(minus);
      // The terms even in h cancel, leaving an error of order h². Energies of −1.0002 and −1.0000
      // with h = 0.01 give −0.01. Noise in the energies is divided by 2h too, so a smaller step
      // amplifies it.
      g(a, x) = (ep - em) / (2.0 * h);
    }
  return g;
}

// The central differences never use the undisplaced energy, so it is an extra evaluation: 19 in
// total for three atoms.
std::pair<double, Mat> total_fd_gradient(const core::Molecule& mol, double h,
                                         const TotalEnergyFn& energy) {
  const double e = energy(mol);
  return {e, central_difference_gradient(mol, h, energy)};
}

scf::ScfOptimizeResult optimize_geometry_fd(const core::Molecule& mol, double h,
                                            const scf::OptimizeConfig& settings,
                                            const TotalEnergyFn& energy) {
  return mp2::run_correlated_bfgs(
      mol, settings, [&](const core::Molecule& m) { return total_fd_gradient(m, h, energy); });
}

namespace {

// The Hartree–Fock settings of every geometry; the rest as the plain RHF entry has them.
scf::RhfConfig gradient_scf_settings() {
  scf::RhfConfig cfg;
  cfg.max_iter = 200;
  cfg.energy_conv = 1e-3;
  cfg.density_conv = 1e-9;
  cfg.diis_size = 8;
  cfg.diis_switch_thresh = 0.1;
  cfg.integral_thresh = 1e-12;
  cfg.level_shift = 0.0;
  return cfg;
}

// Guards the gradient alone; the energy function below does not call it. In chi0_backend the empty
// alternative, monostate, stands for the dense choice.
void refuse_non_dense(const PdepRpaOptions& o) {
  if (!std::holds_alternative<std::monostate>(o.chi0_backend))
    throw core::QuelixError::general(
        "rpa_correlation_gradient: only Chi0Backend::Dense is supported (Laplace path is energy-only)");
  if (!std::holds_alternative<Chi0Dense>(o.chi0_sparsity))
    throw core::QuelixError::general(
        "rpa_correlation_gradient: only Chi0Sparsity::Dense is supported (BoysScreened gradient "
        "requires re-derivation of the Z-vector in the sparse representation; deferred)");
}

}  // namespace

// Returns the Hartree–Fock energy plus the RPA term, not the correlation part by itself, so the
// gradient routines below differentiate this total.
double rpa_correlation_energy(const core::Molecule& mol, const core::BasisSet& basis_set,
                              const core::BasisSet& aux_set, const integrals::Operator& op,
                              const PdepRpaOptions& options) {
  // Both basis sets and the Schwarz bounds are rebuilt on each call because they depend on the
  // positions of the atoms, which the finite differences move.
  const auto basis = integrals::PreparedBasis::create(mol, basis_set);
  const auto aux = integrals::PreparedBasis::create(mol, aux_set);
  const auto schwarz = jk::SchwarzBounds::compute(op, basis);
  const scf::ScfResult ref =
      scf::solve_rhf(core::ParallelContext{0, 1}, mol, basis, op, schwarz, gradient_scf_settings());
  // An unconverged reference must not reach the RPA step: its error would enter a difference
  // quotient as a spurious force.
  if (!ref.converged) throw core::QuelixError::scf_convergence(ref.iterations, ref.energy);
  return ref.energy + run_pdep_rpa(mol, basis, aux, op, ri::kept_orbitals(ref), options).e_rpa;
}

Mat rpa_correlation_gradient(const core::Molecule& mol, const core::BasisSet& basis_set,
                             const core::BasisSet& aux_set, const integrals::Operator& op,
                             const PdepRpaOptions& options, double h) {
  // Checked before the first displaced energy, so unsupported options fail without paying for any
  // of them.
  refuse_non_dense(options);
  return central_difference_gradient(mol, h, [&](const core::Molecule& m) {
    return rpa_correlation_energy(m, basis_set, aux_set, op, options);
  });
}

std::pair<double, Mat> total_rpa_gradient(const core::Molecule& mol, const core::BasisSet& basis_set,
                                          const core::BasisSet& aux_set, const integrals::Operator& op,
                                          const PdepRpaOptions& options, double h) {
  const double e = rpa_correlation_energy(mol, basis_set, aux_set, op, options);
  return {e, rpa_correlation_gradient(mol, basis_set, aux_set, op, options, h)};
}

// Each gradient request from the optimiser costs 6N + 1 full Hartree–Fock and RPA runs for N
// atoms. The callback holds references to the arguments, which must therefore outlive the call to
// the optimiser.
scf::ScfOptimizeResult optimize_geometry_rpa(const core::Molecule& mol, const core::BasisSet& basis_set,
                                             const core::BasisSet& aux_set, const integrals::Operator& op,
                                             const PdepRpaOptions& rpa_options, double h,
                                             const scf::OptimizeConfig& settings) {
  return mp2::run_correlated_bfgs(mol, settings, [&](const core::Molecule& m) {
    return total_rpa_gradient(m, basis_set, aux_set, op, rpa_options, h);
  });
}

}  // namespace quelix::rpa
