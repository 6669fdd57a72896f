#include "quelix/scf/free_atom.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "quelix/core/elements.hpp"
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

std::uint64_t free_atom_multiplicity(std::int32_t z) {
  switch (z) {
    case 1: case 3: case 5: case 9: case 11: case 13: case 17: case 19:
    case 29: case 31: case 35: case 37: case 47: case 53:
      return 2;
    case 6: case 8: case 14: case 16: case 32: case 34: case 52:
      return 3;
    case 7: case 15: case 33: case 51:
      return 4;
    default:
      return (z % 2 != 0) ? 2 : 1;
  }
}

core::Molecule free_atom_molecule(std::int32_t z, const core::BasisSet& basis_set) {
  const std::optional<std::string_view> sym = core::z_to_symbol(z);
  if (!sym) throw QuelixError::general(fmt::format("unknown Z={}", z));
  core::Molecule atom = core::Molecule::parse_xyz(fmt::format("1\n{}\n{} 0 0 0\n", *sym, *sym), 0,
                                                  free_atom_multiplicity(z));
  atom.apply_ecp(basis_set);
  return atom;
}

RhfConfig free_atom_settings(const RhfConfig& molecular, std::uint64_t multiplicity) {
  RhfConfig cfg = molecular.clone();
  if (multiplicity > 1) {
    cfg.mom_after_iter = 5;
    if (cfg.functional) cfg.fractional_occupation = true;
  }
  return cfg;
}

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
