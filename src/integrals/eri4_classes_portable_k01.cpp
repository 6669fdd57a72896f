// The per-class kernels with ket angular momenta (0, 1), for any x86-64 processor.
#define ERI4_TABLE_FUNCTION eri4_classes_portable_k01
#define ERI4_LC 0
#define ERI4_LD 1
#include "eri4_classes.inc"
