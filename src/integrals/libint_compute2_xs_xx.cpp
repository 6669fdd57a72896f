// The integral library's three-centre (one bra function, ket pair) kernels of every two-body
// operator, plain and first derivatives (see libint_compute2.hpp).

#include "libint_compute2.hpp"

QUELIX_LIBINT_COMPUTE2_OF_BRAKET(QUELIX_LIBINT_INSTANTIATE_COMPUTE2, xs_xx)
