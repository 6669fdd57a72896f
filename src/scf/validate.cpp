/*
 * Checks numerical settings and molecules against what the solvers and gradients accept, and words
 * the refusal. An empty optional means that the check found nothing wrong. Nothing is thrown here:
 * settings and spin problems come back as text, while an empty basis or ghost atoms come back as a
 * ready error value for the caller to raise. The checks share no state and do not depend on one
 * another's order.
 */
#include "quelix/scf/validate.hpp"

#include <cmath>

#include "quelix/core/format.hpp"
#include "quelix/jk/cosx_k.hpp"

namespace quelix::scf {

namespace {

std::string problem(const char* field, double value, const std::string& rule) {
  return std::string(field) + " = " + core::shortest(value) + ": " + rule;
}

}  // namespace

// Reports only the first problem found, so a caller that corrects one field may meet another on
// the next call. The finite and sign tests run first, which lets the upper limits further down use
// a plain comparison.
std::optional<std::string> threshold_problem(const RhfConfig& settings) {
  constexpr const char* kNonNegative = "must be a finite value >= 0";
  const struct {
    const char* field;
    double value;
  } non_negative[] = {
      {"energy_conv", settings.energy_conv},
      {"density_conv", settings.density_conv},
      {"integral_thresh", settings.integral_thresh},
      {"level_shift", settings.level_shift},
  };
  for (const auto& [field, value] : non_negative) {
    // Zero passes; a negative value, an infinity or a NaN does not. The finite test is needed
    // because positive infinity would satisfy the sign test alone.
    if (!(std::isfinite(value) && value >= 0.0)) return problem(field, value, kNonNegative);
  }
  // The limit itself is accepted; only a value above it is refused.
  if (settings.integral_thresh > kMaxIntegralThresh) {
    return problem("integral_thresh", settings.integral_thresh,
                   "must be at most " + core::shortest(kMaxIntegralThresh) +
                       " (a larger screening threshold drops integrals the energy needs)");
  }
  // The COSX pair screen (when set): finite, >= 0 and at most jk::kMaxCosxScreenThresh.
  if (const auto& screen = settings.cosx.screen_thresh) {
    // The optional screen is not in the table above, so it gets the same finite and sign test here
    // before its own limit.
    if (!(std::isfinite(*screen) && *screen >= 0.0))
      return problem("cosx_screen_thresh", *screen, kNonNegative);
    if (*screen > jk::kMaxCosxScreenThresh) {
      return problem("cosx_screen_thresh", *screen,
                     "must be at most " + core::shortest(jk::kMaxCosxScreenThresh) +
                         " (a larger screening threshold drops exchange the energy needs)");
    }
  }
  if (settings.level_shift > kMaxLevelShift) {
    return problem("level_shift", settings.level_shift,
                   "must be at most " + core::shortest(kMaxLevelShift) +
                       " (a larger shift holds the orbitals still, so the run stops far from "
                       "its energy)");
  }
  if (const auto& sigma = settings.smearing_sigma) {
    // Zero is refused here, unlike for the thresholds, because Fermi occupations divide by the
    // width. An unset width skips both tests.
    if (!(std::isfinite(*sigma) && *sigma > 0.0)) {
      return problem("smearing_sigma", *sigma, "must be a finite value > 0");
    }
    if (*sigma > kMaxSmearingSigma) {
      return problem("smearing_sigma", *sigma,
                     "must be at most " + core::shortest(kMaxSmearingSigma) +
                         " (a wider Fermi width spreads the electrons over the whole virtual "
                         "space)");
    }
  }
  return std::nullopt;
}

// Only the basis count decides; the label and the electron count serve the message.
std::optional<QuelixError> empty_basis_problem(const char* label, std::int64_t nelec,
                                               std::uint64_t nbasis) {
  if (nbasis > 0) return std::nullopt;
  return QuelixError::general(std::string(label) + ": the molecule has no basis functions (" +
                              std::to_string(nelec) +
                              " electrons, no atoms with shells); there are no orbitals to "
                              "optimise");
}

std::optional<std::string> open_shell_problem(const core::Molecule& mol, std::string_view method,
                                              std::string_view open_shell_methods) {
  const std::int32_t nelec = mol.nelec();
  // Both conditions are needed: 10 electrons with multiplicity 1 pass, 10 with multiplicity 3 are
  // refused although the count is even, and 9 are refused whatever the multiplicity.
  if (nelec % 2 == 0 && mol.multiplicity <= 1) return std::nullopt;
  return std::string(method) + " is a closed-shell (restricted) method, but the molecule has " +
      std::to_string(nelec) + " electrons and multiplicity " + std::to_string(mol.multiplicity) +
      "; use " + std::string(open_shell_methods) + " for an open-shell molecule";
}

// One ghost atom is enough to refuse the gradient. The reference and the Kohn-Sham flag do not
// affect that decision; they select the gradient named in the message and the kind of error.
std::optional<QuelixError> ghost_gradient_problem(const core::Molecule& mol, Spin reference,
                                                  bool kohn_sham) {
  bool ghosts = false;
  for (const core::Atom& a : mol.atoms) ghosts = ghosts || a.ghost;
  if (!ghosts) return std::nullopt;
  // Kohn-Sham gradients return here with a general error, so the switch below sees only the
  // Hartree-Fock ones, which report a libint error.
  if (kohn_sham) {
    const char* who = reference == Spin::Restricted     ? "ks_gradient_closed"
                      : reference == Spin::Unrestricted ? "ks_gradient_uks"
                                                        : "ks_gradient_roks";
    return QuelixError::general(std::string(who) +
                                " is not implemented for molecules containing ghost atoms");
  }
  switch (reference) {
    case Spin::Restricted:
      return QuelixError::libint(
          "rhf_gradient is not implemented for molecules containing ghost atoms (CP gradient "
          "requires special treatment of ghost-center derivatives)");
    case Spin::Unrestricted:
      return QuelixError::libint(
          "uhf_gradient is not implemented for molecules containing ghost atoms");
    // Leaves the switch for the final return, so that the function ends in a return on every path.
    case Spin::RestrictedOpen:
      break;
  }
  return QuelixError::libint("rohf_gradient is not implemented for molecules containing ghost atoms");
}

}  // namespace quelix::scf
