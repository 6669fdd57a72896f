/*
 * Evaluates integral blocks over shells through C-style engine handles, treating a plain operator
 * and a weighted sum of operators alike. The factories turn an operator into pairs of weight and
 * handle, and mostly size the buffers from the largest shells of the bases. The block methods then
 * fill the engine's own buffer and return a span into it, so a block must be used or copied before
 * the next such call. The contraction methods and the quartet batch write to the caller's storage
 * instead. An engine owns its handles and changes its buffers while computing, so threads must not
 * share one at the same time.
 */
#include "quelix/integrals/engine.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::integrals {

namespace {

using Creator = EngineHandle* (*)(int, int, int, double, double);
using TableCreator = EngineHandle* (*)(int, int, const char*, double, double, double);

// One summand of an operator. The weight stays on this side and multiplies the finished block;
// kind and omega go into the making of the handle.
struct Term {
  double weight;
  OperatorKind kind;
  double omega;
};

// The terms of an operator: one of weight 1 for a plain operator, one per component of
// a composite.
std::vector<Term> operator_terms(const Operator& op) {
  std::vector<Term> terms;
  if (!op.is_composite) {
    terms.push_back({1.0, op.kind, op.omega});
    return terms;
  }
  // The count bounds the reads from the component arrays below, so it is checked first. A
  // composite with two components yields two terms in the order of the arrays.
  QUELIX_ASSERT(op.num_components <= kMaxOperatorComponents,
                "composite operator with more than 8 components");
  for (std::size_t i = 0; i < op.num_components; ++i)
    terms.push_back({op.c_coeffs[i], op.c_kinds[i], op.c_omegas[i]});
  return terms;
}

// Integer power for buffer sizes: a largest shell of 15 functions gives 15^4 = 50625 values for a
// quartet. An exponent of 0 gives 1.
std::size_t pow_int(std::size_t base, int e) {
  std::size_t r = 1;
  for (int i = 0; i < e; ++i) r *= base;
  return r;
}

}  // namespace

// Builds the library-backed terms of `op`; releases what it built on failure.
static void build_terms(std::vector<std::pair<double, EngineHandle*>>& terms, const Operator& op,
                        Creator create, int max_nprim, int max_l, double precision,
                        const char* null_message) {
  try {
    for (const Term& t : operator_terms(op)) {
      // Must precede the creation step, which dereferences the result of operator_code without
      // testing it.
      if (!libint_supported(t.kind)) {
        throw QuelixError::libint(
            fmt::format("operator {} not supported for libint2 engines", kind_name(t.kind)));
      }
      EngineHandle* h = create(*operator_code(t.kind), max_nprim, max_l, t.omega, precision);
      if (h == nullptr) throw QuelixError::libint(null_message);
      terms.emplace_back(t.weight, h);
    }
  } catch (...) {
    for (auto& [w, h] : terms) scf_engine_destroy(h);
    // The list belongs to an Engine whose destructor runs while the exception travels on. Without
    // the clear, release() would destroy the same handles a second time.
    terms.clear();
    throw;
  }
}

// Takes over handles and buffers. sizes_ is not carried along, because compute_quartets resizes it
// before each use.
Engine::Engine(Engine&& other) noexcept
    : terms_(std::move(other.terms_)),
      out_(std::move(other.out_)),
      scratch_(std::move(other.scratch_)),
      table_engine_(other.table_engine_),
      is_terf_(other.is_terf_) {
  // Leaves the source without handles, so its destructor has nothing to destroy and its block
  // methods see an engine without terms.
  other.terms_.clear();
}

Engine& Engine::operator=(Engine&& other) noexcept {
  // On self-assignment release() would destroy the very handles that are about to be kept.
  if (this != &other) {
    // The old handles have to go before terms_ is overwritten, or nothing would refer to them any
    // more.
    release();
    terms_ = std::move(other.terms_);
    other.terms_.clear();
    out_ = std::move(other.out_);
    scratch_ = std::move(other.scratch_);
    table_engine_ = other.table_engine_;
    is_terf_ = other.is_terf_;
  }
  return *this;
}

Engine::~Engine() { release(); }

// Clearing the list makes a repeated call harmless, which matters because both move assignment and
// the destructor come through here.
void Engine::release() noexcept {
  for (auto& [w, h] : terms_) scf_engine_destroy(h);
  terms_.clear();
}

