// The correlated geometry optimisers' loop: BFGS on the inverse Hessian, trust-radius
// capped steps, every step accepted, and their own step table.

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/mp2/gradient.hpp"
#include "quelix/mp2/optimize.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::mp2 {

namespace {

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// "{:4} | {:12.8} | {:+8.1e} | {:8.2e} | {:8.2e}" with exponents written without a plus
// sign or leading zeros.
std::string row(std::uint64_t k, double e, double de, double gmax, double rms) {
  std::string d = core::exp_fixed(de, 1);
  if (d.front() != '-') d = "+" + d;
  return pad(std::to_string(k), 4) + " | " + pad(core::fixed(e, 8), 12) + " | " + pad(d, 8) +
         " | " + pad(core::exp_fixed(gmax, 2), 8) + " | " + pad(core::exp_fixed(rms, 2), 8) +
         "\n";
}

}  // namespace

std::string correlated_step_row(std::uint64_t k, double e, double de, double gmax, double rms) {
  return row(k, e, de, gmax, rms);
}

RiMp2OptimizeResult run_correlated_bfgs(const core::Molecule& molecule,
                                        const scf::OptimizeConfig& settings,
                                        const scf::MoleculeEvaluation& evaluation) {
  scf::validate(settings);
  core::Molecule m = molecule;
  auto [e, grad] = evaluation(m);
  std::vector<double> g = scf::flatten_gradient(grad);
  const std::size_t n = g.size();
  QUELIX_ASSERT(n == 3 * m.atoms.size(), "gradient length differs from the coordinate count");
  Mat h = Mat::Identity(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  scf::print_stdout(kCorrelatedStepHeader);
  std::uint64_t k = 0;
  double e_prev = e;
  if (k >= settings.max_steps) return {m, e, k, false};
  for (;;) {
    core::ParallelContext{}.check_interrupted();
    double gmax = 0.0, ss = 0.0;
    for (double gi : g) {
      if (std::abs(gi) > gmax) gmax = std::abs(gi);
      ss += gi * gi;
    }
    const double rms = n == 0 ? 0.0 : std::sqrt(ss / static_cast<double>(n));
    const double de = k == 0 ? 0.0 : e - e_prev;
    scf::print_stdout(row(k, e, de, gmax, rms));
    if (k >= 1 && std::abs(de) < settings.e_conv && gmax < settings.g_max_thresh &&
        rms < settings.g_rms_thresh)
      return {m, e, k, true};

    const Eigen::Map<const Eigen::VectorXd> gv(g.data(), static_cast<Eigen::Index>(n));
    Eigen::VectorXd p = -(h * gv);
    const double len = p.norm();
    if (len > settings.trust_radius) p *= settings.trust_radius / len;
    for (std::size_t a = 0; a < m.atoms.size(); ++a)
      for (std::size_t c = 0; c < 3; ++c)
        m.atoms[a].position[c] += p[static_cast<Eigen::Index>(3 * a + c)];
    e_prev = e;
    auto [e_new, grad_new] = evaluation(m);
    std::vector<double> g_new = scf::flatten_gradient(grad_new);
    QUELIX_ASSERT(g_new.size() == n, "gradient length differs from the coordinate count");
    Eigen::VectorXd y(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) y[static_cast<Eigen::Index>(i)] = g_new[i] - g[i];
    const double c = p.dot(y);
    if (std::abs(c) > 1e-12) {
      const Eigen::VectorXd hy = h * y;
      const double d = y.dot(hy);
      h += ((c + d) / (c * c)) * (p * p.transpose()) - (p * hy.transpose() + hy * p.transpose()) / c;
    } else {
      h.setIdentity();
    }
    e = e_new;
    g = std::move(g_new);
    ++k;
    if (k >= settings.max_steps) return {m, e, k, false};
  }
}

RiMp2OptimizeResult optimize_geometry_rimp2(const core::Molecule& mol,
                                            const core::BasisSet& basis_set,
                                            const core::BasisSet& aux_set,
                                            const integrals::Operator& op, const ri::RiMp2Config& cfg,
                                            const scf::OptimizeConfig& settings,
                                            const core::ExternalPotential* ext) {
  unsigned long long unconverged = 0;
  RiMp2OptimizeResult r = run_correlated_bfgs(mol, settings, [&](const core::Molecule& m) {
    RiMp2GradientResult g = rimp2_energy_and_gradient(m, basis_set, aux_set, op, cfg, ext);
    if (!g.zvector_converged) ++unconverged;
    return std::make_pair(g.energy, std::move(g.gradient));
  });
  if (unconverged > 0)
    std::fprintf(stderr,
                 "warning: RI-MP2 optimisation: %llu gradient(s) used an unconverged Z-vector\n",
                 unconverged);
  return r;
}

}  // namespace quelix::mp2
