#pragma once
// Density-fitted exchange matrix in the symmetric (fitted-factor) form:
//
//   W = V^-1/2 (near-linear dependencies of the auxiliary basis dropped),
//   B^Q(mu,nu) = sum_P W(Q,P) (P|mu nu)                       (made once, at construction)
//   K = sum_Q B^Q D B^Q^T            (density path, O(naux nbf^3))
//   K = sum_Q (B^Q C)(B^Q C)^T       (orbital path, D = C C^T, O(naux nbf^2 nocc))
//
// The fitted factors live in a three-index store as packed rows (in memory, or spilled
// to a temporary file by the budget); every build reads it once, block by block, on the
// pool (BLAS single-threaded inside the tasks). The density path cuts a block into
// chunks of df_chunk_rows(nbf) auxiliary rows, unpacks them to full B^Q slices and adds
// the chunks' partial matrices in chunk order. The orbital path half-transforms a group
// of rows at a time, E[mu, (Q, i)] = sum_nu B^Q(mu, nu) C(nu, i) over the kept pairs of
// mu alone (one row of E per task), then adds E E^T into K in fixed tiles of 128 rows,
// groups in order; the tiles are cut into blocks (a few dozen tasks already at 100-250
// functions) whose products sum every element as one product per tile would. Either way
// K is bit for bit the same for any number of threads.
// The half-transform reads the store function-major (each function's partners one
// contiguous matrix); an in-memory store whose function-major copy fits the budget
// (detail::dfk_keeps_function_major) is copied once, by the first orbital build, and
// the copy kept for the builds after it; otherwise each build copies a group at a time.
//
// Matrices are dense row-major; K (nbf x nbf) is overwritten, not added into.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quelix/core/config.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/jk.hpp"

namespace quelix::jk {

namespace detail {
struct OrbitalState;
}

// The orbital path of the fitted exchange forms D = C C^T and takes the density path
// instead, whenever QUELIX_DFK_FORCE_DENSITY is present (any text); a check of the
// two paths against each other.
inline constexpr core::ConfigVar<bool> DFK_FORCE_DENSITY{
    "QUELIX_DFK_FORCE_DENSITY", &core::parse_presence, &core::accept_any<bool>, false};

// Eigenvalues of an auxiliary metric below this (absolute) are dropped from its fitting
// factor.
inline constexpr double kLindepCut = 1e-10;

// W = sum over eigenpairs of V with w_i >= kLindepCut (1e-10) of u_i u_i^T / sqrt(w_i) (eigenvalues
// below the absolute threshold are dropped, not regularised); V symmetric, upper
// triangle read. Runs with the opt-in BLAS thread count. Error: Lapack "V eigh in DfK: {}".
Mat v_inv_sqrt_lindep(const Mat& v);

// The lower-triangular inverse Cholesky factor L^-1 of V = L L^T (upper triangle zero)
// when the factorisation and the inversion succeed and 1 / trace(V^-1) = 1 / |L^-1|_F^2,
// a lower bound on every eigenvalue, is at least kLindepCut: the certificate that no
// eigenvalue of V lies below the cut. Empty otherwise (also when V is not positive
// definite). An empty V gives an empty factor. Runs on one BLAS thread up to
// detail::kSerialCholeskyRows functions, else with the opt-in count.
std::optional<Mat> certified_inverse_cholesky(const Mat& v);

// A fitting factor W of V (W^T W = V^-1 on the directions it keeps) for dressing the
// exchange's three-index factors: the lower-triangular inverse Cholesky factor L^-1
// (V = L L^T) when 1 / trace(V^-1) = 1 / |L^-1|_F^2, a lower bound on every eigenvalue,
// is at least the 1e-10 of v_inv_sqrt_lindep, so that no direction would be dropped
// there; otherwise (also when V is not positive definite) v_inv_sqrt_lindep(V). Both
// give the same exchange matrix up to rounding; the triangular one costs a Cholesky
// factorisation instead of an eigendecomposition and halves the dressing, whose
// products skip its zero blocks. The factorisation runs on one BLAS thread up to
// detail::kSerialCholeskyRows functions, else with the opt-in count.
Mat fitting_factor(const Mat& v);

class DfK final : public KBuilder {
 public:
  // Metric and W of `op` over `aux`, the raw integrals of every auxiliary function, then
  // the fitted factors of this participant's band (all functions without a context);
  // the raw integrals are released afterwards. Errors: metric, eigendecomposition and
  // store errors, unchanged.
  static DfK new_banded(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                        const integrals::PreparedBasis& aux, std::uint64_t budget_bytes,
                        const core::ParallelContext* ctx);
  // As new_banded from raw integrals the caller keeps (they also feed a DfJ); `raw`
  // must cover every auxiliary function and is only read.
  static DfK from_full_raw(integrals::ThreeIndexSource& raw, const integrals::PreparedBasis& aux,
                           const integrals::Operator& op, std::uint64_t budget_bytes,
                           const core::ParallelContext* ctx);
  // The common tail: dresses rows [p0, p1) of `raw` (all naux functions) with W.
  static DfK from_raw(integrals::ThreeIndexSource& raw, std::size_t naux, Mat w,
                      std::uint64_t budget_bytes, std::size_t p0, std::size_t p1);

