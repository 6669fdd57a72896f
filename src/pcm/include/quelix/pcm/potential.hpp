#pragma once
// The electrostatics of an AO density seen from probe points, on a nuclear-attraction
// engine whose charge list is one unit positive charge at the probe: the electronic
// potential sum_mu,nu D_mu,nu V_mu,nu(C) (V carries the electrons' negative sign), the
// electronic field at C, and the operator sum_i q_i V^(i) of a set of surface charges.
// Every sum runs over the shell pairs (s, t), t <= s, s ascending then t ascending,
// off-diagonal pairs counted twice, so results do not depend on who calls them.

#include <array>
#include <span>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"

namespace quelix::pcm {

using Point = std::array<double, 3>;

// Replaces the engine's charge list by one charge q at p; the flat interface's status
// (negative on failure).
int set_single_charge(integrals::Engine& engine, const Point& p, double q = 1.0);

// sum_mu,nu D_mu,nu V_mu,nu for the engine's current charge list.
double electronic_potential(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                            const Mat& density);

// -sum_mu,nu D_mu,nu dV_mu,nu/dC for the single charge of a first-derivative engine.
Point electronic_field(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                       const Mat& density);

// Effective nuclear charge: Z less the ECP core electrons, 0 for a ghost atom.
double z_eff(const core::Atom& a);

// Nuclear potential sum_A Z_eff(A)/|p - R_A| over the non-ghost atoms (atom order);
// `nearest` receives the smallest distance to a non-ghost nucleus (infinity if none).
double nuclear_potential(const core::Molecule& mol, const Point& p, double* nearest);

// F += w * block for every shell pair of the engine's current charge list, mirrored so
// that F stays symmetric.
void add_operator(integrals::Engine& engine, const integrals::PreparedBasis& basis, double w,
                  Mat& f);

}  // namespace quelix::pcm
