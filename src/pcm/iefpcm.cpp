/*
 * Implements the IEF-PCM solvent model on a tessellated cavity. PcmContext::build does the work
 * that depends only on geometry and settings: tesserae, the S and D matrices, and K and R formed
 * from them. pcm_step then takes a density through three stages, solute potential, surface charges
 * and reaction-field operator, and may be called repeatedly with one context. The charges come
 * from a symmetrised response, which needs one solve with K and one with its transpose.
 */
#include "quelix/pcm/iefpcm.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/lu.hpp"
#include "surface.hpp"

namespace quelix::pcm {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2OverPi = 0.7978845608028654;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;

const detail::SurfaceTexts kPcmTexts{
    "solute_potential_at_tesserae: engine init failed: {}",
    [](int rc, std::size_t) {
      return fmt::format("solute_potential_at_tesserae: set_point_charges failed (rc={})", rc);
    },
    [](std::size_t) {
      return std::string(
          "solute_potential_at_tesserae: tessera coincides with a nucleus (degenerate cavity)");
    },
    1e-8};

std::string shape(const Mat& m) {
  return fmt::format("[{}, {}]", m.rows(), m.cols());
}

}  // namespace

// S holds the potential between surface charges and is symmetric; D holds the normal derivative of
// that potential and is not. Entries of D leave out the tessera area, which build_k_r multiplies
// in.
std::pair<Mat, Mat> build_s_d_kind(const std::vector<Tessera>& t, SMatrixKind kind) {
  const std::size_t n = t.size();
  const auto en = static_cast<Eigen::Index>(n);
  Mat s(en, en), d(en, en);
  const bool gauss = kind == SMatrixKind::GaussianSmeared;
  for (std::size_t i = 0; i < n; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    if (gauss) {
      // Only the S diagonal is divided by the switching value, so a nearly buried tessera gets a
      // large self term and little charge.
      s(ii, ii) = t[i].zeta * kSqrt2OverPi / t[i].switching;
      d(ii, ii) = -t[i].zeta * kSqrt2OverPi / (2.0 * t[i].radius);
    } else {
      s(ii, ii) = 1.0694 * std::sqrt(4.0 * kPi / t[i].area);
      // The D diagonal follows from the S diagonal and the sphere radius, with the sign of a
      // convex surface. S must therefore be filled in first.
      d(ii, ii) = -s(ii, ii) / (2.0 * t[i].radius);
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      const std::array<double, 3> dv{t[i].point[0] - t[j].point[0], t[i].point[1] - t[j].point[1],
                                     t[i].point[2] - t[j].point[2]};
      const double r = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
      const double r3 = r * r * r;
      // n_j . (s_i - s_j) for D_ij and n_i . (s_j - s_i) for D_ji.
      const double nj = t[j].normal[0] * dv[0] + t[j].normal[1] * dv[1] + t[j].normal[2] * dv[2];
      // dv points from j to i, so the sign is flipped to get the direction needed for the normal
      // at i.
      const double ni =
          -(t[i].normal[0] * dv[0] + t[i].normal[1] * dv[1] + t[i].normal[2] * dv[2]);
      double sij, radial;
      if (gauss) {
        const double zi = t[i].zeta, zj = t[j].zeta;
        const double z = zi * zj / std::sqrt(zi * zi + zj * zj);
        const double e = std::erf(z * r);
        sij = e / r;
        // This is -r^2 times the derivative of erf(z r) / r. It tends to 1 for large z r, where
        // the D entries take the point-charge form n . dv / r^3.
        radial = e - kTwoOverSqrtPi * z * r * std::exp(-z * z * r * r);
      } else {
        sij = 1.0 / r;
        radial = 1.0;
      }
      s(ii, jj) = sij;
      s(jj, ii) = sij;
      d(ii, jj) = nj / r3 * radial;
      d(jj, ii) = ni / r3 * radial;
    }
  }
  return {std::move(s), std::move(d)};
}

// Forms the two sides of K q = R v. Epsilon has to be finite because f_eps would otherwise be
// infinity over infinity, and at exactly 1 there would be no response.
KrMatrices build_k_r(const Mat& s, const Mat& d, const std::vector<Tessera>& t, double epsilon) {
  if (!(std::isfinite(epsilon) && epsilon > 1.0))
    throw QuelixError::general(fmt::format(
        "build_k_r: invalid dielectric constant eps={} (must be finite and > 1.0)",
        core::shortest(epsilon)));
  const auto n = static_cast<Eigen::Index>(t.size());
  Mat da = d;
  // Scaling column j by the area of tessera j multiplies D by the diagonal area matrix from the
  // right. Scaling rows instead would give a different operator.
  for (Eigen::Index j = 0; j < n; ++j) da.col(j) *= t[static_cast<std::size_t>(j)].area;
  KrMatrices out;
  // For epsilon = 78.4 this is 77.4 / 79.4, about 0.975.
  out.f_eps = (epsilon - 1.0) / (epsilon + 1.0);
  // In the conductor limit f_eps = 1 and k equals -r * s, so K^-1 R reduces to -S^-1.
  out.k = s - (out.f_eps / (2.0 * kPi)) * (da * s);
  out.r = -out.f_eps * (Mat::Identity(n, n) - da / (2.0 * kPi));
  return out;
}

