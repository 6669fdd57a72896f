#pragma once
// The four-centre two-electron terms of analytic nuclear gradients, for the
// Hartree-Fock and the Kohn-Sham drivers and for the terms that follow how the loop
// built J and K. Arrays as in gradient.hpp: dense row-major natoms x 3, dE/dR in
// hartree per bohr; the partials are summed in item order, so the bits do not depend
// on the number of threads.

#include <array>
#include <cstddef>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::scf {

// sum Gamma(mu nu lambda sigma) d(mu nu|lambda sigma)/dR over the screened canonical
// quartets of the operator's derivative integrals: those where Q_ab Q_cd max|D| reaches
// 1e-12 (max|A, B| for the bilinear form). The densities of the forms below except the
// bilinear one are symmetric; their quartets are also dropped where Q_ab Q_cd times the
// largest product of shell-pair density maxima their Gamma takes (D_ab D_cd, D_ac D_bd,
// D_ad D_bc) stays below 1e-14. Quartets of four shells on one atom add nothing
// (translational invariance) and are skipped.

// Gamma = 1/2 D D - 1/4 D D(exchange), D the total closed-shell density.
Mat twoelectron_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                         const jk::SchwarzBounds& bounds, const Mat& d);
// Gamma = 1/2 Dt Dt - 1/2 (Da Da + Db Db)(exchange); Dt = Da + Db.
Mat twoelectron_gradient_uhf(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                             const jk::SchwarzBounds& bounds, const Mat& d_total,
                             const Mat& d_alpha, const Mat& d_beta);
// Gamma = 1/4 (A B + B A) - 1/8 (A B + B A)(exchange), symmetric in A and B.
Mat twoelectron_gradient_bilinear(const integrals::PreparedBasis& basis,
                                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                  const Mat& a, const Mat& b);
// Coulomb plus c times exchange: Gamma = 1/2 D D - c/4 D D(exchange); dmax = max|D|.
Mat twoelectron_gradient_scaled_k(const integrals::PreparedBasis& basis,
                                  const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                  const Mat& d, double c, double dmax);
// Open-shell: Gamma = 1/2 Dt Dt - c/2 (Da Da + Db Db)(exchange); dmax = max|Dt|.
Mat twoelectron_gradient_uhf_scaled_k(const integrals::PreparedBasis& basis,
                                      const integrals::Operator& op,
                                      const jk::SchwarzBounds& bounds, const Mat& d_total,
                                      double c, const Mat& d_alpha, const Mat& d_beta,
                                      double dmax);
// Exchange only: Gamma = -c/4 D D(exchange); dmax = max|D|.
Mat twoelectron_k_gradient(const integrals::PreparedBasis& basis, const integrals::Operator& op,
                           const jk::SchwarzBounds& bounds, double c, const Mat& d, double dmax);
// Exchange only, open shell: Gamma = -c/2 (Da Da + Db Db)(exchange).
Mat twoelectron_k_gradient_uhf(const integrals::PreparedBasis& basis,
                               const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                               const Mat& d_alpha, const Mat& d_beta, double c);

// The canonical quartets (a >= b, c >= d, (a,b) >= (c,d)) whose bound
// q(c,d) q(a,b) dmax is at least 1e-12, in enumeration order.
std::vector<std::array<std::size_t, 4>> screened_quartets(std::size_t nshells, const Mat& q,
                                                          double dmax);

}  // namespace quelix::scf
