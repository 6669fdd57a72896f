// The SCF runs on free atoms that the property code reads: the proatom of a Hirshfeld
// partition and the density of the free-volume reference.

#include "quelix/scf/free_atom.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::scf {

namespace {

// An iteration count enough for every open-shell atom of the table.
constexpr std::uint64_t kVolumeMinIterations = 200;

// The atom with its shells and bounds, ready for its SCF.
struct PreparedAtom {
  core::Molecule atom;
  integrals::PreparedBasis basis;
  jk::SchwarzBounds bounds;
};

std::optional<PreparedAtom> prepare_atom(std::int32_t z, const core::BasisSet& basis_set,
                                         const integrals::Operator& op) {
  try {
    core::Molecule atom = free_atom_molecule(z, basis_set);
    integrals::PreparedBasis basis = integrals::PreparedBasis::create(atom, basis_set);
    jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, basis);
    return PreparedAtom{std::move(atom), std::move(basis), std::move(bounds)};
  } catch (const QuelixError& e) {
    if (e.kind() == ErrorKind::Interrupted) throw;
    return std::nullopt;
  }
}

// One SCF of a prepared atom on the calling thread.
std::optional<Mat> run_atom(const core::ParallelContext& ctx, const PreparedAtom& a,
                            const integrals::Operator& op, const RhfConfig& cfg,
                            bool need_converged) {
  try {
    if (a.atom.multiplicity > 1) {
      // The plain loop: the atom's density seeds a guess, and the stability check of
      // the molecular entries is no part of that.
      ScfResult r = solve_uhf_fockmod(ctx, a.atom, a.basis, a.bounds, cfg, std::nullopt, {});
      if (!r.converged) return std::nullopt;
      return std::move(r.density);
    }
    ScfResult r = solve_rhf(ctx, a.atom, a.basis, op, a.bounds, cfg);
    if (need_converged && !r.converged) return std::nullopt;
    return std::move(r.density);
  } catch (const QuelixError& e) {
    // An interrupted atom is no atom without a density: the caller's run ends with it.
    if (e.kind() == ErrorKind::Interrupted) throw;
    return std::nullopt;
  }
}

}  // namespace

std::optional<Mat> free_atom_scf_density(const core::ParallelContext& ctx, std::int32_t z,
                                         const core::BasisSet& basis_set,
                                         const integrals::Operator& op, const RhfConfig& settings,
                                         bool need_converged) {
  const std::optional<PreparedAtom> a = prepare_atom(z, basis_set, op);
  if (!a) return std::nullopt;
  return on_one_worker([&] { return run_atom(ctx, *a, op, settings, need_converged); });
}

std::optional<Mat> free_atom_proatom_density(const core::ParallelContext& ctx, std::int32_t z,
                                             const core::BasisSet& basis_set,
                                             const integrals::Operator& op,
                                             const RhfConfig& molecular) {
  return free_atom_scf_density(ctx, z, basis_set, op,
                               free_atom_settings(molecular, free_atom_multiplicity(z)), true);
}

std::optional<Mat> free_atom_volume_density(const core::ParallelContext& ctx, std::int32_t z,
                                            const core::BasisSet& basis_set,
                                            const integrals::Operator& op,
                                            const RhfConfig& molecular) {
  const std::optional<PreparedAtom> a = prepare_atom(z, basis_set, op);
  if (!a) return std::nullopt;
  RhfConfig cfg = free_atom_settings(molecular, a->atom.multiplicity);
  if (a->atom.multiplicity == 1) cfg.mom_after_iter = 0;
  if (cfg.max_iter < kVolumeMinIterations) cfg.max_iter = kVolumeMinIterations;
  return on_one_worker([&]() -> std::optional<Mat> {
    if (auto first = run_atom(ctx, *a, op, cfg, false)) return first;
    if (!cfg.functional) return std::nullopt;
    RhfConfig hf = cfg.clone();
    hf.functional.reset();
    hf.fractional_occupation = false;
    return run_atom(ctx, *a, op, hf, false);
  });
}

}  // namespace quelix::scf
