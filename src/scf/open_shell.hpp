#pragma once
// What the unrestricted and restricted open-shell spin policies share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/jk/screening.hpp"
#include "quelix/scf/result.hpp"
#include "fock_assembly.hpp"

namespace quelix::scf::open_shell {

// (n_alpha, n_beta) of nelec electrons in multiplicity m for the loop label
// ("UHF", "ROHF"). Errors: General "{label}: multiplicity must be >= 1",
// "{label}: incompatible nelec={} and multiplicity={}".
std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity);

// The Fock assembly of an open-shell run with the exchange its mix asks for.
FockAssembly fock_assembly(const ScfRun& run, const jk::SchwarzBounds& schwarz);

// The result of an open-shell run: total density D_alpha + D_beta, the alpha (or
// common) orbitals, energies and Fock matrix; converged exactly for the exit
// Converged. The unrestricted caller adds its beta members.
ScfResult open_shell_result(Spin spin, ScfExit exit, Mat d_alpha, Mat d_beta,
                            std::vector<double> eps, Mat mos, Mat fock, double energy,
                            std::uint64_t iterations, std::uint64_t quartets,
                            std::optional<Mat> induced_dipoles);

// The classic starts of an open-shell run: the superposition of atomic densities,
// the core Hamiltonian and the generalised Wolfsberg-Helmholz guess (formed above the
// loops and the atomic-density guess, in open_shell_start.hpp).
enum class Start : std::uint8_t { AtomicDensities, CoreHamiltonian, WolfsbergHelmholz };

// The spin Fock matrices of the spin densities (d_alpha, d_beta): one full build with
// the assembly `fock`. A run started from densities begins from their orbitals.
std::pair<Mat, Mat> spin_focks(const ScfRun& run, FockAssembly& fock, const Mat& d_alpha,
                               const Mat& d_beta);

// The energy of the determinant of the spin densities (d_alpha, d_beta) with the
// exchange-correlation term and the nuclear repulsion, without environment terms: one
// Fock build with the assembly `fock`.
double determinant_energy(const ScfRun& run, FockAssembly& fock, const Mat& d_alpha,
                          const Mat& d_beta);

// What one loop saw beside its result, for the policy above the loops: the lowest
// energy of any iteration with the orbitals it was built from (every iteration's
// energy is that of a real determinant, so no minimum the run returns may lie above
// it), and the last energy and density changes.
struct LoopRecord {
  double lowest_energy = std::numeric_limits<double>::infinity();
  Mat lowest_alpha, lowest_beta;  // restricted open shell: the common orbitals in alpha
  double last_de = std::numeric_limits<double>::quiet_NaN();
  double last_drms = std::numeric_limits<double>::quiet_NaN();
  // The spin Fock matrices of the last iteration (restricted open shell: the
  // stability check of a converged solution needs them).
  Mat fock_alpha, fock_beta;
  // Whether the converged determinant is not the aufbau one of its effective Fock
  // matrix (restricted open shell); the policy says so of the answer alone.
  bool non_aufbau = false;

  // Set by the policy for a loop that competes with solutions already in hand: asked at
  // every iteration with its energy, the largest element of its orbital gradient and its
  // spin densities, true ends the loop (Abandoned).
  std::function<bool(double energy, double err_max, const Mat& d_alpha, const Mat& d_beta)>
      abandon;

  // Keeps `energy` and the orbitals when it is the lowest so far.
  void offer(double energy, const Mat& alpha, const Mat* beta);
  // Throws Abandoned when `abandon` says the loop has nothing more to tell.
  void ask(double energy, double err_max, const Mat& d_alpha, const Mat& d_beta) const;
};

// The end of a loop that `LoopRecord::abandon` called off: a General error of its own
// type, which the policy that set the predicate catches.
class Abandoned : public QuelixError {
 public:
  Abandoned() : QuelixError(QuelixError::general("open-shell loop abandoned")) {}
};

// E_1 = 1/2 [sum (H + F_alpha) o D_alpha + sum (H + F_beta) o D_beta].
double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta);

// The damping shift of iteration k: sigma0 * err / (err + 0.001) from the
// second iteration on (0 before, and 0 when sigma0 <= 0).
double damped_shift(double sigma0, std::uint64_t k, double err_max);

// add_virtual_projector of a damped shift; nothing when sigma <= 1e-10.
void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual, double sigma);

// Whether the orbital-Hessian products describe the run's energy, so that a stability
// check of its converged solution means something: no maximum-overlap or fractional
// occupations (chosen on purpose), no range separation or meta-GGA (no products for
// them), no continuum or polarisable environment (its response is not in them).
bool stability_checked(const ScfRun& run);

}  // namespace quelix::scf::open_shell
