/*
 * Runs self-consistent-field calculations on isolated atoms and turns the densities into radial
 * proatoms or Hirshfeld effective volumes. Both public routes build an AtomJob for an element, run
 * atom_density on it through on_one_thread, and take an empty density to mean no answer for that
 * element. They differ in strictness: the proatom provider insists on convergence, while the
 * volume map accepts an unconverged density and can fall back to Hartree–Fock. A QuelixError ends
 * here as a missing value and does not reach the caller.
 */
#include "free_atoms.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>

#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/mm/hirshfeld.hpp"
#include "quelix/mm/proatom.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::cli {

namespace {

// Runs `job` on a fresh one-worker pool, or on the calling thread when no pool can
// be built; the result is the same either way.
template <class F>
auto on_one_thread(F&& job) {
  std::optional<core::pool::PrivatePool> pool;
  try {
    pool.emplace(1);
  } catch (const std::exception&) {
    pool.reset();
  }
  // The job runs outside the try block, so an exception it throws is not mistaken for a failed
  // pool and the job is never started a second time.
  if (pool) return pool->execute(std::forward<F>(job));
  return job();
}

// One free-atom SCF; the total density when the call returns (and, when
// `need_converged`, converged), else nothing.
std::optional<Mat> atom_density(const FreeAtomEnv& env, const core::Molecule& atom,
                                const integrals::PreparedBasis& basis,
                                const jk::SchwarzBounds& bounds, const scf::RhfConfig& settings,
                                bool need_converged) {
  try {
    const scf::ScfResult r = atom.multiplicity > 1
                                 ? scf::solve_uhf(env.ctx, atom, basis, bounds, settings)
                                 : scf::solve_rhf(env.ctx, atom, basis, env.op, bounds, settings);
    if (need_converged && !r.converged) return std::nullopt;
    return r.density;
  } catch (const QuelixError&) {
    return std::nullopt;
  }
}

// Everything one free-atom SCF needs; the settings are the caller's, with maximum
// overlap from iteration 5 (and fractional occupations on a functional) for open shells.
struct AtomJob {
  // Declaration order matters: members are initialized in this order, basis reads atom, and bounds
  // reads basis.
  core::Molecule atom;
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;
  scf::RhfConfig settings;

  AtomJob(const FreeAtomEnv& env, std::int32_t z)
      : atom(free_atom(z, *env.basis_set)),
        basis(integrals::PreparedBasis::create(atom, *env.basis_set)),
        bounds(jk::SchwarzBounds::compute(env.op, basis)),
        settings(env.settings->clone()) {
    if (atom.multiplicity > 1) {
      settings.mom_after_iter = 5;
      if (settings.functional) settings.fractional_occupation = true;
    }
  }
};

std::vector<double> proatom_radii() {
  std::vector<double> r(600);
  // The grid leaves out the origin: i = 0 gives 0.05 and i = 599 gives 30.0.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = 0.05 * static_cast<double>(i + 1);
  return r;
}

}  // namespace

std::uint64_t free_atom_spin_multiplicity(std::int32_t z) {
  switch (z) {
    // The listed elements have two or four p electrons (triplet) or, below, three (quartet). The
    // rest go by parity, so z = 5 gives 2 and z = 10 gives 1.
    case 6: case 8: case 14: case 16: case 32: case 34:
      return 3;
    case 7: case 15: case 33:
      return 4;
    default:
      return (z % 2 != 0) ? 2 : 1;
  }
}

core::Molecule free_atom(std::int32_t z, const core::BasisSet& basis_set) {
  const std::string sym(core::z_to_symbol(z).value_or("X"));
  core::Molecule atom = core::Molecule::parse_xyz(fmt::format("1\n{}\n{} 0 0 0\n", sym, sym), 0,
                                                  free_atom_spin_multiplicity(z));
  atom.apply_ecp(basis_set);
  return atom;
}

rpa::ProatomProvider make_proatom_provider(const FreeAtomEnv& env) {
  // env is captured by value, so the provider can outlive the caller's FreeAtomEnv object, but not
  // whatever that object merely points to.
  return [env](std::int32_t z, std::int32_t k) -> std::optional<mm::RadialProatom> {
    if (k != 0 || z < 1) return std::nullopt;
    // This catch covers building the AtomJob and the spherical averaging; atom_density already
    // turns its own library errors into nullopt.
    try {
      const AtomJob job(env, z);
      const std::optional<Mat> d = on_one_thread(
          [&] { return atom_density(env, job.atom, job.basis, job.bounds, job.settings, true); });
      if (!d) return std::nullopt;
      return mm::spherically_averaged_proatom(z, *env.basis_set, *d, proatom_radii());
    } catch (const QuelixError&) {
      return std::nullopt;
    }
  };
}

std::map<std::int32_t, double> free_atom_volumes(const FreeAtomEnv& env, const core::Molecule& mol) {
  std::map<std::int32_t, double> volumes;
  for (const core::Atom& a : mol.atoms) {
    // An element with a stored volume is not run again: in water the second hydrogen finds the
    // entry of the first.
    if (a.ghost || volumes.count(a.z)) continue;
    try {
      AtomJob job(env, a.z);
      const core::Molecule& atom = job.atom;
      const integrals::PreparedBasis& basis = job.basis;
      const jk::SchwarzBounds& bounds = job.bounds;
      scf::RhfConfig& settings = job.settings;
      if (atom.multiplicity == 1) settings.mom_after_iter = 0;
      // A floor, not a fixed value: a limit of 50 becomes 200, while 500 stays.
      if (settings.max_iter < 200) settings.max_iter = 200;
      const std::optional<Mat> d = on_one_thread([&]() -> std::optional<Mat> {
        if (auto first = atom_density(env, atom, basis, bounds, settings, false)) return first;
        // An unconverged density is accepted above, so this point is reached only when the solver
        // raised an error. Without a functional, the retry would repeat the same Hartree–Fock run.
        if (!settings.functional) return std::nullopt;
        scf::RhfConfig hf = settings.clone();
        hf.functional.reset();
        hf.fractional_occupation = false;
        return atom_density(env, atom, basis, bounds, hf, false);
      });
      if (!d) continue;
      // The molecule holds one atom, so its volume is entry 0.
      volumes[a.z] = mm::atomic_effective_volumes_hirshfeld(atom, *env.basis_set, *d, nullptr).at(0);
    } catch (const QuelixError&) {
      // no volume for this element; the caller names it
    }
  }
  return volumes;
}

}  // namespace quelix::cli