// The buffer never shrinks here, so out_.size() says nothing about the current block; the length
// of the returned span does.
void Engine::grow(std::size_t count) {
  if (out_.size() < count) out_.resize(count, 0.0);
}

Engine Engine::new_1e(OneElectronOp op, const PreparedBasis& basis, double precision) {
  Engine e;
  // The enum value itself is the operator code here, whereas two-electron kinds are translated by
  // operator_code. There is no range parameter, hence the 0.0.
  EngineHandle* h = scf_engine_create(static_cast<int>(op), basis.max_nprim, basis.max_l, 0.0, precision);
  if (h == nullptr) throw QuelixError::libint("engine_create returned null");
  e.terms_.emplace_back(1.0, h);
  const std::size_t m = basis.maxdim();
  // Room for the largest pair of shells: 15 functions each need 225 values.
  e.out_.assign(m * m, 0.0);
  return e;
}

Engine Engine::new_1e_deriv(OneElectronOp op, const PreparedBasis& basis, double precision) {
  Engine e;
  EngineHandle* h =
      scf_engine_create_deriv(static_cast<int>(op), basis.max_nprim, basis.max_l, 0.0, precision);
  if (h == nullptr) throw QuelixError::libint("derivative engine not available");
  e.terms_.emplace_back(1.0, h);
  const std::size_t m = basis.maxdim();
  // Six components are three directions for each of the two shell centres. Components for point
  // charges come on top, and compute_1e_deriv_block_n grows the buffer for them.
  e.out_.assign(6 * m * m, 0.0);
  return e;
}

Engine Engine::new_2e(const Operator& op, const PreparedBasis& basis, double precision) {
  // Parameters are checked before any handle exists, so a rejected operator leaves nothing to
  // release.
  op.check_parameters();
  Engine e;
  build_terms(e.terms_, op, scf_engine_create, basis.max_nprim, basis.max_l, precision,
              "engine_create returned null");
  const std::size_t n = pow_int(basis.maxdim(), 4);
  e.out_.assign(n, 0.0);
  // The second buffer receives the single terms of a weighted sum before they are added into out_.
  e.scratch_.assign(n, 0.0);
  return e;
}

Engine Engine::new_2e_deriv(const Operator& op, const PreparedBasis& basis, double precision) {
  op.check_parameters();
  Engine e;
  build_terms(e.terms_, op, scf_engine_create_deriv, basis.max_nprim, basis.max_l, precision,
              "derivative engine not available");
  // Twelve components are three directions for each of the four centres. With a largest shell of
  // 15 functions this makes 12 * 50625 = 607500 values in each buffer.
  const std::size_t n = 12 * pow_int(basis.maxdim(), 4);
  e.out_.assign(n, 0.0);
  e.scratch_.assign(n, 0.0);
  return e;
}

// Makes the handle for a Terf or Terfc operator. Every kind other than Terf is taken as Terfc and
// every centre count other than 2 as 3, so callers test is_table_kind first and pass 2 or 3.
static EngineHandle* create_table_engine(const Operator& op, int centres, int max_nprim, int max_l,
                               double precision) {
  const bool terf = op.kind == OperatorKind::Terf;
  TableCreator create = centres == 2
                            ? (terf ? scf_engine_create_terf_2center : scf_engine_create_terfc_2center)
                            : (terf ? scf_engine_create_terf_3center : scf_engine_create_terfc_3center);
  EngineHandle* h = create(max_nprim, max_l, nullptr, op.distance, op.omega, precision);
  if (h == nullptr) {
    throw QuelixError::libint(fmt::format(
        "{} {}-center engine not available (tables missing? set QUELIX_TERF_TABLE_DIR)",
        terf ? "terf" : "terfc", centres));
  }
  return h;
}

Engine Engine::new_2center(const Operator& op, const PreparedBasis& aux, double precision) {
  op.check_parameters();
  Engine e;
  if (is_table_kind(op.kind)) {
    e.terms_.emplace_back(1.0, create_table_engine(op, 2, aux.max_nprim, aux.max_l, precision));
    // The flags remember which family the handle came from, because compute_eri2 and compute_eri3
    // must pass it to the matching function.
    e.table_engine_ = true;
    e.is_terf_ = op.kind == OperatorKind::Terf;
  } else {
    build_terms(e.terms_, op, scf_engine_create_2center, aux.max_nprim, aux.max_l, precision,
                "2-center engine not available");
  }
  const std::size_t n = pow_int(aux.maxdim(), 2);
  e.out_.assign(n, 0.0);
  e.scratch_.assign(n, 0.0);
  return e;
}

