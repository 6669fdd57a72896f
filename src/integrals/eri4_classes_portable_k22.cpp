// The per-class kernels with ket angular momenta (2, 2), for any x86-64 processor.
#define ERI4_TABLE_FUNCTION eri4_classes_portable_k22
#define ERI4_LC 2
#define ERI4_LD 2
#include "eri4_classes.inc"
