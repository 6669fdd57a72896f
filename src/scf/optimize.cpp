// The geometry optimiser: BFGS on the inverse Hessian, trust-radius capped steps,
// every step accepted.

#include "quelix/scf/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelix/core/bundled.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/linalg.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/text_pieces.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/gradient.hpp"
#include "quelix/scf/jk_fitting.hpp"
#include "quelix/scf/ks_gradient.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/setup.hpp"
#include "quelix/scf/uhf.hpp"
#include "quelix/scf/validate.hpp"

#include "fxc_store.hpp"
#include "geometry_point.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "open_shell_policy.hpp"
#include "second_order.hpp"

namespace quelix::scf {

namespace {

using core::pad;

std::string scf_row(std::uint64_t k, double e, double de, double gmax, double rms) {
  return pad(std::to_string(k), 4) + " | " + pad(core::fixed(e, 8), 11) + " | " +
         pad(core::exp_fixed(de, 1), 7) + " | " + pad(core::exp_fixed(gmax, 2), 8) + " | " +
         pad(core::exp_fixed(rms, 2), 8) + "\n";
}

}  // namespace

const StepTable kScfStepTable{"Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n"
                              "-----+-------------+---------+----------+---------\n",
                              scf_row};

std::vector<double> flatten_molecule_coords(const std::vector<core::Atom>& atoms) {
  std::vector<double> x;
  x.reserve(atoms.size() * 3);
  for (const auto& a : atoms) x.insert(x.end(), a.position.begin(), a.position.end());
  return x;
}

std::vector<double> flatten_gradient(const Mat& gradient) {
  return std::vector<double>(gradient.data(), gradient.data() + gradient.size());
}

void validate(const OptimizeConfig& settings) {
  constexpr std::string_view kLabel = "geometry optimizer";
  core::require_positive(kLabel, "g_max_thresh", settings.g_max_thresh);
  core::require_positive(kLabel, "g_rms_thresh", settings.g_rms_thresh);
  core::require_positive(kLabel, "e_conv", settings.e_conv);
  core::require_positive(kLabel, "trust_radius", settings.trust_radius);
}

CoordinateOptimizeResult optimize_coordinates(const std::vector<double>& initial,
                                              const OptimizeConfig& settings,
                                              const EnergyGradientFn& callback,
                                              const StepTable& table) {
  validate(settings);
  std::vector<double> x = initial;
  const std::size_t n = x.size();
  auto [e, g] = callback(x);
  QUELIX_ASSERT(g.size() == n, "gradient length differs from the coordinate count");
  Mat h = Mat::Identity(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  print_stdout(table.header);
  std::uint64_t k = 0;
  double e_prev = e;
  if (k >= settings.max_steps) return {x, e, k, false};
  for (;;) {
    // The callback may be cheap (a force field, a model surface) and check nothing.
    core::ParallelContext{}.check_interrupted();
    double gmax = 0.0, ss = 0.0;
    for (double gi : g) {
      if (std::abs(gi) > gmax) gmax = std::abs(gi);
      ss += gi * gi;
    }
    const double rms = std::sqrt(ss / static_cast<double>(n));
    const double de = k == 0 ? 0.0 : e - e_prev;
    print_stdout(table.row(k, e, de, gmax, rms));
    if (k >= 1 && std::abs(de) < settings.e_conv && gmax < settings.g_max_thresh &&
        rms < settings.g_rms_thresh)
      return {x, e, k, true};

    const Eigen::Map<const Eigen::VectorXd> gv(g.data(), static_cast<Eigen::Index>(n));
    Eigen::VectorXd p = -(h * gv);
    double len2 = 0.0;
    for (Eigen::Index i = 0; i < p.size(); ++i) len2 += p[i] * p[i];
    const double len = std::sqrt(len2);
    if (len > settings.trust_radius) p *= settings.trust_radius / len;
    for (std::size_t i = 0; i < n; ++i) x[i] += p[static_cast<Eigen::Index>(i)];
    const std::vector<double> g_old = g;
    e_prev = e;
    std::tie(e, g) = callback(x);
    QUELIX_ASSERT(g.size() == n, "gradient length differs from the coordinate count");

    Eigen::VectorXd y(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) y[static_cast<Eigen::Index>(i)] = g[i] - g_old[i];
    const double sigma = y.dot(p);
    if (std::abs(sigma) > 1e-12) {
      const Eigen::VectorXd u = h * y;
      const double rho = y.dot(u);
      const double c = 1.0 / sigma;
      const double a = ((rho + sigma) * c) * c;
      for (Eigen::Index l = 0; l < h.rows(); ++l)
        for (Eigen::Index m = 0; m < h.cols(); ++m)
          h(l, m) = ((a * p[l]) * p[m] - (p[l] * u[m] + p[m] * u[l]) * c) + h(l, m);
    } else {
      h.setIdentity();
    }
    ++k;
    if (k >= settings.max_steps) return {x, e, k, false};
  }
}

ScfOptimizeResult run_bfgs(const core::Molecule& molecule, const OptimizeConfig& settings,
                           const MoleculeEvaluation& evaluation, const StepTable& table) {
  const core::Molecule tmpl = molecule;
  auto place = [&](const std::vector<double>& x) {
    core::Molecule m = tmpl;
    for (std::size_t i = 0; i < m.atoms.size(); ++i)
      for (std::size_t c = 0; c < 3; ++c) m.atoms[i].position[c] = x[3 * i + c];
    return m;
  };
  const CoordinateOptimizeResult r = optimize_coordinates(
      flatten_molecule_coords(tmpl.atoms), settings, [&](const std::vector<double>& x) {
        auto [e, g] = evaluation(place(x));
        return std::make_pair(e, flatten_gradient(g));
      },
      table);
  return {place(r.coordinates), r.energy, r.steps, r.converged};
}

std::pair<double, Mat> energy_and_gradient(const core::ParallelContext& ctx, const core::Molecule& mol,
                                           const std::string& basis_name, const integrals::Operator& op,
                                           const RhfConfig& cfg, Spin reference) {
  return energy_and_gradient(ctx, mol, core::bundled(basis_name), op, cfg, reference);
}

namespace {

namespace os = open_shell;

// Orbitals of the orthogonalised basis: those without the marker energy of a dropped
// direction (they come first, the energies being ascending).
std::size_t kept_orbitals(const std::vector<double>& eps) {
  std::size_t n = 0;
  for (double e : eps)
    if (e < 0.5e6) ++n;
  return n;
}

// m^(-1/2) of a symmetric positive definite block; General error when it is singular.
Mat inverse_sqrt(const Mat& m) {
  const core::Eigh eig = core::eigh_dc(m, true);
  const double top = eig.values.empty() ? 0.0 : eig.values.back();
  Mat scaled = eig.vectors;
  for (Eigen::Index j = 0; j < scaled.cols(); ++j) {
    const double v = eig.values[static_cast<std::size_t>(j)];
    if (!(v > 1e-10 * top))
      throw QuelixError::general(
          "carry_orbitals: the orbitals are linearly dependent in the new overlap (eigenvalue " +
          core::exp_fixed(v, 3) + ")");
    scaled.col(j) /= std::sqrt(v);
  }
  return scaled * eig.vectors.transpose();
}

// A displaced point starts from the neighbour's orbitals carried to its geometry and
// goes through its entry's own check: the solution of that start when the check
// confirms it, otherwise the entry's full search. The Hessian's symmetry test then
// tells whether every point stayed on the reference geometry's state.
ScfResult displaced_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                        const integrals::PreparedBasis& basis, const jk::SchwarzBounds& bounds,
                        const RhfConfig& run, const NeighbourState& neighbour) {
  const auto [n_alpha, n_beta] =
      os::spin_counts("UHF", mol.nelec(), static_cast<std::int64_t>(mol.multiplicity));
  const Mat s = integrals::overlap(basis);
  const ScfResult& from = neighbour.scf;
  QUELIX_ASSERT(from.mos_beta && from.eps_beta, "an unrestricted neighbour carries beta orbitals");
  const UhfGuess guess{carry_orbitals(from.mos, s, {n_alpha, kept_orbitals(from.eps)}),
                       carry_orbitals(*from.mos_beta, s, {n_beta, kept_orbitals(*from.eps_beta)})};
  return solve_uhf_from(ctx, mol, basis, bounds, run, guess);
}

// The restricted open-shell form: the closed, open and virtual blocks carried in turn.
ScfResult displaced_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                         const integrals::PreparedBasis& basis, const jk::SchwarzBounds& bounds,
                         const RhfConfig& run, const NeighbourState& neighbour) {
  const auto [n_alpha, n_closed] =
      os::spin_counts("ROHF", mol.nelec(), static_cast<std::int64_t>(mol.multiplicity));
  const Mat s = integrals::overlap(basis);
  const ScfResult& from = neighbour.scf;
  const Mat start = carry_orbitals(from.mos, s, {n_closed, n_alpha, kept_orbitals(from.eps)});
  return solve_rohf_from(ctx, mol, basis, bounds, run, start);
}

}  // namespace

