// The flat integral interface over libint2: with the sources that instantiate the
// library's kernels and define its tables (libint_compute2*, libint_statics), the only
// code that includes the library's headers. No exception leaves a function of this file.
//
// libint2 guards several caller mistakes only with assert (angular momentum beyond what
// an engine was built for, primitive counts beyond its work space, an engine used for a
// block of another kind, a nuclear engine without charges), so every such case is
// checked here before the library is called.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "eri4_deriv.hpp"
#include "eri4_kernel.hpp"
#include "libint_compute2.hpp"
#include "onebody_kernel.hpp"
#include "quelix/core/config.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/ffi.hpp"
#include "shell_pair_cache.hpp"
#include "terf_kernel.hpp"

namespace detail = quelix::integrals::detail;

struct BasisHandle {
  std::vector<libint2::Shell> shells;     // normalised by the library, input order
  std::vector<detail::PlainShell> plain;  // the same shells for the own one-body kernels
  // For 3-centre derivatives by shifted angular momentum: each shell as Cartesian, and its
  // l+1 shell (coefficients 2 alpha c) and l-1 shell (coefficients c), also Cartesian.
  std::vector<libint2::Shell> cart, up, down;
  std::vector<int> dims;                  // functions per shell
  int nbf = 0;
  int max_nprim = 0;
  int max_l = 0;
  // Identifies the handle for the engines' cached table pointers (an address can be
  // reused by a later handle, an id is not).
  std::uint64_t id = 0;
  // Shell-pair data of the four- and three-centre engines, built on demand.
  mutable detail::ShellPairCache pairs;
};

namespace {

enum class Family : std::uint8_t { None, OneBody, TwoBody };

}  // namespace

struct EngineHandle {
  libint2::Engine engine;              // default-constructed for own-kernel and table engines
  std::uint8_t table_engine = 0;       // tabulated tempered-erf kernel
  std::uint8_t terf = 0;               // with table_engine: terf (else terfc)
  double distance = 0.0;               // r0 of the table kernels
  double omega = 0.0;                  // steepness of the table kernels
  double precision = 0.0;
  std::int32_t max_l = 0;
  std::shared_ptr<const void> tables;  // table set of the tabulated kernels

  // What the handle computes, checked before every library call.
  Family family = Family::None;
  int op = -1;         // operator code
  int centres = 0;     // 2 for one-body; 2, 3 or 4 for two-body
  int deriv = 0;       // derivative order
  int max_nprim = 0;   // bounds of the library's work space
  bool own_kernel = false;  // one-body first derivatives served by the own kernel
  double geminal_zeta = 0.0;  // Yukawa / Slater-geminal exponent (range checks)
  std::vector<detail::PointCharge> charges;  // nuclear attraction: the charges as set
  detail::OneBodyDerivKernel kernel;
  // 3-centre derivatives with auxiliary l beyond the 4-centre derivative code: plain
  // 3-centre integrals over shells of l +- 1, and their work space.
  // The contraction of the derivatives with weights uses the same plain integrals for
  // every auxiliary shell (compute2_plain3: its compute function, called with pair data).
  libint2::Engine plain3;
  bool has_plain3 = false;
  bool contract_only = false;  // plain3 alone: the derivative blocks are not served
  libint2::Engine::compute2_ptr_type compute2_plain3 = nullptr;
  std::vector<double> w_shift, w_cart, w_t1, w_t2;
  // Four-centre and plain three-centre engines: the library's compute function for this
  // engine's form (called with the basis handle's shell-pair data), the table of the basis handle used last
  // (null when that handle keeps none for this engine) and that handle's id, and the
  // work space in which missing pairs are built.
  libint2::Engine::compute2_ptr_type compute2 = nullptr;
  const detail::ShellPairTable* pair_table = nullptr;
  std::uint64_t pair_basis_id = 0;
  libint2::ShellPair pair_scratch;
  // Plain Coulomb quartets of low angular momentum: the own kernel, when switched on.
  std::unique_ptr<detail::Eri4Kernel> eri4;
  bool eri4_everywhere = false;  // also the quartets it would leave to the library (tests)
  bool eri4_lanes = true;        // batches: few-primitive quartets through the lane code
  // First-derivative Coulomb quartets contracted with weights: the own code, when switched on.
  std::unique_ptr<detail::Eri4DerivKernel> eri4_deriv;
};

