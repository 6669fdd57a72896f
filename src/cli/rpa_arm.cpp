#include "rpa_arm.hpp"

#include <cstdio>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "quelix/cli/convert.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/setup_plan.hpp"
#include "quelix/export/cube.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/pdep.hpp"
#include "rpa_bundle.hpp"

namespace quelix::cli {

namespace {

// The file name of eigenpotential cube `i`.
std::string cube_file(const std::string& prefix, std::uint64_t i) {
  return fmt::format("{}_eigpot_{:03}.cube", prefix, i);
}

// "{:>20.10}": fixed ten decimals right-aligned in twenty columns.
std::string energy_field(double e) { return fmt::format("{:>20}", core::fixed(e, 10)); }

// The products that were computed stay visible before the run ends with status 1.
void print_report_now(ArmOutcome& out) {
  std::fwrite(out.report.data(), 1, out.report.size(), stdout);
  std::fflush(stdout);
  out.report.clear();
}

// The leading eigenpotentials as cube files. A file that cannot be written is warned
// about and the next one is tried; the number of such files is returned.
std::uint64_t export_cubes(const Config& config, const CubeGridChoice& cube_grid, const core::Molecule& mol,
                  const std::string& aux_name, const core::BasisSet& aux_set,
                  const rpa::PdepRpaResult& r, ArmOutcome& out) {
  const RpaCfg& c = config.rpa;
  std::uint64_t failed = 0;
  const double spacing = cube_grid.spacing;
  const double margin = cube_grid.margin;
  const std::uint64_t count = std::min<std::uint64_t>(c.export_eigpot_count.value_or(10), r.n_eigenpotentials);
  const auto grid = integrals::ao_grid::GridSpec::bounding_box(mol, margin, spacing);
  out.report += fmt::format("Exporting {} eigenpotential cubes (grid {}×{}×{}, spacing {} Bohr)…\n",
                            count, grid.counts[0], grid.counts[1], grid.counts[2],
                            core::shortest(spacing));
  for (std::uint64_t i = 0; i < count; ++i) {
    // The grid evaluation checks no interrupt: a stopped run writes no further cube.
    core::ParallelContext{}.check_interrupted();
    const auto col = static_cast<Eigen::Index>(i);
    const Eigen::VectorXd coefficients = r.eigenpotentials.col(col);
    const double lambda = r.eigenvalues_static[i];
    const std::string file = cube_file(*c.export_eigpot_prefix, i);
    const std::string comment = fmt::format("PDEP eigenpotential α={} λ(0)={} (basis {})", i,
                                            core::fixed(lambda, 6), aux_name);
    try {
      export_::export_basis_function_cube(
          file, mol, aux_set, grid,
          std::span<const double>(coefficients.data(), static_cast<std::size_t>(coefficients.size())),
          comment);
      out.report += fmt::format("  wrote {} (λ(0)={})\n", file, core::fixed(lambda, 6));
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
      out.warnings += fmt::format("  warning: failed to write {}: {}\n", file,
                                  memory ? core::allocation_failure_text() : e.what());
      ++failed;
    }
  }
  return failed;
}

}  // namespace

std::optional<std::string> screening_domain_problem(const RpaCfg& c) {
  rpa::PdepRpaOptions o;
  o.n_quad = c.n_quad.value_or(o.n_quad);
  o.u0 = c.u0.value_or(o.u0);
  o.trunc_thresh = c.trunc_thresh.value_or(o.trunc_thresh);
  o.eigensolver_conv_thresh = c.eigensolver_conv_thresh.value_or(o.eigensolver_conv_thresh);
  try {
    rpa::validate(o, "run_pdep_rpa");
  } catch (const QuelixError& e) {
    return "error: " + e.display() + "\n";
  }
  return std::nullopt;
}

namespace {

// The cube that `file` names when it is one of the `count` cubes of `prefix` from index
// `from` on: the name's last component read as a cube index, then checked by landing
// place, so that cubes past those checked one by one are still found.
std::optional<std::uint64_t> cube_named_by(const std::string& file, const std::string& prefix,
                                           std::uint64_t from, std::uint64_t count) {
  const std::string_view kTag = "_eigpot_", kSuffix = ".cube";
  const std::size_t slash = file.rfind('/');
  const std::string_view name = std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t tag = name.rfind(kTag);
  if (tag == std::string_view::npos || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits =
      name.substr(tag + kTag.size(), name.size() - tag - kTag.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  const std::uint64_t i = std::stoull(std::string(digits));
  if (i < from || i >= count || fmt::format("{:03}", i) != digits) return std::nullopt;
  if (!export_::same_file(file, cube_file(prefix, i))) return std::nullopt;
  return i;
}

std::string cube_label(const std::string& file) {
  return "the eigenpotential cube " + core::quoted(file) + ", which this run also writes";
}

// The output files of the run (the bundle, and the cubes as far as a run can keep
// eigenpotentials) checked before any work, so that a target that cannot be written
// is not found out after the computation: each must be writable, must not be a file the
// run reads, and must not be another of its outputs. A target that changes during the
// run is still refused when it is written.
std::optional<std::string> output_targets_problem(const RpaCfg& c,
                                                  std::span<const RunInput> inputs) {
  export_::RunFiles files;
  for (const RunInput& input : inputs) files.add(input.path, input.label);
  if (c.export_npz) {
    if (const auto why = export_::output_target_problem(*c.export_npz))
      return "error: [rpa] export_npz: " + *why + "\n";
  }
  constexpr std::uint64_t kMostChecked = 1000;
  const std::uint64_t count = c.export_eigpot_prefix ? c.export_eigpot_count.value_or(10) : 0;
  const std::uint64_t checked = std::min(count, kMostChecked);
  if (c.export_eigpot_prefix) {
    if (c.export_eigpot_prefix->empty())
      return std::string("error: [rpa] export_eigpot_prefix is empty; give the cube files a "
                         "name prefix (they are named <prefix>_eigpot_000.cube, …)\n");
    // A file the run reads, named like one of the cubes past those checked one by one.
    for (const RunInput& input : inputs) {
      if (const auto i = cube_named_by(input.path, *c.export_eigpot_prefix, checked, count)) {
        const std::string file = cube_file(*c.export_eigpot_prefix, *i);
        return "error: [rpa] export_eigpot_prefix: refusing to write " + core::quoted(file) +
               ": it is the same file as " + input.label + "\n";
      }
    }
    for (std::uint64_t i = 0; i < checked; ++i) {
      const std::string file = cube_file(*c.export_eigpot_prefix, i);
      if (const auto why = export_::output_target_problem(file, files))
        return "error: [rpa] export_eigpot_prefix: " + *why + "\n";
      files.add(file, cube_label(file));
    }
  }
  if (c.export_npz) {
    if (const auto why = export_::output_target_problem(*c.export_npz, files))
      return "error: [rpa] export_npz: " + *why + "\n";
    if (c.export_eigpot_prefix) {
      if (const auto i = cube_named_by(*c.export_npz, *c.export_eigpot_prefix, checked, count)) {
        return "error: [rpa] export_npz: refusing to write " + core::quoted(*c.export_npz) +
               ": it is the same file as " + cube_label(cube_file(*c.export_eigpot_prefix, *i)) +
               "\n";
      }
    }
  }
  return std::nullopt;
}

// The grid of the cubes, when some are written, against the memory budget of their
// evaluation (the auxiliary basis on every grid point), before the work they follow.
std::optional<std::string> cube_budget_problem(const RpaCfg& c, const CubeGridChoice& choice,
                                               const core::Molecule& mol) {
  if (c.export_eigpot_count.value_or(10) == 0) return std::nullopt;
  core::BasisSet aux;
  try {
    aux = core::bundled(core::ri_auxbasis_or_default(c.auxbasis));
  } catch (const QuelixError& e) {
    return "error: " + e.display() + "\n";
  }
  const auto grid = integrals::ao_grid::GridSpec::bounding_box(mol, choice.margin, choice.spacing);
  try {
    if (const auto why = export_::basis_function_cube_problem(mol, aux, grid))
      return fmt::format("error: [rpa] export_eigpot_prefix: the cube grid ({}×{}×{} points, "
                         "spacing {} bohr) is refused: {}\n",
                         grid.counts[0], grid.counts[1], grid.counts[2],
                         core::shortest(choice.spacing), *why);
  } catch (const QuelixError& e) {
    return "error: " + e.display() + "\n";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pdep_rpa_input_problem(const Config& config,
                                                  std::span<const RunInput> inputs,
                                                  const core::Molecule& mol) {
  const RpaCfg& c = config.rpa;
  if (auto e = screening_domain_problem(c)) return e;
  if (auto e = output_targets_problem(c, inputs)) return e;
  if (c.export_eigpot_prefix) {
    const auto grid = cube_grid_choice(c);
    if (!grid.ok()) return grid.error_line();
    if (auto e = cube_budget_problem(c, *grid.value, mol)) return e;
  }
  // The bundle computes its C6 coefficients last, after every other property.
  if (c.export_npz && c.compute_c6.value_or(true)) {
    if (const auto choice = c6_choice(c); !choice.ok()) return choice.error_line();
  }
  return std::nullopt;
}

ArmOutcome run_pdep_rpa_arm(const Config& config, const core::Molecule& mol,
                            const core::BasisSet& basis_set, const integrals::PreparedBasis& basis,
                            const integrals::Operator& op, const scf::ScfResult& reference,
                            std::optional<std::uint64_t> budget_bytes,
                            const core::ParallelContext& ctx, const scf::RhfConfig& settings) {
  ArmOutcome out;
  const RpaCfg& c = config.rpa;
  const std::string aux_name = core::ri_auxbasis_or_default(c.auxbasis);
  core::BasisSet aux_set;
  std::optional<integrals::PreparedBasis> aux;
  try {
    aux_set = core::bundled(aux_name);
    aux.emplace(integrals::PreparedBasis::create(mol, aux_set));
  } catch (const QuelixError& e) {
    out.error_line = "error: " + e.display() + "\n";
    return out;
  }
  auto screening = rpa_screening_options(c, config.scf.verbose, budget_bytes, 20, 1e-6);
  if (!screening.ok()) {
    out.error_line = screening.error_line();
    return out;
  }
  rpa::PdepRpaOptions& o = *screening.value;
  // The cube grid is checked before the computation it would follow.
  const auto cube_grid = c.export_eigpot_prefix ? cube_grid_choice(c) : Converted<CubeGridChoice>::success({});
  if (!cube_grid.ok()) {
    out.error_line = cube_grid.error_line();
    return out;
  }
  o.run_diagnostics = c.run_diagnostics;

  const bool open_shell = reference.spin != scf::Spin::Restricted;
  const std::string label = open_shell ? "UHF" : "RHF";
  rpa::PdepRpaResult r;
  try {
    const scf::ScfResult kept = ri::kept_orbitals(reference);
    r = open_shell ? rpa::run_u_pdep_rpa(mol, basis, *aux, op, kept, o)
                   : rpa::run_pdep_rpa(mol, basis, *aux, op, kept, o);
  } catch (const QuelixError& e) {
    out.error_line = (open_shell ? "error (U-PDEP-RPA): " : "error: ") + e.display() + "\n";
    return out;
  }
  if (!r.eigensolver_converged) {
    out.warnings +=
        "warning: PDEP-RPA eigensolver did not fully converge (best-effort Ritz pairs; "
        "eigenvalues_static/eigenpotentials below are not verified to residual tolerance)\n";
  }
  out.report = fmt::format("PDEP-RPA/{} (aux: {}) on {}\n", basis_set.name, aux_name, config.molecule.xyz) +
               fmt::format("  nbasis     = {}\n", basis.nbasis) +
               fmt::format("{} energy:            {} Hartree\n", label, energy_field(reference.energy)) +
               fmt::format("RPA correlation:       {} Hartree\n", energy_field(r.e_rpa)) +
               fmt::format("Total ({}+RPA):       {} Hartree\n", label, energy_field(reference.energy + r.e_rpa)) +
               fmt::format("Eigenpotentials kept:  {} / {}\n", r.n_eigenpotentials, r.eigenvalues_static.size());
  if (r.e_rpa_dft_diag) {
    out.report += fmt::format("RI-dRPA check:         {} Hartree\n", energy_field(*r.e_rpa_dft_diag));
  }
  std::uint64_t cube_failures = 0;
  try {
    if (c.export_eigpot_prefix)
      cube_failures = export_cubes(config, *cube_grid.value, mol, aux_name, aux_set, r, out);
    if (c.export_npz) {
      BundleInputs in{&config, &mol, &basis_set, &basis, &*aux, &op, &reference, &o, &r, {}, {}};
      in.free_atoms.basis_set = &basis_set;
      in.free_atoms.op = op;
      in.free_atoms.settings = &settings;
      in.free_atoms.ctx = ctx;
      in.proatoms = make_proatom_provider(in.free_atoms);
      if (!add_property_bundle(in, out)) {
        print_report_now(out);
        return out;
      }
    }
  } catch (const QuelixError& e) {
    if (e.kind() != core::ErrorKind::Interrupted) throw;
    // What was computed before the interrupt stays visible; nothing more is written.
    print_report_now(out);
    out.error_line = "error: " + e.display() + "\n";
    return out;
  }
  // A cube that was asked for and not written is a failed run, not a warning.
  if (cube_failures > 0) {
    print_report_now(out);
    out.error_line = fmt::format("error: {} eigenpotential cube file{} could not be written\n",
                                 cube_failures, cube_failures == 1 ? "" : "s");
  }
  return out;
}

}  // namespace quelix::cli