Mat carry_orbitals(const Mat& c, const Mat& s, const std::vector<std::size_t>& ends) {
  QUELIX_ASSERT(c.rows() == s.rows() && s.rows() == s.cols(), "orbitals and overlap agree in size");
  Mat out = c;
  Eigen::Index begin = 0;
  for (std::size_t end : ends) {
    const Eigen::Index stop = std::min(static_cast<Eigen::Index>(end), c.cols());
    if (stop <= begin) continue;
    Mat block = c.middleCols(begin, stop - begin);
    // The earlier blocks, already orthonormal in s, are projected out.
    if (begin > 0) {
      const auto done = out.leftCols(begin);
      block -= done * (done.transpose() * s * block);
    }
    const Mat m = block.transpose() * s * block;
    out.middleCols(begin, stop - begin) = block * inverse_sqrt(m);
    begin = stop;
  }
  return out;
}

GeometryPoint evaluate_geometry(const core::ParallelContext& ctx, const core::Molecule& mol,
                                const core::BasisSet& basis_set, const integrals::Operator& op,
                                const RhfConfig& cfg, Spin reference,
                                const std::optional<NeighbourState>& neighbour) {
  // A gradient the driver would refuse is refused before its SCF is paid for.
  if (auto e = ghost_gradient_problem(mol, reference, cfg.functional.has_value())) throw std::move(*e);
  const integrals::PreparedBasis basis = integrals::PreparedBasis::create(mol, basis_set);
  const jk::SchwarzBounds bounds = jk::SchwarzBounds::compute(op, basis);
  const core::ExternalPotential* ext = cfg.external_potential ? &*cfg.external_potential : nullptr;
  // The gradient reads the three-index store the SCF's fitted J made, and
  // differentiates range-separated exchange built from exact integrals.
  RhfConfig run = cfg.clone();
  run.keep_fitting_store = true;
  run.exact_range_separated = true;
  GeometryPoint out;
  ScfResult& r = out.scf;
  switch (reference) {
    case Spin::Restricted: r = solve_rhf(ctx, mol, basis, op, bounds, run); break;
    // The entries of run_uhf and run_rohf, with their starts, retries and stability
    // check, so that every geometry lands on the state those entries find. A neighbour
    // of an open-shell point starts from its orbitals instead: the entries' lowest-state
    // search may land a displaced point or the next step on another state.
    case Spin::Unrestricted:
      r = neighbour ? displaced_uhf(ctx, mol, basis, bounds, run, *neighbour)
                    : solve_uhf(ctx, mol, basis, bounds, run);
      break;
    case Spin::RestrictedOpen:
      r = neighbour ? displaced_rohf(ctx, mol, basis, bounds, run, *neighbour)
                    : solve_rohf(ctx, mol, basis, op, bounds, run);
      break;
  }
  // An unconverged SCF has no stationary energy: its analytic gradient would not be the
  // derivative of anything, so every reference refuses it alike.
  if (!r.converged)
    throw QuelixError::scf_convergence(r.iterations, r.energy);
  out.energy = r.energy;
  if (cfg.functional) {
    out.gradient = ks_gradient(mol, basis, op, bounds, KsGradientSettings::from_config(run), r, ext);
  } else {
    const bool open_shell = reference != Spin::Restricted;
    out.gradient = scf_gradient(mol, basis, op, bounds, r, ext,
                                jk_fitting(cfg, ExchangeMix{}, true, open_shell));
  }
  // The store was kept for the gradient alone.
  if (r.coulomb_fit) r.coulomb_fit->store.reset();
  return out;
}

