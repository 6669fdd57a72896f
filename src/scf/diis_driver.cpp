// The closed-shell DIIS driver: Pulay extrapolation always, plus the ADIIS /
// EDIIS energy-model stage whose result is used while the error is large.

#include <algorithm>
#include <cmath>

#include "quelix/core/error.hpp"
#include "diis.hpp"

namespace quelix::scf {

namespace diis {

namespace {

struct SimplexPoint {
  std::vector<double> c;
  double f = 0.0;
  std::vector<double> grad;
};

SimplexPoint evaluate(const std::vector<double>& x, const std::vector<double>& g,
                      const std::vector<double>& h) {
  const std::size_t n = x.size();
  double s = 0.0;
  for (double v : x) s += v * v;
  s = std::max(s, 1e-300);
  SimplexPoint p;
  p.c.resize(n);
  for (std::size_t i = 0; i < n; ++i) p.c[i] = x[i] * x[i] / s;
  double f = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    f += g[i] * p.c[i];
    for (std::size_t j = 0; j < n; ++j) f += 0.5 * h[i * n + j] * p.c[i] * p.c[j];
  }
  p.f = f;
  std::vector<double> q(n);
  double d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double qi = g[i];
    for (std::size_t j = 0; j < n; ++j) qi += 0.5 * (h[i * n + j] + h[j * n + i]) * p.c[j];
    q[i] = qi;
    d += p.c[i] * qi;
  }
  p.grad.resize(n);
  for (std::size_t i = 0; i < n; ++i) p.grad[i] = (q[i] - d) * 2.0 * x[i] / s;
  return p;
}

}  // namespace

std::vector<double> minimize_on_simplex(const std::vector<double>& g,
                                        const std::vector<double>& h) {
  const std::size_t n = g.size();
  QUELIX_ASSERT(h.size() >= n * n, "minimize_on_simplex: H must be n x n");
  std::vector<double> x(n, 1.0);
  SimplexPoint cur = evaluate(x, g, h);
  for (int accepted = 0; accepted < 500; ++accepted) {
    double g2 = 0.0;
    for (double v : cur.grad) g2 += v * v;
    const double gnorm = std::sqrt(g2);
    if (gnorm < 1e-12) break;
    double t = 1.0;
    bool moved = false;
    std::vector<double> trial(n);
    for (int k = 0; k < 40; ++k) {
      for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] - t * cur.grad[i];
      SimplexPoint next = evaluate(trial, g, h);
      if (next.f < cur.f - 1e-14 * t * gnorm * gnorm) {
        x = trial;
        cur = std::move(next);
        moved = true;
        break;
      }
      t *= 0.5;
    }
    if (!moved) break;
  }
  return cur.c;
}

}  // namespace diis

namespace {

// <A - B, C - D> (or <A - B, C> with d = nullptr) as one lazy pass over the
// elements: no difference matrix is materialised.
double diff_dot(const Mat& a, const Mat& b, const Mat& c, const Mat* d) {
  if (d == nullptr) return ((a - b).array() * c.array()).sum();
  return ((a - b).array() * (c - *d).array()).sum();
}

}  // namespace

EnergyDiis::EnergyDiis(std::uint64_t capacity, DiisKind k)
    : fock_history(capacity),
      density_history(capacity),
      energy_history(std::max<std::uint64_t>(capacity, 1)),
      kind(k) {}

DiisDriver::DiisDriver(DiisKind kind, std::uint64_t capacity, double thresh)
    : pulay(capacity),
      energy_stage(capacity, kind == DiisKind::Ediis ? DiisKind::Ediis : DiisKind::Adiis),
      switch_thresh(kind == DiisKind::Pulay ? 0.0 : thresh) {}

Mat DiisDriver::step(const Mat& fock, const Mat& error, const Mat& density, double energy,
                     double err_max) {
  Mat extrapolated = pulay.step(fock, error);
  if (!(switch_thresh > 0.0)) return extrapolated;

  EnergyDiis& st = energy_stage;
  const std::uint64_t slot = st.fock_history.push(fock);
  st.density_history.push(density);
  st.energy_history[slot] = energy;

  const std::vector<std::uint64_t> order = st.fock_history.logical_order();
  const std::size_t n = order.size();
  Mat candidate;
  if (n < 2) {
    candidate = fock;
  } else {
    std::vector<double> g(n, 0.0);
    std::vector<double> h(n * n, 0.0);
    auto F = [&](std::size_t i) -> const Mat& { return st.fock_history.at(order[i]); };
    auto D = [&](std::size_t i) -> const Mat& { return st.density_history.at(order[i]); };
    for (std::size_t i = 0; i < n; ++i) {
      QUELIX_ASSERT(F(i).rows() == fock.rows() && F(i).cols() == fock.cols() &&
                        D(i).rows() == density.rows() && D(i).cols() == density.cols() &&
                        F(i).rows() == D(i).rows() && F(i).cols() == D(i).cols(),
                    "DIIS history entries must share one shape");
    }
    switch (st.kind) {
      case DiisKind::Adiis: {
        // Augmented Roothaan-Hall model about the newest density (not symmetric).
        const std::size_t k = n - 1;
        for (std::size_t i = 0; i < n; ++i) {
          g[i] = 2.0 * diff_dot(D(i), D(k), F(k), nullptr);
          for (std::size_t j = 0; j < n; ++j) {
            h[i * n + j] = 2.0 * diff_dot(D(i), D(k), F(j), &F(k));
          }
        }
        break;
      }
      case DiisKind::Ediis: {
        // Interpolated energy of the convex combination (symmetric, zero diagonal).
        // With total densities, E = tr(D h) + 1/2 tr(D G[D]) is quadratic in D and
        // E(sum c_i D_i) = sum c_i E_i - 1/4 sum_ij c_i c_j <D_i - D_j, F_i - F_j>,
        // so the model's H_ij (which enters as 1/2 c.H.c) is -1/2 <dD, dF>; twice that
        // makes the model twice as curved as the energy and can pick a combination
        // that leads to another state.
        for (std::size_t i = 0; i < n; ++i) {
          const auto& e = st.energy_history[order[i]];
          QUELIX_ASSERT(e.has_value(), "slot must be occupied");
          g[i] = *e;
          for (std::size_t j = i + 1; j < n; ++j) {
            const double v = -0.5 * diff_dot(D(i), D(j), F(i), &F(j));
            h[i * n + j] = v;
            h[j * n + i] = v;
          }
        }
        break;
      }
      case DiisKind::Pulay:
        QUELIX_ASSERT(false, "the energy-based DIIS stage is ADIIS or EDIIS, never Pulay");
    }
    const std::vector<double> c = diis::minimize_on_simplex(g, h);
    candidate = Mat::Zero(fock.rows(), fock.cols());
    for (std::size_t i = 0; i < n; ++i) candidate.noalias() += c[i] * F(i);
  }
  if (err_max >= switch_thresh || std::isinf(switch_thresh)) return candidate;
  return extrapolated;
}

}  // namespace quelix::scf
