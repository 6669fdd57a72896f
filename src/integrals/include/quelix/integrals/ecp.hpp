#pragma once
// Effective-core-potential integrals <mu|U_ECP|nu> and their first derivatives.
//
// Two layers. The flat functions quelix_ecp_* take plain arrays of shells and ECP
// centres, return status codes and let no exception escape (the ECP library is reached
// only from their translation unit). The C++ functions below own the input records,
// check the results, turn the Cartesian matrices into matrices over real solid
// harmonics and map derivative centres back to atoms.
//
// Cartesian order inside a shell of angular momentum l: x^a y^b z^c with a from l down
// to 0 and, for each a, b from l - a down to 0 (d: xx xy xz yy yz zz); ncart(l) =
// (l+1)(l+2)/2. Spherical order: m = -l..l, except l = 1, whose three functions are
// x, y, z. Every matrix is dense row-major, rows and columns over the shells in input
// order and over each shell's components.
//
// Distinct centres: the positions of all shells in shell order, then of all ECP
// centres in centre order, keeping a position only when no kept one lies within
// |dx| + |dy| + |dz| < 1e-4 bohr. Derivatives come per distinct centre in that order,
// d/dx, d/dy, d/dz for each.

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quelix/core/basis.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"

extern "C" {

// One contracted Gaussian shell. Coefficients already carry the radial normalisation
// of their primitive (see radial_normalisation).
struct quelix_ecp_gshell {
  std::int32_t l;
  std::int32_t nprim;             // number of exponents
  double center[3];               // bohr
  const double* exponents;        // nprim values
  const double* coefficients;     // nprim values
};

// One ECP centre: nterms Gaussian terms c r^(n-2) exp(-zeta r^2), each in channel l.
// The channel of the highest l is the local part.
struct quelix_ecp_center {
  double center[3];               // bohr
  std::int32_t nterms;
  const std::int32_t* l;          // nterms channel angular momenta
  const std::int32_t* r_power;    // nterms powers n as read (2 for a plain Gaussian)
  const double* exponents;        // nterms values
  const double* coefficients;     // nterms values
};

// Sum of ncart(l) over the shells; 0 when n < 1 or shells is null.
int quelix_ecp_ncart(const quelix_ecp_gshell* shells, int n);

// Number of distinct centres. -1: a count below 1 or a null pointer; -3: failure.
int quelix_ecp_natoms(const quelix_ecp_gshell* shells, int nshells,
                      const quelix_ecp_center* centers, int ncenters);

// Writes the ncart x ncart Cartesian ECP matrix to out. 0 on success; -1 bad
// arguments; -3 size mismatch or failure (a text on standard error).
int quelix_ecp_matrix(const quelix_ecp_gshell* shells, int nshells,
                      const quelix_ecp_center* centers, int ncenters, double* out);

// Writes 3*natoms Cartesian derivative matrices of ncart^2 values each, one after the
// other (distinct centre major, then x, y, z), to out, and the library's centre count
// to natoms_out when it is not null. 0 on success; -1 bad arguments; -3 mismatch or
// failure (a text on standard error).
int quelix_ecp_matrix_deriv(const quelix_ecp_gshell* shells, int nshells,
                            const quelix_ecp_center* centers, int ncenters, double* out,
                            int* natoms_out);

}  // extern "C"

namespace quelix::integrals {

// One basis shell as the ECP integrals need it.
struct EcpGaussianShell {
  std::vector<double> exponents;
  std::vector<double> coefficients;  // basis coefficient times radial_normalisation
  std::array<double, 3> center{};    // bohr
  std::int32_t l = 0;
};

// One atom carrying an ECP: four parallel lists, one entry per term.
struct EcpCenter {
  std::vector<std::int32_t> l;        // channel of the term
  std::vector<std::int32_t> r_power;  // power n as read
  std::vector<double> exponents;
  std::vector<double> coefficients;
  std::array<double, 3> center{};     // bohr
};

// Keeps the plain arrays of one flat call valid. The exponent and coefficient pointers
// point into the owned records, which must outlive the backing.
struct CEcpBacking {
  std::vector<quelix_ecp_gshell> shells;
  std::vector<quelix_ecp_center> centers;
  std::vector<std::vector<std::int32_t>> l_values;  // per centre, copied
  std::vector<std::vector<std::int32_t>> r_powers;  // per centre, copied
};

// Derivative matrices over spherical functions: 3*natoms matrices of nsph^2 values,
// distinct centre major, x, y, z.
struct EcpDerivBlocks {
  std::vector<std::vector<double>> blocks;
  std::size_t natoms = 0;
};

// The distinct centres described at the top of this header, in order.
std::vector<std::array<double, 3>> distinct_centres(const quelix_ecp_gshell* shells, int nshells,
                                                    const quelix_ecp_center* centers,
                                                    int ncenters);

// Factor that makes N r^l exp(-alpha r^2) unit-normalised over r^2 dr.
double radial_normalisation(double alpha, std::int32_t l);

CEcpBacking build_c_arrays(std::span<const EcpGaussianShell> shells,
                           std::span<const EcpCenter> centers);

// nsph^2 values (nsph = sum of 2l+1), row-major. Errors (Libint): empty input,
// a shell with l > 4, a failing flat call.
std::vector<double> ecp_matrix_spherical(std::span<const EcpGaussianShell> shells,
                                         std::span<const EcpCenter> centers);

// Errors (Libint): empty input, l > 4, a failing flat call, disagreeing centre counts.
EcpDerivBlocks ecp_matrix_deriv_spherical(std::span<const EcpGaussianShell> shells,
                                          std::span<const EcpCenter> centers);

// R = Y^T C Y shell block by shell block; every shell must have l <= 4.
std::vector<double> cart_to_sph(std::span<const EcpGaussianShell> shells,
                                std::span<const double> cartesian);

// Coefficient table of the real spherical harmonics of l (0..4) normalised on the unit
// sphere: ncart(l) x (2l+1) values, Cartesian major. Lives for the whole process.
std::span<const double> spherical_table(std::int32_t l);

// For each distinct centre the first atom (atom order) within |dx|+|dy|+|dz| < 1e-4.
// Error (Libint) for a centre that matches no atom.
std::vector<std::size_t> ecp_deriv_atom_ids(std::span<const EcpGaussianShell> shells,
                                            std::span<const EcpCenter> centers,
                                            std::span<const std::array<double, 3>> atoms);

// ---- ECP potential of a molecule ----------------------------------------------

struct EcpInputs {
  std::vector<EcpGaussianShell> shells;  // every shell of every atom, ghosts included
  std::vector<EcpCenter> centers;        // one per non-ghost atom whose element has an ECP
};

// Nothing when no real (non-ghost) atom carries an ECP. A ghost atom keeps its basis
// functions but not its core potential.
std::optional<EcpInputs> build_ecp_inputs(std::span<const core::Atom> atoms,
                                          const core::BasisSet& basis_set);

// V_ECP over the solid harmonics of every shell (2l+1 per shell), or nothing. A failure
// of the integrals is the Libint error "ecp_matrix_spherical failed building V_ECP: ...".
std::optional<Mat> ecp_potential(const core::Molecule& mol, const core::BasisSet& basis_set);

// Per atom (molecule order) dV_ECP/dx, /dy, /dz with respect to the position of the
// derivative centre on that atom, or nothing. Errors are of the Libint variant.
std::optional<std::vector<std::array<Mat, 3>>> ecp_potential_deriv(
    const core::Molecule& mol, const core::BasisSet& basis_set);

}  // namespace quelix::integrals
