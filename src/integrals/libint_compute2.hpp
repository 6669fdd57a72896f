#pragma once
// The integral library's two-body kernels, Engine::compute2, one instance per
// two-body operator, bra-ket kind and derivative order. The engine's dispatch
// table takes the address of every instance, so any source that calls the engine
// would otherwise compile all eighty of them, which is most of the flat
// interface's build time. Sources that call the engine include this header and
// see the instances as extern; libint_compute2_*.cpp instantiate them, a quarter
// each, in translation units that compile side by side.
//
// Included only by the flat interface (it needs the integral library's headers).

#include <libint2.hpp>

// The instances the dispatch table of the installed library build holds: ten
// two-body operators, four bra-ket kinds, derivative orders 0 and 1. Another
// build of the library needs this list (and the instantiating sources) adjusted.
static_assert(libint2::nopers_2body == 10 && libint2::nbrakets_2body == 4 &&
                  libint2::nderivorders_2body == 2,
              "the list of Engine::compute2 instances does not match the integral library");

#define QUELIX_LIBINT_TWO_BODY_OPERATORS(X, braket, deriv)                                   \
  X(delta, braket, deriv)                                                                    \
  X(coulomb, braket, deriv)                                                                  \
  X(cgtg, braket, deriv)                                                                     \
  X(cgtg_x_coulomb, braket, deriv)                                                           \
  X(delcgtg2, braket, deriv)                                                                 \
  X(r12, braket, deriv)                                                                      \
  X(erf_coulomb, braket, deriv)                                                              \
  X(erfc_coulomb, braket, deriv)                                                             \
  X(stg, braket, deriv)                                                                      \
  X(stg_x_coulomb, braket, deriv)

// All instances of one bra-ket kind.
#define QUELIX_LIBINT_COMPUTE2_OF_BRAKET(X, braket) \
  QUELIX_LIBINT_TWO_BODY_OPERATORS(X, braket, 0)    \
  QUELIX_LIBINT_TWO_BODY_OPERATORS(X, braket, 1)

#define QUELIX_LIBINT_COMPUTE2_SIGNATURE(oper, braket, deriv)                                  \
  const libint2::Engine::target_ptr_vec&                                                       \
  libint2::Engine::compute2<libint2::Operator::oper, libint2::BraKet::braket, deriv>(          \
      const libint2::Shell&, const libint2::Shell&, const libint2::Shell&,                     \
      const libint2::Shell&, const libint2::ShellPair*, const libint2::ShellPair*);

#define QUELIX_LIBINT_EXTERN_COMPUTE2(oper, braket, deriv) \
  extern template QUELIX_LIBINT_COMPUTE2_SIGNATURE(oper, braket, deriv)
#define QUELIX_LIBINT_INSTANTIATE_COMPUTE2(oper, braket, deriv) \
  template QUELIX_LIBINT_COMPUTE2_SIGNATURE(oper, braket, deriv)

QUELIX_LIBINT_COMPUTE2_OF_BRAKET(QUELIX_LIBINT_EXTERN_COMPUTE2, xx_xx)
QUELIX_LIBINT_COMPUTE2_OF_BRAKET(QUELIX_LIBINT_EXTERN_COMPUTE2, xs_xx)
QUELIX_LIBINT_COMPUTE2_OF_BRAKET(QUELIX_LIBINT_EXTERN_COMPUTE2, xx_xs)
QUELIX_LIBINT_COMPUTE2_OF_BRAKET(QUELIX_LIBINT_EXTERN_COMPUTE2, xs_xs)