std::pair<double, Mat> energy_and_gradient(const core::ParallelContext& ctx, const core::Molecule& mol,
                                           const core::BasisSet& basis_set, const integrals::Operator& op,
                                           const RhfConfig& cfg, Spin reference) {
  GeometryPoint p = evaluate_geometry(ctx, mol, basis_set, op, cfg, reference, std::nullopt);
  return {p.energy, std::move(p.gradient)};
}

namespace {

// An open-shell step starts from the previous step's orbitals and keeps that solution
// when it passes its entry's check (evaluate_geometry with a neighbour): the entry's
// full search, made at the first geometry, is not repeated at every step.
template <class Basis>
ScfOptimizeResult optimize_with(const core::ParallelContext& ctx, const core::Molecule& mol,
                                const Basis& basis, const integrals::Operator& op,
                                const RhfConfig& cfg, const OptimizeConfig& settings, Spin ref) {
  // The spin-contamination warning describes the state the optimisation follows: it is
  // said at the first step, where the user can still stop the run, and not again at every
  // geometry of the same state.
  RhfConfig later = cfg.clone();
  later.warn_spin_contamination = false;
  std::optional<ScfResult> previous;
  return run_bfgs(mol, settings, [&](const core::Molecule& m) {
    const RhfConfig& step = previous ? later : cfg;
    std::optional<NeighbourState> from;
    if (previous && ref != Spin::Restricted)
      from.emplace(NeighbourState{*previous, "the previous optimisation step"});
    GeometryPoint p = evaluate_geometry(ctx, m, basis_of(basis), op, step, ref, from);
    previous = std::move(p.scf);
    return std::pair<double, Mat>{p.energy, std::move(p.gradient)};
  });
}

}  // namespace

