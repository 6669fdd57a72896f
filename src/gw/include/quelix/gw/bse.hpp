#pragma once
// Singlet excitations from the Bethe–Salpeter equation in the Tamm–Dancoff
// approximation on G0W0 energies, and the static polarisability from the response
// problem with statically screened exchange (RPAx), both on a restricted reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/gw/mo_b.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/rpa/pdep.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::gw {

struct BseResult {
  std::vector<double> omega;  // every excitation energy, ascending
  std::vector<double> eps_qp;  // quasiparticle energies of MOs frozen_core ... nmo-1
  std::vector<double> oscillator_strength;
  std::size_t nocc = 0;  // active occupied
  std::size_t nvir = 0;
};

struct RpaxStaticPolarizability {
  std::array<std::array<double, 3>, 3> tensor{};
  double iso = 0.0;
  std::size_t nocc = 0;
  std::size_t nvir = 0;
};

// Refuses `count` dense n x n f64 matrices over the resolved budget.
void check_bse_dense_alloc(std::string_view what, std::uint64_t n, std::uint64_t count,
                           std::optional<std::uint64_t> memory_budget);
// Refuses count + 1 dense n x n matrices over the process budget.
void check_dense_response_alloc(std::string_view what, std::uint64_t n, std::uint64_t count);

// The screened integral W(pq|rs) = (pq|rs) + sum_a w_a M[a,p,q] M[a,r,s] over
// tensor indices; w empty or zero gives the bare Coulomb integral.
double screened_integral(const MoB& mob, const Tensor3& projected, const std::vector<double>& w,
                         std::size_t p, std::size_t q, std::size_t r, std::size_t s);

// A[ia,jb] = delta (e_a - e_i) + 2(ia|jb) - W(ij|ab) with `eps` the energies of the
// tensor's MOs.
Mat bse_tda_matrix(const MoB& mob, const Tensor3& projected, const std::vector<double>& w,
                   const std::vector<double>& eps);
// A+B and A-B of the screened-exchange response with B = 2(ia|jb) - W(ib|aj).
std::pair<Mat, Mat> rpax_matrices(const MoB& mob, const Tensor3& projected,
                                  const std::vector<double>& w, const std::vector<double>& eps);
// 4 r_c · (A+B)^-1 r_d from the two matrices and the (ia) dipole vectors.
std::array<std::array<double, 3>, 3> rpax_tensor(const Mat& apb, const Mat& amb,
                                                 const std::array<Eigen::VectorXd, 3>& r);

std::vector<double> tda_oscillator_strengths(const std::vector<double>& omega, const Mat& x,
                                             const std::array<Mat, 3>& dipoles, const Mat& mos,
                                             std::size_t frozen_core, std::size_t nocc,
                                             std::size_t n_act, std::size_t nvir);

BseResult run_bse_tda(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                      const integrals::PreparedBasis& aux, const integrals::Operator& op,
                      const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                      std::size_t frozen_core);

RpaxStaticPolarizability run_rpax_static_polarizability(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    double scissor, const rpa::PdepRpaOptions& rpa_options, std::size_t frozen_core);

}  // namespace quelix::gw
