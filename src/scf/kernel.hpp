#pragma once
// The one SCF kernel that every reference runs, and the spin policies it is given.
//
//   validate -> set-up -> (policy: occupations, orthogonaliser, guess, builders)
//   -> loop {interrupt check, Fock matrices, environment terms, energy, error
//            vector, progress lines, divergence / stall / convergence tests,
//            orbital update} -> result
//
// The restricted, unrestricted and restricted open-shell references differ only in
// what their policy supplies: occupations and densities, the Fock matrices and the
// one- and two-electron energy, the error vector (the commutator, or ROHF's orbital
// gradient with its effective Fock matrix), the orbital update (which DIIS, which
// level shift, maximum overlap, smearing), which exits are values and which are
// errors, and the packing of the result.

#include <cstdint>
#include <optional>
#include <span>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include <memory>

#include "quelix/scf/config.hpp"
#include "quelix/scf/kohn_sham.hpp"
#include "monitor.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf {

// Refuses, before any integral work and in this order, a threshold no SCF can use
// (threshold_problem, as "{loop}: {problem}") and every setting whose machinery this
// build lacks: the environments the set-up cannot evaluate and an unknown k_builder
// name. `loop` names the entry point.
void validate_settings(const char* loop, Spin spin, const RhfConfig& cfg);

// What a loop has for its whole run.
struct ScfRun {
  const core::ParallelContext& ctx;
  const core::Molecule& mol;
  const integrals::PreparedBasis& basis;
  const RhfConfig& cfg;
  ExchangeMix mix;  // exact-exchange triple; (1, 1, 0) for Hartree-Fock
  ScfSetup setup;   // S, H, nuclear energy, budget, range-separated pair
  // The exchange-correlation term of a Kohn-Sham run (one of the two, by spin);
  // none for Hartree-Fock.
  std::unique_ptr<RhfXcTerm> rks_xc;
  std::unique_ptr<UksXcTerm> uks_xc;
};

// validate_settings, then the set-up. A Kohn-Sham run will create its
// exchange-correlation term (dft component) here, before the set-up, and take the
// exchange triple from it.
ScfRun begin_run(const char* loop, Spin spin, const core::ParallelContext& ctx,
                 const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const RhfConfig& cfg);

// The part of an SCF iteration that depends on the reference.
class SpinPolicy {
 public:
  virtual ~SpinPolicy() = default;

  // J, K and the Fock matrices of the current densities for iteration k (1-based);
  // returns the one- and two-electron energy of those Fock matrices.
  virtual double build_fock(std::uint64_t k) = 0;
  // Changes the caller may make to the Fock matrices after the energy is taken
  // (they are extrapolated and diagonalised but never enter the energy).
  virtual void modify_fock() {}
  // Adds the Kohn-Sham potential of the current densities into the Fock matrices
  // and returns E_xc; 0 for Hartree-Fock.
  virtual double add_xc() { return 0.0; }
  // The total density and the Fock matrices the environment terms act on.
  virtual const Mat& total_density() = 0;
  virtual std::span<Mat* const> focks() = 0;
  // The error vector of this iteration (and whatever the update needs with it);
  // returns its largest element.
  virtual double error_vector() = 0;
  // Trace and progress lines of iteration k.
  virtual void report(std::uint64_t k, double energy, double err_max,
                      const ScfMonitor& monitor) = 0;
  // Whether report() comes after the divergence and stall tests (else before).
  virtual bool reports_after_exit_tests() const { return false; }
  // The exit of a diverged or stalled run in iteration k: a result or an error.
  virtual ScfResult stopped(ScfExit why, std::uint64_t k, double energy, double e_prev,
                            double err_max) = 0;
  // Whether the energy and density tests may end the run in this iteration: a loop
  // can hold its density still while its orbital error is large (an update stuck
  // on an earlier Fock matrix), which is no convergence.
  virtual bool may_converge(double err_max) const {
    (void)err_max;
    return true;
  }
  // The result of a run converged in iteration k.
  virtual ScfResult converged(std::uint64_t k, double energy) = 0;
  // New orbitals and densities after iteration k (DIIS, shift, diagonalisation,
  // occupations); records the density change in the monitor.
  virtual void update_orbitals(std::uint64_t k, double energy, double err_max,
                               ScfMonitor& monitor) = 0;
  // The result when the iteration limit runs out; `last_energy` is the energy of
  // the last iteration (0 when none ran).
  virtual ScfResult iteration_limit(double last_energy) = 0;

  // The induced dipoles of the latest environment terms.
  std::optional<Mat> induced_dipoles;
};

// Runs the iterations of `run` with `policy`.
ScfResult run_kernel(const ScfRun& run, SpinPolicy& policy);

// rms of all elements; 0 for an empty matrix.
double rms(const Mat& m);

}  // namespace quelix::scf