namespace {

std::mutex libint_ctor_mutex;
std::atomic<std::int32_t> libint_init_count{0};
std::atomic<std::uint64_t> next_basis_id{1};

bool is_one_body(int op) { return op >= 100 && op <= 102; }
bool is_two_body(int op) { return op >= 0 && op <= 4; }

libint2::Operator library_operator(int op) {
  switch (op) {
    case 0: return libint2::Operator::coulomb;
    case 1: return libint2::Operator::erf_coulomb;
    case 2: return libint2::Operator::erfc_coulomb;
    case 3: return libint2::Operator::stg_x_coulomb;
    case 4: return libint2::Operator::stg;
    case 100: return libint2::Operator::overlap;
    case 101: return libint2::Operator::kinetic;
    default: return libint2::Operator::nuclear;
  }
}

// Largest angular momentum of the library per engine form (its build settings).
int library_max_l(Family family, int centres, int deriv) {
  if (family == Family::OneBody) return deriv == 0 ? LIBINT2_MAX_AM_overlap : detail::kOneBodyDerivMaxL;
  if (centres == 4) return deriv == 0 ? LIBINT2_MAX_AM_eri : LIBINT2_MAX_AM_eri1;
  // 3-centre derivatives go through the 4-centre derivative code (see eri3_impl).
  if (centres == 3) return deriv == 0 ? LIBINT2_MAX_AM_3eri : LIBINT2_MAX_AM_3eri - 1;
  return deriv == 0 ? LIBINT2_MAX_AM_2eri : LIBINT2_MAX_AM_2eri1;
}

// Largest angular momentum of the orbital pair of a 3-centre engine.
int library_max_l_3c_pair(int deriv) {
  return deriv == 0 ? LIBINT2_MAX_AM_default : LIBINT2_MAX_AM_eri1;
}

// The library's compute function that its generic entry would pick for a four-centre
// engine; taking it directly lets the quartet calls pass shell-pair data.
libint2::Engine::compute2_ptr_type quartet_function(const libint2::Engine& engine) {
  const std::size_t index =
      ((static_cast<std::size_t>(engine.oper()) -
        static_cast<std::size_t>(libint2::Operator::first_2body_oper)) *
           libint2::nbrakets_2body +
       (static_cast<std::size_t>(engine.braket()) -
        static_cast<std::size_t>(libint2::BraKet::first_2body_braket))) *
          libint2::nderivorders_2body +
      static_cast<std::size_t>(engine.deriv_order());
  const auto& table = engine.compute2_ptrs();
  return index < table.size() ? table[index] : nullptr;
}

EngineHandle* create_library_engine(int op, int max_nprim, int max_l, double omega,
                                 double precision, int deriv, int centres,
                                 bool contract_only = false) noexcept {
  Family family;
  if (is_one_body(op)) {
    if (centres != 2 || (centres == 2 && deriv < 0)) return nullptr;
    family = Family::OneBody;
  } else if (is_two_body(op)) {
    family = Family::TwoBody;
    const auto kind = quelix::integrals::kind_of_code(op);
    if (!kind || !quelix::integrals::kernel_parameters_served(*kind, omega, 0.0)) return nullptr;
  } else {
    return nullptr;
  }
  if (deriv < 0 || deriv > 1) return nullptr;
  if (max_l > library_max_l(family, centres, deriv)) return nullptr;
  const int nprim = std::max(max_nprim, 1);
  const int lmax = std::max(max_l, 0);
  try {
    std::lock_guard<std::mutex> lock(libint_ctor_mutex);
    std::unique_ptr<EngineHandle> h(new (std::nothrow) EngineHandle());
    if (!h) return nullptr;
    h->family = family;
    h->op = op;
    h->centres = centres;
    h->deriv = deriv;
    h->max_nprim = nprim;
    h->max_l = lmax;
    h->precision = precision;
    if (op == 3 || op == 4) h->geminal_zeta = omega;
    if (family == Family::OneBody) {
      if (deriv == 1) {
        // The library has no one-body derivatives; the own kernel serves them.
        h->own_kernel = true;
        return h.release();
      }
      const auto oper = library_operator(op);
      if (op == 102) {
        h->engine = libint2::Engine(oper, nprim, lmax, 0, precision,
                                    libint2::operator_traits<libint2::Operator::nuclear>::default_params());
      } else {
        h->engine = libint2::Engine(oper, nprim, lmax, 0, precision);
      }
      return h.release();
    }
    // The bra-ket goes to the constructor: switching it afterwards fails for l >= 6.
    // The library's own 3-centre derivative code picks its build functions with a wrong
    // stride (wrong classes or a crash), so 3-centre derivatives are computed as
    // (P 1|m n) quartets with the unit shell by the 4-centre derivative code.
    // Auxiliary shells beyond the 4-centre derivative code's reach are differentiated by
    // plain 3-centre integrals over shells of l +- 1; the contraction of the derivatives
    // with weights takes that route for every shell.
    const bool via_quartet = centres == 3 && deriv == 1;
    const libint2::BraKet braket = centres == 4 || via_quartet ? libint2::BraKet::xx_xx
                                   : centres == 3              ? libint2::BraKet::xs_xx
                                                               : libint2::BraKet::xs_xs;
    const auto oper = library_operator(op);
    auto make = [&](int l, int d, libint2::BraKet bk) {
      if (op == 0)
        return libint2::Engine(oper, nprim, l, d, precision,
                               libint2::operator_traits<libint2::Operator::coulomb>::default_params(), bk);
      return libint2::Engine(oper, nprim, l, d, precision, omega, bk);
    };
    if (contract_only && !via_quartet) return nullptr;
    // The contraction needs the plain integrals only: the quartet derivative engine, whose
    // work space is sized for the largest primitive quartet, is not made for it.
    if (!contract_only) {
      h->engine = make(via_quartet ? std::min(lmax, LIBINT2_MAX_AM_eri1) : lmax, deriv, braket);
      if (centres == 4 || centres == 3) h->compute2 = quartet_function(h->engine);
    }
    h->contract_only = contract_only;
    if (op == 0 && centres == 4 && deriv == 0 && quelix::core::exact_toggle(quelix::integrals::OWN_ERI)) {
      h->eri4 = std::make_unique<detail::Eri4Kernel>();
      h->eri4_lanes = quelix::core::exact_toggle(quelix::integrals::OWN_ERI_LANES);
    }
    if (op == 0 && centres == 4 && deriv == 1 && quelix::core::exact_toggle(quelix::integrals::OWN_ERI) &&
        detail::Eri4DerivKernel::available())
      h->eri4_deriv = std::make_unique<detail::Eri4DerivKernel>();
    if (via_quartet) {
      h->plain3 = make(lmax + 1, 0, libint2::BraKet::xs_xx);
      h->has_plain3 = true;
      h->compute2_plain3 = quartet_function(h->plain3);
    }
    return h.release();
  } catch (...) {
    return nullptr;
  }
}

// The library evaluates the Yukawa and Slater-geminal kernels from tables over
// U = zeta^2 / (4 rho) in [1e-7, 1e3] (its tenno_cheb15 range), guarded only by assert:
// Yukawa also handles U below the range, Slater does not. Checked from the extreme
// exponents of the bra and ket shells (the unit shell adds nothing).
bool geminal_in_range(const EngineHandle* e, std::initializer_list<const libint2::Shell*> bra,
                      std::initializer_list<const libint2::Shell*> ket) {
  if (e->op != 3 && e->op != 4) return true;
  auto sums = [](std::initializer_list<const libint2::Shell*> shells, double& lo, double& hi) {
    lo = hi = 0.0;
    for (const libint2::Shell* s : shells) {
      if (s->alpha.empty()) return false;
      lo += *std::min_element(s->alpha.begin(), s->alpha.end());
      hi += *std::max_element(s->alpha.begin(), s->alpha.end());
    }
    return true;
  };
  double plo, phi, qlo, qhi;
  if (!sums(bra, plo, phi) || !sums(ket, qlo, qhi)) return true;
  if (plo <= 0.0 || qlo <= 0.0) return false;
  const double rho_lo = plo * qlo / (plo + qlo), rho_hi = phi * qhi / (phi + qhi);
  const double z2 = 0.25 * e->geminal_zeta * e->geminal_zeta;
  const double u_hi = z2 / rho_lo, u_lo = z2 / rho_hi;
  if (!(u_hi <= 1e3)) return false;
  if (e->op == 4 && !(u_lo >= 1e-7)) return false;
  return true;
}

bool shell_fits(const EngineHandle* e, const libint2::Shell& s, int lmax) {
  return static_cast<int>(s.alpha.size()) <= e->max_nprim && s.contr[0].l <= e->max_l &&
         s.contr[0].l <= lmax;
}

int block_count(const BasisHandle* b, int s1, int s2) { return b->dims[s1] * b->dims[s2]; }

bool is_one_body_engine(const EngineHandle* e, int deriv) {
  return e && !e->table_engine && e->family == Family::OneBody && e->deriv == deriv;
}

bool is_two_body_engine(const EngineHandle* e, int centres, int deriv) {
  return e && !e->table_engine && e->family == Family::TwoBody && e->centres == centres &&
         e->deriv == deriv;
}

// Copies ncomp result blocks of `count` values (missing ones as zeros); false when the
// first block is missing.
bool copy_results(const libint2::Engine::target_ptr_vec& res, std::size_t ncomp, int count,
                  double* out) {
  if (res.empty() || res[0] == nullptr) return false;
  for (std::size_t c = 0; c < ncomp; ++c) {
    double* dst = out + c * static_cast<std::size_t>(count);
    if (c < res.size() && res[c] != nullptr)
      std::memcpy(dst, res[c], sizeof(double) * static_cast<std::size_t>(count));
    else
      std::fill(dst, dst + count, 0.0);
  }
  return true;
}

// Shared by the one-electron and the 2-centre plain blocks: a block the library did not
// deliver is written as zeros of full size.
int plain_block_zero_filled(EngineHandle* e, const libint2::Shell& a, const libint2::Shell& b,
                            int count, double* out) {
  const auto& res = e->engine.compute(a, b);
  if (!copy_results(res, 1, count, out)) std::fill(out, out + count, 0.0);
  return count;
}

}  // namespace

extern "C" {

void scf_libint_init(void) {
  if (libint_init_count.fetch_add(1) != 0) return;
  try {
    libint2::initialize(false);
  } catch (...) {
  }
}

// GCC reports a false out-of-bounds read when the library's small vectors are moved
// out of their inline storage; the moves are correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
BasisHandle* scf_basis_create(const CShell* shells, int nshells, const CAtom* atoms, int natoms) {
  if (nshells < 0 || natoms < 0) return nullptr;
  if ((nshells > 0 && shells == nullptr) || (natoms > 0 && atoms == nullptr)) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(libint_ctor_mutex);
    std::unique_ptr<BasisHandle> h(new (std::nothrow) BasisHandle());
    if (!h) return nullptr;
    h->id = next_basis_id.fetch_add(1);
    h->shells.reserve(static_cast<std::size_t>(nshells));
    h->plain.reserve(static_cast<std::size_t>(nshells));
    h->dims.reserve(static_cast<std::size_t>(nshells));
    for (int i = 0; i < nshells; ++i) {
      const CShell& cs = shells[i];
      if (cs.nprim < 0 || cs.l < 0 || cs.atom < 0 || cs.atom >= natoms) return nullptr;
      if (cs.nprim > 0 && (cs.exponents == nullptr || cs.coefficients == nullptr)) return nullptr;
      libint2::svector<double> alpha(cs.exponents, cs.exponents + cs.nprim);
      libint2::svector<double> coeff(cs.coefficients, cs.coefficients + cs.nprim);
      const CAtom& at = atoms[cs.atom];
      libint2::Shell sh(std::move(alpha), {{cs.l, cs.pure != 0, std::move(coeff)}},
                        {{at.x, at.y, at.z}});
      detail::PlainShell ps;
      ps.l = cs.l;
      ps.pure = cs.pure != 0;
      ps.origin = {at.x, at.y, at.z};
      ps.alpha.assign(sh.alpha.begin(), sh.alpha.end());
      ps.coeff.assign(sh.contr[0].coeff.begin(), sh.contr[0].coeff.end());
      const int n = cs.pure != 0 ? 2 * cs.l + 1 : (cs.l + 1) * (cs.l + 2) / 2;
      h->dims.push_back(n);
      h->nbf += n;
      h->max_nprim = std::max(h->max_nprim, cs.nprim);
      h->max_l = std::max(h->max_l, cs.l);
      {
        const std::array<double, 3> origin{{at.x, at.y, at.z}};
        libint2::svector<double> c0(sh.contr[0].coeff.begin(), sh.contr[0].coeff.end());
        libint2::svector<double> c_up(c0);
        for (std::size_t k = 0; k < c_up.size(); ++k) c_up[k] *= 2.0 * sh.alpha[k];
        h->cart.emplace_back(sh.alpha, libint2::svector<libint2::Shell::Contraction>{{cs.l, false, c0}},
                             origin, false);
        h->up.emplace_back(sh.alpha, libint2::svector<libint2::Shell::Contraction>{{cs.l + 1, false, c_up}},
                           origin, false);
        h->down.emplace_back(sh.alpha,
                             libint2::svector<libint2::Shell::Contraction>{{std::max(cs.l - 1, 0), false, c0}},
                             origin, false);
      }
      h->shells.push_back(std::move(sh));
      h->plain.push_back(std::move(ps));
    }
    return h.release();
  } catch (...) {
    return nullptr;
  }
}

