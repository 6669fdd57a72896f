#pragma once
// The free-atom runs of the command's Hirshfeld and dispersion steps: the library's
// (quelix/props/proatom.hpp), under the names the arms use.

#include "quelix/props/proatom.hpp"
#include "quelix/rpa/polarizability.hpp"

namespace quelix::cli {

using FreeAtomEnv = props::FreeAtomEnv;

inline rpa::ProatomProvider make_proatom_provider(const FreeAtomEnv& env) {
  return props::free_atom_proatom_provider(env);
}

}  // namespace quelix::cli
