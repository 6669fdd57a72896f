#pragma once
// Second-order orbital steps of the SCF loops: Newton steps for the restricted,
// unrestricted and restricted open-shell references, the augmented-Hessian step of
// the restricted open-shell reference, and the seeded Davidson eigensolver it uses.
//
// Every step works on the non-redundant occupied-virtual rotations of the current
// orbitals. The gradient is the occupied-virtual block of the MO Fock matrix; the
// Hessian is applied to a trial rotation through fresh direct J/K builds of the
// trial density (plus the exchange-correlation response of a Kohn-Sham run), with
// the orbital-energy differences on its diagonal. A preconditioned conjugate-gradient
// solve of H x = -g gives the rotation, which is capped and applied by the Cayley
// transform U = (I - K/2)^-1 (I + K/2), so the orbitals stay orthonormal.
//
// Rotation blocks are dense matrices; element [a, i] belongs to the pair
// (virtual a, occupied i) of their ranges.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine_pool.hpp"
#include "quelix/jk/screening.hpp"

namespace quelix::scf {

// (alpha trial density, beta trial density) -> (alpha response, beta response) of the
// exchange-correlation kernel; all nbf x nbf.
using FxcResponse = std::function<std::pair<Mat, Mat>(const Mat&, const Mat&)>;

// Fixed numbers of the loops' calls.
inline constexpr std::uint64_t kNewtonMaxInner = 20;
inline constexpr double kNewtonMaxStep = 0.2;
inline constexpr double kRohfNewtonMaxStep = 0.1;
inline constexpr double kNewtonTol = 1e-7;
inline constexpr std::uint64_t kAhMaxSubspace = 50;
inline constexpr double kAhMaxStep = 0.2;
inline constexpr std::uint64_t kSecondOrderFirstIteration = 4;

// The shift of the preconditioner for a loop's level shift.
double newton_shift(double level_shift);

// ---- shared pieces -------------------------------------------------------------

// [a, i] = m[nocc + a, i] of an n x n matrix; empty when nocc = 0 or nocc = n.
Mat occ_virt_block(const Mat& m, std::size_t nocc, std::size_t n);
// Frobenius inner product, summed in row-major element order.
double inner(const Mat& a, const Mat& b);
// The largest magnitude over the blocks; NaN entries skipped, 0 when empty.
double max_abs_blocks(const std::vector<Mat>& blocks);
// d[a, i] = eps[r0 + a] - eps[c0 + i] + shift over rows [r0, r1), columns [c0, c1),
// every entry of magnitude below 1e-6 replaced by +1e-6.
Mat gap_block(const std::vector<double>& eps, std::size_t r0, std::size_t r1, std::size_t c0,
              std::size_t c1, double shift);
// The diagonal of a square matrix.
std::vector<double> diagonal_of(const Mat& m);

// Hessian product on a tuple of blocks (errors propagate as exceptions).
using BlockOperator = std::function<std::vector<Mat>(const std::vector<Mat>&)>;

// Preconditioned conjugate-gradient solve of H x = -g with the diagonal d; at most
// max_inner iterations, max_inner + 1 products. The tuple of blocks is one vector.
std::vector<Mat> solve_newton_equations(const std::vector<Mat>& g, const std::vector<Mat>& d,
                                        const BlockOperator& h, std::uint64_t max_inner,
                                        double tol);

// Scales every block by max_step / s when s = max|x| exceeds max_step; returns s.
double cap_step(std::vector<Mat>& x, double max_step);

// C (I - K/2)^-1 (I + K/2) for the antisymmetric n x n generator K. Lapack
// "{label}: ..." when the linear solve fails.
Mat cayley_rotate(const Mat& c, const Mat& k, const char* label);

// C^T G C.
Mat to_mo(const Mat& c, const Mat& g);
// [C^T G C]_ov + (eps_a - eps_i) x, eps the diagonal of fock_mo: one spin's Hessian
// product from its AO response matrix G.
Mat ov_response(const Mat& c, const Mat& g, const Mat& fock_mo, const Mat& x, std::size_t nocc);

// The antisymmetric generator K[nocc + a, i] = x[a, i] = -K[i, nocc + a], n x n.
Mat ov_generator(const Mat& x, std::size_t nocc, std::size_t n);

// The engine pool of one step: one engine per worker plus one, precision 1e-14.
integrals::EnginePool second_order_engines(const integrals::PreparedBasis& basis,
                                           const jk::SchwarzBounds& schwarz);

// J and K of a symmetric trial density by one pooled direct build.
struct TrialJk {
  Mat j, k;
};
TrialJk trial_jk(const core::ParallelContext& ctx, const integrals::PreparedBasis& basis,
                 const jk::SchwarzBounds& schwarz, const Mat& density, double threshold,
                 integrals::EnginePool& pool, std::uint64_t budget_bytes, bool need_k);

// ---- closed shell --------------------------------------------------------------

struct RhfNewtonInputs {
  const integrals::PreparedBasis& basis;
  const jk::SchwarzBounds& schwarz;
  const Mat& mo_coeffs;  // nbf x n
  const Mat& fock_mo;    // n x n, C^T F C
  std::size_t nocc;
  double exchange_fraction;           // 1 for Hartree-Fock
  const FxcResponse* fxc_response;    // null for Hartree-Fock
  double integral_threshold;
  std::uint64_t budget_bytes;
};

// The new orbitals after one Newton step.
Mat rhf_newton_step(const core::ParallelContext& ctx, const RhfNewtonInputs& in,
                    std::uint64_t max_inner, double shift, double max_step, double tol);
// H x for an ov block x.
Mat rhf_hessian_matvec(const core::ParallelContext& ctx, const RhfNewtonInputs& in, const Mat& x,
                       integrals::EnginePool& pool);

// ---- unrestricted --------------------------------------------------------------

struct UhfNewtonInputs {
  const integrals::PreparedBasis& basis;
  const jk::SchwarzBounds& schwarz;
  const Mat& mo_coeffs_alpha;
  const Mat& mo_coeffs_beta;
  const Mat& fock_mo_alpha;
  const Mat& fock_mo_beta;
  std::size_t nocc_alpha;
  std::size_t nocc_beta;
  double exchange_fraction;
  const FxcResponse* fxc_response;
  double integral_threshold;
  std::uint64_t budget_bytes;
};

// The trial density of one spin: C T C^T with T the symmetric embedding of x.
Mat ao_from_ov(const Mat& c, const Mat& x, std::size_t nocc, std::size_t n);

std::pair<Mat, Mat> uhf_newton_step(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                    std::uint64_t max_inner, double shift, double max_step,
                                    double tol);
std::pair<Mat, Mat> uhf_hessian_matvec(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                       const Mat& x_alpha, const Mat& x_beta,
                                       integrals::EnginePool& pool);

// The lowest eigenpair of the real orbital Hessian of a converged unrestricted
// determinant (the UHF -> UHF stability problem), at canonical orbitals: the
// columns of `in` hold only the orbitals of the orthogonalised basis. A
// negative eigenvalue is a rotation along which the energy falls.
struct HessianMode {
  double eigenvalue = 0.0;
  Mat x_alpha, x_beta;  // the mode, of unit norm over both blocks
  std::uint64_t products = 0;  // Hessian products formed
  bool settled = false;  // the residual of the pair fell below the tolerance
};

// A Davidson iteration with one J/K pass per product, seeded by the unit rotations
// of the smallest orbital-energy gaps of both spins and one vector along every
// rotation, so that no symmetry of the rotations is left out; it stops as soon as a
// Ritz value falls below `unstable_below` (Ritz values bound the lowest eigenvalue
// from above, so the solution is unstable whatever the rest of the spectrum), when
// the residual norm of the lowest pair is below `tol` and those of the next two
// below a looser bound (`settled`), or after `max_products` products, returning the
// lowest Ritz pair then.
HessianMode uhf_lowest_hessian_mode(const core::ParallelContext& ctx, const UhfNewtonInputs& in,
                                    double unstable_below, double tol,
                                    std::uint64_t max_products);

// ---- restricted open shell -----------------------------------------------------

// Closed [0, nc), open [nc, nc + no), virtual the rest.
struct RohfNewtonInputs {
  const integrals::PreparedBasis& basis;
  const jk::SchwarzBounds& schwarz;
  const Mat& mo_coeffs;      // nbf x n
  const Mat& fock_mo_alpha;  // n x n
  const Mat& fock_mo_beta;   // n x n
  std::size_t n_closed;
  std::size_t n_open;
  double exchange_fraction;
  const FxcResponse* fxc_response;
  double integral_threshold;
  std::uint64_t budget_bytes;
};

// The rotation blocks (virtual-closed, virtual-open, open-closed).
struct RohfBlocks {
  Mat vc, vo, oc;
};

RohfBlocks rohf_gradient_blocks(const RohfNewtonInputs& in);
// The gap preconditioner: eps_s differences (eps_alpha + eps_beta for virtual-closed)
// plus the shift, floored at +1e-6.
RohfBlocks rohf_diagonal(const RohfNewtonInputs& in, double shift);
// The derivative of the gradient blocks along x (the Newton equations' matrix), or
// with `symmetric` its symmetric part (the orbital Hessian of the augmented-Hessian
// eigenproblem); the two agree at convergence.
RohfBlocks rohf_hessian_matvec(const core::ParallelContext& ctx, const RohfNewtonInputs& in,
                               const RohfBlocks& x, integrals::EnginePool& pool,
                               bool symmetric = false);
// (alpha trial density, beta trial density) -> (J[Da + Db] - a K[Da], J[Da + Db] - a K[Db])
// with a the exchange fraction; all nbf x nbf.
using SpinJk = std::function<std::pair<Mat, Mat>(const Mat&, const Mat&)>;
// rohf_hessian_matvec with the two-electron responses of the trial densities from
// `two_electron` (the exchange-correlation response is added here).
RohfBlocks rohf_hessian_product(const RohfNewtonInputs& in, const RohfBlocks& x,
                                const SpinJk& two_electron, bool symmetric);
// The alpha and beta AO trial densities of x, whose two-electron responses the product
// takes.
std::pair<Mat, Mat> rohf_trial_densities(const RohfNewtonInputs& in, const RohfBlocks& x);
// rohf_hessian_product from the responses of rohf_trial_densities(in, x) formed
// already (a batch of products shares one two-electron pass).
RohfBlocks rohf_hessian_product(const RohfNewtonInputs& in, const RohfBlocks& x,
                                const std::pair<Mat, Mat>& densities,
                                std::pair<Mat, Mat> responses, bool symmetric);
// (C', largest |x| before the cap).
std::pair<Mat, double> rohf_newton_step(const core::ParallelContext& ctx,
                                        const RohfNewtonInputs& in, std::uint64_t max_inner,
                                        double shift, double max_step, double tol);
// The antisymmetric generator of a rotation in blocks.
Mat rohf_generator(const RohfBlocks& x, std::size_t n, std::size_t n_closed, std::size_t n_open);

// The augmented-Hessian step's refusal where its lowest eigenvector has no leading entry
// (the gradient has no part along the lowest mode, as at a symmetric saddle point): a
// General error of its own type, so that a caller running several starts can count
// that start's loop as one that did not converge.
class AhDegenerate : public QuelixError {
 public:
  AhDegenerate()
      : QuelixError(QuelixError::general(
            "AH eigenvector has near-zero leading entry \u2014 degeneracy or wrong sign")) {}
};

// The augmented-Hessian step: the lowest eigenvector of [[0, g^T], [g, H]]. Errors:
// AhDegenerate; those of the Davidson solver, the products and the rotation.
std::pair<Mat, double> rohf_ah_step(const core::ParallelContext& ctx, const RohfNewtonInputs& in,
                                    std::uint64_t max_subspace, double max_step, double tol);

// The blocks flattened (vc, vo, oc, each row by row) and back.
std::vector<double> pack_three(const RohfBlocks& b);
void unpack_three(const double* v, RohfBlocks& b);

// The lowest eigenpair of the orbital Hessian of a converged restricted open-shell
// determinant over its non-redundant rotations (the ROHF -> ROHF stability problem):
// the Davidson iteration and stopping rules of uhf_lowest_hessian_mode on the symmetric
// product of rohf_hessian_matvec, each product one combined J/K pass of the two trial
// spin densities.
struct RohfHessianMode {
  double eigenvalue = 0.0;
  RohfBlocks x;  // the mode, of unit norm over the three blocks
  std::uint64_t products = 0;
  bool settled = false;
};
RohfHessianMode rohf_lowest_hessian_mode(const core::ParallelContext& ctx,
                                         const RohfNewtonInputs& in, double unstable_below,
                                         double tol, std::uint64_t max_products);

// ---- seeded Davidson -----------------------------------------------------------

struct DavidsonSolution {
  std::vector<double> eigenvalues;
  Mat eigenvectors;  // dim x count
};

using VectorOperator = std::function<std::vector<double>(const std::vector<double>&)>;

// Extreme eigenpairs of a symmetric operator known through its products, from the
// seed columns. General "Davidson did not converge" after 200 iterations. Without a
// diagonal the corrections take every diagonal element as 1; with the operator's
// diagonal (dim entries) they are Davidson's r / (diag - theta).
DavidsonSolution run_davidson_seeded(const Mat& seed, const VectorOperator& op,
                                     std::uint64_t max_subspace, std::uint64_t n_roots,
                                     bool lowest, double tol,
                                     const std::vector<double>* diagonal = nullptr);
// Orthonormal columns spanning those of m (dim x min(dim, cols)); General "QR failed: ...".
Mat qr_orthonormalize(const Mat& m);

}  // namespace quelix::scf
