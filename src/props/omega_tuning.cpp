#include "quelix/props/omega_tuning.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/scf/result.hpp"
#include "quelix/scf/rhf.hpp"
#include "quelix/scf/uhf.hpp"

namespace quelix::props {

namespace {

constexpr double kPhi = 0.6180339887498949;

void require_converged(const scf::ScfResult& r) {
  if (!r.converged) throw QuelixError::scf_convergence(r.iterations, r.energy);
}

}  // namespace

OmegaTuneResult tune_omega(const core::ParallelContext& ctx, const core::Molecule& mol,
                           const integrals::PreparedBasis& basis,
                           const jk::SchwarzBounds& schwarz, const OmegaTuneConfig& config) {
  const std::int32_t nelec = mol.nelec();
  if (nelec % 2 != 0)
    throw QuelixError::general("tune_omega: closed-shell (even-electron) neutral references only");
  if (!(config.omega_lo > 0.0 && config.omega_hi > config.omega_lo))
    throw QuelixError::general(fmt::format("tune_omega: invalid bracket [{}, {}]",
                                           core::shortest(config.omega_lo),
                                           core::shortest(config.omega_hi)));
  const std::size_t nocc = static_cast<std::size_t>(nelec / 2);
  core::Molecule cation = mol;
  cation.charge += 1;
  cation.multiplicity = 2;

  OmegaTuneResult out;
  const auto value_at = [&](double omega) {
    scf::RhfConfig settings = config.scf;
    settings.omega = omega;
    const scf::ScfResult neutral = scf::solve_rhf(ctx, mol, basis, integrals::Operator::coulomb(),
                                                  schwarz, settings);
    require_converged(neutral);
    QUELIX_ASSERT(nocc >= 1 && nocc <= neutral.eps.size(), "tune_omega: no occupied orbital");
    const double eps_homo = neutral.eps[nocc - 1];
    // The cation's Coulomb matrix is fitted as the neutral's: the closed-shell loop fits
    // J of a functional in the universal set when no set is named, the open-shell loop
    // only in a named set, and an ionisation energy of two differently built J matrices
    // carries the fitting error of one of them.
    scf::RhfConfig ion_settings = settings;
    if (settings.functional && !settings.df_j_aux) ion_settings.df_j_aux = std::string(jk::kDefaultJkFit);
    const scf::ScfResult ion =
        scf::solve_uhf_fockmod(ctx, cation, basis, schwarz, ion_settings, std::nullopt, {});
    require_converged(ion);
    const double ip = ion.energy - neutral.energy;
    out.evals.push_back({omega, eps_homo, ip, eps_homo + ip});
    return std::abs(eps_homo + ip);
  };

  double a = config.omega_lo, b = config.omega_hi;
  double x1 = b - kPhi * (b - a);
  double f1 = value_at(x1);
  double x2 = a + kPhi * (b - a);
  double f2 = value_at(x2);
  // The width of the bracket before the last step: once rounding keeps it from
  // narrowing, further evaluations repeat the same points.
  double previous_width = std::numeric_limits<double>::infinity();
  for (;;) {
    if (out.evals.size() >= config.max_evals) break;
    if (config.omega_tol > b - a) {
      out.converged = true;
      break;
    }
    if (!(b - a < previous_width)) break;
    previous_width = b - a;
    if (f1 < f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - kPhi * (b - a);
      f1 = value_at(x1);
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + kPhi * (b - a);
      f2 = value_at(x2);
    }
  }

  const OmegaEval* best = &out.evals.front();
  for (const OmegaEval& e : out.evals) {
    QUELIX_ASSERT(!std::isnan(e.j), "NaN J");
    if (std::abs(e.j) < std::abs(best->j)) best = &e;
  }
  out.omega = best->omega;
  out.j = best->j;
  return out;
}

}  // namespace quelix::props
