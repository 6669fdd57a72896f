#pragma once
// The Kohn-Sham exchange-correlation contributions of one SCF solve: the
// functional resolved once, the exchange-correlation grid (and the VV10 grid),
// and the basis values on the grid kept in memory for the whole solve when the
// budget allows, otherwise evaluated batch by batch in every call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/dft/functionals.hpp"
#include "quelix/dft/grid_batches.hpp"
#include "quelix/dft/vxc.hpp"
#include "quelix/integrals/ao_grid.hpp"
#include "quelix/quadrature/grid.hpp"

namespace quelix::dft {

using quadrature::AtomicGridSpec;

// Grids used when the settings leave them absent.
inline constexpr AtomicGridSpec kDefaultXcGrid{75, 110, quadrature::PruneScheme::None};
inline constexpr AtomicGridSpec kDefaultVv10Grid{50, 50, quadrature::PruneScheme::None};

// The construction error: a General QuelixError carrying the debug form of the
// failure (Eval(...), Libxc(...), OverBudget { ... }, Grid(...)) and the text a user
// reads (the failure's own message).
class KsXcError : public QuelixError {
 public:
  enum class Kind { Eval, Libxc, OverBudget, Grid };
  KsXcError(Kind kind, std::string debug, std::string text)
      : QuelixError(ErrorKind::General, text),
        ks_kind_(kind),
        debug_(std::move(debug)),
        text_(std::move(text)) {}
  Kind ks_kind() const noexcept { return ks_kind_; }
  const std::string& debug_form() const noexcept { return debug_; }
  const std::string& text() const noexcept { return text_; }

 private:
  Kind ks_kind_;
  std::string debug_;
  std::string text_;
};

// The error an SCF loop reports for a failed construction: General
// "{prefix}{name}: {text}" (prefix "KsXc init for " or "KsXcUks init for "), the
// failure's own text rather than its debug form.
QuelixError ks_init_error(const std::string& prefix, const std::string& name, const KsXcError& e);

// Basis values on a grid: kept for the whole solve (per batch, only the
// significant functions), or evaluated batch by batch in every call.
struct GridCache {
  bool resident = false;
  std::vector<integrals::ao_grid::AoValues> values;  // resident only, one per batch
  std::vector<std::vector<std::uint32_t>> functions;  // resident only: the rows of values
  std::size_t batch_points = 1;                      // points evaluated together
};

// What the closed-shell and the open-shell contributions share.
class KsGridData {
 public:
  const XcDef& xc() const noexcept { return xc_; }
  const std::vector<GridPoint>& grid() const noexcept { return grid_; }
  const std::vector<GridPoint>& vv10_grid() const noexcept { return vv10_grid_; }
  bool is_meta_gga() const noexcept { return meta_; }
  bool resident() const noexcept { return cache_.resident; }
  std::size_t batch_points() const noexcept { return cache_.batch_points; }
  std::size_t nbf() const noexcept { return nbf_; }
  // The screened batches of the exchange-correlation grid.
  const GridBatches& batches() const noexcept { return batches_; }

 protected:
  KsGridData(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
             const AtomicGridSpec& xc_grid, const AtomicGridSpec& vv10_grid,
             std::optional<double> omega, std::optional<std::uint64_t> budget, int nspin);

  // Runs block(g, points, ao, functions) for every batch: the batches of
  // accumulation group g one after another in ascending order, the groups in
  // parallel. Groups and batches depend only on the grid, the basis and the
  // budget, so sums over them in group order do not depend on the threads.
  template <class Block>
  void for_each_batch(Block&& block) const;
  AoBlock vv10_block() const;
  std::size_t groups() const noexcept { return group_begin_.size() - 1; }

  XcDef xc_;
  std::vector<GridPoint> grid_;
  core::Molecule mol_;
  core::BasisSet basis_;
  std::vector<GridPoint> vv10_grid_;
  integrals::ao_grid::AoValues vv10_values_;
  GridCache cache_;
  std::vector<integrals::LocatedShell> shells_;  // views into basis_
  GridBatches batches_;
  std::vector<std::size_t> group_begin_;  // first batch of each group, then the batch count
  std::vector<XcDef> group_xc_;           // one functional copy per group
  std::size_t nbf_ = 0;
  bool meta_ = false;
  mutable std::mutex scratch_lock_;
  mutable VxcScratch scratch_;
  mutable std::vector<VxcScratch> group_scratch_;  // one per group, under scratch_lock_
  // Per group, under scratch_lock_: the upper triangle of its V_xc sum and the work
  // arrays of its batches, kept between calls.
  mutable std::vector<Mat> group_acc_;
  mutable std::vector<ClosedBatchWork> group_work_;
  mutable std::mutex vv10_lock_;
  mutable VxcScratch vv10_scratch_;
};

class KsXc : public KsGridData {
 public:
  KsXc(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
       const AtomicGridSpec& xc_grid = kDefaultXcGrid,
       const AtomicGridSpec& vv10_grid = kDefaultVv10Grid, std::optional<double> omega = {},
       std::optional<std::uint64_t> budget = {});
  // Adds V_xc[D] into fock; returns E_xc.
  double add_xc(const Mat& d, Mat& fock) const;

 private:
  // The semilocal part, batch by batch: without and with meta-GGA components.
  double add_semilocal(const Mat& d, Mat& fock) const;
  double add_semilocal_meta(const Mat& d, Mat& fock) const;
};

class KsXcUks : public KsGridData {
 public:
  KsXcUks(const core::Molecule& mol, const core::BasisSet& basis, const std::string& name,
          const AtomicGridSpec& xc_grid = kDefaultXcGrid,
          const AtomicGridSpec& vv10_grid = kDefaultVv10Grid, std::optional<double> omega = {},
          std::optional<std::uint64_t> budget = {});
  // Adds V_xc,alpha into f_alpha and V_xc,beta into f_beta; returns E_xc.
  double add_xc_uks(const Mat& d_alpha, const Mat& d_beta, Mat& f_alpha, Mat& f_beta) const;
};

// Per-point memory estimate (8-byte elements) of the two contributions.
std::uint64_t ks_per_point_elements(bool unrestricted, bool meta, std::size_t nbf) noexcept;

}  // namespace quelix::dft
