#pragma once
// Gaussian sites of an embedding environment as a basis: one normalised single-primitive
// shell per site (s for smeared charges, l = 0; p for polarisable sites, l = 1), all
// marked pure, on ghost atoms (no nuclear charge).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quelix/integrals/basis_bridge.hpp"

namespace quelix::integrals {

struct Site {
  std::array<double, 3> position{};  // bohr
  double zeta = 0.0;                 // exponent, bohr^-2 (1/w^2 for a smeared charge of width w)
};

class SiteBasis {
 public:
  // Errors: General "SiteBasis::new: sites must be non-empty",
  // General "SiteBasis::new: site {} has non-positive or non-finite zeta = {}";
  // errors of PreparedBasis::create unchanged.
  static SiteBasis create(std::span<const Site> sites, std::int32_t l);

  PreparedBasis prepared;               // the synthetic basis ("site-basis"), owns its handle
  std::vector<std::size_t> site_shell;  // shell of each site in `prepared`
  std::vector<double> zetas;            // exponent of each site
  std::vector<double> site_integrals;   // (2 pi / zeta)^(3/4): integral of the normalised s function

  // The screening threshold of integrals over these sites: `precision` times the
  // smallest site integral (at most 1). Callers divide a site's integrals by its site
  // integral, which shrinks as width^(3/2); an absolute threshold would drop all of a
  // narrow site's integrals and leave it far from its point-charge limit.
  double relative_precision(double precision) const;

 private:
  explicit SiteBasis(PreparedBasis&& p) : prepared(std::move(p)) {}
};

}  // namespace quelix::integrals
