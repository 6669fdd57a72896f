#pragma once
// Shell-pair data of a basis handle for the four-centre engines and for the orbital pair
// of the three-centre engines, built once per ordered shell pair and shared by every
// engine of the same screening target.
//
// Included only by the flat interface (it needs the integral library's headers).
//
// Without such data the library rebuilds both pairs of every quartet (exponential
// prefactors, Gaussian product centres, primitive screening), which costs about as
// much as a cheap quartet itself (and a three-index band visits every orbital pair once
// per auxiliary shell). The data stored for an ordered pair (s1, s2) are
// exactly what the library would build for that pair inside a quartet: when the library
// visits the pair in swapped order (l1 < l2) it builds it as (s2, s1), so that pair is
// built as (s2, s1) here too and only relabelled (primitive indices exchanged, AB
// negated), which the library undoes exactly. Quartets computed with the cached data
// are therefore bit-for-bit the ones computed without it.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <libint2/shell.h>

namespace quelix::integrals::detail {

class ShellPairTable {
 public:
  // Upper bound of the pair data one table keeps; pairs beyond it are not stored and the
  // library builds them per quartet as it would without a table.
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  ShellPairTable(std::size_t nshells, double ln_prec, libint2::ScreeningMethod method)
      : nshells_(nshells),
        ln_prec_(ln_prec),
        method_(method),
        slots_(std::make_unique<std::atomic<const libint2::ShellPair*>[]>(nshells * nshells)) {
    empty_.ln_prec = ln_prec;
    empty_.screening_method_ = method;
  }
  ShellPairTable(const ShellPairTable&) = delete;
  ShellPairTable& operator=(const ShellPairTable&) = delete;
  ~ShellPairTable() {
    for (std::size_t k = 0; k < nshells_ * nshells_; ++k) {
      const libint2::ShellPair* p = slots_[k].load(std::memory_order_relaxed);
      if (p != nullptr && p != &empty_) delete p;
    }
  }

  // Bytes of the slot array alone: a table whose slots would exceed a quarter of the
  // bound is not made.
  static std::size_t slot_bytes(std::size_t nshells) {
    return nshells * nshells * sizeof(std::atomic<const libint2::ShellPair*>);
  }

  bool matches(double ln_prec, libint2::ScreeningMethod method) const {
    return ln_prec_ == ln_prec && method_ == method;
  }

  // The pair data of (s1, s2), built on first use (any thread; concurrent builders of
  // one pair agree, one copy is kept). Null when the pair is not stored (bound reached,
  // allocation failed): the caller then lets the library build it. `scratch` is work
  // space of the calling engine.
  const libint2::ShellPair* get(const std::vector<libint2::Shell>& shells, std::size_t s1,
                                std::size_t s2, libint2::ShellPair& scratch) const {
    std::atomic<const libint2::ShellPair*>& slot = slots_[s1 * nshells_ + s2];
    if (const libint2::ShellPair* p = slot.load(std::memory_order_acquire)) return p;
    const libint2::Shell& a = shells[s1];
    const libint2::Shell& b = shells[s2];
    if (a.contr[0].l < b.contr[0].l) {
      scratch.init(b, a, ln_prec_, method_);
      for (auto& pp : scratch.primpairs) std::swap(pp.p1, pp.p2);
      for (double& x : scratch.AB) x = -x;
    } else {
      scratch.init(a, b, ln_prec_, method_);
    }
    const libint2::ShellPair* made = &empty_;
    std::size_t cost = 0;
    if (!scratch.primpairs.empty()) {
      cost = sizeof(libint2::ShellPair) +
             scratch.primpairs.size() * sizeof(libint2::ShellPair::PrimPairData);
      if (bytes_.fetch_add(cost, std::memory_order_relaxed) + cost > kMaxBytes) {
        bytes_.fetch_sub(cost, std::memory_order_relaxed);
        return nullptr;
      }
      try {
        made = new libint2::ShellPair(scratch);
      } catch (...) {
        bytes_.fetch_sub(cost, std::memory_order_relaxed);
        return nullptr;
      }
    }
    const libint2::ShellPair* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return made;
    if (made != &empty_) {
      delete made;
      bytes_.fetch_sub(cost, std::memory_order_relaxed);
    }
    return expected;
  }

  // Pair data that make the library build the pair itself (their target is looser than
  // any engine's).
  static const libint2::ShellPair& build_in_engine() {
    static const libint2::ShellPair marker = [] {
      libint2::ShellPair p;
      p.ln_prec = std::numeric_limits<double>::max();
      return p;
    }();
    return marker;
  }

 private:
  std::size_t nshells_;
  double ln_prec_;
  libint2::ScreeningMethod method_;
  std::unique_ptr<std::atomic<const libint2::ShellPair*>[]> slots_;
  libint2::ShellPair empty_;  // the pairs without a primitive pair above the target
  mutable std::atomic<std::size_t> bytes_{0};
};

// The tables of one basis handle, one per screening target in use (few: a handle meets
// engines of one or two precisions).
class ShellPairCache {
 public:
  static constexpr std::size_t kMaxTables = 4;

  // The table for engines of this precision and screening method, made on first request;
  // null when none is kept (precision 0, a screening method the library cannot build
  // pairs for alone, the table bound, allocation failure).
  const ShellPairTable* table(std::size_t nshells, double precision,
                              libint2::ScreeningMethod method) {
    if (!(precision > 0.0) || nshells == 0) return nullptr;
    if (method != libint2::ScreeningMethod::Original &&
        method != libint2::ScreeningMethod::Conservative)
      return nullptr;
    if (ShellPairTable::slot_bytes(nshells) > ShellPairTable::kMaxBytes / 4) return nullptr;
    // The library's own target: the logarithm of its precision.
    const double ln_prec = std::log(precision);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : tables_)
      if (t->matches(ln_prec, method)) return t.get();
    if (tables_.size() >= kMaxTables) return nullptr;
    try {
      tables_.push_back(std::make_unique<ShellPairTable>(nshells, ln_prec, method));
    } catch (...) {
      return nullptr;
    }
    return tables_.back().get();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ShellPairTable>> tables_;
};

}  // namespace quelix::integrals::detail
