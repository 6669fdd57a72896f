#pragma once
// Integral engines: one kind of block (one-electron, 2-, 3- or 4-centre, plain or first
// derivative) for one operator over prepared bases. The block of a composite operator is
// the weighted sum of its terms' blocks, accumulated in a buffer the engine owns and
// reuses: no allocation per block once the buffers reached their working size.
//
// Block layout: dense row-major in the order of the shell arguments (first shell's
// functions slowest); shell function counts are PreparedBasis::shell_dims. 3-centre
// blocks are P-major, (P|mu nu) at (p*n_mu + m)*n_nu + n.
// Derivative blocks: components one after the other, component c at values
// [c*count, (c+1)*count) with count the plain block size. Order: for each centre in the
// order of the shell arguments (P first for 3-centre), d/dx, d/dy, d/dz.
//   quartet 12 components, 3-centre 9, 2-centre 6, overlap/kinetic 6,
//   nuclear attraction 6 + 3 per point charge of the engine (charge-list order).
// Views returned by the compute functions borrow the engine's buffer: valid until the
// next call on the same engine. An empty view means the block was screened out (or the
// engine has no terms). An engine is used by one thread at a time; it may be moved.
//
// Errors of the constructors are QuelixError of the Libint variant. An out-of-range
// shell index or a negative status from the flat interface is a broken invariant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quelix/core/config.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/ffi.hpp"
#include "quelix/integrals/operator.hpp"

namespace quelix::integrals {

// One-electron operators (the flat interface's codes).
enum class OneElectronOp : std::int32_t {
  Overlap = 100,
  Kinetic = 101,
  Nuclear = 102,  // starts without charges: set them (set_point_charges_extra / first_handle)
};

// Screening target passed to the library: ordinary integrals, and no screening at all.
inline constexpr double kDefaultPrecision = 1e-14;
inline constexpr double kNoScreening = 0.0;

// Whether plain Coulomb four-centre engines evaluate quartets of s, p and d shells with
// the own kernel instead of the library's code, and their first-derivative engines
// contract such quartets' derivatives with the own code (contract_eri_deriv_quartet): on
// unless exactly "0", "off", "OFF", "false" or "FALSE"; read once when such an engine is
// made.
inline constexpr core::ConfigVar<bool> OWN_ERI{"QUELIX_OWN_ERI", &core::parse_on_unless_off_word,
                                              &core::accept_any<bool>, true};

// Whether the batch entry (Engine::compute_quartets) of such engines computes quartets of
// few primitive quartets four of a class at a time: on unless exactly "0", "off", "OFF",
// "false" or "FALSE" (then every quartet as compute_quartet computes it); read once when
// an engine is made.
inline constexpr core::ConfigVar<bool> OWN_ERI_LANES{"QUELIX_OWN_ERI_LANES", &core::parse_on_unless_off_word,
                                                    &core::accept_any<bool>, true};

class Engine {
 public:
  // One-electron engines (one term of weight 1).
  static Engine new_1e(OneElectronOp op, const PreparedBasis& basis, double precision);
  static Engine new_1e_deriv(OneElectronOp op, const PreparedBasis& basis, double precision);
  // Four-centre engines; Terf/Terfc and the geminal kinds are refused.
  static Engine new_2e(const Operator& op, const PreparedBasis& basis, double precision);
  static Engine new_2e_deriv(const Operator& op, const PreparedBasis& basis, double precision);
  // (P|Q) over an auxiliary basis; Terf/Terfc give one tabulated-kernel term.
  static Engine new_2center(const Operator& op, const PreparedBasis& aux, double precision);
  // (P|mu nu); Terf/Terfc give one tabulated-kernel term.
  static Engine new_3center(const Operator& op, const PreparedBasis& basis,
                            const PreparedBasis& aux, double precision);
  static Engine new_2center_deriv(const Operator& op, const PreparedBasis& aux, double precision);
  // Refused (Libint error) when the auxiliary basis has shells of l > 6.
  static Engine new_3center_deriv(const Operator& op, const PreparedBasis& basis,
                                  const PreparedBasis& aux, double precision);
  // The same for contract_eri3_deriv alone (compute_eri3_deriv is refused): without the
  // work space of the derivative blocks, so much cheaper to make.
  static Engine new_3center_deriv_contract(const Operator& op, const PreparedBasis& basis,
                                           const PreparedBasis& aux, double precision);

  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&& other) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // (i|j), n_i*n_j values, always present (zeros when the library delivered nothing).
  std::span<const double> compute_1e_block(const PreparedBasis& basis, std::size_t i,
                                           std::size_t j);
  // (ab|cd); empty when every term was screened out.
  std::span<const double> compute_quartet(const PreparedBasis& basis, std::size_t a,
                                          std::size_t b, std::size_t c, std::size_t d);
  // Several quartets at once: quartet t = (shells[4t] shells[4t+1]|shells[4t+2] shells[4t+3])
  // into out + offsets[t] (room for its whole block); present[t] = 0 when screened out
  // (nothing written there). Values as compute_quartet gives them, except that the own
  // kernel computes quartets of few primitive quartets four of a class at a time (each on
  // its own, so a quartet's values never depend on the rest of the batch).
  void compute_quartets(const PreparedBasis& basis, std::span<const int> shells,
                        std::span<const std::size_t> offsets, double* out,
                        std::span<std::uint8_t> present);
  // (P|Q); library-backed engines always give the full block.
  std::span<const double> compute_eri2(const PreparedBasis& aux, std::size_t P, std::size_t Q);
  // (P|mu nu); empty when screened out.
  std::span<const double> compute_eri3(const PreparedBasis& basis, const PreparedBasis& aux,
                                       std::size_t P, std::size_t mu, std::size_t nu);
  // 12 components; empty when screened out.
  std::span<const double> compute_eri_deriv_quartet(const PreparedBasis& basis, std::size_t a,
                                                    std::size_t b, std::size_t c,
                                                    std::size_t d);
  // The 12 components of compute_eri_deriv_quartet contracted with `weights` (laid out as
  // one of its blocks) into out, without forming the blocks, where the own derivative code
  // serves the quartet (a plain Coulomb operator, shells up to d): 1, or 0 when screened out
  // (out zero); -1 (out untouched) where it does not: compute the blocks instead.
  int contract_eri_deriv_quartet(const PreparedBasis& basis, std::size_t a, std::size_t b,
                                 std::size_t c, std::size_t d, std::span<const double> weights,
                                 std::array<double, 12>& out);
  // 6 components; empty when screened out.
  std::span<const double> compute_eri2_deriv(const PreparedBasis& aux, std::size_t P,
                                             std::size_t Q);
  // 9 components (P, mu, nu); empty when screened out.
  std::span<const double> compute_eri3_deriv(const PreparedBasis& basis, const PreparedBasis& aux,
                                             std::size_t P, std::size_t mu, std::size_t nu);
  // The 9 components of compute_eri3_deriv contracted with `weights` (laid out as one of
  // its blocks) into out, without forming the blocks; false (out zero) when screened out.
  // lone = 0, 1 or 2 (P, mu, nu) says that the other two centres sit on one atom and only
  // their sum is wanted: then only the lone centre is differentiated, the first of the
  // other two gets minus its sums and the second zeros.
  bool contract_eri3_deriv(const PreparedBasis& basis, const PreparedBasis& aux, std::size_t P,
                           std::size_t mu, std::size_t nu, std::span<const double> weights,
                           std::array<double, 9>& out, int lone = -1);
  // One-electron first derivatives: 6 components (overlap, kinetic) or 6 + 3 per charge
  // (nuclear attraction, charges as last set); room for one charge per atom of `basis`.
  std::span<const double> compute_1e_deriv_block(const PreparedBasis& basis, std::size_t i,
                                                 std::size_t j);
  // As compute_1e_deriv_block with room for `ncharges` charges (extra charges set).
  std::span<const double> compute_1e_deriv_block_n(const PreparedBasis& basis, std::size_t i,
                                                   std::size_t j, std::size_t ncharges);

