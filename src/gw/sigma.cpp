/*
 * Computes quasiparticle energies from a correlation self-energy that is sampled on the imaginary
 * axis, continued to real energies by a Padé fraction and solved by damped Newton steps, or from
 * static COHSEX sums. Drivers project the three-index tensor onto the screening modes, solve a
 * window of orbitals in parallel against energies held fixed for the sweep, then merge the
 * solutions serially into a GwResult. They differ in what they feed back: nothing, the energies of
 * G, or those energies and the screening too. Open-shell drivers run the same solves per spin over
 * one shared screening. Results and v_xc use full MO numbers; tensors and the exchange diagonal
 * leave out the frozen core.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <variant>

#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/gw/gw.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/rpa/quadrature.hpp"

namespace quelix::gw {

using core::QuelixError;

namespace {

// (num * conj(den)) / |den|^2 without rescaling, so that a zero denominator shows
// as infinite or NaN parts instead of being guarded.
Complex plain_div(Complex num, Complex den) {
  // This sum underflows to zero for a tiny but non-zero den, such as 1e-170. PadeCF::fit then
  // depends on the infinite or NaN parts that follow, because its own test for a zero denominator
  // lets such a value through.
  const double d = den.real() * den.real() + den.imag() * den.imag();
  const Complex t = num * std::conj(den);
  return {t.real() / d, t.imag() / d};
}

std::string complex_debug(Complex v) {
  return fmt::format("Complex {{ re: {}, im: {} }}", v.real(), v.imag());
}

}  // namespace

// Thiele recursion: order p turns the samples g into (g[p-1] - g[k]) / ((z[k] - z[p-1]) * g[k]),
// and its entry at k = p becomes coefficient a[p]. With z = 0, 1 and f = 2, 1 it gives a[0] = 2
// and a[1] = (2 - 1) / (1 * 1) = 1; eval at 1 then returns 2 / (1 + 1 * 1) = 1, the second sample.
// The order of the points matters, since each order divides by the distance to the point before.
PadeCF PadeCF::fit(std::vector<Complex> z, const std::vector<Complex>& f) {
  QUELIX_ASSERT(z.size() == f.size(), "Padé fit: z and f length mismatch");
  const std::size_t n = z.size();
  QUELIX_ASSERT(n >= 1, "Padé fit: no support points");
  std::vector<Complex> g = f;
  std::vector<Complex> a(n, Complex(0.0, 0.0));
  a[0] = f[0];
  for (std::size_t p = 1; p < n; ++p) {
    // Entries below p stay zero and are not read again: the next order starts from gn[p] and the
    // samples after it.
    std::vector<Complex> gn(n, Complex(0.0, 0.0));
    for (std::size_t k = p; k < n; ++k) {
      const Complex dz = z[k] - z[p - 1];
      const Complex den = dz * g[k];
      // A repeated point is not the only way to get here. Once the lower orders reproduce sample k
      // exactly, g[k] is zero, so non-zero constant data with three or more points makes every
      // order-1 entry zero and throws at p = 2.
      if (den.real() == 0.0 && den.imag() == 0.0) {
        throw QuelixError::convergence(fmt::format(
            "Padé fit: degenerate Thiele recursion at order p={}, sample k={} (den=0 — repeated "
            "support point z[{}]==z[{}], or g_prev[{}] hit a continued-fraction pole); cannot "
            "continue analytic continuation",
            p, k, k, p - 1, k));
      }
      const Complex v = plain_div(g[p - 1] - g[k], den);
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) {
        throw QuelixError::convergence(fmt::format(
            "Padé fit: non-finite Thiele coefficient at order p={}, sample k={} (got {}); "
            "refusing to propagate NaN/Inf into GW self-energy",
            p, k, complex_debug(v)));
      }
      gn[k] = v;
    }
    a[p] = gn[p];
    g = std::move(gn);
  }
  return PadeCF{std::move(z), std::move(a)};
}

// Evaluates the fraction from its innermost term outwards, so one running denominator is enough.
// The loop ends at k = 1, which also keeps the unsigned counter from wrapping; a single
// coefficient skips it and gives the constant a[0]. A zero denominator on the way yields infinite
// or NaN parts, which the callers have to test for.
Complex PadeCF::eval(Complex x) const {
  const std::size_t n = a.size();
  QUELIX_ASSERT(n > 0, "Padé eval: empty continued fraction");
  Complex d(1.0, 0.0);
  for (std::size_t k = n - 1; k >= 1; --k) d = Complex(1.0, 0.0) + plain_div(a[k] * (x - z[k - 1]), d);
  return plain_div(a[0], d);
}

// Correlation self-energy of active orbital n at complex z: for each orbital q, the quadrature sum
// over k of weight * s(q, k) / ((z - e_q)^2 + freq_k^2), times (z - e_q), all summed over q and
// multiplied by -1/pi. One orbital with z - e_q = 1, one frequency 1, weight 1 and s = 1 gives h =
// 2 / 4 = 0.5 and a result of about -0.159. Only the first nq energies are read, and they must be
// in active-orbital order.
Complex sigma_c_at_z(std::size_t n, const Tensor3& projected, const std::vector<Mat>& screening,
                     const std::vector<double>& weights, Complex z,
                     const std::vector<double>& freqs, const std::vector<double>& energies) {
  const std::size_t m = projected.naux;
  const std::size_t d = projected.nq;
  QUELIX_ASSERT(n < projected.np, "sigma_c_at_z: MO index outside the projected tensor");
  const std::size_t nk = freqs.size();
  QUELIX_ASSERT(screening.size() >= nk && weights.size() >= nk, "sigma_c_at_z: quadrature sizes");
  QUELIX_ASSERT(energies.size() >= d, "sigma_c_at_z: energies");
  if (d == 0 || nk == 0) return {0.0, 0.0};
  Mat mn(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(d));
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t q = 0; q < d; ++q)
      mn(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(q)) = projected(a, n, q);
  Mat s = Mat::Zero(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(nk));
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    for (std::size_t k = 0; k < nk; ++k) {
      QUELIX_ASSERT(static_cast<std::size_t>(screening[k].rows()) == m &&
                        static_cast<std::size_t>(screening[k].cols()) == m,
                    "sigma_c_at_z: screening matrix shape");
      // Only the diagonal of mn^T * W * mn is wanted. Multiplying mn elementwise with W * mn and
      // summing down each column gives it without forming the full nq by nq product.
      const Mat x = screening[k] * mn;
      s.col(static_cast<Eigen::Index>(k)) = mn.cwiseProduct(x).colwise().sum().transpose();
    }
  });
  Complex t(0.0, 0.0);
  for (std::size_t q = 0; q < d; ++q) {
    const double a = z.real() - energies[q];
    const double b = z.imag();
    const double f = 2.0 * a * b;
    Complex h(0.0, 0.0);
    for (std::size_t k = 0; k < nk; ++k) {
      // ak + i*f is (a + i*b)^2 + freq^2, and the line for h multiplies by its conjugate over den.
      // Both parts can vanish together only when a is zero, that is when an orbital energy equals
      // the real part of z, so sampling at a chemical potential inside the gap keeps den positive.
      const double ak = a * a - b * b + freqs[k] * freqs[k];
      const double j = weights[k] * s(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(k));
      const double den = ak * ak + f * f;
      h += Complex(ak * j / den, -f * j / den);
    }
    t += Complex(a, b) * h;
  }
  // The constant is 1/pi.
  return -t * 0.3183098861837907;
}

// Chooses which of the 101 grid frequencies support the Padé fit, with 0 meaning 18 points.
// Spacings shrink linearly from the first to two thirds of it at the last, so the picks are denser
// towards the high indices. For 18 points the raw spacings sum to 15, the first becomes 101 / 15 =
// 6.73, and the indices run 1, 8, 14 and so on up to 95. Index 0 is left out here, but is included
// when 101 or more points are asked for.
std::vector<std::size_t> pade_support_indices(std::size_t pade_npts) {
  constexpr std::size_t kT = 101;
  const std::size_t n = pade_npts == 0 ? 18 : pade_npts;
  std::vector<std::size_t> idx;
  if (kT <= n) {
    for (std::size_t i = 0; i < kT; ++i) idx.push_back(i);
    return idx;
  }
  std::vector<double> s(n);
  // A request for one point divides by zero here. The slope is then infinite, s[0] is 0 times
  // infinity, which is NaN, and the NaN test below turns that into index 0.
  const double slope = (2.0 / 3.0 - 1.0) / static_cast<double>(n - 1);
  double w = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = 1.0 + static_cast<double>(i) * slope;
    w += s[i];
  }
  const double t = static_cast<double>(kT);
  double c0 = s[0] / w * t + 0.0;
  double c = c0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) c += s[k] / w * t;
    const double v = std::round(1.0 + c - c0);
    std::size_t i = (std::isnan(v) || v < 0.0) ? 0 : static_cast<std::size_t>(v);
    // The last position can round past the grid: with 100 points it is 1 + 101 - 1.21 = 100.79,
    // which rounds to 101 and is cut to 100.
    i = std::min(i, kT - 1);
    // Positions never decrease, so comparing with the last entry finds every repeat. A repeat
    // would give PadeCF::fit two equal support points and make it throw; dropping it means the
    // list can be shorter than requested.
    if (idx.empty() || idx.back() != i) idx.push_back(i);
  }
  return idx;
}

// Solves x = eps0 + shift + Re Sigma_c(x) for one active orbital. Sigma_c is sampled at mu +
// i*freq, fitted once, and each later evaluation on the real axis uses only the cheap fraction.
// Here n counts from the first active orbital, and energies are those of G, which may differ from
// eps0, the reference energy of the orbital itself.
QpSolution solve_qp_for_mo(std::size_t n, const Tensor3& projected,
                           const std::vector<Mat>& screening, const std::vector<double>& weights,
                           double eps0, double damping, double mu, double shift,
                           const std::vector<double>& freqs, const std::vector<double>& energies,
                           std::size_t pade_npts) {
  // Zero followed by the 100 nodes in ascending order, which makes the 101 entries that
  // pade_support_indices assumes; a change to either length must be made in both. As a
  // function-local static it is built once, even when several workers arrive together.
  static const std::vector<double> grid = [] {
    std::vector<double> g{0.0};
    const auto nodes = rpa::gauss_legendre_nodes(100, 0.5).nodes;
    std::vector<double> sorted(nodes.begin(), nodes.end());
    std::sort(sorted.begin(), sorted.end());
    g.insert(g.end(), sorted.begin(), sorted.end());
    return g;
  }();
  const std::vector<std::size_t> idx = pade_support_indices(pade_npts);
  std::vector<Complex> z;
  std::vector<Complex> f;
  for (const std::size_t i : idx) {
    // Each support point costs one product per frequency; one solve holds many of them,
    // and a stop must not wait for every orbital a worker has begun.
    core::ParallelContext{}.check_interrupted();
    z.emplace_back(mu, grid[i]);
    f.push_back(sigma_c_at_z(n, projected, screening, weights, z.back(), freqs, energies));
  }
  const PadeCF pade = PadeCF::fit(std::move(z), f);
  auto sig = [&](double x) { return pade.eval(Complex(x, 0.0)).real(); };
  // Derivative of x - Sigma_c(x) by a five-point central difference with step 0.05. The divisor is
  // minus twelve steps, so the fraction is already the negative slope: a slope of -0.25 gives 1.25
  // and a Z factor of 0.8.
  auto dfac = [&](double x) {
    return 1.0 + (sig(x - 0.1) + ((8.0 * sig(x + 0.05) - sig(x + 0.1)) - 8.0 * sig(x - 0.05))) /
                     (-0.6000000000000001);
  };
  double zf = 1.0 / dfac(eps0);
  zf = std::max(zf, 0.0);  // NaN stays NaN on either comparison order below
  zf = std::min(zf, 1.5);
  // Damping is held between 0.1 and 1. Near a root the error shrinks by about 1 - lambda per step,
  // so 0.5 leaves roughly 1e-9 of it after thirty steps, while smaller values may use up the
  // iterations first. The clamp passes NaN through, hence the separate test.
  double lambda = std::min(std::max(damping, 0.1), 1.0);
  if (std::isnan(damping)) lambda = 0.1;
  // The start is the linearised solution around eps0, using the clamped Z factor so that a nearly
  // flat derivative cannot throw the first guess far away.
  double x = eps0 + zf * (sig(eps0) + shift);
  bool converged = false;
  for (int it = 0; it < 30; ++it) {
    const double s = sig(x);
    const double dd = dfac(x);
    // A vanishing derivative would make the step huge. The loop stops with the present x and
    // leaves it marked as not converged.
    if (std::abs(dd) < 0.001) break;
    const double step = ((x - eps0 - shift - s) * (-lambda)) / dd;
    x += step;
    // The test applies to the damped step, so the undamped Newton correction still outstanding may
    // be larger by a factor 1 / lambda, ten times at the strongest damping.
    if (std::abs(step) < 1e-7) {
      converged = true;
      break;
    }
  }
  // A NaN iterate never counts as converged.
  if (!std::isfinite(x)) converged = false;
  // The returned Z factor belongs to eps0, not to the final energy, whereas the self-energy is
  // evaluated at the final x.
  return {x, sig(x), zf, converged};
}

void warn_if_unconverged(std::string_view label, const std::vector<std::size_t>& mo_indices,
                         const std::vector<bool>& converged) {
  std::vector<std::size_t> bad;
  std::size_t nfail = 0;
  for (const bool c : converged) nfail += c ? 0 : 1;
  if (nfail == 0) return;
  for (std::size_t k = 0; k < std::min(mo_indices.size(), converged.size()); ++k)
    if (!converged[k]) bad.push_back(mo_indices[k]);
  std::fprintf(stderr,
               "quelix-gw WARNING: %s QP Newton solve did not converge for %zu/%zu state(s) (MO "
               "indices [%s]); returned ε_qp for these states is the last Newton iterate, not a "
               "converged root.\n",
               std::string(label).c_str(), nfail, mo_indices.size(),
               fmt::format("{}", fmt::join(bad, ", ")).c_str());
}

// Chemical potential halfway between the last occupied and the first empty level, where o is the
// number of occupied entries in ascending e. For e = {-0.5, 0.1} and o = 1 it is -0.2. Without
// occupied or without empty levels it falls back to the nearest end of the list, and to zero for
// an empty list.
double mid_gap(const std::vector<double>& e, std::size_t o) {
  if (e.empty()) return 0.0;
  if (o == 0) return e.front();
  if (o >= e.size()) return e.back();
  return (e[o - 1] + e[o]) * 0.5;
}

namespace {

struct Window {
  // Full MO numbers; entry k of both vectors describes the same orbital.
  std::vector<std::size_t> mos;
  std::vector<double> shift;  // Sigma_x - v_xc, or 0 for Hartree–Fock
};

// Builds the half-open window [lo, hi). The two inputs are numbered differently: with two frozen
// orbitals, MO 5 reads sx[3] but v_xc entry 5. Callers must keep hi within the MO count, as
// run_u_gw does for a window given by the user; lo equal to hi gives an empty window.
Window make_window(const MoB& mob, const std::vector<double>& sx, std::size_t lo, std::size_t hi,
                   const std::optional<std::vector<double>>& vxc) {
  Window w;
  for (std::size_t n = lo; n < hi; ++n) {
    if (n < mob.frozen_core)
      throw QuelixError::general(fmt::format("qp_mos index {} is in the frozen-core block", n));
    w.mos.push_back(n);
    const std::size_t j = n - mob.frozen_core;
    if (vxc) {
      QUELIX_ASSERT(n < vxc->size(), "v_xc diagonal shorter than the MO window");
      w.shift.push_back(sx[j] - (*vxc)[n]);
    } else {
      w.shift.push_back(0.0);
    }
  }
  return w;
}

// Everything one sweep of quasiparticle solves needs besides the energies of G.
struct Screening {
  // These pointers own nothing: the tensor and the PDEP result behind them must stay in place and
  // unmoved until the last solve has returned.
  const Tensor3* projected;
  const std::vector<Mat>* matrices;
  const std::vector<double>* weights;
  const std::vector<double>* freqs;
};

// Takes addresses inside both arguments, so neither may be a temporary that ends before the view
// is used. It throws when the frequency-dependent matrices are absent, which makes the call useful
// as a test by itself, as FixedSpins does.
Screening screening_of(const Tensor3& m, const rpa::PdepRpaResult& pdep) {
  if (!pdep.inv_dielectric_freq) {
    throw QuelixError::general(
        "PDEP result missing inv_dielectric_freq (GW requires the dense χ₀ path)");
  }
  return {&m, &*pdep.inv_dielectric_freq, &pdep.quad_weights, &pdep.quad_freqs};
}

// One sweep: every orbital is solved against the same green energies, so the result does not
// depend on the order in which workers finish. Those energies must cover all active orbitals, not
// just the window, because the self-energy sums over all of them.
std::vector<QpSolution> solve_window(const MoB& mob, const Window& w, const Screening& s,
                                     const std::vector<double>& green, double mu,
                                     const GwOptions& options) {
  std::vector<QpSolution> out(w.mos.size());
  // Each worker keeps its exception in its own slot instead of letting it leave the parallel body.
  // After the loop an interruption is reported first, then the failure with the lowest window
  // position, so the same input reports the same error.
  std::vector<std::exception_ptr> errors(w.mos.size());
  core::pool::parallel_for(0, w.mos.size(), 1, [&](std::size_t k) {
    // Once interrupted, the remaining orbitals are skipped; the check below fails.
    if (core::INTERRUPT.load(std::memory_order_relaxed)) return;
    try {
      const std::size_t j = w.mos[k] - mob.frozen_core;
      out[k] = solve_qp_for_mo(j, *s.projected, *s.matrices, *s.weights, mob.eps[j],
                               options.qp_newton_damp, mu, w.shift[k], *s.freqs, green,
                               options.pade_npts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  });
  core::ParallelContext{}.check_interrupted();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return out;
}

// Starts from the reference state: quasiparticle energies equal the mean-field ones, Z is 1 and
// every state counts as converged. Iterating drivers rely on this, since the first sweep then sees
// the reference energies in G and measures its change against them, and with no sweep at all this
// is the answer.
GwResult initial_result(const MoB& mob, const Window& w, const std::vector<double>& sx) {
  GwResult r;
  r.mo_indices = w.mos;
  for (const std::size_t n : w.mos) {
    const std::size_t j = n - mob.frozen_core;
    r.eps_mf.push_back(mob.eps[j]);
    r.sigma_x.push_back(sx[j]);
    r.eps_qp.push_back(mob.eps[j]);
    r.sigma_c.push_back(0.0);
    r.z_factor.push_back(1.0);
    r.qp_converged.push_back(true);
  }
  return r;
}

// Takes one sweep's solutions into the result; returns max |change| (NaN changes
// are not passed over: they mark the sweep as not converged).
double take_sweep(GwResult& r, const std::vector<QpSolution>& sol) {
  double max_d = 0.0;
  for (std::size_t k = 0; k < sol.size(); ++k) {
    const double d = std::abs(sol[k].energy - r.eps_qp[k]);
    if (std::isnan(d)) max_d = std::numeric_limits<double>::infinity();
    else if (d > max_d) max_d = d;
    // Written here, after the parallel part has ended, because qp_converged is a std::vector<bool>
    // whose neighbouring entries share storage and must not be set from several threads.
    r.eps_qp[k] = sol[k].energy;
    r.sigma_c[k] = sol[k].sigma_c;
    r.z_factor[k] = sol[k].z;
    r.qp_converged[k] = sol[k].converged;
  }
  return max_d;
}

// Energies for G in active-orbital order: updated values inside the window, reference values for
// the orbitals outside it, which therefore never move during self-consistency.
std::vector<double> green_energies(const MoB& mob, const GwResult& r) {
  std::vector<double> g = mob.eps;
  for (std::size_t k = 0; k < r.mo_indices.size(); ++k) g[r.mo_indices[k] - mob.frozen_core] = r.eps_qp[k];
  return g;
}

void check_modes(const rpa::PdepRpaResult& s, const Mat& redressed) {
  if (s.eigenvalues_freq.cols() != redressed.cols()) {
    throw QuelixError::general(
        "pdep eigenvalues_freq mode count does not match dressed eigenpotentials");
  }
}

// One progress line of an outer loop on standard output, when verbose.
void progress(std::string_view label, std::size_t it, double max_d, const GwOptions& options) {
  if (!options.verbose) return;
  std::printf("%s iter=%4zu  max|d_eps_qp|=%s  ev_conv_thresh=%s\n",
              std::string(label).c_str(), it, core::exp_fixed(max_d, 3).c_str(),
              core::exp_fixed(options.ev_conv_thresh, 3).c_str());
  std::fflush(stdout);
}

// What G0W0 and evGW0 share before their sweeps: the exchange diagonal, the projected
// eigenpotentials, the screening view over them, the chemical potential and the window.
// The view points into `projected`, so the record is built in place and never moved.
struct FixedScreeningSetup {
  // The comma expression runs the mode-count check before the exchange diagonal and the costly
  // projection, so mismatched inputs fail early. The view also points into the caller's screening,
  // which must outlive this record's use.
  FixedScreeningSetup(const MoB& mob, const Mat& redressed, const rpa::PdepRpaResult& screening,
                      std::size_t lo, std::size_t hi, const GwOptions& options,
                      const std::optional<std::vector<double>>& vxc)
      : sx((check_modes(screening, redressed), sigma_x_diag(mob))),
        projected(project_b_into_pdep(mob, redressed, options.memory_budget)),
        view(screening_of(projected, screening)),
        mu(mid_gap(mob.eps, mob.n_active_occ)),
        window(make_window(mob, sx, lo, hi, vxc)) {}
  FixedScreeningSetup(const FixedScreeningSetup&) = delete;
  FixedScreeningSetup& operator=(const FixedScreeningSetup&) = delete;

  // Members are initialised in this declaration order, whatever the constructor's list says. The
  // view needs the finished projected tensor and the window needs sx, so the order must be kept.
  const std::vector<double> sx;
  const Tensor3 projected;
  const Screening view;
  const double mu;
  const Window window;
};

}  // namespace

GwResult run_g0w0(const MoB& mob, const Mat& redressed, rpa::PdepRpaResult screening,
                  std::size_t lo, std::size_t hi, const GwOptions& options,
                  const std::optional<std::vector<double>>& vxc) {
  const FixedScreeningSetup g(mob, redressed, screening, lo, hi, options, vxc);
  GwResult r = initial_result(mob, g.window, g.sx);
  take_sweep(r, solve_window(mob, g.window, g.view, mob.eps, g.mu, options));
  warn_if_unconverged("G0W0", r.mo_indices, r.qp_converged);
  // The screening may be moved out only now, since g.view pointed into it during the sweep.
  r.screening = std::move(screening);
  r.n_ev_iter = 0;
  r.outer_converged = true;
  return r;
}

// Feeds the new energies back into G while the screening, projection and chemical potential stay
// fixed. Each sweep still solves around the reference energies; only the energies summed over in
// the self-energy change. With max_ev_iter = 0 the loop is skipped and the reference energies come
// back.
GwResult run_evgw0(const MoB& mob, const Mat& redressed, rpa::PdepRpaResult screening,
                   std::size_t lo, std::size_t hi, const GwOptions& options,
                   const std::optional<std::vector<double>>& vxc) {
  const FixedScreeningSetup g(mob, redressed, screening, lo, hi, options, vxc);
  GwResult r = initial_result(mob, g.window, g.sx);
  for (std::size_t k = 0; k < options.max_ev_iter; ++k) {
    core::ParallelContext{}.check_interrupted();
    const double max_d =
        take_sweep(r, solve_window(mob, g.window, g.view, green_energies(mob, r), g.mu, options));
    progress("evGW0", k, max_d, options);
    // A NaN energy makes max_d infinite, which no threshold exceeds, so such a sweep cannot end
    // the loop as converged. The stored count starts at one while the progress line starts at
    // zero: stopping at k = 2 records 3 sweeps.
    if (options.ev_conv_thresh > max_d) {
      r.n_ev_iter = k + 1;
      break;
    }
    if (k + 1 == options.max_ev_iter) {
      r.n_ev_iter = options.max_ev_iter;
      r.outer_converged = false;
    }
  }
  warn_if_unconverged("evGW0", r.mo_indices, r.qp_converged);
  r.screening = std::move(screening);
  return r;
}

// Updates the energies in both G and the screening. The orbitals, the exchange diagonal, the
// chemical potential and the window are computed once from the reference and stay fixed. Because
// rpa_options serves every later screening run, it must request the inverse dielectric matrices,
// or screening_of throws in the second sweep.
GwResult run_evgw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                  const integrals::PreparedBasis& aux, const integrals::Operator& op,
                  const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                  const MoB& mob, rpa::PdepRpaResult screening, std::size_t lo, std::size_t hi,
                  const GwOptions& options, const std::optional<std::vector<double>>& vxc) {
  scf::ScfResult work = scf;
  rpa::PdepRpaResult cur = std::move(screening);
  Mat redressed = redress_eigenpotentials(mob.metric_inv_sqrt, cur.eigenpotentials);
  const std::vector<double> sx = sigma_x_diag(mob);
  const double mu = mid_gap(mob.eps, mob.n_active_occ);
  const Window w = make_window(mob, sx, lo, hi, vxc);
  GwResult r = initial_result(mob, w, sx);
  r.outer_converged = false;
  for (std::size_t k = 0; k < options.max_ev_iter; ++k) {
    core::ParallelContext{}.check_interrupted();
    // The copy of the SCF result is indexed by full MO number, so the window's numbers are used
    // without subtracting the frozen core.
    for (std::size_t i = 0; i < r.mo_indices.size(); ++i) work.eps[r.mo_indices[i]] = r.eps_qp[i];
    if (k >= 1) {
      // The eigenpotentials belong to the screening just computed, so they must be dressed again
      // with the metric before the next projection. The first sweep skips both and uses the
      // screening passed in.
      cur = rpa::run_pdep_rpa(mol, basis, aux, op, work, rpa_options);
      redressed = redress_eigenpotentials(mob.metric_inv_sqrt, cur.eigenpotentials);
    }
    const Tensor3 m = project_b_into_pdep(mob, redressed, options.memory_budget);
    const Screening s = screening_of(m, cur);
    const double max_d = take_sweep(r, solve_window(mob, w, s, green_energies(mob, r), mu, options));
    progress("evGW ", k, max_d, options);
    // The first sweep cannot count as converged, however small its change, because its screening
    // was still built from the reference energies. With max_ev_iter = 1 the result is therefore
    // always reported as not converged.
    if (k >= 1 && options.ev_conv_thresh > max_d) {
      r.n_ev_iter = k + 1;
      r.outer_converged = true;
      break;
    }
    if (k + 1 == options.max_ev_iter) r.n_ev_iter = options.max_ev_iter;
  }
  warn_if_unconverged("evGW", r.mo_indices, r.qp_converged);
  r.screening = std::move(cur);
  return r;
}

// Returns the screened-exchange and Coulomb-hole diagonals over all active orbitals, with w
// holding one weight per mode. The first sums squared projections over occupied orbitals, the
// second over all active ones with half the weight. For a single mode with w = -0.2, an occupied
// sum of 0.5 and a full sum of 2 they are +0.1 and -0.2.
std::pair<std::vector<double>, std::vector<double>> cohsex_pieces(const MoB& mob,
                                                                  const Tensor3& p,
                                                                  const std::vector<double>& w) {
  const std::size_t d = mob.nmo_active;
  std::vector<double> sex(d, 0.0);
  std::vector<double> coh(d, 0.0);
  auto one = [&](std::size_t q) {
    double sx = 0.0;
    double ch = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      double so = 0.0;
      for (std::size_t i = 0; i < mob.n_active_occ; ++i) so += p(k, q, i) * p(k, q, i);
      double sa = 0.0;
      for (std::size_t r = 0; r < d; ++r) sa += p(k, q, r) * p(k, q, r);
      sx -= so * w[k];
      ch += (w[k] * 0.5) * sa;
    }
    sex[q] = sx;
    coh[q] = ch;
  };
  // Small cases run in a plain loop. In the parallel one each q writes its own entries of sex and
  // coh, so no lock is needed.
  if (d < 8) {
    for (std::size_t q = 0; q < d; ++q) one(q);
  } else {
    core::pool::parallel_for(0, d, 1, one);
  }
  return {std::move(sex), std::move(coh)};
}

// Static self-energy, with no energy to solve for: each result is the mean-field energy plus both
// pieces plus the shift. No Newton step runs, so the Z factors of 1 and the converged flags from
// initial_result remain as they are.
GwResult run_cohsex(const MoB& mob, const Mat& redressed, rpa::PdepRpaResult screening,
                    std::size_t lo, std::size_t hi, const GwOptions& options,
                    const std::optional<std::vector<double>>& vxc) {
  const std::vector<double> sx = sigma_x_diag(mob);
  std::vector<double> w;
  // The weight is the mode's inverse static eigenvalue minus one, so an eigenvalue of 1.25 gives
  // 0.8 - 1 = -0.2 and an eigenvalue of 1 contributes nothing.
  for (const double l : screening.eigenvalues_static) w.push_back(1.0 / l - 1.0);
  QUELIX_ASSERT(static_cast<std::size_t>(redressed.cols()) == w.size(),
                "COHSEX: eigenpotential count");
  const Tensor3 p = project_b_into_pdep(mob, redressed, options.memory_budget);
  const auto [sex, coh] = cohsex_pieces(mob, p, w);
  const Window win = make_window(mob, sx, lo, hi, vxc);
  GwResult r = initial_result(mob, win, sx);
  for (std::size_t k = 0; k < win.mos.size(); ++k) {
    const std::size_t j = win.mos[k] - mob.frozen_core;
    r.sigma_c[k] = sex[j] + coh[j];
    r.eps_qp[k] = r.eps_mf[k] + r.sigma_c[k] + win.shift[k];
  }
  r.screening = std::move(screening);
  return r;
}

}  // namespace quelix::gw

namespace quelix::gw {

namespace {

// The list is positional and five of the six arrays have the same type, so a changed field order
// in SpinQp would still compile and mix up the values. The MO numbers and the screening of r are
// left in place.
SpinQp spin_of(GwResult&& r) {
  return {std::move(r.qp_converged), std::move(r.eps_mf), std::move(r.eps_qp),
          std::move(r.sigma_x),      std::move(r.sigma_c), std::move(r.z_factor)};
}

// One spin's fixed inputs of the quasiparticle solves and its working values.
struct SpinState {
  // Not owned; the MoB must outlive this record.
  const MoB* mob;
  std::vector<double> sx;
  Window window;
  double mu;
  GwResult r;  // per-MO arrays of the window
};

SpinState spin_state(const MoB& mob, std::size_t lo, std::size_t hi,
                     const std::optional<std::vector<double>>& vxc) {
  // The window and the result need the finished exchange diagonal, so they start empty and are
  // filled in the next two steps.
  SpinState s{&mob, sigma_x_diag(mob), {}, mid_gap(mob.eps, mob.n_active_occ), {}};
  s.window = make_window(mob, s.sx, lo, hi, vxc);
  s.r = initial_result(mob, s.window, s.sx);
  return s;
}

void guard_spins(std::size_t n_modes, const MoB& a, const MoB& b,
                 std::optional<std::uint64_t> memory_budget) {
  guard_m_proj_both_spins(n_modes, a.nmo_active, b.nmo_active, a.naux, memory_budget);
}

// One sweep of both spins: each spin's solves against its own projected tensor and
// Green's-function energies (the reference energies when `one_shot`); returns the
// largest change of a quasiparticle energy over both spins.
double sweep_both(SpinState& a, SpinState& b, const Tensor3& pa, const Tensor3& pb,
                  const rpa::PdepRpaResult& screening, const GwOptions& options,
                  bool one_shot) {
  // Both energy lists are taken before any solve, and neither result is touched until both spins
  // have finished, so a failure in either leaves both at the previous sweep.
  const std::vector<double> ga = one_shot ? a.mob->eps : green_energies(*a.mob, a.r);
  const std::vector<double> gb = one_shot ? b.mob->eps : green_energies(*b.mob, b.r);
  const std::vector<QpSolution> sa =
      solve_window(*a.mob, a.window, screening_of(pa, screening), ga, a.mu, options);
  const std::vector<QpSolution> sb =
      solve_window(*b.mob, b.window, screening_of(pb, screening), gb, b.mu, options);
  // take_sweep reports a NaN change as infinity, which keeps this maximum reliable; with a NaN
  // argument std::max would depend on the argument order.
  return std::max(take_sweep(a.r, sa), take_sweep(b.r, sb));
}

void warn_spins(std::string_view method, const SpinState& a, const SpinState& b) {
  warn_if_unconverged(fmt::format("{} (alpha)", method), a.r.mo_indices, a.r.qp_converged);
  warn_if_unconverged(fmt::format("{} (beta)", method), b.r.mo_indices, b.r.qp_converged);
}

UGwResult assemble(SpinState&& a, SpinState&& b, rpa::PdepRpaResult screening,
                   std::size_t n_ev_iter, bool outer_converged) {
  UGwResult out;
  out.mo_indices = a.r.mo_indices;
  out.alpha = spin_of(std::move(a.r));
  out.beta = spin_of(std::move(b.r));
  out.screening = std::move(screening);
  out.n_ev_iter = n_ev_iter;
  out.outer_converged = outer_converged;
  return out;
}

// What G0W0 and evGW0 share before their sweeps: the mode-count check, both spins'
// projections (admitted together), the screening test and the spins' windows.
struct FixedSpins {
  // The comma expressions fix the order of the checks: mode count, then the joint memory guard,
  // then the alpha projection. The test for the frequency-dependent matrices follows both
  // projections and discards its view, since sweep_both builds a new one each time.
  FixedSpins(const MoB& mob_a, const MoB& mob_b, const rpa::PdepRpaResult& screening,
             std::size_t lo, std::size_t hi, const GwOptions& options, const Mat& redressed,
             const SpinVxc& vxc)
      : pa((check_modes(screening, redressed),
            guard_spins(static_cast<std::size_t>(redressed.cols()), mob_a, mob_b,
                        options.memory_budget),
            project_b_into_pdep(mob_a, redressed, options.memory_budget))),
        pb(project_b_into_pdep(mob_b, redressed, options.memory_budget)),
        a(((void)screening_of(pa, screening), spin_state(mob_a, lo, hi, vxc.first))),
        b(spin_state(mob_b, lo, hi, vxc.second)) {}

  // The tensors must be declared before the spin states, because the guard sits in the initialiser
  // of pa and has to run before either projection is allocated.
  Tensor3 pa, pb;
  SpinState a, b;
};

}  // namespace

void guard_m_proj_both_spins(std::size_t n_modes, std::size_t nmo_a, std::size_t nmo_b,
                             std::size_t naux, std::optional<std::uint64_t> memory_budget) {
  using core::sat_add;
  using core::sat_mul;
  // Each spin holds its projected tensor (M x d x d) beside its b_full (naux x d x d).
  const auto spin = [&](std::uint64_t d) {
    // Eight bytes per double. With 500 modes, 1000 auxiliary functions and 200 active orbitals one
    // spin needs 8 * (500 + 1000) * 200 * 200 bytes, or 0.48 GB, and two such spins 0.96 GB. A
    // total equal to the budget is still accepted.
    return sat_add(sat_mul(8, sat_mul(sat_mul(n_modes, d), d)),
                   sat_mul(8, sat_mul(sat_mul(naux, d), d)));
  };
  const std::uint64_t total = sat_add(spin(nmo_a), spin(nmo_b));
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget);
  if (budget < total) {
    throw QuelixError::general(fmt::format(
        "U-GW holds BOTH spin projections at once (alpha {}x{}x{} + beta {}x{}x{}, each with its "
        "co-resident b_full) = {:.2f} GB, exceeding the memory budget ({:.2f} GB). Each spin's "
        "own guard passes because it is checked against the whole budget independently. Needs "
        "trunc_thresh > 0, a smaller active space, or a larger budget.",
        n_modes, nmo_a, nmo_a, n_modes, nmo_b, nmo_b, static_cast<double>(total) / 1e9,
        static_cast<double>(budget) / 1e9));
  }
}

UGwResult run_u_g0w0(const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                     std::size_t lo, std::size_t hi, const GwOptions& options, const Mat& redressed,
                     const SpinVxc& vxc) {
  FixedSpins f(mob_a, mob_b, screening, lo, hi, options, redressed, vxc);
  const Tensor3 &pa = f.pa, &pb = f.pb;
  SpinState &a = f.a, &b = f.b;
  // The one-shot flag keeps the reference energies in G. The returned change is ignored because
  // there is no further sweep to decide on.
  sweep_both(a, b, pa, pb, screening, options, true);
  warn_spins("U-G0W0", a, b);
  return assemble(std::move(a), std::move(b), std::move(screening), 0, true);
}

UGwResult run_u_evgw0(const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                      std::size_t lo, std::size_t hi, const GwOptions& options,
                      const Mat& redressed, const SpinVxc& vxc) {
  FixedSpins f(mob_a, mob_b, screening, lo, hi, options, redressed, vxc);
  const Tensor3 &pa = f.pa, &pb = f.pb;
  SpinState &a = f.a, &b = f.b;
  // No sweep at all keeps the reference energies, which count as converged.
  bool converged = true;
  std::size_t n_ev_iter = 0;
  for (std::size_t it = 0; it < options.max_ev_iter; ++it) {
    core::ParallelContext{}.check_interrupted();
    const double max_d = sweep_both(a, b, pa, pb, screening, options, false);
    progress("U-evGW0", it, max_d, options);
    if (options.ev_conv_thresh > max_d) {
      n_ev_iter = it + 1;
      break;
    }
    if (it + 1 == options.max_ev_iter) {
      n_ev_iter = options.max_ev_iter;
      converged = false;
    }
  }
  warn_spins("U-evGW0", a, b);
  return assemble(std::move(a), std::move(b), std::move(screening), n_ev_iter, converged);
}

UGwResult run_u_evgw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const integrals::PreparedBasis& aux, const integrals::Operator& op,
                     const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                     const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                     std::size_t lo, std::size_t hi, const GwOptions& options,
                     const SpinVxc& vxc) {
  scf::ScfResult work = scf;
  rpa::PdepRpaResult cur = std::move(screening);
  // Captures cur by reference, so each call dresses the screening of that moment and must come
  // after cur has been replaced. Alpha's metric serves both spins, which share one set of
  // eigenpotentials.
  const auto redress = [&] {
    return core::with_blas_threads(core::opt_in_blas_threads(), [&] {
      return redress_eigenpotentials(mob_a.metric_inv_sqrt, cur.eigenpotentials);
    });
  };
  Mat redressed = redress();
  SpinState a = spin_state(mob_a, lo, hi, vxc.first);
  SpinState b = spin_state(mob_b, lo, hi, vxc.second);
  // W is never made self-consistent without a sweep, so no sweep is no convergence.
  bool converged = false;
  std::size_t n_ev_iter = 0;
  for (std::size_t it = 0; it < options.max_ev_iter; ++it) {
    core::ParallelContext{}.check_interrupted();
    for (std::size_t k = 0; k < a.r.mo_indices.size(); ++k) {
      work.eps[a.r.mo_indices[k]] = a.r.eps_qp[k];
      // Both windows come from the same lo and hi, so one counter serves both spins. Beta energies
      // are written only when the SCF result carries a separate beta set.
      if (work.eps_beta) (*work.eps_beta)[b.r.mo_indices[k]] = b.r.eps_qp[k];
    }
    if (it >= 1) {
      cur = rpa::run_u_pdep_rpa(mol, basis, aux, op, work, rpa_options);
      redressed = redress();
    }
    // Every new screening may bring another eigenpotential count, so both spins'
    // projections are admitted again before they are built.
    guard_spins(static_cast<std::size_t>(redressed.cols()), mob_a, mob_b, options.memory_budget);
    const Tensor3 pa = project_b_into_pdep(mob_a, redressed, options.memory_budget);
    const Tensor3 pb = project_b_into_pdep(mob_b, redressed, options.memory_budget);
    const double max_d = sweep_both(a, b, pa, pb, cur, options, false);
    progress("U-evGW ", it, max_d, options);
    // As in the closed-shell loop, the first sweep is not accepted, since its screening does not
    // yet contain the updated energies.
    if (it >= 1 && options.ev_conv_thresh > max_d) {
      n_ev_iter = it + 1;
      converged = true;
      break;
    }
    if (it + 1 == options.max_ev_iter) n_ev_iter = options.max_ev_iter;
  }
  warn_spins("U-evGW", a, b);
  return assemble(std::move(a), std::move(b), std::move(cur), n_ev_iter, converged);
}

UGwResult run_u_cohsex(const MoB& mob_a, const MoB& mob_b, rpa::PdepRpaResult screening,
                       std::size_t lo, std::size_t hi, const GwOptions& options,
                       const Mat& redressed, const SpinVxc& vxc) {
  // Static COHSEX per spin against the one shared screening, both spins' projections
  // admitted together first.
  guard_spins(static_cast<std::size_t>(redressed.cols()), mob_a, mob_b, options.memory_budget);
  // Beta runs first on a copy of the screening and alpha then takes the original by move. In the
  // opposite order beta would receive a moved-from object.
  GwResult cb = run_cohsex(mob_b, redressed, screening, lo, hi, options, vxc.second);
  GwResult ca = run_cohsex(mob_a, redressed, std::move(screening), lo, hi, options, vxc.first);
  UGwResult out;
  out.mo_indices = ca.mo_indices;
  out.screening = std::move(ca.screening);
  out.alpha = spin_of(std::move(ca));
  out.beta = spin_of(std::move(cb));
  return out;
}

// Checks the request, computes the screening and both spins' tensors once, and passes them to the
// chosen method. The cheap refusals come first so that a bad option or window fails before the
// screening run. Without vxc every shift is zero, as for a Hartree–Fock reference.
UGwResult run_u_gw(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, const integrals::Operator& op,
                   const scf::ScfResult& scf, const rpa::PdepRpaOptions& rpa_options,
                   const GwOptions& options,
                   const std::optional<std::pair<std::vector<double>, std::vector<double>>>& vxc) {
  if (scf.spin == scf::Spin::Restricted)
    throw QuelixError::general("run_u_gw: closed-shell ScfResult — use run_gw instead");
  check_ev_conv_thresh("run_u_gw", options);
  // The open-shell screening has no screened response branch: a Boys or automatic
  // sparsity would be dropped without a word and give the dense result under a
  // screened name, so it is refused.
  if (!std::holds_alternative<rpa::Chi0Dense>(rpa_options.chi0_sparsity)) {
    throw QuelixError::general(
        "run_u_gw: chi0_sparsity must be \"dense\" on the open-shell path, whose screening is "
        "always dense (the boys and auto forms exist only for closed-shell run_gw)");
  }
  const std::size_t nmo = scf.eps.size();
  // The alpha spin holds the most electrons: without an empty alpha orbital there is
  // no screening and no self-energy of that spin.
  if (const std::size_t na = ri::open_shell_nocc(mol).first; na >= nmo) {
    throw QuelixError::general(fmt::format(
        "run_u_gw: the reference has no virtual orbitals ({} alpha electrons in {} MOs); GW "
        "needs unoccupied states: use a larger basis",
        na, nmo));
  }
  std::size_t lo = 0, hi = 0;
  if (options.qp_mos) {
    // The window is half-open, so (3, 5) means MOs 3 and 4 and (5, 5) is refused as empty. Both
    // spins use the same bounds.
    std::tie(lo, hi) = *options.qp_mos;
    if (hi > nmo) {
      throw QuelixError::general(fmt::format(
          "run_u_gw: qp_mos upper bound {} exceeds the number of MOs ({})", hi, nmo));
    }
    if (lo >= hi) {
      throw QuelixError::general(fmt::format(
          "run_u_gw: qp_mos = ({}, {}) is an empty window; the lower bound must be below the "
          "upper",
          lo, hi));
    }
  } else {
    const auto [na, nb] = ri::open_shell_nocc(mol);
    std::tie(lo, hi) = default_qp_window(std::max(na, nb), nmo);
  }
  rpa::PdepRpaOptions ropt = rpa_options;
  // The solves read the frequency-dependent inverse dielectric matrices, so they are requested
  // whatever the caller chose. The same adjusted options go to run_u_evgw, whose repeated
  // screening runs need them too.
  ropt.keep_inverse_dielectric = true;
  rpa::PdepRpaResult cur = rpa::run_u_pdep_rpa(mol, basis, aux, op, scf, ropt);
  const auto [mob_a, mob_b] =
      build_full_b_both_spins(mol, basis, aux, op, scf, options.frozen_core, options.memory_budget);
  auto [redressed, err] = redress_with_check(mob_a.metric_inv_sqrt, cur.eigenpotentials);
  if (options.verbose)
    std::fprintf(stderr, "quelix-gw [U]: redressed eigenpotentials, max |‖V_α‖² − 1| = %s\n",
                 core::exp_fixed(err, 3).c_str());
  SpinVxc v;
  if (vxc) v = {vxc->first, vxc->second};
  UGwResult out;
  switch (options.method) {
    case GwMethod::G0W0:
      out = run_u_g0w0(mob_a, mob_b, std::move(cur), lo, hi, options, redressed, v);
      break;
    case GwMethod::Cohsex:
      out = run_u_cohsex(mob_a, mob_b, std::move(cur), lo, hi, options, redressed, v);
      break;
    case GwMethod::EvGw0:
      out = run_u_evgw0(mob_a, mob_b, std::move(cur), lo, hi, options, redressed, v);
      break;
    case GwMethod::EvGw:
      // This driver gets no dressed eigenpotentials: it derives them from cur itself, because it
      // must do so again after each new screening.
      out = run_u_evgw(mol, basis, aux, op, scf, ropt, mob_a, mob_b, std::move(cur), lo, hi,
                       options, v);
      break;
    case GwMethod::ScCohsex:
      throw QuelixError::general("U-sc-COHSEX not implemented");
  }
  warn_u_gw_unconverged(out, options);
  return out;
}

// Reports the outer loop and the Newton solves separately, since either can fail without the
// other. The messages are gathered into one string and written with a single call, and nothing is
// written when everything converged.
void warn_u_gw_unconverged(const UGwResult& result, const GwOptions& options) {
  std::string text;
  if (!result.outer_converged) {
    text += fmt::format(
        "warning: U-{} eigenvalue self-consistency did NOT converge in {} iterations (thresh {}); "
        "QP energies are the last sweep\n",
        gw_method_name(options.method), result.n_ev_iter,
        core::exp_fixed(options.ev_conv_thresh, 1));
  }
  // The pairs hold pointers because an initializer list copies its elements, and whole per-spin
  // arrays would otherwise be duplicated. The shared mo_indices translates positions for both
  // spins.
  for (const auto& [label, spin] : {std::pair<const char*, const SpinQp*>{"alpha", &result.alpha},
                                    std::pair<const char*, const SpinQp*>{"beta", &result.beta}}) {
    std::vector<std::size_t> bad;
    for (std::size_t k = 0; k < spin->qp_converged.size(); ++k)
      if (!spin->qp_converged[k]) bad.push_back(result.mo_indices[k]);
    if (!bad.empty())
      text += fmt::format(
          "warning: QP Newton solve did not converge for {} MO(s) [{}]; those QP energies are "
          "best-effort\n",
          label, fmt::join(bad, ", "));
  }
  if (!text.empty()) core::write_stderr(text);
}

}  // namespace quelix::gw