Engine Engine::new_3center(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                           double precision) {
  op.check_parameters();
  Engine e;
  // One handle serves shells of both bases, so it is made for the larger limits: max_l of 3 and 5
  // gives 5.
  const int nprim = std::max(basis.max_nprim, aux.max_nprim);
  const int lmax = std::max(basis.max_l, aux.max_l);
  if (is_table_kind(op.kind)) {
    e.terms_.emplace_back(1.0, create_table_engine(op, 3, nprim, lmax, precision));
    e.table_engine_ = true;
    e.is_terf_ = op.kind == OperatorKind::Terf;
  } else {
    build_terms(e.terms_, op, scf_engine_create_3center, nprim, lmax, precision,
                "3-center engine not available");
  }
  // Two orbital shells and one auxiliary shell: largest sizes of 10 and 21 give 10 * 10 * 21 =
  // 2100 values.
  const std::size_t n = pow_int(basis.maxdim(), 2) * aux.maxdim();
  e.out_.assign(n, 0.0);
  e.scratch_.assign(n, 0.0);
  return e;
}

Engine Engine::new_2center_deriv(const Operator& op, const PreparedBasis& aux, double precision) {
  op.check_parameters();
  Engine e;
  build_terms(e.terms_, op, scf_engine_create_2center_deriv, aux.max_nprim, aux.max_l, precision,
              "2-center derivative engine not available");
  // Three directions for each of the two auxiliary centres.
  const std::size_t n = 6 * pow_int(aux.maxdim(), 2);
  e.out_.assign(n, 0.0);
  e.scratch_.assign(n, 0.0);
  return e;
}

namespace {

// The terms of a 3-centre derivative engine made by `create`.
template <class Creator>
void make_3center_deriv(const Operator& op, const PreparedBasis& basis, const PreparedBasis& aux,
                        double precision, Creator create,
                        std::vector<std::pair<double, EngineHandle*>>& terms) {
  // Auxiliary shells are differentiated up to l = 6 (through plain integrals of l + 1).
  if (aux.max_l > 6) {
    throw QuelixError::libint(fmt::format(
        "3-center derivative integrals are not available for auxiliary shells with l > 6 "
        "(the auxiliary basis has l = {})",
        aux.max_l));
  }
  // The limit on l above looks at the auxiliary basis alone; the orbital basis only enters the
  // maxima passed on here.
  op.check_parameters();
  build_terms(terms, op, create, std::max(basis.max_nprim, aux.max_nprim),
              std::max(basis.max_l, aux.max_l), precision, "3-center derivative engine not available");
}

}  // namespace

Engine Engine::new_3center_deriv(const Operator& op, const PreparedBasis& basis,
                                 const PreparedBasis& aux, double precision) {
  Engine e;
  make_3center_deriv(op, basis, aux, precision, scf_engine_create_3center_deriv, e.terms_);
  // Three directions for each of the three centres, giving nine components per function triple.
  const std::size_t n = 9 * pow_int(basis.maxdim(), 2) * aux.maxdim();
  e.out_.assign(n, 0.0);
  e.scratch_.assign(n, 0.0);
  return e;
}

// Allocates no block buffers, since contract_eri3_deriv reduces each block to nine numbers held in
// arrays of fixed size.
Engine Engine::new_3center_deriv_contract(const Operator& op, const PreparedBasis& basis,
                                          const PreparedBasis& aux, double precision) {
  Engine e;
  make_3center_deriv(op, basis, aux, precision, scf_engine_create_3center_deriv_contract, e.terms_);
  return e;
}

namespace {

inline int idx(std::size_t s) { return static_cast<int>(s); }

}  // namespace

