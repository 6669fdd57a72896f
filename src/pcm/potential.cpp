/*
 * Evaluates the electrostatic potential and field of a molecule at a probe point, and adds the
 * operator of a charge list to a matrix. The electronic routines work on whatever charges the
 * engine holds, so these must be set before each call. They visit only shell pairs t <= s and make
 * up the other half with a weight of two or a mirrored write. The nuclear part is a plain sum that
 * needs no engine.
 */
#include "quelix/pcm/potential.hpp"

#include <cmath>
#include <limits>

#include "quelix/core/error.hpp"
#include "quelix/integrals/ffi.hpp"

namespace quelix::pcm {

namespace {

// body(s, t, o_s, n_s, o_t, n_t, block) for every shell pair t <= s of the engine's
// current charge list whose block is not screened out, s ascending, then t.
template <class Body>
void for_each_pair_block(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                         Body&& body) {
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    for (std::size_t t = 0; t <= s; ++t) {
      const std::span<const double> b = engine.compute_1e_block(basis, s, t);
      if (b.empty()) continue;
      body(s, t, basis.shell_offsets[s], basis.shell_dims[s], basis.shell_offsets[t],
           basis.shell_dims[t], b);
    }
  }
}

}  // namespace

// Loads a list holding just this charge, as one (q, x, y, z) record, and passes on the engine's
// status. Callers have to check it, since a negative value means the charge was refused.
int set_single_charge(integrals::Engine& engine, const Point& p, double q) {
  const double rec[4] = {q, p[0], p[1], p[2]};
  return ::scf_engine_set_point_charges(engine.first_handle(), rec, 1);
}

double electronic_potential(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                            const Mat& density) {
  double sum = 0.0;
  for_each_pair_block(engine, basis,
                      [&](std::size_t s, std::size_t t, std::size_t o_s, std::size_t n_s,
                          std::size_t o_t, std::size_t n_t, std::span<const double> b) {
                        double part = 0.0;
                        for (std::size_t m = 0; m < n_s; ++m) {
                          for (std::size_t n = 0; n < n_t; ++n)
                            part += density(o_s + m, o_t + n) * b[m * n_t + n];
                        }
                        // An off-diagonal block stands for (s, t) and (t, s), so a part of 0.3
                        // counts as 0.6. This holds only for a symmetric density.
                        sum += (s == t) ? part : 2.0 * part;
                      });
  return sum;
}

// The field is minus the gradient of the potential, hence the subtraction below. As in
// electronic_potential, doubling the off-diagonal pairs requires a symmetric density.
Point electronic_field(integrals::Engine& engine, const integrals::PreparedBasis& basis,
                       const Mat& density) {
  Point e{0.0, 0.0, 0.0};
  for (std::size_t s = 0; s < basis.nshells; ++s) {
    const std::size_t o_s = basis.shell_offsets[s], n_s = basis.shell_dims[s];
    for (std::size_t t = 0; t <= s; ++t) {
      const std::size_t o_t = basis.shell_offsets[t], n_t = basis.shell_dims[t];
      const std::span<const double> b = engine.compute_1e_deriv_block_n(basis, s, t, 1);
      if (b.empty()) continue;
      const std::size_t count = n_s * n_t;
      const double w = (s == t) ? 1.0 : 2.0;
      for (int c = 0; c < 3; ++c) {
        // Components 6, 7, 8: derivatives with respect to the probe charge's position.
        const double* d = b.data() + (6 + c) * count;
        double part = 0.0;
        for (std::size_t m = 0; m < n_s; ++m) {
          for (std::size_t n = 0; n < n_t; ++n) part += density(o_s + m, o_t + n) * d[m * n_t + n];
        }
        e[c] -= w * part;
      }
    }
  }
  return e;
}

// The charge left once n_core is taken off, so z = 79 with n_core = 60 acts as 19.
double z_eff(const core::Atom& a) {
  return a.ghost ? 0.0 : static_cast<double>(a.z - a.n_core);
}

double nuclear_potential(const core::Molecule& mol, const Point& p, double* nearest) {
  double v = 0.0;
  // Stays infinite when there are no atoms other than ghosts; the potential is then 0.
  double rmin = std::numeric_limits<double>::infinity();
  for (const core::Atom& a : mol.atoms) {
    if (a.ghost) continue;
    const double dx = p[0] - a.position[0], dy = p[1] - a.position[1], dz = p[2] - a.position[2];
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    rmin = std::min(rmin, r);
    // A point on a nucleus divides by zero here. The caller can detect that through nearest, which
    // may be null if it is not wanted.
    v += z_eff(a) / r;
  }
  if (nearest) *nearest = rmin;
  return v;
}

void add_operator(integrals::Engine& engine, const integrals::PreparedBasis& basis, double w,
                  Mat& f) {
  for_each_pair_block(engine, basis,
                      [&](std::size_t s, std::size_t t, std::size_t o_s, std::size_t n_s,
                          std::size_t o_t, std::size_t n_t, std::span<const double> b) {
                        for (std::size_t m = 0; m < n_s; ++m) {
                          for (std::size_t n = 0; n < n_t; ++n) {
                            const double v = w * b[m * n_t + n];
                            f(o_s + m, o_t + n) += v;
                            // A diagonal block already holds both triangles, so mirroring it would
                            // count its elements twice.
                            if (s != t) f(o_t + n, o_s + m) += v;
                          }
                        }
                      });
}

}  // namespace quelix::pcm
