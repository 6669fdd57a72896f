// The flat integral interface over libint2: the only translation unit that includes
// the library's headers. No exception leaves a function of this file.
//
// libint2 guards several caller mistakes only with assert (angular momentum beyond what
// an engine was built for, primitive counts beyond its work space, an engine used for a
// block of another kind, a nuclear engine without charges), so every such case is
// checked here before the library is called.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <libint2.hpp>

#include "onebody_kernel.hpp"
#include "quelix/integrals/ffi.hpp"

namespace detail = quelix::integrals::detail;

struct ScfBasis {
  std::vector<libint2::Shell> shells;     // normalised by the library, input order
  std::vector<detail::PlainShell> plain;  // the same shells for the own one-body kernels
  std::vector<int> dims;                  // functions per shell
  int nbf = 0;
  int max_nprim = 0;
  int max_l = 0;
};

namespace {

enum class Family : std::uint8_t { None, OneBody, TwoBody };

}  // namespace

struct ScfEngine {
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
  std::vector<detail::PointCharge> charges;  // nuclear attraction: the charges as set
  detail::OneBodyDerivKernel kernel;
};

namespace {

std::mutex libint_ctor_mutex;
std::atomic<std::int32_t> libint_init_count{0};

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
  if (centres == 3) return deriv == 0 ? LIBINT2_MAX_AM_3eri : LIBINT2_MAX_AM_eri1;
  return deriv == 0 ? LIBINT2_MAX_AM_2eri : LIBINT2_MAX_AM_2eri1;
}

// Largest angular momentum of the orbital pair of a 3-centre engine.
int library_max_l_3c_pair(int deriv) {
  return deriv == 0 ? LIBINT2_MAX_AM_default : LIBINT2_MAX_AM_eri1;
}

ScfEngine* create_library_engine(int op, int max_nprim, int max_l, double omega,
                                 double precision, int deriv, int centres) noexcept {
  Family family;
  if (is_one_body(op)) {
    if (centres != 2 || (centres == 2 && deriv < 0)) return nullptr;
    family = Family::OneBody;
  } else if (is_two_body(op)) {
    family = Family::TwoBody;
  } else {
    return nullptr;
  }
  if (deriv < 0 || deriv > 1) return nullptr;
  if (max_l > library_max_l(family, centres, deriv)) return nullptr;
  const int nprim = std::max(max_nprim, 1);
  const int lmax = std::max(max_l, 0);
  try {
    std::lock_guard<std::mutex> lock(libint_ctor_mutex);
    std::unique_ptr<ScfEngine> h(new (std::nothrow) ScfEngine());
    if (!h) return nullptr;
    h->family = family;
    h->op = op;
    h->centres = centres;
    h->deriv = deriv;
    h->max_nprim = nprim;
    h->max_l = lmax;
    h->precision = precision;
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
    const libint2::BraKet braket = centres == 4 || (centres == 3 && deriv == 1) ? libint2::BraKet::xx_xx
                                   : centres == 3 ? libint2::BraKet::xs_xx
                                   : centres == 3 ? libint2::BraKet::xs_xx
                                                  : libint2::BraKet::xs_xs;
    const auto oper = library_operator(op);
    if (op == 0) {
      h->engine = libint2::Engine(oper, nprim, lmax, deriv, precision, libint2::operator_traits<libint2::Operator::coulomb>::default_params(), braket);
    } else {
      h->engine = libint2::Engine(oper, nprim, lmax, deriv, precision, omega, braket);
    }
    return h.release();
  } catch (...) {
    return nullptr;
  }
}

bool shell_fits(const ScfEngine* e, const libint2::Shell& s, int lmax) {
  return static_cast<int>(s.alpha.size()) <= e->max_nprim && s.contr[0].l <= e->max_l &&
         s.contr[0].l <= lmax;
}

int block_count(const ScfBasis* b, int s1, int s2) { return b->dims[s1] * b->dims[s2]; }

bool is_one_body_engine(const ScfEngine* e, int deriv) {
  return e && !e->table_engine && e->family == Family::OneBody && e->deriv == deriv;
}