ScfOptimizeResult optimize_geometry(const core::ParallelContext& ctx, const core::Molecule& mol,
                                    const std::string& basis_name, const integrals::Operator& op,
                                    const RhfConfig& cfg, const OptimizeConfig& settings) {
  return optimize_with(ctx, mol, basis_name, op, cfg, settings, Spin::Restricted);
}
ScfOptimizeResult optimize_geometry_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                        const std::string& basis_name, const integrals::Operator& op,
                                        const RhfConfig& cfg, const OptimizeConfig& settings) {
  return optimize_with(ctx, mol, basis_name, op, cfg, settings, Spin::Unrestricted);
}
ScfOptimizeResult optimize_geometry_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                         const std::string& basis_name, const integrals::Operator& op,
                                         const RhfConfig& cfg, const OptimizeConfig& settings) {
  return optimize_with(ctx, mol, basis_name, op, cfg, settings, Spin::RestrictedOpen);
}

ScfOptimizeResult optimize_geometry(const core::ParallelContext& ctx, const core::Molecule& mol,
                                    const core::BasisSet& basis_set, const integrals::Operator& op,
                                    const RhfConfig& cfg, const OptimizeConfig& settings) {
  return optimize_with(ctx, mol, basis_set, op, cfg, settings, Spin::Restricted);
}
ScfOptimizeResult optimize_geometry_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                        const core::BasisSet& basis_set, const integrals::Operator& op,
                                        const RhfConfig& cfg, const OptimizeConfig& settings) {
  return optimize_with(ctx, mol, basis_set, op, cfg, settings, Spin::Unrestricted);
}
ScfOptimizeResult optimize_geometry_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                                         const core::BasisSet& basis_set, const integrals::Operator& op,
                                         const RhfConfig& cfg, const OptimizeConfig& settings) {
  return optimize_with(ctx, mol, basis_set, op, cfg, settings, Spin::RestrictedOpen);
}

}  // namespace quelix::scf
