#pragma once
// PreparedBasis lives in basis_bridge.hpp; this name is kept for readers who look for it.
#include "quelix/integrals/basis_bridge.hpp"