#pragma GCC diagnostic pop

void scf_basis_destroy(BasisHandle* basis) { delete basis; }

int scf_basis_nbasis(const BasisHandle* basis) { return basis->nbf; }

int scf_basis_nshells(const BasisHandle* basis) { return static_cast<int>(basis->shells.size()); }

void scf_basis_shell_dims(const BasisHandle* basis, int* out) {
  std::copy(basis->dims.begin(), basis->dims.end(), out);
}

void scf_basis_max_dims(const BasisHandle* basis, int* max_nprim, int* max_l) {
  *max_nprim = basis->max_nprim;
  *max_l = basis->max_l;
}

EngineHandle* scf_engine_create(int op, int max_nprim, int max_l, double omega, double precision) {
  return create_library_engine(op, max_nprim, max_l, omega, precision, 0,
                               is_one_body(op) ? 2 : 4);
}

EngineHandle* scf_engine_create_deriv(int op, int max_nprim, int max_l, double omega,
                                   double precision) {
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1,
                               is_one_body(op) ? 2 : 4);
}

EngineHandle* scf_engine_create_3center(int op, int max_nprim, int max_l, double omega,
                                     double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 0, 3);
}

EngineHandle* scf_engine_create_2center(int op, int max_nprim, int max_l, double omega,
                                     double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 0, 2);
}

EngineHandle* scf_engine_create_3center_deriv(int op, int max_nprim, int max_l, double omega,
                                           double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1, 3);
}

EngineHandle* scf_engine_create_3center_deriv_contract(int op, int max_nprim, int max_l,
                                                    double omega, double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1, 3, true);
}

EngineHandle* scf_engine_create_2center_deriv(int op, int max_nprim, int max_l, double omega,
                                           double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1, 2);
}

void scf_engine_destroy(EngineHandle* engine) { delete engine; }

int scf_compute_1e_block(EngineHandle* e, const BasisHandle* b, int s1, int s2, double* out) {
  try {
    if (!is_one_body_engine(e, 0) || b == nullptr || out == nullptr) return -3;
    const libint2::Shell& a = b->shells[s1];
    const libint2::Shell& c = b->shells[s2];
    const int lmax = library_max_l(Family::OneBody, 2, 0);
    if (!shell_fits(e, a, lmax) || !shell_fits(e, c, lmax)) return -3;
    const int count = block_count(b, s1, s2);
    if (e->op == 102 && e->charges.empty()) {
      std::fill(out, out + count, 0.0);
      return count;
    }
    return plain_block_zero_filled(e, a, c, count, out);
  } catch (...) {
    return -3;
  }
}

