#pragma once
// QQR bounds of three-centre integrals (P|mu nu): a Schwarz-type factor per auxiliary
// shell and per orbital shell pair, damped by the distance between the pair's charge
// distribution and the auxiliary one once they are further apart than their extents.
// Centres and extents come from each shell's most diffuse primitive.
//
// The factors are computed at engine precision 1e-30. Immutable once built;
// estimate3 may be called from any number of threads at once.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

// One shell's smallest primitive exponent and its atom's position (bohr).
struct ShellExtentSeed {
  double min_exponent = 0.0;  // NaN exponents ignored; +inf for a shell without primitives
  std::array<double, 3> origin{};
};

// Per shell, in the order atoms x the element's shells (the order of a prepared basis).
// An atom whose element the basis set lacks is a broken invariant.
std::vector<ShellExtentSeed> collect_min_exponents_and_origins(
    const std::vector<core::Atom>& atoms, const core::BasisSet& basis);

// Q_P = sqrt(max_p |(p|p)|) per auxiliary shell, shell order (0 for a shell without
// functions). Throws the two-centre engine's error.
std::vector<double> q3_aux_tight(const Operator& op, const PreparedBasis& aux);

// Q_mu nu = sqrt(max_ab |(ab|ab)|), nsh x nsh, symmetric; 0 where the library screens
// the quartet out. Throws the four-index engine's error.
Mat q_obs_tight(const Operator& op, const PreparedBasis& basis);

class QqrBounds3 {
 public:
  // `mol` must be the molecule both bases were prepared on. Errors: the engines' errors
  // (before any table exists); the General error of check_alloc when the dense pair
  // tables (nsh^2 * 40 bytes) exceed the process memory budget.
  static QqrBounds3 create(const Operator& op, const core::Molecule& mol,
                           const PreparedBasis& basis, const PreparedBasis& aux);

  // Q_P * Q_mu nu, times min(1, 1.1 s / R) when the distance d between the pair centre
  // and P's centre exceeds s = e_mu nu + e_P by R = d - s > 0. Non-negative, symmetric
  // in mu and nu. Indices outside the tables are a broken invariant.
  double estimate3(std::size_t p, std::size_t mu, std::size_t nu) const;

  std::size_t nsh() const { return nsh_; }
  std::size_t nsh_aux() const { return nsh_aux_; }
  const Operator& op() const { return op_; }
  const std::vector<double>& aux_factors() const { return q_aux_; }
  const Mat& pair_factors() const { return q_pair_; }
  const std::vector<double>& aux_extents() const { return aux_extent_; }
  const std::vector<double>& pair_extents() const { return pair_extent_; }  // mu*nsh + nu
  const std::vector<std::array<double, 3>>& aux_centers() const { return aux_center_; }
  const std::vector<std::array<double, 3>>& pair_centers() const { return pair_center_; }  // mu*nsh + nu

 private:
  QqrBounds3() = default;

  std::vector<double> q_aux_;                       // per auxiliary shell
  std::vector<double> aux_extent_;                  // 1/sqrt(2 alpha_P)
  std::vector<std::array<double, 3>> aux_center_;   // atom centre of the shell
  std::vector<double> aux_min_exp_;                 // alpha_P
  std::vector<double> pair_extent_;                 // 1/sqrt(alpha_mu + alpha_nu), mu*nsh + nu
  std::vector<std::array<double, 3>> pair_center_;  // exponent-weighted centre, mu*nsh + nu
  std::vector<double> pair_exp_sum_;                // alpha_mu + alpha_nu, mu*nsh + nu
  Operator op_;
  Mat q_pair_;  // nsh x nsh
  std::size_t nsh_ = 0;
  std::size_t nsh_aux_ = 0;
};

}  // namespace quelix::integrals
