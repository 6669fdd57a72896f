/*
 * Computes the COSMO reaction field of a density: surface charges, their energy and the operator
 * to add in the AO basis. The solute potential is evaluated at the cavity segments, scaled by a
 * dielectric factor and used as the right-hand side of a linear system in the segment interaction
 * matrix. The resulting charges then act back on the basis functions as external point charges.
 */
#include "quelix/pcm/cosmo.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/lu.hpp"
#include "quelix/pcm/options.hpp"
#include "surface.hpp"

namespace quelix::pcm {

namespace {

constexpr double kSqrt2OverPi = 0.7978845608028654;

const detail::SurfaceTexts kCosmoTexts{
    "cosmo: engine init failed: {}",
    [](int rc, std::size_t i) {
      return fmt::format("cosmo_reaction_field: set_point_charges failed (rc={}) for segment {}",
                         rc, i);
    },
    [](std::size_t i) {
      return fmt::format("cosmo_reaction_field: segment {} coincides with an atom center", i);
    },
    1e-10};

}  // namespace

// records holds four numbers per charge, the charge and then its position. Zero charges are absent
// from it, so segment_of turns a position in the list back into a segment number for error
// messages. Charges {0.2, 0, -0.1} give segment_of {0, 2}, and a failure at charge 1 is reported
// as segment 2.
Mat detail::cosmo_operator_pass(const integrals::PreparedBasis& basis,
                                const std::vector<double>& records,
                                const std::vector<std::size_t>& segment_of, SetPointCharges set) {
  return detail::surface_operator(
      basis, records, "cosmo: engine init failed: {}",
      [&](int rc, std::size_t charge) {
        return fmt::format(
            "cosmo_reaction_field: set_point_charges failed (rc={}) for segment {} (pass 2)", rc,
            segment_of.at(charge));
      },
      set);
}

// Coulomb interaction between surface charges, either as Gaussians or as points with an area-based
// self term.
Mat build_s_matrix(const std::vector<Segment>& seg, SMatrixKind kind) {
  const std::size_t n = seg.size();
  Mat s(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t k = 0; k < n; ++k) {
    const auto ik = static_cast<Eigen::Index>(k);
    // Dividing by the switching value makes the self-repulsion of a nearly buried segment grow,
    // which drives its charge smoothly to zero. It also requires that value to be nonzero.
    s(ik, ik) = kind == SMatrixKind::GaussianSmeared ? seg[k].zeta * kSqrt2OverPi / seg[k].switching
                                                     : 3.8 / std::sqrt(seg[k].area);
    for (std::size_t l = k + 1; l < n; ++l) {
      const auto il = static_cast<Eigen::Index>(l);
      const double dx = seg[k].position[0] - seg[l].position[0],
                   dy = seg[k].position[1] - seg[l].position[1],
                   dz = seg[k].position[2] - seg[l].position[2];
      const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
      double v;
      if (kind == SMatrixKind::GaussianSmeared) {
        const double zk = seg[k].zeta, zl = seg[l].zeta;
        // Combined exponent of two Gaussians; for equal exponents zeta it is zeta / sqrt(2). At
        // long range erf tends to 1 and the point-charge value returns.
        const double z = zk * zl / std::sqrt(zk * zk + zl * zl);
        v = std::erf(z * r) / r;
      } else {
        v = 1.0 / r;
      }
      s(ik, il) = v;
      s(il, ik) = v;
    }
  }
  return s;
}

CosmoResult cosmo_reaction_field(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const CosmoCavity& cavity, const CosmoConfig& cfg,
                                 const Mat& density) {
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  if (density.rows() != nbf || density.cols() != nbf)
    throw QuelixError::general(fmt::format("cosmo_reaction_field: density shape [{}, {}] != ({},{})",
                                           density.rows(), density.cols(), nbf, nbf));
  validate(cfg);
  const std::vector<Segment>& seg = cavity.segments();
  std::vector<std::array<double, 3>> points;
  points.reserve(seg.size());
  for (const Segment& s : seg) points.push_back(s.position);
  const std::vector<double> v = detail::surface_potential(mol, basis, density, points, kCosmoTexts);

  const Mat s = build_s_matrix(seg, cfg.s_matrix_kind);
  // The factor runs from 0 at epsilon = 1 towards -1 for a conductor; epsilon = 78.4 gives -77.4 /
  // 78.9, about -0.981. The minus sign makes the charges oppose the solute potential.
  const double g = -(cfg.epsilon - 1.0) / (cfg.epsilon + 0.5);
  std::vector<double> rhs(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) rhs[i] = g * v[i];
  CosmoResult out;
  // The solver error is rethrown with a hint at the cavity, since overlapping or degenerate
  // segments are the likely cause of a singular matrix.
  try {
    out.charges = core::lu_solve(s, rhs);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format(
        "cosmo: segment-interaction-matrix solve failed (singular S — degenerate cavity?): {}",
        e.message()));
  }
  // The sum uses the unscaled potential v, because the dielectric factor is already inside the
  // charges. The half that follows is the usual factor for a linearly induced response.
  for (std::size_t i = 0; i < v.size(); ++i) out.energy += out.charges[i] * v[i];
  out.energy *= 0.5;

  std::vector<double> records;
  std::vector<std::size_t> segment_of;  // the segment of each charge of the list
  records.reserve(4 * seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (out.charges[i] == 0.0) continue;  // a NaN charge is kept and shows in the operator
    records.insert(records.end(),
                   {out.charges[i], seg[i].position[0], seg[i].position[1], seg[i].position[2]});
    // Has to be pushed together with the record, so that both lists stay aligned.
    segment_of.push_back(i);
  }
  out.op = detail::cosmo_operator_pass(basis, records, segment_of);
  return out;
}

}  // namespace quelix::pcm
