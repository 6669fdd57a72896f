#pragma once
// What the unrestricted and restricted open-shell spin policies share.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernel.hpp"
#include "quelix/core/mat.hpp"
#include "quelix/jk/screening.hpp"
#include "fock_assembly.hpp"

namespace quelix::scf::open_shell {

// (n_alpha, n_beta) of nelec electrons in multiplicity m for the loop label
// ("UHF", "ROHF"). Errors: General "{label}: multiplicity must be >= 1",
// "{label}: incompatible nelec={} and multiplicity={}".
std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity);

// The Fock assembly of an open-shell run with the exchange its mix asks for.
FockAssembly fock_assembly(const ScfRun& run, const jk::SchwarzBounds& schwarz);

// E_1 = 1/2 [sum (H + F_alpha) o D_alpha + sum (H + F_beta) o D_beta].
double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta);

// The damping shift of iteration k: sigma0 * err / (err + 0.001) from the
// second iteration on (0 before, and 0 when sigma0 <= 0).
double damped_shift(double sigma0, std::uint64_t k, double err_max);

// add_virtual_projector of a damped shift; nothing when sigma <= 1e-10.
void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual, double sigma);

}  // namespace quelix::scf::open_shell