  // K = the fitted exchange matrix of `density`. Returns 0. Errors: the store's read errors.
  std::uint64_t build(const Mat& density, Mat& k) override;
  // K = the fitted exchange matrix of D = c_occ c_occ^T (no occupation factor), exactly
  // symmetric. With QUELIX_DFK_FORCE_DENSITY present in the environment (any value) it
  // forms D and takes the density path. Returns 0. Errors: General
  // "DfK::build_from_occ: c_occ rows ({}) != nao ({})" (K untouched); the store's errors.
  std::uint64_t build_from_occ(const Mat& c_occ, Mat& k) override;

  // K of a density without orbitals (a guess density) by the orbital path on its
  // eigen-factors: D = X X^T with the columns sqrt(w_i) u_i of the eigenvalues
  // w_i > 1e-14 max(w), which costs O(naux nbf^2 rank) instead of the density path's
  // O(naux nbf^3). The factors are those of (D + D^T)/2; a density further than
  // 1e-14 max|D| from symmetric, or with an eigenvalue below -1e-10 max(|w|), takes the
  // density path. Errors: Lapack "D eigh in DfK: {}"; the
  // store's errors.
  std::uint64_t build_from_density_factors(const Mat& density, Mat& k);

  // Over fitted factors B = W (Q|mu nu) made elsewhere (dressed in place), shared with
  // the Coulomb builder that reads the same store.
  static DfK from_fitted(std::shared_ptr<integrals::ThreeIndexSource> fitted,
                         std::uint64_t budget_bytes);

  // Whether the orbital builds read a kept function-major copy of the store (decided by
  // the first of them; false before it).
  bool keeps_function_major() const;

  std::size_t nbf() const { return dressed_->nao(); }
  std::size_t naux() const { return dressed_->naux(); }
  const integrals::ThreeIndexSource& dressed() const { return *dressed_; }

  DfK(DfK&&) noexcept = default;
  DfK& operator=(DfK&&) noexcept = default;

 private:
  DfK(std::uint64_t budget_bytes, integrals::ThreeIndexSource dressed)
      : budget_bytes_(budget_bytes),
        dressed_(std::make_shared<integrals::ThreeIndexSource>(std::move(dressed))) {}
  DfK(std::uint64_t budget_bytes, std::shared_ptr<integrals::ThreeIndexSource> dressed)
      : budget_bytes_(budget_bytes), dressed_(std::move(dressed)) {}
  // The orbital path of build_from_occ, after its checks.
  std::uint64_t build_orbital(const Mat& c_occ, Mat& k);

  std::uint64_t budget_bytes_;           // bands the partial sums of a build
  std::shared_ptr<integrals::ThreeIndexSource> dressed_;  // B^Q for the band's Q, packed rows
  // The orbital path's layout of the store, made by the first orbital build.
  std::shared_ptr<detail::OrbitalState> orbital_;
};

namespace detail {

// Scratch of the items in flight that a build keeps out of the reduction budget:
// min(max(n_items, 1), max(threads, 1)) x per_item_doubles x 8 bytes (saturating).
std::uint64_t dfk_scratch_bytes(std::uint64_t n_items, std::uint64_t threads,
                                std::uint64_t per_item_doubles);
// resolve_band_bytes(budget) - scratch, or 0 when the scratch is larger.
std::uint64_t dfk_band_bytes(std::uint64_t budget_bytes, std::uint64_t scratch);

// The kept pairs of a store grouped by function: for function mu, the entries
// [start[mu], start[mu + 1]) of nu and k are its partners nu (both triangles, mu itself
// once) and the packed index of the pair (mu, nu), ascending.
struct FunctionPartners {
  std::vector<std::size_t> start;  // nbf + 1 offsets
  std::vector<std::uint32_t> nu;
  std::vector<std::uint64_t> k;
};
std::shared_ptr<const FunctionPartners> function_partners(const integrals::Eri3Pairs& pairs);

// Auxiliary rows per group of the orbital path, a row taking nbf x nocc doubles (its
// half-transform and copy): as many as min(256 MiB, budget / 2) holds, in [1, rows].
std::size_t dfk_half_block_rows(std::uint64_t budget_bytes, std::size_t nbf, std::size_t nocc,
                                std::size_t rows);

// Whether the orbital path keeps the function-major copy of an in-memory store of
// `rows` auxiliary rows over `nbf` functions with `partner_entries` partner entries
// (2 npairs - nbf for all pairs kept) and `store_bytes` in memory: when the copy
// (rows x partner_entries doubles), the store and the largest half-transform a group can
// take (min(256 MiB, budget / 2, rows x nbf^2 doubles)) together fit half the budget.
// The other half is left to what the budget also carries beside the exchange (another
// store, a second exchange builder).
bool dfk_keeps_function_major(std::uint64_t budget_bytes, std::uint64_t store_bytes,
                              std::size_t rows, std::size_t nbf, std::size_t partner_entries);

}  // namespace detail

}  // namespace quelix::jk
