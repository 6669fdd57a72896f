#pragma once
// Seminumerical (chain-of-spheres) exchange:
//   K(mu,nu) = sum_g w_g chi_mu(r_g) sum_lambda A_nu,lambda(r_g) sum_sigma D(lambda,sigma) chi_sigma(r_g)
// on an atom-centred grid, with A(r_g) the potential integrals of a unit charge at the
// point. With X = sqrt|w| chi, F = D X and G = A F per point, K_acc = X G^T and
// K = (T + T^T)/2, T = K_acc or, with overlap fitting, S S_num^-1 K_acc (S_num = X X^T).
//
// The grid is walked in blocks of 1024 points; every sum over blocks runs on the calling
// thread in block order and parallel results are placed by point, so K does not depend
// on the number of threads. build replaces K (it does not add into it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/cosx_screen.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/md3c1e.hpp"
#include "quelix/jk/cosx_options.hpp"
#include "quelix/jk/jk.hpp"

namespace quelix::jk {

inline constexpr std::size_t kCosxBlockPoints = 1024;
inline constexpr std::size_t kCosxAoTaskPoints = 64;
inline constexpr std::size_t kCosxChunkPoints = 256;

// Largest md3c1e pair-screening threshold: beyond it the screen drops exchange the
// energy needs (water/cc-pVDZ loses 8e-5 Eh at 1e-3, 4e-2 Eh at 1e-2).
inline constexpr double kMaxCosxScreenThresh = 1e-3;

// One flag per shell: set when at least one evaluated shell pair contains it.
using ShellMask = std::vector<bool>;

class CosxK final : public KBuilder {
 public:
  // Builds the grid, checks the memory budget (0: the resolved process budget) and the
  // settings, and prepares everything that does not depend on the density. Errors are
  // General ("CosxK: ...", "cosx grid: ..."), or those of the grid builder and of the
  // pair bounds unchanged.
  static std::unique_ptr<CosxK> create(const core::ParallelContext& ctx, const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const CosxSettings& settings, std::uint64_t budget_bytes);

  std::uint64_t build(const Mat& density, Mat& k) override { return build_with(false, density, k); }
  std::uint64_t build_from_occ(const Mat& c_occ, Mat& k) override { return build_with(true, c_occ, k); }
  void update_density(const Mat&) override {}
  void reset() override {}

  std::size_t npoints() const { return points_.size(); }
  const CosxSettings& settings() const { return settings_; }
  bool has_pair_bounds() const { return pair_bounds_.has_value(); }

  // G(nu,g) = sum_lambda A_nu,lambda(r_g) F(lambda,g) for the given points (at most one
  // block); the md3c1e kernel also returns the shells of its evaluated pairs.
  std::pair<Mat, std::optional<ShellMask>> contract_block(std::span<const std::array<double, 3>> points,
                                                          const Mat& f);

 private:
  CosxK(const core::ParallelContext& ctx, const core::Molecule& mol,
        const integrals::PreparedBasis& basis, const CosxSettings& settings)
      : settings_(settings), ctx_(ctx), mol_(mol), basis_(basis) {}

  std::uint64_t build_with(bool from_occ, const Mat& m, Mat& k);
  std::uint64_t build_blocks(bool from_occ, const Mat& m, Mat& k);
  void ensure_workers();
  Mat eval_x_block(std::size_t start, std::size_t end) const;
  std::pair<Mat, ShellMask> contract_chunk_md3c1e(std::span<const std::array<double, 3>> points,
                                                  const Mat& f, std::size_t col0, std::size_t n);

  struct ScratchSlot {
    std::mutex mutex;
    integrals::Md3c1eScratch scratch;
  };
  struct EngineSlot {
    std::mutex mutex;
    integrals::Engine engine;
    explicit EngineSlot(integrals::Engine&& e) : engine(std::move(e)) {}
  };
  struct SnumFactor {
    Mat l, lt;
  };

  CosxSettings settings_;
  const core::ParallelContext& ctx_;
  const core::Molecule& mol_;
  const integrals::PreparedBasis& basis_;
  std::vector<std::array<double, 3>> points_;
  std::vector<double> sqrt_weights_;
  std::vector<std::size_t> shell_first_ao_;
  std::vector<std::size_t> shell_nfunc_;
  std::vector<std::array<std::size_t, 2>> centre_shells_;  // [first, end) of shells on one centre
  std::optional<integrals::PairBounds> pair_bounds_;
  std::optional<integrals::Md3c1e> md3c1e_;
  std::optional<Mat> overlap_;
  std::optional<SnumFactor> snum_factor_;
  std::vector<std::unique_ptr<ScratchSlot>> scratches_;
  std::vector<std::unique_ptr<EngineSlot>> engines_;
  bool workers_ready_ = false;
  std::size_t blocks_in_flight_ = 1;  // grid blocks evaluated concurrently by a build
};

}  // namespace quelix::jk
