#include "open_shell.hpp"

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/scf/setup.hpp"

namespace quelix::scf::open_shell {

std::pair<std::size_t, std::size_t> spin_counts(const char* label, std::int64_t nelec,
                                                std::int64_t multiplicity) {
  if (multiplicity < 1)
    throw QuelixError::general(fmt::format("{}: multiplicity must be >= 1", label));
  const std::int64_t unpaired = multiplicity - 1;
  if (nelec < unpaired || (nelec - unpaired) % 2 != 0)
    throw QuelixError::general(
        fmt::format("{}: incompatible nelec={} and multiplicity={}", label, nelec, multiplicity));
  const auto n_beta = static_cast<std::size_t>((nelec - unpaired) / 2);
  return {n_beta + static_cast<std::size_t>(unpaired), n_beta};
}

FockAssembly fock_assembly(const ScfRun& run, const jk::SchwarzBounds& schwarz) {
  const bool exchange = run.mix.omega > 0.0 || run.mix.x != 0.0;
  return FockAssembly::prepare(run.ctx, run.mol, run.basis, schwarz.op, schwarz, run.cfg, run.mix,
                               exchange, run.setup.budget_bytes, run.setup.rsh_dfk.get(), nullptr,
                               Spin::Unrestricted);
}

double open_shell_energy(const Mat& h, const Mat& f_alpha, const Mat& f_beta, const Mat& d_alpha,
                         const Mat& d_beta) {
  double ea = 0.0;
  double eb = 0.0;
  const double* ph = h.data();
  const double* pfa = f_alpha.data();
  const double* pfb = f_beta.data();
  const double* pda = d_alpha.data();
  const double* pdb = d_beta.data();
  for (Eigen::Index i = 0; i < h.size(); ++i) {
    ea += (ph[i] + pfa[i]) * pda[i];
    eb += (ph[i] + pfb[i]) * pdb[i];
  }
  return 0.5 * (ea + eb);
}

double damped_shift(double sigma0, std::uint64_t k, double err_max) {
  if (k < 2 || !(sigma0 > 0.0)) return 0.0;
  return sigma0 * err_max / (err_max + 0.001);
}

void add_virtual_shift(Mat& f, const Mat& s, const Mat& c, std::size_t first_virtual,
                       double sigma) {
  if (!(sigma > 1e-10)) return;
  add_virtual_projector(f, s, c, first_virtual, sigma);
}

}  // namespace quelix::scf::open_shell
