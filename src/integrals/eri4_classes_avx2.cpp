// The per-class kernels for processors with AVX2 and FMA (compiled with those
// instructions enabled; called only where the processor has them).
#define ERI4_TABLE_FUNCTION eri4_classes_avx2
#include "eri4_classes.inc"
