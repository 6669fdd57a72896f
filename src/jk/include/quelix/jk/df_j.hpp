#pragma once
// Density-fitted Coulomb matrix (resolution of the identity in an auxiliary basis):
//
//   gamma_P = sum_{mu,nu} (P|mu nu) D(mu,nu),   c = V^-1 gamma,   J(mu,nu) = sum_P (mu nu|P) c_P
//
// with V = (P|Q) the two-centre metric of the calculation's operator, LU-factorised once
// when the builder is made. c is solved from the factors rather than multiplied by an
// explicit inverse: the metric's condition number (often 1e7 or more) would otherwise
// turn the cancellation in V^-1 gamma into noise in J of 1e-10 and in the energy of
// 1e-8 that changes from one density to the next. Every build makes two passes over the
// packed rows of the three-index store (in memory, or read back from its spill file):
// the first forms gamma from D on the store's pairs, the second sums J over the rows in
// fixed tiles of pairs, block after block, so J is bit for bit the same for any number
// of threads. Only the store's band of auxiliary functions contributes; pairs the store
// drops get J = 0.
//
// Matrices are dense row-major nbf x nbf; J is overwritten, not added into.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/jk.hpp"

namespace quelix::jk {

namespace detail {

// LU factors of a square matrix with partial pivoting (dgetrf): row-major factors and
// the 1-based pivot rows.
struct LuFactors {
  Mat lu;
  std::vector<int> pivots;
};

// Factorises v; no symmetry is assumed and nothing is discarded. Error: Lapack
// "V^-1 in DfJ: {}" for a singular matrix.
LuFactors lu_factor(const Mat& v);
// x = v^-1 b from the factors (dgetrs); b holds v's dimension of values.
std::vector<double> lu_solve(const LuFactors& f, const std::vector<double>& b);

// BLAS threads for factorising an n x n metric: one up to `serial_rows`, else the opt-in
// count. Small factorisations take milliseconds on one thread, and several BLAS threads
// that wait on one another in the panel steps, beside pool workers still spinning on
// the same processors, took up to fifty times longer, also on an idle machine: the LU
// factorisation (kSerialLuRows) far more often than the Cholesky one
// (kSerialCholeskyRows).
inline constexpr std::size_t kSerialLuRows = 2048;
inline constexpr std::size_t kSerialCholeskyRows = 1024;
std::uint64_t factorisation_blas_threads(std::size_t n, std::size_t serial_rows);

}  // namespace detail

// Auxiliary rows per parallel chunk of the density-fitted builders: rows x nbf stays near
// 4096, between 4 and 64 rows (64 up to nbf = 64, 4 from nbf = 820 on).
std::size_t df_chunk_rows(std::size_t nbf);

class DfJ final : public JBuilder {
 public:
  // Takes the store of raw integrals (P|mu nu) over; computes the metric of `op` over
  // `aux` and its LU factors. Errors: the metric's engine errors; Lapack
  // "V^-1 in DfJ: {}" for a singular metric.
  static DfJ from_source(integrals::ThreeIndexSource source, const integrals::Operator& op,
                         const integrals::PreparedBasis& aux, std::uint64_t budget_bytes);

  // J = the fitted Coulomb matrix of `density` (J's previous content is discarded).
  // Returns 0: no four-index quartets are evaluated. Errors: General "D reshape: {}" for
  // a density that is not nbf x nbf (J untouched); the store's read errors.
  std::uint64_t build(const Mat& density, Mat& j) override;

  // Over fitted factors B = W (Q|mu nu) with W^T W = V^-1, shared with the exchange
  // builder: gamma is then already the fitted coefficient vector (no metric solve).
  static DfJ from_fitted(std::shared_ptr<integrals::ThreeIndexSource> fitted,
                         std::uint64_t budget_bytes);

  const integrals::ThreeIndexSource& source() const { return *source_; }

  // gamma_P = sum (P|mu nu) D_mu nu of the last build's density, over every auxiliary
  // function, and that density's fingerprint (core::fingerprint); null before a build and
  // for a store of fitted factors or of one band of auxiliary functions.
  const std::vector<double>* last_gamma() const { return have_last_ ? &last_gamma_ : nullptr; }
  // The store of raw integrals over every auxiliary function; null otherwise.
  std::shared_ptr<integrals::ThreeIndexSource> raw_store() const {
    return fitted_ || source_->band_start() != 0 || source_->band_end() != source_->naux()
               ? nullptr
               : source_;
  }
  std::uint64_t last_density_fingerprint() const { return last_fingerprint_; }

  DfJ(DfJ&&) noexcept = default;
  DfJ& operator=(DfJ&&) noexcept = default;

 private:
  DfJ(detail::LuFactors metric, std::uint64_t budget_bytes,
      std::shared_ptr<integrals::ThreeIndexSource> source, bool fitted)
      : metric_(std::move(metric)),
        budget_bytes_(budget_bytes),
        source_(std::move(source)),
        fitted_(fitted) {}

  detail::LuFactors metric_;    // V = P L U, naux x naux
  std::uint64_t budget_bytes_;
  std::shared_ptr<integrals::ThreeIndexSource> source_;
  bool fitted_ = false;  // source_ holds fitted factors: c = gamma
  std::vector<double> last_gamma_;
  std::uint64_t last_fingerprint_ = 0;
  bool have_last_ = false;
};

}  // namespace quelix::jk