// Weighted sum of every term's block; `call(handle, buffer)` returns a status.
template <class Call>
static std::span<const double> accumulate(std::vector<std::pair<double, EngineHandle*>>& terms,
                                          std::vector<double>& out, std::vector<double>& scratch,
                                          std::size_t count, Call&& call) {
  // Reached for instance with a moved-from engine. Callers see the same empty span as for a block
  // without values.
  if (terms.empty()) return {};
  // The comparison is exact on purpose: any other weight, even on a single term, has to take the
  // summing path below to be applied. A composite of one component with weight 1 also qualifies.
  if (terms.size() == 1 && terms[0].first == 1.0) {
    // A plain operator: its block is the single flat-interface block.
    const int s = call(terms[0].second, out.data());
    // The status is the number of values written; zero gives an empty span, which callers read as
    // a block with nothing to add.
    return {out.data(), s > 0 ? static_cast<std::size_t>(s) : 0};
  }
  if (scratch.size() < count) scratch.resize(count, 0.0);
  // Needed because the terms are added up and out still holds the previous block. The caller must
  // have grown out to at least count; only that part is cleared.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count), 0.0);
  int smax = 0;
  for (auto& [w, h] : terms) {
    const int s = call(h, scratch.data());
    // A term without values is skipped, as scratch may still hold the block of the term before it.
    if (s <= 0) continue;
    const double* src = scratch.data();
    double* dst = out.data();
    for (int k = 0; k < s; ++k) dst[k] += w * src[k];
    // The block is as long as its longest term. With weights 0.2 and 0.8 and statuses 36 and 0,
    // the span has 36 values, each 0.2 times the first term.
    smax = std::max(smax, s);
  }
  return {out.data(), static_cast<std::size_t>(smax)};
}

// Uses the first handle alone and applies no weight, which fits the one-electron factories: they
// store one term of weight 1.
std::span<const double> Engine::compute_1e_block(const PreparedBasis& basis, std::size_t i,
                                                 std::size_t j) {
  QUELIX_ASSERT(i < basis.nshells && j < basis.nshells, "1e block shell index out of range");
  QUELIX_ASSERT(!terms_.empty(), "1e block on an engine without terms");
  grow(basis.shell_dims[i] * basis.shell_dims[j]);
  const int s = scf_compute_1e_block(terms_[0].second, basis.handle, idx(i), idx(j), out_.data());
  QUELIX_ASSERT(s >= 0, fmt::format("libint2 internal error in 1e block ({},{}): status {}", i, j, s));
  return {out_.data(), static_cast<std::size_t>(s)};
}

std::span<const double> Engine::compute_1e_deriv_block(const PreparedBasis& basis, std::size_t i,
                                                       std::size_t j) {
  // Assumes one point charge per atom of the basis. When a caller works with additional charges,
  // the variant below takes their total.
  return compute_1e_deriv_block_n(basis, i, j, basis.atoms.size());
}

std::span<const double> Engine::compute_1e_deriv_block_n(const PreparedBasis& basis, std::size_t i,
                                                         std::size_t j, std::size_t ncharges) {
  QUELIX_ASSERT(i < basis.nshells && j < basis.nshells, "1e deriv block shell index out of range");
  QUELIX_ASSERT(!terms_.empty(), "1e deriv block on an engine without terms");
  // Room for the charges the engine really holds, whatever the caller expects.
  const std::size_t held = static_cast<std::size_t>(scf_engine_ncharges(terms_[0].second));
  // Six components for the two shells plus three per charge. If the caller names 3 charges and the
  // engine holds 8, this is 6 + 24 = 30, and shells of 3 and 5 functions need 450 values.
  const std::size_t ncomp = 6 + 3 * std::max(ncharges, held);
  grow(basis.shell_dims[i] * basis.shell_dims[j] * ncomp);
  const int s =
      scf_compute_1e_deriv_block(terms_[0].second, basis.handle, idx(i), idx(j), out_.data());
  QUELIX_ASSERT(s >= 0,
                fmt::format("libint2 internal error in 1e deriv block ({},{}): status {}", i, j, s));
  return {out_.data(), static_cast<std::size_t>(s)};
}

std::span<const double> Engine::compute_quartet(const PreparedBasis& basis, std::size_t a,
                                                std::size_t b, std::size_t c, std::size_t d) {
  const std::size_t n = basis.nshells;
  QUELIX_ASSERT(a < n && b < n && c < n && d < n, "eri quartet shell index out of range");
  const auto& dims = basis.shell_dims;
  const std::size_t count = dims[a] * dims[b] * dims[c] * dims[d];
  // Must come before accumulate, which writes through out_ without checking its size. Shells of 1,
  // 3, 3 and 6 functions need 54 values.
  grow(count);
  return accumulate(terms_, out_, scratch_, count, [&](EngineHandle* h, double* buf) {
    const int s = scf_compute_eri_quartet(h, basis.handle, idx(a), idx(b), idx(c), idx(d), buf);
    QUELIX_ASSERT(s >= 0, fmt::format("libint2 internal error in eri quartet ({},{},{},{}): status {}",
                                      a, b, c, d, s));
    return s;
  });
}

