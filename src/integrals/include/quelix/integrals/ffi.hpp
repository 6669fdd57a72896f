#pragma once
// The flat integral interface: plain C functions over opaque basis and engine
// handles and caller-owned arrays. It is the only door to the integral library;
// nothing here lets an exception through.
//
// Conventions shared by every function:
// - int is 32-bit, reals are doubles, positions in bohr, exponents in bohr^-2.
// - Creation functions return a new handle or null (any failure). The caller owns
//   every handle and releases it with the matching destroy function, which accepts null.
// - Compute functions return a status: the number of doubles written (>= 0), 0 for a
//   block the library screened out, -1 for missing/wrong arguments (table engines) and
//   for a caught failure in the two multipole functions, -3 for a caught failure, a
//   block whose size disagrees with the handle, or a shell outside what the engine
//   was created for (angular momentum, primitive count).
// - Shell numbers are 0-based positions in a basis handle and are not range-checked;
//   output arrays belong to the caller and are sized from scf_basis_shell_dims.
// - Block layout: row-major, first shell's functions slowest; value (i1,i2,i3,i4) of a
//   quartet sits at ((i1*N2 + i2)*N3 + i3)*N4 + i4. Within a shell: Cartesian
//   components with the power of x descending, then y descending (d: xx xy xz yy yz zz);
//   pure shells as real solid harmonics m = -l..l.
// - Derivative blocks: ncomp complete blocks one after the other, grouped by centre in
//   the order of the shell arguments (auxiliary shell first in the 2-/3-centre forms),
//   x, y, z within a centre; for nuclear attraction the 3 components of every point
//   charge follow the two basis-function centres, in the order the charges were set.
//   ncomp: 12 quartet, 9 three-centre, 6 two-centre, 6 overlap/kinetic,
//   6 + 3*ncharges nuclear attraction.

#include <cstdint>