bool is_two_body_engine(const ScfEngine* e, int centres, int deriv) {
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
int plain_block_zero_filled(ScfEngine* e, const libint2::Shell& a, const libint2::Shell& b,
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
ScfBasis* scf_basis_create(const CShell* shells, int nshells, const CAtom* atoms, int natoms) {
  if (nshells < 0 || natoms < 0) return nullptr;
  if ((nshells > 0 && shells == nullptr) || (natoms > 0 && atoms == nullptr)) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(libint_ctor_mutex);
    std::unique_ptr<ScfBasis> h(new (std::nothrow) ScfBasis());
    if (!h) return nullptr;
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
      h->shells.push_back(std::move(sh));
      h->plain.push_back(std::move(ps));
    }
    return h.release();
  } catch (...) {
    return nullptr;
  }
}

#pragma GCC diagnostic pop

void scf_basis_destroy(ScfBasis* basis) { delete basis; }

int scf_basis_nbasis(const ScfBasis* basis) { return basis->nbf; }

int scf_basis_nshells(const ScfBasis* basis) { return static_cast<int>(basis->shells.size()); }

void scf_basis_shell_dims(const ScfBasis* basis, int* out) {
  std::copy(basis->dims.begin(), basis->dims.end(), out);
}

void scf_basis_max_dims(const ScfBasis* basis, int* max_nprim, int* max_l) {
  *max_nprim = basis->max_nprim;
  *max_l = basis->max_l;
}

ScfEngine* scf_engine_create(int op, int max_nprim, int max_l, double omega, double precision) {
  return create_library_engine(op, max_nprim, max_l, omega, precision, 0,
                               is_one_body(op) ? 2 : 4);
}

ScfEngine* scf_engine_create_deriv(int op, int max_nprim, int max_l, double omega,
                                   double precision) {
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1,
                               is_one_body(op) ? 2 : 4);
}

ScfEngine* scf_engine_create_3center(int op, int max_nprim, int max_l, double omega,
                                     double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 0, 3);
}

ScfEngine* scf_engine_create_2center(int op, int max_nprim, int max_l, double omega,
                                     double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 0, 2);
}

ScfEngine* scf_engine_create_3center_deriv(int op, int max_nprim, int max_l, double omega,
                                           double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1, 3);
}

ScfEngine* scf_engine_create_2center_deriv(int op, int max_nprim, int max_l, double omega,
                                           double precision) {
  if (!is_two_body(op)) return nullptr;
  return create_library_engine(op, max_nprim, max_l, omega, precision, 1, 2);
}

void scf_engine_destroy(ScfEngine* engine) { delete engine; }

