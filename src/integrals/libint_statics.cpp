// The interpolation tables of the integral library's Boys and Gm functions, defined
// once here. The headers would otherwise make them constexpr in every source that
// includes them (LIBINT2_CONSTEXPR_STATICS=0 for this component): the tables hold
// close to a million literals, and parsing them dominated the compile of each such
// source. The values, and so every integral, are the same either way.

#include <libint2.hpp>
#include <libint2/statics_definition.h>
