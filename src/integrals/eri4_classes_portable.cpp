// The per-class kernels for any x86-64 processor.
#define ERI4_TABLE_FUNCTION eri4_classes_portable
#include "eri4_classes.inc"
