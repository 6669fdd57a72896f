#pragma once
// Forces on the embedding charges and the gradient over every real atom of the full
// structure: link-hydrogen rows chain-ruled onto their QM and MM partners (the hydrogen
// sits at R_Q + g (R_M - R_Q)), the gradient of each atom-centred charge onto its atom
// and that of a midpoint charge half onto each end of its bond.
//
// Gradients are dE/dR (hartree/bohr); mm_forces alone returns forces -dE/dR, one row per
// embedding charge in the system's canonical order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelix/core/mat.hpp"
#include "quelix/core/mol.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/mm/mm_forcefield.hpp"
#include "quelix/mm/qmmm_system.hpp"
#include "quelix/scf/config.hpp"

namespace quelix::mm {

using GradientRow = std::pair<std::uint64_t, Vec3>;

// The force of the QM region (electrons and nuclei at `density`) on each embedding charge.
std::vector<Vec3> mm_forces(const QmmmSystem& system, const core::Molecule& qm_mol,
                            const integrals::PreparedBasis& basis, const Mat& density);

// n_atoms x 3 from the QM gradient ((n_qm + n_link) x 3) and the mm_forces rows.
Mat full_gradient(const QmmmSystem& system, const Mat& qm_gradient,
                  const std::vector<Vec3>& forces);
// The same plus an n_atoms x 3 force-field gradient.
Mat full_gradient_with_mm(const QmmmSystem& system, const Mat& qm_gradient,
                          const std::vector<Vec3>& forces, const Mat& mm_gradient);

// Rows of the polarisable sites (full-structure index, gradient).
std::vector<GradientRow> polarizable_site_gradient(const QmmmSystem& system,
                                                   const core::Molecule& qm_mol,
                                                   const integrals::PreparedBasis& basis,
                                                   const Mat& density,
                                                   const core::ExternalPotential* ext,
                                                   const pcm::PolarizableSites& sites,
                                                   const Mat& dipoles);
// Rows of the atoms carrying the embedding charges, from the charges' response to the
// dipoles; `ext` must be the system's own embedding potential.
std::vector<GradientRow> polarizable_charge_gradient_rows(const QmmmSystem& system,
                                                          const core::ExternalPotential& ext,
                                                          const pcm::PolarizableSites& sites,
                                                          const Mat& dipoles);

// --- one embedded calculation --------------------------------------------------------

enum class QmmmMethod : std::uint8_t { Rhf, Uhf, Rks, Uks };

// "rhf", "uhf", "rks", "uks"; nullopt otherwise.
std::optional<QmmmMethod> qmmm_method_from_str(std::string_view text);

// The SCF settings of a Kohn-Sham method: the functional, and Coulomb and exchange
// fitted with the universal set whichever the spin treatment, so that a closed shell
// gives one energy by "rks" and by "uks". Other methods leave the settings as they are.
void apply_kohn_sham_settings(scf::RhfConfig& scf, QmmmMethod method, const std::string& xc);

struct QmmmRunOptions {
  scf::RhfConfig scf;                    // external potential and sites are filled here
  QmmmMethod method = QmmmMethod::Rhf;
  std::optional<std::string> xc;         // Kohn-Sham methods only
  std::optional<double> thole_a;         // absent 2.1304; not > 0 switches damping off
};

struct QmmmRunResult {
  double energy = 0.0;  // SCF energy with embedding and polarisation
  std::uint64_t iterations = 0;
  bool converged = false;
  double e_pol = 0.0;
  MmEnergy mm;                           // zeros (0 x 3 gradient) without a topology
  Mat qm_gradient;                       // (n_qm + n_link) x 3
  std::vector<Vec3> forces;              // on the embedding charges
  Mat full_gradient;                     // n_atoms x 3
  std::optional<Mat> induced_dipoles;    // with polarisable sites
};

// The polarisable settings of a system: absent without a site.
std::optional<pcm::PolarizableSites> polarizable_settings(const QmmmSystem& system,
                                                          std::optional<double> thole_a);

// SCF in the system's embedding (with polarisable sites when the system has some), the QM
// gradient, the charge forces, the optional force field and the full gradient. An
// unrestricted SCF that does not converge is ScfConvergence; a restricted one is
// reported with converged false. Kohn-Sham methods (Rks, Uks) need a functional in
// `xc` and are refused (General) without one.
QmmmRunResult run_qmmm(const core::ParallelContext& ctx, const QmmmSystem& system,
                       const std::string& basis_name, const QmmmRunOptions& options,
                       const MmTopology* topology);

}  // namespace quelix::mm