// Computes many quartets in one call. Quartet t takes its shells from entries 4t to 4t + 3 and
// puts its block at out + offsets[t], so the caller's offsets must leave enough room for each
// block.
void Engine::compute_quartets(const PreparedBasis& basis, std::span<const int> shells,
                              std::span<const std::size_t> offsets, double* out,
                              std::span<std::uint8_t> present) {
  const std::size_t n = offsets.size();
  QUELIX_ASSERT(shells.size() == 4 * n && present.size() == n, "eri quartet batch of mismatched lists");
  const int nsh = static_cast<int>(basis.nshells);
  // The whole list is checked before the first block is computed, so a bad index leaves out and
  // present unwritten.
  for (const int s : shells) QUELIX_ASSERT(s >= 0 && s < nsh, "eri quartet shell index out of range");
  if (terms_.size() != 1 || terms_[0].first != 1.0) {
    // Weighted sums of operators: one by one.
    for (std::size_t t = 0; t < n; ++t) {
      const int* s = shells.data() + 4 * t;
      const std::span<const double> blk = compute_quartet(basis, static_cast<std::size_t>(s[0]),
                                                          static_cast<std::size_t>(s[1]),
                                                          static_cast<std::size_t>(s[2]),
                                                          static_cast<std::size_t>(s[3]));
      // For an empty block nothing is copied and that part of out keeps its old contents. Callers
      // must therefore look at present before reading a block.
      present[t] = blk.empty() ? 0 : 1;
      std::copy(blk.begin(), blk.end(), out + offsets[t]);
    }
    return;
  }
  // One length per quartet is written here by the batch call and reduced to a flag below.
  sizes_.resize(n);
  const int s = scf_compute_eri_quartets(terms_[0].second, basis.handle, shells.data(),
                                         static_cast<int>(n), offsets.data(), out, sizes_.data());
  QUELIX_ASSERT(s >= 0, fmt::format("libint2 internal error in eri quartet batch: status {}", s));
  for (std::size_t t = 0; t < n; ++t) present[t] = sizes_[t] > 0 ? 1 : 0;
}

std::span<const double> Engine::compute_eri_deriv_quartet(const PreparedBasis& basis,
                                                          std::size_t a, std::size_t b,
                                                          std::size_t c, std::size_t d) {
  const std::size_t n = basis.nshells;
  QUELIX_ASSERT(a < n && b < n && c < n && d < n, "eri deriv quartet shell index out of range");
  const auto& dims = basis.shell_dims;
  // The factor 12 matches new_2e_deriv: three directions on each of four centres, so four shells
  // of 3 functions need 12 * 81 = 972 values.
  const std::size_t count = 12 * dims[a] * dims[b] * dims[c] * dims[d];
  grow(count);
  return accumulate(terms_, out_, scratch_, count, [&](EngineHandle* h, double* buf) {
    const int s =
        scf_compute_eri_deriv_quartet(h, basis.handle, idx(a), idx(b), idx(c), idx(d), buf);
    QUELIX_ASSERT(s >= 0, fmt::format(
                              "libint2 internal error in eri deriv quartet ({},{},{},{}): status {}",
                              a, b, c, d, s));
    return s;
  });
}

// Reduces the derivative block to twelve numbers with the given weights, one weight per function
// quartet. A result of -1 means that no contraction is available here, and the caller has to go
// through compute_eri_deriv_quartet; it must not be mistaken for 0.
int Engine::contract_eri_deriv_quartet(const PreparedBasis& basis, std::size_t a, std::size_t b,
                                       std::size_t c, std::size_t d, std::span<const double> weights,
                                       std::array<double, 12>& out) {
  const std::size_t n = basis.nshells;
  QUELIX_ASSERT(a < n && b < n && c < n && d < n, "eri deriv quartet shell index out of range");
  const auto& dims = basis.shell_dims;
  QUELIX_ASSERT(weights.size() >= dims[a] * dims[b] * dims[c] * dims[d],
                "eri deriv quartet weights too short");
  // The contraction takes a single handle and has no place for an operator weight, so sums and
  // scaled operators are turned away before out is touched.
  if (terms_.size() != 1 || terms_[0].first != 1.0) return -1;
  const int s = scf_contract_eri_deriv_quartet(terms_[0].second, basis.handle, idx(a), idx(b), idx(c),
                                               idx(d), weights.data(), out.data());
  QUELIX_ASSERT(s >= 0, fmt::format("internal error in eri deriv contraction ({},{},{},{}): status {}",
                                    a, b, c, d, s));
  // Status 2 is folded into the same -1, so callers have one value to test for the fallback.
  return s == 2 ? -1 : s;
}

