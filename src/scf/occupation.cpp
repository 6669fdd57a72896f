/*
 * Turns freshly diagonalised orbitals into occupations and a density. The column order is settled
 * first, by mom_reorder or as it came, and everything after reads out.mos and out.eps because c
 * and eps may have been moved from. A positive smearing width then fills columns by energy;
 * otherwise the first nocc are taken.
 */
#include "occupation.hpp"

#include <utility>

#include "quelix/core/error.hpp"
#include "mom.hpp"

namespace quelix::scf {

ClosedShellOccupation occupy_closed_shell(Mat c, std::vector<double> eps, const Mat& s,
                                          const Mat* mom_reference, std::size_t nocc,
                                          std::optional<double> smearing_sigma,
                                          double n_electrons) {
  QUELIX_ASSERT(eps.size() == static_cast<std::size_t>(c.cols()),
                "one orbital energy per column required");
  QUELIX_ASSERT(nocc <= static_cast<std::size_t>(c.cols()), "more occupied orbitals than columns");
  ClosedShellOccupation out;
  if (mom_reference != nullptr) {
    const Mat no_open(c.rows(), 0);
    MomOrbitals r = mom_reorder(c, eps, s, *mom_reference, no_open, nocc, 0);
    out.mos = std::move(r.mos);
    out.eps = std::move(r.eps);
  } else {
    out.mos = std::move(c);
    out.eps = std::move(eps);
  }

  if (smearing_sigma && *smearing_sigma > 0.0) {
    FermiOccupations f = solve_fermi_level(out.eps, n_electrons, *smearing_sigma, 2.0);
    out.density = density_from_occupations(out.mos, f.occupations, 2.0);
    // Copied, because f itself is moved into the record next.
    out.occupations = f.occupations;
    out.smearing = std::move(f);
  } else {
    const auto occ = static_cast<Eigen::Index>(nocc);
    out.occupations.assign(out.eps.size(), 0.0);
    for (std::size_t j = 0; j < nocc; ++j) out.occupations[j] = 1.0;
    const auto c_occ = out.mos.leftCols(occ);
    // Occupations count one spin, hence the factor 2: nocc = 5 orthonormal orbitals hold 10
    // electrons.
    out.density = 2.0 * (c_occ * c_occ.transpose());
  }
  return out;
}

}  // namespace quelix::scf
