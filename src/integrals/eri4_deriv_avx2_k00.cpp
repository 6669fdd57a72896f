// The derivative contractions with ket angular momenta (0, 0), for processors with
// AVX2 and FMA (compiled with those instructions enabled; called only where the processor
// has them).
#define ERI4_DERIV_TABLE_FUNCTION eri4_deriv_avx2_k00
#define ERI4_LC 0
#define ERI4_LD 0
#include "eri4_deriv_classes.inc"