extern "C" {

// One shell handed to scf_basis_create.
struct CShell {
  std::int32_t l;               // angular momentum
  std::int32_t nprim;           // number of primitives
  std::int32_t atom;            // index of the centre in the CAtom array
  std::int32_t pure;            // 0 Cartesian, otherwise solid harmonics
  const double* exponents;      // nprim exponents
  const double* coefficients;   // nprim coefficients over normalised primitives
};

// An atom (or point charge): effective charge and position, bohr. The same four-double
// layout (q, x, y, z) is the point-charge record of scf_engine_set_point_charges.
struct CAtom {
  double charge;
  double x;
  double y;
  double z;
};

// Opaque handles.
struct BasisHandle;   // a basis set placed on a molecule; read-only, shareable between threads
struct EngineHandle;  // an integral evaluator for one operator; one thread at a time

// Operator codes accepted by the engine creators.
enum : int {
  SCF_OP_COULOMB = 0,
  SCF_OP_ERF_COULOMB = 1,
  SCF_OP_ERFC_COULOMB = 2,
  SCF_OP_YUKAWA = 3,          // exp(-omega r)/r
  SCF_OP_SLATER_GEMINAL = 4,  // exp(-omega r)
  SCF_OP_OVERLAP = 100,
  SCF_OP_KINETIC = 101,
  SCF_OP_NUCLEAR = 102,       // point charges start empty; see scf_engine_set_point_charges
};

// Initialises the integral library once per process (later calls return at once).
// Callers serialise the first call themselves.
void scf_libint_init(void);

BasisHandle* scf_basis_create(const CShell* shells, int nshells, const CAtom* atoms, int natoms);
void scf_basis_destroy(BasisHandle* basis);
int scf_basis_nbasis(const BasisHandle* basis);
int scf_basis_nshells(const BasisHandle* basis);
// Writes the function count of every shell (2l+1 pure, (l+1)(l+2)/2 Cartesian).
void scf_basis_shell_dims(const BasisHandle* basis, int* out);
// Largest primitive count and angular momentum (0 and 0 for an empty basis).
void scf_basis_max_dims(const BasisHandle* basis, int* max_nprim, int* max_l);

// Engine creators: derivative order 0 or 1; default bra-ket (four shells for two-body,
// two for one-body), xs_xx (3-centre: auxiliary shell in the bra) or xs_xs (2-centre).
// omega is the operator parameter for codes 1..4 and ignored otherwise (null when it is
// outside what the kernels evaluate, see kernel_parameters_served); precision is
// the screening threshold. max_nprim/max_l bound every shell later given to the engine.
EngineHandle* scf_engine_create(int op, int max_nprim, int max_l, double omega, double precision);
EngineHandle* scf_engine_create_deriv(int op, int max_nprim, int max_l, double omega,
                                   double precision);
EngineHandle* scf_engine_create_3center(int op, int max_nprim, int max_l, double omega,
                                     double precision);
EngineHandle* scf_engine_create_2center(int op, int max_nprim, int max_l, double omega,
                                     double precision);
EngineHandle* scf_engine_create_3center_deriv(int op, int max_nprim, int max_l, double omega,
                                           double precision);
// A 3-centre derivative engine for scf_contract_eri3_deriv alone: only the plain
// 3-centre integrals over shells of l + 1 are set up (scf_compute_eri3_deriv refuses it).
EngineHandle* scf_engine_create_3center_deriv_contract(int op, int max_nprim, int max_l,
                                                    double omega, double precision);
EngineHandle* scf_engine_create_2center_deriv(int op, int max_nprim, int max_l, double omega,
                                           double precision);
void scf_engine_destroy(EngineHandle* engine);
// Plain Coulomb four-centre engines (code 0, order 0): quartets whose shells are all of
// l <= 2 go to the own kernel where it is the faster code (on = 1), all of them (on = 2,
// for comparisons; on = 3: with its portable code even where the vector code runs), or
// every quartet to the library (on = 0). Returns 1 when the engine now uses the own
// kernel, 0 otherwise (any other engine: 0, nothing changed).
int scf_engine_use_own_eri(EngineHandle* engine, int on);
// 1 when the engine evaluates such quartets with the own kernel, else 0.
int scf_engine_own_eri(const EngineHandle* engine);

// One-electron block (s1|s2), N1*N2 values; a block the library did not deliver (or a
// nuclear engine without charges) is written as zeros. Returns N1*N2 or -3.
int scf_compute_1e_block(EngineHandle* engine, const BasisHandle* basis, int s1, int s2, double* out);
// First derivatives of a one-electron block: ncomp blocks (6, or 6 + 3*ncharges for
// nuclear attraction). Returns N1*N2*ncomp; -3.
int scf_compute_1e_deriv_block(EngineHandle* engine, const BasisHandle* basis, int s1, int s2,
                               double* out);
// (P|Q) over one basis (normally auxiliary): nP*nQ values, zeros when not delivered.
int scf_compute_eri2(EngineHandle* engine, const BasisHandle* aux_basis, int P, int Q, double* out);
// 6 blocks; 0 with out untouched when screened.
int scf_compute_eri2_deriv(EngineHandle* engine, const BasisHandle* aux_basis, int P, int Q,
                           double* out);
// (P|s1 s2), P-major: nP*N1*N2 values; 0 with out untouched when screened.
int scf_compute_eri3(EngineHandle* engine, const BasisHandle* basis, const BasisHandle* aux_basis, int P,
                     int s1, int s2, double* out);
// 9 blocks (P, s1, s2 centres); 0 with out untouched when screened.
int scf_compute_eri3_deriv(EngineHandle* engine, const BasisHandle* basis, const BasisHandle* aux_basis,
                           int P, int s1, int s2, double* out);
// The 9 sums sum_{p, i, j} weights[p, i, j] d(P_p|s1_i s2_j)/dX (the centres and
// directions of scf_compute_eri3_deriv's blocks, weights laid out as one of its blocks)
// into out; 1, or 0 with out zero when screened. With lone = 0, 1 or 2 (P, s1, s2) the
// other two centres sit on one atom and only their sum is wanted: only the lone centre is
// differentiated, the first of the other two gets minus its sums, the second zeros
// (lone = -1: every centre).
int scf_contract_eri3_deriv(EngineHandle* engine, const BasisHandle* basis, const BasisHandle* aux_basis,
                            int P, int s1, int s2, const double* weights, double* out, int lone);
// (s1 s2|s3 s4); 0 with out untouched when screened.
int scf_compute_eri_quartet(EngineHandle* engine, const BasisHandle* basis, int s1, int s2, int s3,
                            int s4, double* out);
// n quartets (shells[4 t] .. shells[4 t + 3]), block t at out + offsets[t]; sizes[t] its
// value count, 0 when screened (nothing written). Returns 0, or the first negative status.
int scf_compute_eri_quartets(EngineHandle* engine, const BasisHandle* basis, const int* shells, int n,
                             const std::size_t* offsets, double* out, int* sizes);
// 12 blocks; 0 with out untouched when screened.
int scf_compute_eri_deriv_quartet(EngineHandle* engine, const BasisHandle* basis, int s1, int s2,
                                  int s3, int s4, double* out);
// The 12 blocks of scf_compute_eri_deriv_quartet contracted with weights (laid out as one
// of them) into out[12] without forming them, where the own code serves the quartet: 1; 0
// with out zero when screened; 2 with out untouched where it does not (plain Coulomb
// quartets of shells up to d only, not four d; switched off by QUELIX_OWN_ERI, or a
// processor without AVX2 and FMA): compute the blocks instead.
int scf_contract_eri_deriv_quartet(EngineHandle* engine, const BasisHandle* basis, int s1, int s2,
                                   int s3, int s4, const double* weights, double* out);
// Replaces the point charges of a nuclear-attraction engine (plain or derivative):
// n records of four doubles (q, x, y, z). Returns 0; -3 (also for a negative n or an
// engine of another operator).
int scf_engine_set_point_charges(EngineHandle* engine, const double* charges, int n);
// Number of point charges currently set on an engine (0 for engines of other operators);
// callers size derivative buffers (6 + 3*n components) from it.
int scf_engine_ncharges(const EngineHandle* engine);
// Dipole matrices <mu|r - O|nu>, 3 row-major nbf x nbf matrices (x, y, z). Returns 3*nbf^2; -1.
int scf_compute_dipole(const BasisHandle* basis, const double origin[3], int nbf, double* out);
// Second-moment matrices of xx, xy, xz, yy, yz, zz about O: 6 matrices. Returns 6*nbf^2; -1.
int scf_compute_second_moment(const BasisHandle* basis, const double origin[3], int nbf,
                              double* out);

// Engines of the tabulated tempered-erf kernels (2- and 3-centre, no derivatives).
// table_dir may be null (then QUELIX_TERF_TABLE_DIR, then the installed tables, then those
// of the build tree). Null when no usable tables exist or omega, distance lie outside
// what the kernels evaluate (kernel_parameters_served).
EngineHandle* scf_engine_create_terfc_3center(int max_nprim, int max_l, const char* table_dir,
                                           double distance, double omega, double precision);
EngineHandle* scf_engine_create_terfc_2center(int max_nprim, int max_l, const char* table_dir,
                                           double distance, double omega, double precision);
EngineHandle* scf_engine_create_terf_2center(int max_nprim, int max_l, const char* table_dir,
                                          double distance, double omega, double precision);
EngineHandle* scf_engine_create_terf_3center(int max_nprim, int max_l, const char* table_dir,
                                          double distance, double omega, double precision);
int scf_compute_terf_eri2(EngineHandle* engine, const BasisHandle* aux_basis, int P, int Q,
                          double* out);
int scf_compute_terf_eri3(EngineHandle* engine, const BasisHandle* basis, const BasisHandle* aux_basis,
                          int P, int s1, int s2, double* out);
int scf_compute_terfc_eri2(EngineHandle* engine, const BasisHandle* aux_basis, int P, int Q,
                           double* out);
int scf_compute_terfc_eri3(EngineHandle* engine, const BasisHandle* basis, const BasisHandle* aux_basis,
                           int P, int s1, int s2, double* out);

}  // extern "C"

namespace quelix::integrals {

using ::CAtom;
using ::CShell;
using ::BasisHandle;
using ::EngineHandle;

// The solid-harmonic transformation of the library for angular momentum l (0 <= l <= 10):
// a dense row-major (2l+1) x (l+1)(l+2)/2 matrix, pure_m = sum_c C(m, c) cart_c with
// m = -l..l and the Cartesian order above (components without a per-component factor).
// Lives for the whole process.
const double* solid_harmonic_matrix(int l);

}  // namespace quelix::integrals