std::span<const double> Engine::compute_eri2(const PreparedBasis& aux, std::size_t P, std::size_t Q) {
  QUELIX_ASSERT(P < aux.nshells && Q < aux.nshells, "eri2 shell index out of range");
  const std::size_t count = aux.shell_dims[P] * aux.shell_dims[Q];
  grow(count);
  return accumulate(terms_, out_, scratch_, count, [&](EngineHandle* h, double* buf) {
    // is_terf_ has to be tested first, because table_engine_ is set for both table kinds and would
    // send a Terf handle to the Terfc function.
    const int s = is_terf_        ? scf_compute_terf_eri2(h, aux.handle, idx(P), idx(Q), buf)
                  : table_engine_ ? scf_compute_terfc_eri2(h, aux.handle, idx(P), idx(Q), buf)
                                  : scf_compute_eri2(h, aux.handle, idx(P), idx(Q), buf);
    QUELIX_ASSERT(s >= 0, fmt::format("internal error in eri2 ({}|{}): status {}", P, Q, s));
    return s;
  });
}

std::span<const double> Engine::compute_eri3(const PreparedBasis& basis, const PreparedBasis& aux,
                                             std::size_t P, std::size_t mu, std::size_t nu) {
  QUELIX_ASSERT(P < aux.nshells && mu < basis.nshells && nu < basis.nshells,
                "eri3 shell index out of range");
  // Auxiliary and orbital shells have separate size lists: P indexes aux, while mu and nu index
  // basis.
  const std::size_t count = aux.shell_dims[P] * basis.shell_dims[mu] * basis.shell_dims[nu];
  grow(count);
  return accumulate(terms_, out_, scratch_, count, [&](EngineHandle* h, double* buf) {
    // Same choice as in compute_eri2, with is_terf_ again ahead of the more general flag.
    const int s =
        is_terf_ ? scf_compute_terf_eri3(h, basis.handle, aux.handle, idx(P), idx(mu), idx(nu), buf)
        : table_engine_
            ? scf_compute_terfc_eri3(h, basis.handle, aux.handle, idx(P), idx(mu), idx(nu), buf)
            : scf_compute_eri3(h, basis.handle, aux.handle, idx(P), idx(mu), idx(nu), buf);
    QUELIX_ASSERT(s >= 0, fmt::format("internal error in eri3 ({}|{},{}): status {}", P, mu, nu, s));
    return s;
  });
}

std::span<const double> Engine::compute_eri2_deriv(const PreparedBasis& aux, std::size_t P,
                                                   std::size_t Q) {
  QUELIX_ASSERT(P < aux.nshells && Q < aux.nshells, "eri2 deriv shell index out of range");
  const std::size_t count = 6 * aux.shell_dims[P] * aux.shell_dims[Q];
  grow(count);
  return accumulate(terms_, out_, scratch_, count, [&](EngineHandle* h, double* buf) {
    // No choice by table kind is needed, as new_2center_deriv builds its handles from the
    // library-backed terms alone.
    const int s = scf_compute_eri2_deriv(h, aux.handle, idx(P), idx(Q), buf);
    QUELIX_ASSERT(s >= 0,
                  fmt::format("libint2 internal error in eri2 deriv ({}|{}): status {}", P, Q, s));
    return s;
  });
}

std::span<const double> Engine::compute_eri3_deriv(const PreparedBasis& basis,
                                                   const PreparedBasis& aux, std::size_t P,
                                                   std::size_t mu, std::size_t nu) {
  QUELIX_ASSERT(P < aux.nshells && mu < basis.nshells && nu < basis.nshells,
                "eri3 deriv shell index out of range");
  // Nine components per function triple: shells of 5, 3 and 3 functions need 9 * 45 = 405 values.
  const std::size_t count = 9 * aux.shell_dims[P] * basis.shell_dims[mu] * basis.shell_dims[nu];
  grow(count);
  return accumulate(terms_, out_, scratch_, count, [&](EngineHandle* h, double* buf) {
    const int s =
        scf_compute_eri3_deriv(h, basis.handle, aux.handle, idx(P), idx(mu), idx(nu), buf);
    QUELIX_ASSERT(s >= 0, fmt::format("libint2 internal error in eri3 deriv ({}|{},{}): status {}",
                                      P, mu, nu, s));
    return s;
  });
}

