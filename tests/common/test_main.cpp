// The entry point of every test executable. BLAS threading starts as the module's
// import sets it: without this the library would start with one thread per processor,
// and BLAS calls made inside pool tasks would run with whatever count concurrent
// scopes happened to leave, so results would depend on the interleaving.

#include <gtest/gtest.h>

#include "quelix/core/blas_threads.hpp"

int main(int argc, char** argv) {
  quelix::core::init_threading();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
