#pragma once
// Own evaluation of plain Coulomb four-centre blocks (ab|cd) over shells up to d, pure or
// Cartesian: Obara-Saika vertical recursion over primitive quartets, four at a time, with
// the angular momenta fixed at compile time, contraction, then the horizontal recursion
// on the contracted integrals and the solid-harmonic transformation last.
//
// It works from the same shell-pair data as the integral library (primitive pairs of the
// pair table, their Gaussian product centres, prefactors and screening logarithms) and
// drops the same primitive quartets: a primitive quartet counts when the sum of the two
// pairs' screening logarithms exceeds ln(precision) and its prefactor is not below the
// precision. A block whose primitive quartets are all dropped is reported as screened out,
// as the library reports it. Block layout, function order and normalisation are the
// library's (the shells' coefficients already carry the normalisation).
//
// Included only by the flat interface (it needs the integral library's headers).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <libint2/shell.h>

#include "eri4_classes.hpp"

namespace quelix::integrals::detail {

class Eri4Kernel {
 public:
  // Highest angular momentum of a shell served.
  static constexpr int kMaxL = 2;

  Eri4Kernel();

  // Whether a quartet of the class (la lb|lc ld) with these numbers of primitive pairs in
  // bra and ket goes to this kernel: shells up to d, and at least two primitive quartets
  // (measured on the bench molecules: with two or more this code is faster than the
  // library's for every class, with a single one slower).
  static bool takes(int la, int lb, int lc, int ld, std::size_t bra_pairs, std::size_t ket_pairs) {
    return la <= kMaxL && lb <= kMaxL && lc <= kMaxL && ld <= kMaxL && bra_pairs * ket_pairs >= 2;
  }

  // (ab|cd) of shells of one contraction each (as the basis handles make them) into `out`
  // (row-major, a slowest); false when every primitive quartet was screened out (nothing
  // written). The pair data are those of the ordered pairs (a, b) and (c, d): p1 indexes
  // the first shell's primitives, AB is A - B.
  bool compute(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
               const libint2::Shell& d, const libint2::ShellPair& bra,
               const libint2::ShellPair& ket, double precision, double* out);

  // Batches: quartets of up to kLanePrims primitive quartets (shells up to d) are computed
  // four of one class at a time, each in its own vector lane. A quartet's values depend
  // only on the quartet (not on the others of its group), so they do not depend on how a
  // batch is cut; they differ from compute()'s in the last bits.
  static constexpr std::size_t kLanePrims = 4;
  static bool takes_lanes(int la, int lb, int lc, int ld, std::size_t bra_pairs, std::size_t ket_pairs) {
    return la <= kMaxL && lb <= kMaxL && lc <= kMaxL && ld <= kMaxL && bra_pairs * ket_pairs <= kLanePrims;
  }
  // Queues (ab|cd) for the lane code, its block to be written to `out` when its group of
  // four is full or at flush(); false when every primitive quartet was screened out
  // (nothing queued). `out` must stay valid until then.
  bool queue(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
             const libint2::Shell& d, const libint2::ShellPair& bra, const libint2::ShellPair& ket,
             double precision, double* out);
  // Writes every queued block.
  void flush();
  // Forgets every queued block (after a failure).
  void drop() noexcept;

  // For tests: run the portable code even where the vector code is available.
  void force_portable() {
    classes_ = eri4_classes_portable();
    lane_classes_ = eri4_lane_classes_portable();
  }

 private:
  // Order in which the class code computes a quartet (l_a >= l_b, l_c >= l_d) and the
  // shapes on the way back.
  struct Layout {
    const libint2::Shell* sh[4];  // in the computed order
    int ls[4];
    bool pure[4];
    std::size_t dims[4];  // Cartesian sizes in the computed order
    bool swap_bra, swap_ket;
    int cls() const { return ls[0] * 27 + ls[1] * 9 + ls[2] * 3 + ls[3]; }
  };
  static Layout layout(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
                       const libint2::Shell& d);
  // The kept primitive quartets into dst[0..8] (zeta, eta, P, Q, prefactor) at `stride`;
  // every candidate is written, so room for bra x ket entries is needed. Returns the count.
  std::size_t screen(const libint2::Shell& a, const libint2::Shell& b, const libint2::Shell& c,
                     const libint2::Shell& d, const libint2::ShellPair& bra,
                     const libint2::ShellPair& ket, double precision, double* const* dst,
                     std::size_t stride);
  // Solid harmonics and the permutation back to (a b|c d): the Cartesian block in the
  // computed order in `src` (cart_ or out) to `out`.
  void finish(const Layout& lay, double* src, double* out);
  // The class code wrote into `out` directly (nothing to transform or permute).
  static bool plain(const Layout& lay) {
    return !(lay.pure[0] || lay.pure[1] || lay.pure[2] || lay.pure[3] || lay.swap_bra || lay.swap_ket);
  }
  void ensure_buffers(std::size_t ncart4);

  struct LaneGroup {
    Layout lay;
    std::size_t count = 0;
    std::size_t n[4] = {0, 0, 0, 0};
    double* out[4] = {nullptr, nullptr, nullptr, nullptr};
    std::vector<double> prims;  // nine arrays of 4 * kLanePrims entries
    Eri4LanePrims p{};
  };
  void run_group(LaneGroup& g);

  const Eri4ClassFn* classes_;
  const Eri4LaneFn* lane_classes_;
  std::vector<LaneGroup> groups_;      // by class and pure flags, made on first use
  std::vector<std::size_t> pending_;   // groups holding queued quartets
  // Kept primitive quartets: exponent sums, product centres, prefactors without the
  // exponent factor, nine arrays of `capacity_` entries.
  std::vector<double> prims_;
  std::size_t capacity_ = 0;
  double precision_ = -1.0, ln_prec_ = 0.0;  // the target of the last block and its logarithm
  struct alignas(32) Block {
    double v[4];
  };
  std::vector<Block> work_;    // kEri4WorkSize doubles for the class code, made on first use
  std::vector<Block> lanes_;   // the lane code's [function][lane] block
  std::vector<double> cart_;   // Cartesian block before the solid-harmonic transformation
  std::vector<double> half_;   // between two transformation passes
};

}  // namespace quelix::integrals::detail