// Contracts each term's derivative block with the weights and then sums the terms. Contraction is
// linear, so this equals contracting the summed block, without storing it.
bool Engine::contract_eri3_deriv(const PreparedBasis& basis, const PreparedBasis& aux,
                                 std::size_t P, std::size_t mu, std::size_t nu,
                                 std::span<const double> weights, std::array<double, 9>& out,
                                 int lone) {
  QUELIX_ASSERT(P < aux.nshells && mu < basis.nshells && nu < basis.nshells,
                "eri3 deriv shell index out of range");
  QUELIX_ASSERT(weights.size() >= aux.shell_dims[P] * basis.shell_dims[mu] * basis.shell_dims[nu],
                "eri3 deriv weights too short");
  // Cleared up front, so out holds zeros when the result is false.
  out.fill(0.0);
  bool any = false;
  for (auto& [w, h] : terms_) {
    std::array<double, 9> part{};
    const int s = scf_contract_eri3_deriv(h, basis.handle, aux.handle, idx(P), idx(mu), idx(nu),
                                          weights.data(), part.data(), lone);
    QUELIX_ASSERT(s >= 0, fmt::format("libint2 internal error in eri3 deriv ({}|{},{}): status {}",
                                      P, mu, nu, s));
    // A term that reports no values adds nothing and does not make the result true; one
    // contributing term is enough for that.
    if (s == 0) continue;
    any = true;
    // With operator weights 0.5 and 2.0 and parts 4.0 and 1.0, the component becomes 2.0 + 2.0 =
    // 4.0.
    for (int c = 0; c < 9; ++c) out[static_cast<std::size_t>(c)] += w * part[static_cast<std::size_t>(c)];
  }
  return any;
}

// Sends the atoms of the basis followed by the extra charges to every handle. Derivative blocks
// computed afterwards should be requested with the total number of charges through
// compute_1e_deriv_block_n.
void Engine::set_point_charges_extra(const PreparedBasis& basis, std::span<const CAtom> extra) {
  if (terms_.empty()) return;
  std::vector<double> list;
  list.reserve(4 * (basis.atoms.size() + extra.size()));
  auto push = [&](const CAtom& a) {
    // Four numbers per charge with the charge itself first: 3 atoms and 5 extras make 32 numbers
    // and n = 8.
    list.insert(list.end(), {a.charge, a.x, a.y, a.z});
  };
  for (const CAtom& a : basis.atoms) push(a);
  for (const CAtom& a : extra) push(a);
  const int n = static_cast<int>(basis.atoms.size() + extra.size());
  for (auto& [w, h] : terms_) {
    const int s = scf_engine_set_point_charges(h, list.data(), n);
    if (s < 0) throw QuelixError::libint(fmt::format("scf_engine_set_point_charges failed: status {}", s));
  }
}

bool Engine::use_own_kernel(bool on, bool everywhere, bool portable) {
  if (terms_.empty()) return false;
  bool all = true;
  // Each flag counts only if the one before it is set: off is 0 whatever the others say, on alone
  // is 1, with everywhere it is 2, and with portable as well 3.
  const int mode = !on ? 0 : !everywhere ? 1 : portable ? 3 : 2;
  // The call stands left of && so that every handle is switched even after one has declined; the
  // other order would skip the rest.
  for (auto& [w, h] : terms_) all = scf_engine_use_own_eri(h, mode) == 1 && all;
  return all;
}

// True only if all terms report their own kernel, so a mixed sum counts as not using it. An engine
// without terms gives false.
bool Engine::own_kernel() const {
  if (terms_.empty()) return false;
  for (const auto& [w, h] : terms_)
    if (scf_engine_own_eri(h) != 1) return false;
  return true;
}

// The engine keeps ownership: the caller must not destroy the handle or use it after the engine
// has released it.
EngineHandle* Engine::first_handle() const {
  QUELIX_ASSERT(!terms_.empty(), "first_handle on an engine without terms");
  return terms_[0].second;
}

}  // namespace quelix::integrals