int scf_compute_1e_deriv_block(EngineHandle* e, const BasisHandle* b, int s1, int s2, double* out) {
  try {
    if (!is_one_body_engine(e, 1) || !e->own_kernel || b == nullptr || out == nullptr) return -3;
    const detail::PlainShell& a = b->plain[s1];
    const detail::PlainShell& c = b->plain[s2];
    const int na = static_cast<int>(a.alpha.size()), nc = static_cast<int>(c.alpha.size());
    if (na > e->max_nprim || nc > e->max_nprim || a.l > e->max_l || c.l > e->max_l) return -3;
    const detail::OneBodyKind kind = e->op == 100   ? detail::OneBodyKind::Overlap
                                     : e->op == 101 ? detail::OneBodyKind::Kinetic
                                                    : detail::OneBodyKind::Nuclear;
    const std::size_t n =
        e->kernel.compute(kind, a, c, e->charges.data(), e->charges.size(), out);
    const std::size_t ncomp = kind == detail::OneBodyKind::Nuclear ? 6 + 3 * e->charges.size() : 6;
    if (n != ncomp * static_cast<std::size_t>(block_count(b, s1, s2))) return -3;
    return static_cast<int>(n);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri2(EngineHandle* e, const BasisHandle* aux, int P, int Q, double* out) {
  try {
    if (!is_two_body_engine(e, 2, 0) || aux == nullptr || out == nullptr) return -3;
    const libint2::Shell& p = aux->shells[P];
    const libint2::Shell& q = aux->shells[Q];
    const int lmax = library_max_l(Family::TwoBody, 2, 0);
    if (!shell_fits(e, p, lmax) || !shell_fits(e, q, lmax)) return -3;
    if (!geminal_in_range(e, {&p}, {&q})) return -3;
    return plain_block_zero_filled(e, p, q, block_count(aux, P, Q), out);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri2_deriv(EngineHandle* e, const BasisHandle* aux, int P, int Q, double* out) {
  try {
    if (!is_two_body_engine(e, 2, 1) || aux == nullptr || out == nullptr) return -3;
    const libint2::Shell& p = aux->shells[P];
    const libint2::Shell& q = aux->shells[Q];
    const int lmax = library_max_l(Family::TwoBody, 2, 1);
    if (!shell_fits(e, p, lmax) || !shell_fits(e, q, lmax)) return -3;
    if (!geminal_in_range(e, {&p}, {&q})) return -3;
    const int count = block_count(aux, P, Q);
    const auto& res = e->engine.compute(p, q);
    return copy_results(res, 6, count, out) ? 6 * count : 0;
  } catch (...) {
    return -3;
  }
}

namespace {

inline int ncart(int l) { return (l + 1) * (l + 2) / 2; }
inline int cart_index(int l, int lx, int lz) {
  const int i = l - lx;
  return i * (i + 1) / 2 + lz;
}

// One index of a row-major (n0 x n1 x n2) block to solid harmonics: axis 0, 1 or 2.
void transform_axis(const double* src, int n0, int n1, int n2, int axis, int l, double* dst) {
  const double* c = quelix::integrals::solid_harmonic_matrix(l);
  const int nc = ncart(l), np = 2 * l + 1;
  if (axis == 0) {
    const int inner = n1 * n2;
    for (int m = 0; m < np; ++m) {
      double* d = dst + static_cast<std::size_t>(m) * inner;
      std::fill(d, d + inner, 0.0);
      for (int k = 0; k < nc; ++k) {
        const double w = c[m * nc + k];
        if (w == 0.0) continue;
        const double* s = src + static_cast<std::size_t>(k) * inner;
        for (int t = 0; t < inner; ++t) d[t] += w * s[t];
      }
    }
  } else if (axis == 1) {
    for (int i = 0; i < n0; ++i)
      for (int m = 0; m < np; ++m) {
        double* d = dst + (static_cast<std::size_t>(i) * np + m) * n2;
        std::fill(d, d + n2, 0.0);
        for (int k = 0; k < nc; ++k) {
          const double w = c[m * nc + k];
          if (w == 0.0) continue;
          const double* s = src + (static_cast<std::size_t>(i) * n1 + k) * n2;
          for (int t = 0; t < n2; ++t) d[t] += w * s[t];
        }
      }
  } else {
    for (int ij = 0; ij < n0 * n1; ++ij)
      for (int m = 0; m < np; ++m) {
        double v = 0.0;
        for (int k = 0; k < nc; ++k) v += c[m * nc + k] * src[static_cast<std::size_t>(ij) * n2 + k];
        dst[static_cast<std::size_t>(ij) * np + m] = v;
      }
  }
}

// d(P|m n)/dX for an auxiliary shell beyond the 4-centre derivative code: with the
// Cartesian components differentiated as 2 alpha x^(a+1) - a x^(a-1), from plain
// 3-centre integrals over the shifted shells; d/dn = -(d/dP + d/dm) (translation invariance).
int eri3_deriv_shifted(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1, int s2,
                       int count, double* out) {
  const int lP = aux->shells[P].contr[0].l, lm = b->shells[s1].contr[0].l, ln = b->shells[s2].contr[0].l;
  const int cP = ncart(lP), cm = ncart(lm), cn = ncart(ln);
  const std::size_t cc = static_cast<std::size_t>(cP) * cm * cn;
  if (e->w_cart.size() < 9 * cc) e->w_cart.resize(9 * cc);
  std::fill(e->w_cart.begin(), e->w_cart.begin() + static_cast<std::ptrdiff_t>(9 * cc), 0.0);
  double* D = e->w_cart.data();
  bool any = false;
  // Shifted block (a' | c' d') into w_shift; false when screened out.
  auto run = [&](const libint2::Shell& a, const libint2::Shell& c, const libint2::Shell& d) {
    const auto& r = e->plain3.compute(a, c, d);
    if (r.empty() || r[0] == nullptr) return false;
    const std::size_t n = static_cast<std::size_t>(ncart(a.contr[0].l)) * ncart(c.contr[0].l) *
                          ncart(d.contr[0].l);
    if (e->w_shift.size() < n) e->w_shift.resize(n);
    std::memcpy(e->w_shift.data(), r[0], n * sizeof(double));
    any = true;
    return true;
  };
  auto comps = [](int l, int idx, int* q) {
    int k = 0;
    for (int lx = l; lx >= 0; --lx)
      for (int ly = l - lx; ly >= 0; --ly, ++k)
        if (k == idx) {
          q[0] = lx;
          q[1] = ly;
          q[2] = l - lx - ly;
          return;
        }
  };
  const double* S = e->w_shift.data();
  // d/dP: components 0..2.
  for (int sign = 0; sign < 2; ++sign) {
    if (sign == 1 && lP == 0) break;
    const libint2::Shell& shifted = sign == 0 ? aux->up[P] : aux->down[P];
    if (!run(shifted, b->cart[s1], b->cart[s2])) continue;
    S = e->w_shift.data();
    const int ls = sign == 0 ? lP + 1 : lP - 1;
    for (int p = 0; p < cP; ++p) {
      int q[3] = {0, 0, 0};
      comps(lP, p, q);
      for (int x = 0; x < 3; ++x) {
        int r[3] = {q[0], q[1], q[2]};
        r[x] += sign == 0 ? 1 : -1;
        if (r[x] < 0) continue;
        const double f = sign == 0 ? 1.0 : -static_cast<double>(q[x]);
        const double* src = S + static_cast<std::size_t>(cart_index(ls, r[0], r[2])) * cm * cn;
        double* dst = D + x * cc + static_cast<std::size_t>(p) * cm * cn;
        for (int t = 0; t < cm * cn; ++t) dst[t] += f * src[t];
      }
    }
  }
  // d/dm: components 3..5.
  for (int sign = 0; sign < 2; ++sign) {
    if (sign == 1 && lm == 0) break;
    const libint2::Shell& shifted = sign == 0 ? b->up[s1] : b->down[s1];
    if (!run(aux->cart[P], shifted, b->cart[s2])) continue;
    S = e->w_shift.data();
    const int ls = sign == 0 ? lm + 1 : lm - 1;
    const int cs = ncart(ls);
    for (int i = 0; i < cm; ++i) {
      int q[3] = {0, 0, 0};
      comps(lm, i, q);
      for (int x = 0; x < 3; ++x) {
        int r[3] = {q[0], q[1], q[2]};
        r[x] += sign == 0 ? 1 : -1;
        if (r[x] < 0) continue;
        const double f = sign == 0 ? 1.0 : -static_cast<double>(q[x]);
        const int is = cart_index(ls, r[0], r[2]);
        for (int p = 0; p < cP; ++p) {
          const double* src = S + (static_cast<std::size_t>(p) * cs + is) * cn;
          double* dst = D + (3 + x) * cc + (static_cast<std::size_t>(p) * cm + i) * cn;
          for (int t = 0; t < cn; ++t) dst[t] += f * src[t];
        }
      }
    }
  }
  if (!any) return 0;
  for (int x = 0; x < 3; ++x)
    for (std::size_t k = 0; k < cc; ++k) D[(6 + x) * cc + k] = -(D[x * cc + k] + D[(3 + x) * cc + k]);

  // To solid harmonics, index after index, for the pure shells.
  const bool pure[3] = {aux->shells[P].contr[0].pure, b->shells[s1].contr[0].pure,
                        b->shells[s2].contr[0].pure};
  const int ls[3] = {lP, lm, ln};
  if (e->w_t1.size() < cc) e->w_t1.resize(cc);
  if (e->w_t2.size() < cc) e->w_t2.resize(cc);
  for (int c = 0; c < 9; ++c) {
    int dims[3] = {cP, cm, cn};
    const double* src = D + c * cc;
    double* bufs[2] = {e->w_t1.data(), e->w_t2.data()};
    int which = 0;
    for (int axis = 0; axis < 3; ++axis) {
      if (!pure[axis] || ls[axis] == 0) continue;
      transform_axis(src, dims[0], dims[1], dims[2], axis, ls[axis], bufs[which]);
      dims[axis] = 2 * ls[axis] + 1;
      src = bufs[which];
      which ^= 1;
    }
    std::memcpy(out + static_cast<std::size_t>(c) * count, src, sizeof(double) * count);
  }
  return 9 * count;
}

// The shell-pair table of basis handle `b` for the precision and screening of the library
// engine `lib` of handle `e`; remembered per handle until it meets another basis handle
// (the derivative contraction's plain engine is made with the precision and screening of
// its quartet engine, so both find the same table).
const detail::ShellPairTable* pair_table_for(EngineHandle* e, const libint2::Engine& lib,
                                             const BasisHandle* b) {
  if (e->pair_basis_id != b->id) {
    e->pair_table = b->pairs.table(b->shells.size(), lib.precision(), lib.screening_method());
    e->pair_basis_id = b->id;
  }
  return e->pair_table;
}

// The shell-pair table of basis handle `b` for a two-body engine that passes pair data
// (null when the engine cannot or the handle keeps none).
const detail::ShellPairTable* basis_pair_table(EngineHandle* e, const BasisHandle* b) {
  return e->compute2 == nullptr ? nullptr : pair_table_for(e, e->engine, b);
}

// (lx, ly, lz) of the Cartesian components of l in the library's order, l <= 8.
const std::vector<std::array<int, 3>>& cartesian_triples(int l) {
  static const auto table = [] {
    std::array<std::vector<std::array<int, 3>>, 9> t;
    for (int k = 0; k <= 8; ++k)
      for (int lx = k; lx >= 0; --lx)
        for (int ly = k - lx; ly >= 0; --ly) t[static_cast<std::size_t>(k)].push_back({lx, ly, k - lx - ly});
    return t;
  }();
  return table[static_cast<std::size_t>(l)];
}

// One index of a row-major (n0 x n1 x n2) block from solid harmonics back to Cartesian
// components (the transpose of transform_axis): sum_sph O_sph D_sph = sum_cart W_cart D_cart.
void weights_to_cartesian(const double* src, int n0, int n1, int n2, int axis, int l, double* dst) {
  const double* c = quelix::integrals::solid_harmonic_matrix(l);
  const int nc = ncart(l), np = 2 * l + 1;
  const int outer = axis == 0 ? 1 : axis == 1 ? n0 : n0 * n1;
  const int inner = axis == 0 ? n1 * n2 : axis == 1 ? n2 : 1;
  for (int o = 0; o < outer; ++o) {
    const double* s = src + static_cast<std::size_t>(o) * np * inner;
    double* d = dst + static_cast<std::size_t>(o) * nc * inner;
    for (int k = 0; k < nc; ++k) {
      double* dk = d + static_cast<std::size_t>(k) * inner;
      std::fill(dk, dk + inner, 0.0);
      for (int m = 0; m < np; ++m) {
        const double w = c[m * nc + k];
        if (w == 0.0) continue;
        const double* sm = s + static_cast<std::size_t>(m) * inner;
        for (int t = 0; t < inner; ++t) dk[t] += w * sm[t];
      }
    }
  }
}

double dot(const double* a, const double* b, int n) {
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// acc[3 c + x] = sum_{p, i, j} w[p, i, j] d(P_p|m_i n_j)/dX_{c,x} for the centres c = P, m,
// n: the Cartesian components differentiated as 2 alpha x^(a+1) - a x^(a-1) (the factor
// 2 alpha sits in the coefficients of the "up" shells), so that four plain blocks over
// shells of l +- 1 give the derivatives, contracted as they come with the weights taken
// back to Cartesian components; d/dn = -(d/dP + d/dm) (translation invariance). The
// derivative blocks themselves are never formed. Returns 1, or 0 when every plain block
// was screened out (acc zero).
int eri3_deriv_contract_impl(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P,
                             int s1, int s2, const double* w, double* acc, int lone) {
  std::fill(acc, acc + 9, 0.0);
  const int lP = aux->shells[P].contr[0].l, lm = b->shells[s1].contr[0].l, ln = b->shells[s2].contr[0].l;
  const int cP = ncart(lP), cm = ncart(lm), cn = ncart(ln);
  const std::size_t cc = static_cast<std::size_t>(cP) * cm * cn;
  // The weights in Cartesian components, index after index for the pure shells.
  if (e->w_t1.size() < cc) e->w_t1.resize(cc);
  if (e->w_t2.size() < cc) e->w_t2.resize(cc);
  const bool pure[3] = {aux->shells[P].contr[0].pure, b->shells[s1].contr[0].pure,
                        b->shells[s2].contr[0].pure};
  const int ls[3] = {lP, lm, ln};
  int dims[3] = {aux->dims[P], b->dims[s1], b->dims[s2]};
  const double* W = w;
  {
    double* bufs[2] = {e->w_t1.data(), e->w_t2.data()};
    int which = 0;
    for (int axis = 0; axis < 3; ++axis) {
      if (!pure[axis] || ls[axis] == 0) continue;
      weights_to_cartesian(W, dims[0], dims[1], dims[2], axis, ls[axis], bufs[which]);
      dims[axis] = ncart(ls[axis]);
      W = bufs[which];
      which ^= 1;
    }
  }
  // The orbital pair's data serve every shifted block: the shifted shells keep the
  // exponents and the centre.
  const libint2::ShellPair* ket = nullptr;
  const libint2::ShellPair& own = detail::ShellPairTable::build_in_engine();
  if (e->compute2_plain3 != nullptr) {
    if (const detail::ShellPairTable* t = pair_table_for(e, e->plain3, b)) {
      ket = t->get(b->shells, static_cast<std::size_t>(s1), static_cast<std::size_t>(s2), e->pair_scratch);
      if (ket != nullptr && ket->primpairs.empty()) return 0;
    }
  }
  bool any = false;
  auto run = [&](const libint2::Shell& a, const libint2::Shell& c, const libint2::Shell& d) -> const double* {
    const libint2::Engine::target_ptr_vec& r =
        ket != nullptr ? (e->plain3.*(e->compute2_plain3))(a, libint2::Shell::unit(), c, d, &own, ket)
                       : e->plain3.compute(a, c, d);
    if (r.empty() || r[0] == nullptr) return nullptr;
    any = true;
    return r[0];
  };
  // Two centres are differentiated through their shifted shells, the third follows by
  // translation invariance. Each differentiated centre costs one block of l + 1 and, unless
  // it is an s shell, one of l - 1: the centre of the highest l is the one left out, which
  // saves the blocks of l - 1 of the lowest shells (ties leave out n).
  const int lc[3] = {lP, lm, ln};
  const int cdim[3] = {cP, cm, cn};
  const int implied = lP > lm && lP > ln ? 0 : lm > ln ? 1 : 2;
  const libint2::Shell* base[3] = {&aux->cart[P], &b->cart[s1], &b->cart[s2]};
  const libint2::Shell* up[3] = {&aux->up[P], &b->up[s1], &b->up[s2]};
  const libint2::Shell* down[3] = {&aux->down[P], &b->down[s1], &b->down[s2]};
  for (int c = 0; c < 3; ++c) {
    // With two centres on one atom (lone >= 0) the lone centre's derivative alone gives
    // their sum.
    if (lone >= 0 ? c != lone : c == implied) continue;
    // The block is (outer x dim_c x inner) around the index of centre c.
    const int outer = c == 0 ? 1 : c == 1 ? cP : cP * cm;
    const int inner = c == 0 ? cm * cn : c == 1 ? cn : 1;
    for (int sign = 0; sign < 2; ++sign) {
      if (sign == 1 && lc[c] == 0) break;
      const libint2::Shell* sh[3] = {base[0], base[1], base[2]};
      sh[c] = sign == 0 ? up[c] : down[c];
      const double* S = run(*sh[0], *sh[1], *sh[2]);
      if (S == nullptr) continue;
      const int lsh = sign == 0 ? lc[c] + 1 : lc[c] - 1;
      const int cs = ncart(lsh);
      for (int i = 0; i < cdim[c]; ++i) {
        const std::array<int, 3>& q = cartesian_triples(lc[c])[static_cast<std::size_t>(i)];
        for (int x = 0; x < 3; ++x) {
          int r[3] = {q[0], q[1], q[2]};
          r[x] += sign == 0 ? 1 : -1;
          if (r[x] < 0) continue;
          const double f = sign == 0 ? 1.0 : -static_cast<double>(q[x]);
          const int is = cart_index(lsh, r[0], r[2]);
          double v = 0.0;
          if (inner == 1) {
            for (int o = 0; o < outer; ++o)
              v += W[static_cast<std::size_t>(o) * cdim[c] + i] * S[static_cast<std::size_t>(o) * cs + is];
          } else {
            for (int o = 0; o < outer; ++o)
              v += dot(W + (static_cast<std::size_t>(o) * cdim[c] + i) * inner,
                       S + (static_cast<std::size_t>(o) * cs + is) * inner, inner);
          }
          acc[3 * c + x] += f * v;
        }
      }
    }
  }
  if (!any) return 0;
  if (lone >= 0) {
    const int first = lone == 0 ? 1 : 0;
    for (int x = 0; x < 3; ++x) acc[3 * first + x] = -acc[3 * lone + x];
    return 1;
  }
  const int k0 = implied == 0 ? 1 : 0, k1 = implied == 2 ? 1 : 2;
  for (int x = 0; x < 3; ++x) acc[3 * implied + x] = -(acc[3 * k0 + x] + acc[3 * k1 + x]);
  return 1;
}

int eri3_impl(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1, int s2,
              double* out, int deriv) {
  if (!is_two_body_engine(e, 3, deriv) || b == nullptr || aux == nullptr || out == nullptr)
    return -3;
  const libint2::Shell& p = aux->shells[P];
  const libint2::Shell& m = b->shells[s1];
  const libint2::Shell& n = b->shells[s2];
  const int pair_lmax = library_max_l_3c_pair(deriv);
  if (!shell_fits(e, p, library_max_l(Family::TwoBody, 3, deriv)) || !shell_fits(e, m, pair_lmax) ||
      !shell_fits(e, n, pair_lmax))
    return -3;
  if (!geminal_in_range(e, {&p}, {&m, &n})) return -3;
  if (e->contract_only) return -3;
  const int count = aux->dims[P] * b->dims[s1] * b->dims[s2];
  if (deriv == 1 && p.contr[0].l > LIBINT2_MAX_AM_eri1) {
    if (!e->has_plain3) return -3;
    return eri3_deriv_shifted(e, b, aux, P, s1, s2, count, out);
  }
  // A plain 3-centre engine takes exactly the three shells of its bra-ket; the
  // derivative engine is a quartet engine with the unit shell in the bra.
  if (deriv == 0) {
    // The orbital pair comes from the basis handle's shell-pair data when it keeps them:
    // a band revisits every pair once per auxiliary shell. The bra (P, unit) is left to
    // the library, which builds it from P's primitives alone.
    if (const detail::ShellPairTable* t = basis_pair_table(e, b)) {
      const libint2::ShellPair* ket = t->get(b->shells, static_cast<std::size_t>(s1),
                                             static_cast<std::size_t>(s2), e->pair_scratch);
      if (ket != nullptr && ket->primpairs.empty()) return 0;
      const libint2::ShellPair& own = detail::ShellPairTable::build_in_engine();
      const auto& res = (e->engine.*(e->compute2))(p, libint2::Shell::unit(), m, n, &own,
                                                   ket != nullptr ? ket : &own);
      return copy_results(res, 1, count, out) ? count : 0;
    }
    return copy_results(e->engine.compute(p, m, n), 1, count, out) ? count : 0;
  }
  // The orbital pair from the basis handle's shell-pair data, as for the integrals
  // themselves: every pair is revisited once per auxiliary shell.
  const libint2::Engine::target_ptr_vec* computed = nullptr;
  if (const detail::ShellPairTable* t = basis_pair_table(e, b)) {
    const libint2::ShellPair* ket = t->get(b->shells, static_cast<std::size_t>(s1),
                                           static_cast<std::size_t>(s2), e->pair_scratch);
    if (ket != nullptr && ket->primpairs.empty()) return 0;
    const libint2::ShellPair& own = detail::ShellPairTable::build_in_engine();
    computed = &(e->engine.*(e->compute2))(p, libint2::Shell::unit(), m, n, &own,
                                           ket != nullptr ? ket : &own);
  } else {
    computed = &e->engine.compute(p, libint2::Shell::unit(), m, n);
  }
  const auto& res = *computed;
  // 12 components of (P 1|m n); those of the unit shell (3..5) are dropped.
  if (res.empty() || res[0] == nullptr) return 0;
  static constexpr int kFrom[9] = {0, 1, 2, 6, 7, 8, 9, 10, 11};
  for (int c = 0; c < 9; ++c) {
    double* dst = out + static_cast<std::size_t>(c) * count;
    const std::size_t k = static_cast<std::size_t>(kFrom[c]);
    if (k < res.size() && res[k] != nullptr)
      std::memcpy(dst, res[k], sizeof(double) * static_cast<std::size_t>(count));
    else
      std::fill(dst, dst + count, 0.0);
  }
  return 9 * count;
}

int quartet_impl(EngineHandle* e, const BasisHandle* b, int s1, int s2, int s3, int s4, double* out,
                 int deriv) {
  if (!is_two_body_engine(e, 4, deriv) || b == nullptr || out == nullptr) return -3;
  const libint2::Shell& a = b->shells[s1];
  const libint2::Shell& c = b->shells[s2];
  const libint2::Shell& d = b->shells[s3];
  const libint2::Shell& f = b->shells[s4];
  const int lmax = library_max_l(Family::TwoBody, 4, deriv);
  if (!shell_fits(e, a, lmax) || !shell_fits(e, c, lmax) || !shell_fits(e, d, lmax) ||
      !shell_fits(e, f, lmax))
    return -3;
  if (!geminal_in_range(e, {&a, &c}, {&d, &f})) return -3;
  const int count = b->dims[s1] * b->dims[s2] * b->dims[s3] * b->dims[s4];
  const std::size_t ncomp = deriv == 0 ? 1 : 12;
  if (e->compute2 != nullptr) {
    if (const detail::ShellPairTable* t = basis_pair_table(e, b)) {
      const libint2::ShellPair* bra = t->get(b->shells, static_cast<std::size_t>(s1),
                                             static_cast<std::size_t>(s2), e->pair_scratch);
      const libint2::ShellPair* ket = t->get(b->shells, static_cast<std::size_t>(s3),
                                             static_cast<std::size_t>(s4), e->pair_scratch);
      // A pair without primitive pairs above the target leaves the library nothing to
      // compute: it would deliver no first block.
      if ((bra != nullptr && bra->primpairs.empty()) || (ket != nullptr && ket->primpairs.empty()))
        return 0;
      if (e->eri4 && bra != nullptr && ket != nullptr &&
          (e->eri4_everywhere ? std::max({a.contr[0].l, c.contr[0].l, d.contr[0].l, f.contr[0].l}) <=
                                    detail::Eri4Kernel::kMaxL
                              : detail::Eri4Kernel::takes(a.contr[0].l, c.contr[0].l, d.contr[0].l,
                                                          f.contr[0].l, bra->primpairs.size(),
                                                          ket->primpairs.size())) &&
          e->engine.screening_method() == libint2::ScreeningMethod::Original) {
        return e->eri4->compute(a, c, d, f, *bra, *ket, e->engine.precision(), out) ? count : 0;
      }
      const libint2::ShellPair& own = detail::ShellPairTable::build_in_engine();
      const auto& res = (e->engine.*(e->compute2))(a, c, d, f, bra != nullptr ? bra : &own,
                                                   ket != nullptr ? ket : &own);
      return copy_results(res, ncomp, count, out) ? static_cast<int>(ncomp) * count : 0;
    }
  }
  const auto& res = e->engine.compute(a, c, d, f);
  return copy_results(res, ncomp, count, out) ? static_cast<int>(ncomp) * count : 0;
}

// A batch of quartets: those the lane code takes are queued there (four of one class at a
// time), every other one is computed as a single quartet.
int quartets_impl(EngineHandle* e, const BasisHandle* b, const int* shells, int n,
                  const std::size_t* offsets, double* out, int* sizes) {
  if (n < 0 || (n > 0 && (shells == nullptr || offsets == nullptr || sizes == nullptr))) return -3;
  const detail::ShellPairTable* t =
      is_two_body_engine(e, 4, 0) && b != nullptr && out != nullptr && e->eri4 && e->eri4_lanes &&
              e->compute2 != nullptr &&
              e->engine.screening_method() == libint2::ScreeningMethod::Original
          ? basis_pair_table(e, b)
          : nullptr;
  const int nshells = b != nullptr ? static_cast<int>(b->shells.size()) : 0;
  int status = 0;
  for (int q = 0; q < n; ++q) {
    const int* s = shells + 4 * static_cast<std::ptrdiff_t>(q);
    double* dst = out != nullptr ? out + offsets[q] : nullptr;
    if (t != nullptr && s[0] >= 0 && s[1] >= 0 && s[2] >= 0 && s[3] >= 0 && s[0] < nshells &&
        s[1] < nshells && s[2] < nshells && s[3] < nshells) {
      const libint2::Shell& a = b->shells[s[0]];
      const libint2::Shell& c = b->shells[s[1]];
      const libint2::Shell& d = b->shells[s[2]];
      const libint2::Shell& f = b->shells[s[3]];
      const std::size_t u[4] = {static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[1]),
                                static_cast<std::size_t>(s[2]), static_cast<std::size_t>(s[3])};
      // Pairs the table holds outlive the queue (null: not stored, left to the single path).
      const libint2::ShellPair* bra = t->get(b->shells, u[0], u[1], e->pair_scratch);
      const libint2::ShellPair* ket = bra != nullptr ? t->get(b->shells, u[2], u[3], e->pair_scratch) : nullptr;
      if (bra != nullptr && ket != nullptr && !bra->primpairs.empty() && !ket->primpairs.empty() &&
          detail::Eri4Kernel::takes_lanes(a.contr[0].l, c.contr[0].l, d.contr[0].l, f.contr[0].l,
                                          bra->primpairs.size(), ket->primpairs.size())) {
        sizes[q] = e->eri4->queue(a, c, d, f, *bra, *ket, e->engine.precision(), dst)
                       ? b->dims[s[0]] * b->dims[s[1]] * b->dims[s[2]] * b->dims[s[3]]
                       : 0;
        continue;
      }
    }
    sizes[q] = quartet_impl(e, b, s[0], s[1], s[2], s[3], dst, 0);
    if (sizes[q] < 0 && status == 0) status = sizes[q];
  }
  if (e != nullptr && e->eri4) e->eri4->flush();
  return status;
}

}  // namespace

int scf_compute_eri_quartets(EngineHandle* e, const BasisHandle* b, const int* shells, int n,
                             const std::size_t* offsets, double* out, int* sizes) {
  try {
    return quartets_impl(e, b, shells, n, offsets, out, sizes);
  } catch (...) {
    // The caller reports the failure; blocks still queued are dropped, not written.
    if (e != nullptr && e->eri4) e->eri4->drop();
    return -3;
  }
}

int scf_compute_eri3(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1, int s2,
                     double* out) {
  try {
    return eri3_impl(e, b, aux, P, s1, s2, out, 0);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri3_deriv(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1,
                           int s2, double* out) {
  try {
    return eri3_impl(e, b, aux, P, s1, s2, out, 1);
  } catch (...) {
    return -3;
  }
}

int scf_contract_eri3_deriv(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1,
                            int s2, const double* weights, double* out, int lone) {
  try {
    if (lone < -1 || lone > 2) return -3;
    if (!is_two_body_engine(e, 3, 1) || b == nullptr || aux == nullptr || weights == nullptr ||
        out == nullptr || !e->has_plain3)
      return -3;
    const libint2::Shell& p = aux->shells[P];
    const libint2::Shell& m = b->shells[s1];
    const libint2::Shell& n = b->shells[s2];
    if (!shell_fits(e, p, library_max_l(Family::TwoBody, 3, 1)) ||
        !shell_fits(e, m, library_max_l_3c_pair(1)) || !shell_fits(e, n, library_max_l_3c_pair(1)))
      return -3;
    if (!geminal_in_range(e, {&p}, {&m, &n})) return -3;
    return eri3_deriv_contract_impl(e, b, aux, P, s1, s2, weights, out, lone);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri_quartet(EngineHandle* e, const BasisHandle* b, int s1, int s2, int s3, int s4,
                            double* out) {
  try {
    return quartet_impl(e, b, s1, s2, s3, s4, out, 0);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri_deriv_quartet(EngineHandle* e, const BasisHandle* b, int s1, int s2, int s3, int s4,
                                  double* out) {
  try {
    return quartet_impl(e, b, s1, s2, s3, s4, out, 1);
  } catch (...) {
    return -3;
  }
}

int scf_contract_eri_deriv_quartet(EngineHandle* e, const BasisHandle* b, int s1, int s2, int s3,
                                   int s4, const double* weights, double* out) {
  try {
    if (!is_two_body_engine(e, 4, 1) || b == nullptr || weights == nullptr || out == nullptr) return -3;
    const int n = static_cast<int>(b->shells.size());
    if (s1 < 0 || s2 < 0 || s3 < 0 || s4 < 0 || s1 >= n || s2 >= n || s3 >= n || s4 >= n) return -3;
    // The own code: plain Coulomb, the library's original primitive screening, pair data.
    if (!e->eri4_deriv || e->compute2 == nullptr ||
        e->engine.screening_method() != libint2::ScreeningMethod::Original)
      return 2;
    const libint2::Shell& a = b->shells[s1];
    const libint2::Shell& c = b->shells[s2];
    const libint2::Shell& d = b->shells[s3];
    const libint2::Shell& f = b->shells[s4];
    if (!detail::Eri4DerivKernel::takes(a.contr[0].l, c.contr[0].l, d.contr[0].l, f.contr[0].l)) return 2;
    const detail::ShellPairTable* t = basis_pair_table(e, b);
    if (t == nullptr) return 2;
    const libint2::ShellPair* bra =
        t->get(b->shells, static_cast<std::size_t>(s1), static_cast<std::size_t>(s2), e->pair_scratch);
    if (bra == nullptr) return 2;
    if (bra->primpairs.empty()) {
      std::fill(out, out + 12, 0.0);
      return 0;
    }
    const libint2::ShellPair* ket =
        t->get(b->shells, static_cast<std::size_t>(s3), static_cast<std::size_t>(s4), e->pair_scratch);
    if (ket == nullptr) return 2;
    if (ket->primpairs.empty()) {
      std::fill(out, out + 12, 0.0);
      return 0;
    }
    return e->eri4_deriv->contract(a, c, d, f, *bra, *ket, e->engine.precision(), weights, out) ? 1 : 0;
  } catch (...) {
    return -3;
  }
}

int scf_engine_own_eri(const EngineHandle* e) { return e != nullptr && e->eri4 ? 1 : 0; }

int scf_engine_use_own_eri(EngineHandle* e, int on) {
  if (e == nullptr || e->family != Family::TwoBody || e->op != 0 || e->centres != 4 ||
      e->deriv != 0)
    return 0;
  try {
    if (on == 0) {
      e->eri4.reset();
      return 0;
    }
    if (!e->eri4 || on == 3) e->eri4 = std::make_unique<detail::Eri4Kernel>();
    if (on == 3) e->eri4->force_portable();
    e->eri4_everywhere = on >= 2;
    return 1;
  } catch (...) {
    return 0;
  }
}

int scf_engine_set_point_charges(EngineHandle* e, const double* charges, int n) {
  try {
    if (e == nullptr || e->table_engine || e->family != Family::OneBody || e->op != 102 || n < 0 ||
        (n > 0 && charges == nullptr))
      return -3;
    std::vector<detail::PointCharge> list(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      list[i] = {charges[4 * i], {charges[4 * i + 1], charges[4 * i + 2], charges[4 * i + 3]}};
    if (!e->own_kernel && n > 0) {
      std::vector<std::pair<double, std::array<double, 3>>> q(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) q[i] = {list[i].q, list[i].r};
      e->engine.set_params(q);
    }
    e->charges = std::move(list);
    return 0;
  } catch (...) {
    return -3;
  }
}

int scf_engine_ncharges(const EngineHandle* e) {
  return e == nullptr ? 0 : static_cast<int>(e->charges.size());
}

namespace {

int multipole(const BasisHandle* b, const double origin[3], int nbf, double* out, int order) {
  const int ncomp = order == 1 ? 3 : 6;
  const int first = order == 1 ? 1 : 4;
  if (b == nullptr || origin == nullptr || nbf < 0 || (nbf > 0 && out == nullptr)) return -1;
  if (nbf != b->nbf) return -1;
  const std::size_t n2 = static_cast<std::size_t>(nbf) * nbf;
  std::fill(out, out + ncomp * n2, 0.0);
  if (b->shells.empty()) return static_cast<int>(ncomp * n2);
  if (b->max_l > LIBINT2_MAX_AM_1emultipole) return -1;
  libint2::Engine engine(order == 1 ? libint2::Operator::emultipole1 : libint2::Operator::emultipole2,
                         std::max(b->max_nprim, 1), b->max_l, 0, 1e-14,
                         std::array<double, 3>{{origin[0], origin[1], origin[2]}});
  std::vector<int> offset(b->shells.size() + 1, 0);
  for (std::size_t s = 0; s < b->shells.size(); ++s) offset[s + 1] = offset[s] + b->dims[s];
  const auto& res = engine.results();
  for (std::size_t s1 = 0; s1 < b->shells.size(); ++s1) {
    for (std::size_t s2 = 0; s2 <= s1; ++s2) {
      engine.compute(b->shells[s1], b->shells[s2]);
      const int n1 = b->dims[s1], nn2 = b->dims[s2];
      for (int c = 0; c < ncomp; ++c) {
        const std::size_t k = static_cast<std::size_t>(first + c);
        if (k >= res.size() || res[k] == nullptr) continue;
        double* m = out + c * n2;
        for (int i = 0; i < n1; ++i)
          for (int j = 0; j < nn2; ++j) {
            const double v = res[k][i * nn2 + j];
            m[static_cast<std::size_t>(offset[s1] + i) * nbf + offset[s2] + j] = v;
            m[static_cast<std::size_t>(offset[s2] + j) * nbf + offset[s1] + i] = v;
          }
      }
    }
  }
  return static_cast<int>(ncomp * n2);
}

}  // namespace

int scf_compute_dipole(const BasisHandle* b, const double origin[3], int nbf, double* out) {
  try {
    return multipole(b, origin, nbf, out, 1);
  } catch (...) {
    return -1;
  }
}

int scf_compute_second_moment(const BasisHandle* b, const double origin[3], int nbf, double* out) {
  try {
    return multipole(b, origin, nbf, out, 2);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"

namespace {

// One cached table set: the one of the directory used last.
std::mutex terfc_tables_mutex;
std::string g_terfc_dir;
std::shared_ptr<const detail::TerfcTableSet> g_terfc_tables;

bool has_tables(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += detail::kTerfcTableSpecs[0].file;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Explicit directory, then QUELIX_TERF_TABLE_DIR (read at every creation), then the
// installed tables, then those of the build tree.
std::string resolve_table_dir(const char* dir) {
  if (dir != nullptr && dir[0] != '\0') return dir;
  const char* env = std::getenv("QUELIX_TERF_TABLE_DIR");
  if (env != nullptr && env[0] != '\0') return env;
#ifdef QUELIX_TERF_INSTALL_DIR
  if (has_tables(QUELIX_TERF_INSTALL_DIR)) return QUELIX_TERF_INSTALL_DIR;
#endif
#ifdef QUELIX_TERF_BUILD_DIR
  if (has_tables(QUELIX_TERF_BUILD_DIR)) return QUELIX_TERF_BUILD_DIR;
#endif
  return {};
}

std::shared_ptr<const detail::TerfcTableSet> get_terfc_tables(const std::string& dir) {
  std::lock_guard<std::mutex> lock(terfc_tables_mutex);
  if (g_terfc_tables && dir == g_terfc_dir) return g_terfc_tables;
  auto set = detail::load_terfc_tables(dir);
  if (!set) return nullptr;
  g_terfc_tables = set;
  g_terfc_dir = dir;
  return set;
}

bool usable_table_engine(const EngineHandle* e) {
  return e != nullptr && e->table_engine != 0 && e->tables != nullptr;
}

const detail::TerfcTableSet* table_set(const EngineHandle* e) {
  return static_cast<const detail::TerfcTableSet*>(e->tables.get());
}

// Count of a 2- or 3-centre block from the handles' function counts.
int table_block_count(const std::vector<int>& dims) {
  long long n = 1;
  for (int d : dims) n *= d;
  return static_cast<int>(n);
}

// Cartesian terf (and, for terfc, Coulomb minus terf) block, then solid harmonics.
// Returns the status of the compute functions.
template <class Cart, class Pure>
int table_block(const EngineHandle* e, bool terfc, int count, bool zero_block_counts, Cart cart,
                Pure pure, double* out) {
  const detail::TerfcTableSet* tables = table_set(e);
  std::vector<double> tf, co;
  const bool have_terf = cart(tables, false, tf);
  bool have = have_terf;
  if (terfc) {
    const bool have_coulomb = cart(nullptr, true, co);
    if (have_coulomb && have_terf) {
      if (co.size() != tf.size()) return -3;
      for (std::size_t i = 0; i < co.size(); ++i) co[i] -= tf[i];
    } else if (have_terf) {
      co = tf;
      for (double& v : co) v = -v;
    }
    have = have_terf || have_coulomb;
    tf.swap(co);
  }
  if (!have && !zero_block_counts) {
    std::fill(out, out + count, 0.0);
    return 0;
  }
  std::vector<double> res;
  pure(tf, res);
  if (res.size() != static_cast<std::size_t>(count)) return -3;
  std::copy(res.begin(), res.end(), out);
  return count;
}

int terf_eri2(EngineHandle* e, const BasisHandle* aux, int P, int Q, double* out, bool terfc) {
  const detail::PlainShell& p = aux->plain[static_cast<std::size_t>(P)];
  const detail::PlainShell& q = aux->plain[static_cast<std::size_t>(Q)];
  const int count = table_block_count({aux->dims[P], aux->dims[Q]});
  // The zero block of a shell without primitives still has its solid-harmonic size.
  std::vector<double> zero(static_cast<std::size_t>(detail::ncart(p.l) * detail::ncart(q.l)), 0.0);
  return table_block(
      e, terfc, count, terfc,
      [&](const detail::TerfcTableSet* t, bool plain, std::vector<double>& o) {
        const bool done = detail::compute_cart_eri2(p, q, t, e->omega, e->distance, plain, o);
        if (!done) o = zero;
        return done;
      },
      [&](const std::vector<double>& c, std::vector<double>& r) {
        detail::transform_cart_to_pure2(p, q, c, r);
      },
      out);
}

int terf_eri3(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1, int s2,
              double* out, bool terfc) {
  const detail::PlainShell& p = aux->plain[static_cast<std::size_t>(P)];
  const detail::PlainShell& x = b->plain[static_cast<std::size_t>(s1)];
  const detail::PlainShell& y = b->plain[static_cast<std::size_t>(s2)];
  const int count = table_block_count({aux->dims[P], b->dims[s1], b->dims[s2]});
  std::vector<double> zero(
      static_cast<std::size_t>(detail::ncart(p.l) * detail::ncart(x.l) * detail::ncart(y.l)), 0.0);
  return table_block(
      e, terfc, count, false,
      [&](const detail::TerfcTableSet* t, bool plain, std::vector<double>& o) {
        const bool done = detail::compute_cart_eri3(p, x, y, t, e->omega, e->distance, plain, o);
        if (!done) o = zero;
        return done;
      },
      [&](const std::vector<double>& c, std::vector<double>& r) {
        detail::transform_cart_to_pure3(p, x, y, c, r);
      },
      out);
}

}  // namespace

extern "C" {

EngineHandle* scf_engine_create_terfc_3center(int, int max_l, const char* dir, double distance,
                                           double omega, double precision) {
  // Terf and Terfc take the same parameters.
  if (!quelix::integrals::kernel_parameters_served(quelix::integrals::OperatorKind::Terfc, omega,
                                                   distance))
    return nullptr;
  try {
    std::lock_guard<std::mutex> lock(libint_ctor_mutex);
    const std::string resolved = resolve_table_dir(dir);
    if (resolved.empty()) return nullptr;
    std::shared_ptr<const detail::TerfcTableSet> tables = get_terfc_tables(resolved);
    if (!tables) return nullptr;
    EngineHandle* h = new (std::nothrow) EngineHandle();
    if (h == nullptr) return nullptr;
    h->table_engine = 1;
    h->distance = distance;
    h->omega = omega;
    h->precision = precision;
    h->max_l = max_l;
    h->tables = tables;
    return h;
  } catch (...) {
    return nullptr;
  }
}
EngineHandle* scf_engine_create_terfc_2center(int max_nprim, int max_l, const char* dir,
                                           double distance, double omega, double precision) {
  return scf_engine_create_terfc_3center(max_nprim, max_l, dir, distance, omega, precision);
}
EngineHandle* scf_engine_create_terf_2center(int max_nprim, int max_l, const char* dir,
                                          double distance, double omega, double precision) {
  EngineHandle* h = scf_engine_create_terfc_3center(max_nprim, max_l, dir, distance, omega, precision);
  if (h) h->terf = 1;
  return h;
}
EngineHandle* scf_engine_create_terf_3center(int max_nprim, int max_l, const char* dir,
                                          double distance, double omega, double precision) {
  return scf_engine_create_terf_2center(max_nprim, max_l, dir, distance, omega, precision);
}

int scf_compute_terf_eri2(EngineHandle* e, const BasisHandle* aux, int P, int Q, double* out) {
  if (!usable_table_engine(e) || !e->terf || aux == nullptr || out == nullptr) return -1;
  try {
    return terf_eri2(e, aux, P, Q, out, false);
  } catch (...) {
    return -3;
  }
}
int scf_compute_terf_eri3(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1,
                          int s2, double* out) {
  if (!usable_table_engine(e) || !e->terf || b == nullptr || aux == nullptr || out == nullptr)
    return -1;
  try {
    return terf_eri3(e, b, aux, P, s1, s2, out, false);
  } catch (...) {
    return -3;
  }
}
int scf_compute_terfc_eri2(EngineHandle* e, const BasisHandle* aux, int P, int Q, double* out) {
  if (!usable_table_engine(e) || aux == nullptr || out == nullptr) return -1;
  try {
    return terf_eri2(e, aux, P, Q, out, true);
  } catch (...) {
    return -3;
  }
}
int scf_compute_terfc_eri3(EngineHandle* e, const BasisHandle* b, const BasisHandle* aux, int P, int s1,
                           int s2, double* out) {
  if (!usable_table_engine(e) || b == nullptr || aux == nullptr || out == nullptr) return -1;
  try {
    return terf_eri3(e, b, aux, P, s1, s2, out, true);
  } catch (...) {
    return -3;
  }
}

}  // extern "C"

namespace quelix::integrals {

const double* solid_harmonic_matrix(int l) {
  static const std::vector<std::vector<double>> tables = [] {
    std::vector<std::vector<double>> t(11);
    for (int L = 0; L <= 10; ++L) {
      const int nc = (L + 1) * (L + 2) / 2;
      t[L].assign(static_cast<std::size_t>(2 * L + 1) * nc, 0.0);
      const auto& coefs = libint2::solidharmonics::SolidHarmonicsCoefficients<double>::instance(L);
      for (int r = 0; r < 2 * L + 1; ++r) {
        const double* v = coefs.row_values(r);
        const unsigned char* idx = coefs.row_idx(r);
        for (int k = 0; k < coefs.nnz(r); ++k) t[L][r * nc + idx[k]] = v[k];
      }
    }
    return t;
  }();
  if (l < 0 || l > 10) return nullptr;
  return tables[l].data();
}

}  // namespace quelix::integrals
