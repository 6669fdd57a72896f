#pragma once
// The stockholder partition seen by the Hirshfeld polarisabilities: free-atom
// densities from the caller's provider, else a normalised single-Slater density,
// and the cube-grid settings. Kept behind this one header so that the partition of
// the electrostatic-properties component can replace it in one place.

#include <cmath>
#include <cstdint>
#include <optional>

#include "quelix/core/config.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/mm/hirshfeld.hpp"
#include "quelix/mm/proatom.hpp"
#include "quelix/rpa/polarizability.hpp"

namespace quelix::rpa::hirshfeld {

// One atom's free density as a function of the distance to its nucleus. A ghost
// atom carries no electrons and so no share of the density; an atom with an
// effective core potential holds only its Z − n_core valence electrons, the
// electrons the molecular density has of it.
class FreeDensity {
 public:
  FreeDensity(const core::Atom& atom, const ProatomProvider* provider) {
    if (atom.ghost) return;
    const double zeta = 1.0 / mm::slater_proatom_radius(atom.z);
    zeta_ = zeta;
    prefactor_ = zeta * zeta * zeta * static_cast<double>(atom.z - atom.n_core) / 3.141592653589793;
    if (provider && *provider) table_ = (*provider)(atom.z, 0);
  }
  double operator()(double r) const {
    return table_ ? table_->at(r) : prefactor_ * std::exp((-2.0 * zeta_) * r);
  }

 private:
  double zeta_ = 0.0;
  double prefactor_ = 0.0;
  std::optional<mm::RadialProatom> table_;
};

inline double spacing() { return core::positive_f64("QUELIX_HIRSHFELD_SPACING", 0.2); }
inline double margin() { return core::positive_f64("QUELIX_HIRSHFELD_MARGIN", 6.0); }

}  // namespace quelix::rpa::hirshfeld