// Nothing here depends on the density, so a context stays valid until the geometry or the
// configuration changes.
PcmContext PcmContext::build(const core::Molecule& mol, const PcmConfig& cfg) {
  PcmContext ctx;
  // The final true excludes ghost atoms from the cavity.
  ctx.tesserae = build_cavity(mol, {cfg.radius_scale, cfg.lebedev_order, true});
  const auto [s, d] = build_s_d_kind(ctx.tesserae, cfg.kind);
  KrMatrices kr = build_k_r(s, d, ctx.tesserae, cfg.epsilon);
  ctx.k = std::move(kr.k);
  ctx.r = std::move(kr.r);
  return ctx;
}

std::vector<double> solute_potential_at_tesserae(const core::Molecule& mol,
                                                 const integrals::PreparedBasis& basis,
                                                 const Mat& density,
                                                 const std::vector<Tessera>& tesserae) {
  const auto nbf = static_cast<Eigen::Index>(basis.nbasis);
  if (density.rows() != nbf || density.cols() != nbf)
    throw QuelixError::general(fmt::format(
        "solute_potential_at_tesserae: density shape {} != ({},{})", shape(density), nbf, nbf));
  std::vector<std::array<double, 3>> points;
  points.reserve(tesserae.size());
  for (const Tessera& t : tesserae) points.push_back(t.point);
  return detail::surface_potential(mol, basis, density, points, kPcmTexts);
}

// Returns the charges and half their interaction energy with v. A size mismatch between k, r and v
// is refused before any solve.
PcmCharges solve_pcm_charges(const Mat& k, const Mat& r, const std::vector<double>& v) {
  const auto n = static_cast<Eigen::Index>(v.size());
  if (k.rows() != n || k.cols() != n || r.rows() != n || r.cols() != n)
    throw QuelixError::general(fmt::format("solve_pcm_charges: shape mismatch — k={}, r={}, v.len()={}",
                                           shape(k), shape(r), v.size()));
  // The response matrix M = K^-1 R is not symmetric; its symmetric part
  // (M + M^T)/2 gives the same energy 1/2 v.M v and, in the conductor limit, where
  // M = -S^-1, the COSMO charges. M^T v = R^T (K^-T v).
  const Eigen::Map<const Eigen::VectorXd> vv(v.data(), n);
  const Eigen::VectorXd rv = r * vv;
  std::vector<double> q1, y;
  try {
    // First half of the symmetrised response, K^-1 R v.
    q1 = core::lu_solve(k, std::vector<double>(rv.data(), rv.data() + n));
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format(
        "IEF-PCM charge solve (K q = R v) failed — singular/ill-conditioned cavity: {}",
        e.message()));
  }
  try {
    // Second half: y solves the transposed system with the bare potential v, and R^T is applied
    // only afterwards. Swapping these two steps would give a different product.
    y = core::lu_solve(k.transpose(), v);
  } catch (const QuelixError& e) {
    throw QuelixError::lapack(fmt::format(
        "IEF-PCM transpose charge solve (Kᵀ y = v, q = Rᵀ y) failed — singular/ill-conditioned "
        "cavity: {}",
        e.message()));
  }
  const Eigen::VectorXd q2 = r.transpose() * Eigen::Map<const Eigen::VectorXd>(y.data(), n);
  PcmCharges out;
  out.q.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The average of both halves is the symmetrised charge. The energy alone would come out the
    // same from q1, since a quadratic form sees only the symmetric part, but the charges passed on
    // to the operator would differ.
    out.q[i] = (q1[i] + q2[i]) * 0.5;
    out.energy += out.q[i] * v[i];
  }
  out.energy *= 0.5;
  return out;
}

// Turns the charges into an AO matrix by treating them as external point charges. Charges are
// matched to tesserae by index, hence the length check.
Mat build_reaction_field_operator(const integrals::PreparedBasis& basis,
                                  const std::vector<Tessera>& tesserae,
                                  const std::vector<double>& charges) {
  if (charges.size() != tesserae.size())
    throw QuelixError::general(fmt::format("build_reaction_field_operator: {} tesserae but {} charges",
                                           tesserae.size(), charges.size()));
  // The nuclei stay on the engine's list with charge 0: they add nothing.
  std::vector<double> records;
  records.reserve(4 * (basis.atoms.size() + tesserae.size()));
  for (const integrals::CAtom& a : basis.atoms) records.insert(records.end(), {0.0, a.x, a.y, a.z});
  // Tesserae follow the nuclei in the list, so tessera i sits at record atoms.size() + i. Zero
  // charges are kept here, which leaves that offset fixed.
  for (std::size_t i = 0; i < tesserae.size(); ++i)
    records.insert(records.end(), {charges[i], tesserae[i].point[0], tesserae[i].point[1],
                                   tesserae[i].point[2]});
  return detail::surface_operator(basis, records, "build_reaction_field_operator: engine init failed: {}",
                                  [](int rc, std::size_t) {
                                    return fmt::format(
                                        "build_reaction_field_operator: set_point_charges failed "
                                        "(rc={})",
                                        rc);
                                  });
}

// The potential, the charges and the operator all belong to the density passed in, so the step has
// to be repeated when the density changes. The energy is returned beside the operator and is not
// contained in it.
PcmStep pcm_step(const PcmContext& ctx, const core::Molecule& mol,
                 const integrals::PreparedBasis& basis, const Mat& density) {
  const std::vector<double> v = solute_potential_at_tesserae(mol, basis, density, ctx.tesserae);
  const PcmCharges c = solve_pcm_charges(ctx.k, ctx.r, v);
  return {build_reaction_field_operator(basis, ctx.tesserae, c.q), c.energy};
}

}  // namespace quelix::pcm
