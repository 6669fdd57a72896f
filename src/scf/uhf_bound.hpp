#pragma once
// The variational bound of the unrestricted answer of an open shell.

#include "quelix/scf/result.hpp"

namespace quelix::scf {

// A converged unrestricted answer more than kLowerBy above `rohf_energy`, the energy of
// a restricted open-shell determinant of the same molecule, is an excited state: it
// comes back not converged (exit Stalled), after a "UHF warning: the unrestricted
// solution ... lies above the restricted open-shell one ..." line when `speak` is set.
// Anything else is left as it is.
void bound_by_restricted_open_shell(ScfResult& best, double rohf_energy, bool speak);

}  // namespace quelix::scf
