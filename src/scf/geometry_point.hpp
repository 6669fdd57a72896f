#pragma once
// One SCF plus its analytic gradient at one geometry, keeping the converged orbitals
// so that a neighbouring geometry of the same molecule can start from them and stay
// on the same electronic state.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/config.hpp"
#include "quelix/scf/result.hpp"

namespace quelix::scf {

struct GeometryPoint {
  double energy = 0.0;
  Mat gradient;  // natoms x 3, hartree / bohr
  // The converged SCF (without its fitting store); its orbitals start a neighbour.
  ScfResult scf;
};

// A neighbouring point's converged state and where the new point lies, for messages.
struct NeighbourState {
  const ScfResult& scf;
  std::string where;  // such as "atom 2 (H) y + 0.005 bohr"
};

// The SCF of `reference` and its gradient at the geometry of `mol`. Without
// `neighbour`, the entry's own route (solve_rhf, solve_uhf, solve_rohf). With it, an
// unrestricted or restricted open-shell SCF starts from the neighbour's orbitals
// carried over to this geometry's basis (carry_orbitals) and keeps that solution when
// it passes the stability check of its entry (solve_uhf_from, solve_rohf_from), else
// takes the entry's full search. A restricted closed shell takes its entry's route
// either way.
// A solution that did not converge is ScfConvergence, whatever the reference.
GeometryPoint evaluate_geometry(const core::ParallelContext& ctx, const core::Molecule& mol,
                                const core::BasisSet& basis_set, const integrals::Operator& op,
                                const RhfConfig& cfg, Spin reference,
                                const std::optional<NeighbourState>& neighbour);

// A basis given by name is loaded at every geometry, as the by-name entries promise (an
// unknown name fails at the first evaluation); a given set is used as it is.
inline core::BasisSet basis_of(const std::string& name) { return core::bundled(name); }
inline const core::BasisSet& basis_of(const core::BasisSet& set) { return set; }

// Orbitals whose columns were orthonormal in the overlap of another geometry, carried
// to the overlap `s` of this one (same basis functions in the same order). `ends`
// splits the leading columns into blocks, [0, ends[0]), [ends[0], ends[1]), ...
// (the occupied and the virtual orbitals of one spin; the closed, open and virtual
// ones of a restricted open shell): each block, with the earlier blocks projected
// out, is Loewdin-orthonormalised in `s`, which keeps the span of every leading set
// of blocks. Columns from the last end on are copied unchanged. A block whose
// overlap is numerically singular (below 1e-10 relative) is a General error.
Mat carry_orbitals(const Mat& c, const Mat& s, const std::vector<std::size_t>& ends);

}  // namespace quelix::scf