int scf_compute_1e_block(ScfEngine* e, const ScfBasis* b, int s1, int s2, double* out) {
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

int scf_compute_1e_deriv_block(ScfEngine* e, const ScfBasis* b, int s1, int s2, double* out) {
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

int scf_compute_eri2(ScfEngine* e, const ScfBasis* aux, int P, int Q, double* out) {
  try {
    if (!is_two_body_engine(e, 2, 0) || aux == nullptr || out == nullptr) return -3;
    const libint2::Shell& p = aux->shells[P];
    const libint2::Shell& q = aux->shells[Q];
    const int lmax = library_max_l(Family::TwoBody, 2, 0);
    if (!shell_fits(e, p, lmax) || !shell_fits(e, q, lmax)) return -3;
    return plain_block_zero_filled(e, p, q, block_count(aux, P, Q), out);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri2_deriv(ScfEngine* e, const ScfBasis* aux, int P, int Q, double* out) {
  try {
    if (!is_two_body_engine(e, 2, 1) || aux == nullptr || out == nullptr) return -3;
    const libint2::Shell& p = aux->shells[P];
    const libint2::Shell& q = aux->shells[Q];
    const int lmax = library_max_l(Family::TwoBody, 2, 1);
    if (!shell_fits(e, p, lmax) || !shell_fits(e, q, lmax)) return -3;
    const int count = block_count(aux, P, Q);
    const auto& res = e->engine.compute(p, q);
    return copy_results(res, 6, count, out) ? 6 * count : 0;
  } catch (...) {
    return -3;
  }
}

namespace {

int eri3_impl(ScfEngine* e, const ScfBasis* b, const ScfBasis* aux, int P, int s1, int s2,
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
  const int count = aux->dims[P] * b->dims[s1] * b->dims[s2];
  const auto& res = e->engine.compute(p, libint2::Shell::unit(), m, n);
  if (deriv == 0) return copy_results(res, 1, count, out) ? count : 0;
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

int quartet_impl(ScfEngine* e, const ScfBasis* b, int s1, int s2, int s3, int s4, double* out,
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
  const int count = b->dims[s1] * b->dims[s2] * b->dims[s3] * b->dims[s4];
  const std::size_t ncomp = deriv == 0 ? 1 : 12;
  const auto& res = e->engine.compute(a, c, d, f);
  return copy_results(res, ncomp, count, out) ? static_cast<int>(ncomp) * count : 0;
}

}  // namespace

int scf_compute_eri3(ScfEngine* e, const ScfBasis* b, const ScfBasis* aux, int P, int s1, int s2,
                     double* out) {
  try {
    return eri3_impl(e, b, aux, P, s1, s2, out, 0);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri3_deriv(ScfEngine* e, const ScfBasis* b, const ScfBasis* aux, int P, int s1,
                           int s2, double* out) {
  try {
    return eri3_impl(e, b, aux, P, s1, s2, out, 1);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri_quartet(ScfEngine* e, const ScfBasis* b, int s1, int s2, int s3, int s4,
                            double* out) {
  try {
    return quartet_impl(e, b, s1, s2, s3, s4, out, 0);
  } catch (...) {
    return -3;
  }
}

int scf_compute_eri_deriv_quartet(ScfEngine* e, const ScfBasis* b, int s1, int s2, int s3, int s4,
                                  double* out) {
  try {
    return quartet_impl(e, b, s1, s2, s3, s4, out, 1);
  } catch (...) {
    return -3;
  }
}

int scf_engine_set_point_charges(ScfEngine* e, const double* charges, int n) {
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

int scf_engine_ncharges(const ScfEngine* e) {
  return e == nullptr ? 0 : static_cast<int>(e->charges.size());
}

namespace {

int multipole(const ScfBasis* b, const double origin[3], int nbf, double* out, int order) {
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

int scf_compute_dipole(const ScfBasis* b, const double origin[3], int nbf, double* out) {
  try {
    return multipole(b, origin, nbf, out, 1);
  } catch (...) {
    return -1;
  }
}

int scf_compute_second_moment(const ScfBasis* b, const double origin[3], int nbf, double* out) {
  try {
    return multipole(b, origin, nbf, out, 2);
  } catch (...) {
    return -1;
  }
}

// Tabulated tempered-erf kernels: not built into this interface yet, so no usable table
// set exists and every creator reports it the way a missing table directory is reported.
ScfEngine* scf_engine_create_terfc_3center(int, int, const char*, double, double, double) {
  return nullptr;
}
ScfEngine* scf_engine_create_terfc_2center(int max_nprim, int max_l, const char* dir,
                                           double distance, double omega, double precision) {
  return scf_engine_create_terfc_3center(max_nprim, max_l, dir, distance, omega, precision);
}
ScfEngine* scf_engine_create_terf_2center(int max_nprim, int max_l, const char* dir,
                                          double distance, double omega, double precision) {
  ScfEngine* h = scf_engine_create_terfc_3center(max_nprim, max_l, dir, distance, omega, precision);
  if (h) h->terf = 1;
  return h;
}
ScfEngine* scf_engine_create_terf_3center(int max_nprim, int max_l, const char* dir,
                                          double distance, double omega, double precision) {
  return scf_engine_create_terf_2center(max_nprim, max_l, dir, distance, omega, precision);
}

namespace {
bool usable_table_engine(const ScfEngine* e) {
  return e != nullptr && e->table_engine != 0 && e->tables != nullptr;
}
}  // namespace

int scf_compute_terf_eri2(ScfEngine* e, const ScfBasis* aux, int, int, double* out) {
  if (!usable_table_engine(e) || !e->terf || aux == nullptr || out == nullptr) return -1;
  return -3;
}
int scf_compute_terf_eri3(ScfEngine* e, const ScfBasis* b, const ScfBasis* aux, int, int, int,
                          double* out) {
  if (!usable_table_engine(e) || !e->terf || b == nullptr || aux == nullptr || out == nullptr)
    return -1;
  return -3;
}
int scf_compute_terfc_eri2(ScfEngine* e, const ScfBasis* aux, int, int, double* out) {
  if (!usable_table_engine(e) || aux == nullptr || out == nullptr) return -1;
  return -3;
}
int scf_compute_terfc_eri3(ScfEngine* e, const ScfBasis* b, const ScfBasis* aux, int, int, int,
                           double* out) {
  if (!usable_table_engine(e) || b == nullptr || aux == nullptr || out == nullptr) return -1;
  return -3;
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
