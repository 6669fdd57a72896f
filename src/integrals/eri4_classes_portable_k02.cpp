// The per-class kernels with ket angular momenta (0, 2), for any x86-64 processor.
#define ERI4_TABLE_FUNCTION eri4_classes_portable_k02
#define ERI4_LC 0
#define ERI4_LD 2
#include "eri4_classes.inc"