  // Nuclear-attraction engines: charge list = basis.atoms followed by `extra`
  // (q, x, y, z in bohr), set on every term. Error: Libint
  // "scf_engine_set_point_charges failed: status {}".
  void set_point_charges_extra(const PreparedBasis& basis, std::span<const CAtom> extra);

  // Handle of the first term (assertion when the engine has no terms); for callers that
  // set their own charge lists with scf_engine_set_point_charges.
  EngineHandle* first_handle() const;
  std::size_t num_terms() const { return terms_.size(); }
  bool table_engine() const { return table_engine_; }
  bool is_terf() const { return is_terf_; }
  // Plain Coulomb four-centre engines: quartets of s, p and d shells through the own
  // kernel where it is the faster code (on; `everywhere`: all of them, for comparisons;
  // `portable`: with everywhere, its portable code even where the vector code runs) or the
  // library (off); returns whether every term now uses the own kernel (false for any
  // other engine, which is left unchanged).
  bool use_own_kernel(bool on, bool everywhere = false, bool portable = false);
  // Whether every term evaluates such quartets with the own kernel.
  bool own_kernel() const;

 private:
  Engine() = default;
  void grow(std::size_t count);
  void release() noexcept;

  std::vector<std::pair<double, EngineHandle*>> terms_;  // (weight, owned handle), term order
  std::vector<double> out_;      // result buffer handed back as views
  std::vector<double> scratch_;  // each term's block before it is added to out_
  std::vector<int> sizes_;       // value counts of a quartet batch
  bool table_engine_ = false;
  bool is_terf_ = false;
};

}  // namespace quelix::integrals
