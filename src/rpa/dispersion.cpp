/*
 * Builds polarizabilities at imaginary frequencies and integrates them into C6 dispersion
 * coefficients. They come from one of three routes: scaled free-atom data, the same data after
 * self-consistent dipole screening, or a PDEP-RPA calculation. Each route fills the same
 * structure, with tensors indexed by atom and then node, molecular tensors by node, and the
 * quadrature nodes and weights beside them. The Casimir-Polder step therefore needs no knowledge
 * of the source, but relies on all these arrays sharing one node order.
 */
#include "quelix/rpa/dispersion.hpp"

#include <fmt/format.h>
#include <lapacke.h>

#include <cmath>
#include <limits>

#include "quelix/core/error.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/rpa/quadrature.hpp"

namespace quelix::rpa {

namespace {

constexpr double kThreeOverPi = 0.954929658551372;

// One third of the trace, the average over directions.
double iso(const Tensor3& t) { return (t[0][0] + t[1][1] + t[2][2]) / 3.0; }

struct FreeAtom {
  double alpha0;
  double c6;
};

// Static polarisabilities and homonuclear C6 of the free atoms H..Xe.
constexpr FreeAtom kFreeAtoms[54] = {
    {4.5, 6.5},     {1.38, 1.46},   {164.2, 1387},  {38, 214},     {21, 99.5},    {12, 46.6},
    {7.4, 24.2},    {5.4, 15.6},    {3.8, 9.52},    {2.67, 6.38},  {162.7, 1556}, {71, 627},
    {60, 528},      {37, 305},      {25, 185},      {19.6, 134},   {15, 94.6},    {11.1, 64.3},
    {290, 3910},    {160, 2230},    {123, 1570},    {102, 1200},   {87.3, 955},   {78.4, 709},
    {66.8, 635},    {60.4, 548},    {53.9, 461},    {48.4, 393},   {41.7, 264},   {38.4, 276},
    {52.1, 456},    {40.2, 365},    {29.6, 260},    {26.2, 233},   {21.6, 187},   {16.8, 136},
    {317, 4660},    {198, 3230},    {163, 2600},    {112, 1360},   {97.9, 1140},  {87.1, 1030},
    {79.6, 939},    {72.3, 809},    {66.4, 708},    {61.7, 628},   {46.2, 341},   {46.7, 405},
    {62.1, 643},    {60, 715},      {44, 504},      {40, 471},     {33.6, 389},   {27.2, 302},
};

// erf by the Abramowitz–Stegun rational form 7.1.26 (|error| < 1.5e-7); e = exp(−x²).
double erf_as(double x, double e) {
  // The fit holds for non-negative x, so it takes the magnitude and the return restores the sign,
  // erf being odd. The caller passes e because it needs the same exponential for its damping
  // terms.
  const double t = 1.0 / (1.0 + 0.3275911 * std::abs(x));
  const double y =
      1.0 - t * (0.254829592 +
                 t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                e;
  return x < 0 ? -y : y;
}

}  // namespace

// Each C6 is 3/π times the weighted sum over nodes of the product of two polarizabilities. With
// weights 0.5 and 0.5, values 2 and 1 for one atom and 4 and 1 for the other, the sum is 4.5 and
// C6 is about 4.30. Every atom needs a tensor and a weight for each node.
C6Result casimir_polder_c6(const DynamicPolarizability& pol) {
  const std::size_t natoms = pol.alpha_atomic_dynamic.size();
  const std::size_t nfreq = pol.freqs.size();
  std::vector<std::vector<double>> bar(natoms, std::vector<double>(nfreq));
  for (std::size_t a = 0; a < natoms; ++a)
    for (std::size_t k = 0; k < nfreq; ++k) bar[a][k] = iso(pol.alpha_atomic_dynamic[a][k]);
  C6Result out;
  out.c6_iso = Mat::Zero(static_cast<Eigen::Index>(natoms), static_cast<Eigen::Index>(natoms));
  out.c6_aniso.assign(natoms, std::vector<Tensor3>(natoms));
  // Each task writes only row a of the two outputs, which were sized beforehand, so no locking is
  // needed. Both (a, b) and (b, a) are computed instead of mirrored, since mirroring would write
  // into another task's row.
  core::pool::parallel_for(0, natoms, 1, [&](std::size_t a) {
    for (std::size_t b = 0; b < natoms; ++b) {
      double s = 0.0;
      Tensor3 t{};
      for (std::size_t k = 0; k < nfreq; ++k) {
        s += (pol.weights[k] * bar[a][k]) * bar[b][k];
        const auto& ta = pol.alpha_atomic_dynamic[a][k];
        const auto& tb = pol.alpha_atomic_dynamic[b][k];
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) t[i][j] += (pol.weights[k] * ta[i][j]) * tb[i][j];
      }
      for (auto& row : t)
        for (double& v : row) v *= kThreeOverPi;
      out.c6_iso(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = kThreeOverPi * s;
      out.c6_aniso[a][b] = t;
    }
  });
  // A molecular tensor for every node gives the molecular C6 directly. Otherwise it is the sum
  // over all ordered atom pairs, including each atom with itself.
  if (pol.alpha_molecular_dynamic.size() == nfreq) {
    double s = 0.0;
    for (std::size_t k = 0; k < nfreq; ++k) {
      const double m = iso(pol.alpha_molecular_dynamic[k]);
      s += (pol.weights[k] * m) * m;
    }
    out.c6_molecular = nfreq == 0 ? 0.0 : kThreeOverPi * s;
  } else {
    double s = 0.0;
    for (Eigen::Index a = 0; a < out.c6_iso.rows(); ++a)
      for (Eigen::Index b = 0; b < out.c6_iso.cols(); ++b) s += out.c6_iso(a, b);
    out.c6_molecular = s;
  }
  out.polarizability = pol;
  return out;
}

std::optional<std::pair<double, double>> ts_free_atom(std::uint32_t z) {
  // The table starts at Z = 1, hence the shift by one: Z = 6 reads entry 5, which is 12 and 46.6.
  if (z < 1 || z > 54) return std::nullopt;
  return std::make_pair(kFreeAtoms[z - 1].alpha0, kFreeAtoms[z - 1].c6);
}

// Scales the free-atom values by each atom's volume ratio, the polarizability linearly and C6
// quadratically, and derives a characteristic frequency from the two. volume_ratios must have an
// entry for every atom in z. The first element outside the table aborts the whole call.
std::vector<std::pair<double, double>> ts_atom_params(const std::vector<std::uint32_t>& z,
                                                      const std::vector<double>& volume_ratios) {
  std::vector<std::pair<double, double>> out;
  out.reserve(z.size());
  for (std::size_t a = 0; a < z.size(); ++a) {
    const auto ref = ts_free_atom(z[a]);
    if (!ref)
      throw QuelixError::general(fmt::format(
          "TS dispersion: no free-atom reference for atom {} (Z={}); the Tkatchenko-Scheffler "
          "table covers Z=1..=54 only. Heavy-atom TS/MBD C6 is not parameterised — refusing to "
          "substitute hydrogen's London frequency (which would silently yield H-like C6). Use the "
          "PDEP-RPA C6 source (c6_source=\"pdep\") for Z>54 instead.",
          a, z[a]));
    const double v = volume_ratios[a];
    // The floor keeps the division on the next line finite when the volume ratio is zero.
    const double alpha = std::max(ref->first * v, 1e-8);
    // This is 4/3 · C6 / α² with the scaled values, so the ratio cancels unless the floor applies.
    // Hydrogen gives 1.3333 · 6.5 / 20.25, about 0.428, at any ordinary volume.
    const double omega = v * v * ref->second * 1.3333333333333333 / (alpha * alpha);
    out.emplace_back(alpha, omega);
  }
  return out;
}

// Gives each atom a single-pole frequency dependence and borrows only the anisotropy from its
// reference tensor. The magnitude comes from the scaled free-atom value, so the reference's
// overall size has no effect.
DynamicPolarizability ts_dynamic_polarizability(const std::vector<std::uint32_t>& z,
                                                const std::vector<double>& volume_ratios,
                                                const std::vector<Tensor3>& reference,
                                                const std::vector<double>& nodes,
                                                const std::vector<double>& weights) {
  const auto params = ts_atom_params(z, volume_ratios);
  DynamicPolarizability out;
  out.freqs = nodes;
  out.weights = weights;
  out.alpha_atomic_dynamic.resize(z.size());
  out.alpha_molecular_dynamic.assign(nodes.size(), Tensor3{});
  for (std::size_t a = 0; a < z.size(); ++a) {
    Tensor3 shape{};
    const double t = iso(reference[a]);
    // A reference whose trace is almost zero cannot be normalised, so the atom is treated as
    // isotropic.
    if (std::abs(t) > 1e-12) {
      // After this scaling the shape has an isotropic mean of 1, so the mean of each tensor below
      // is exactly s.
      const double inv = 1.0 / t;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) shape[i][j] = reference[a][i][j] * inv;
    } else {
      for (int i = 0; i < 3; ++i) shape[i][i] = 1.0;
    }
    const auto [alpha, omega_a] = params[a];
    for (double w : nodes) {
      const double r = w / omega_a;
      // At zero frequency this is the static value, and at w equal to omega_a it is half of it:
      // 4.5 falls to 2.25.
      const double s = alpha / (r * r + 1.0);
      Tensor3 v{};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[i][j] = shape[i][j] * s;
      out.alpha_atomic_dynamic[a].push_back(v);
    }
  }
  for (std::size_t k = 0; k < nodes.size(); ++k)
    for (std::size_t a = 0; a < z.size(); ++a)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          out.alpha_molecular_dynamic[k][i][j] += out.alpha_atomic_dynamic[a][k][i][j];
  return out;
}

// Fills a symmetric matrix with one 3x3 block per atom pair, rows and columns ordered as atom
// times 3 plus axis. Diagonal blocks stay zero, because an atom does not couple to itself, and the
// screening step relies on that when it adds its own diagonal. sigma holds one width per atom.
Mat dipole_coupling_tensor(const std::vector<std::array<double, 3>>& positions,
                           const std::vector<double>& sigma) {
  const std::size_t n = positions.size();
  Mat t = Mat::Zero(static_cast<Eigen::Index>(3 * n), static_cast<Eigen::Index>(3 * n));
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      const std::array<double, 3> d{positions[b][0] - positions[a][0],
                                    positions[b][1] - positions[a][1],
                                    positions[b][2] - positions[a][2]};
      const double r = std::sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]));
      // Atoms at the same place keep a zero block, since the unit vector and the inverse cube
      // below would divide by zero.
      if (r < 1e-8) continue;
      const double zeta = r / std::sqrt(sigma[b] * sigma[b] + sigma[a] * sigma[a]);
      const double e = std::exp(-zeta * zeta);
      // Far apart, f1 tends to 1 and f2 to 0, leaving the bare dipole tensor; at short range both
      // shrink to zero and damp the coupling. For a pair 2 apart along x, the undamped xx element
      // is -2/8 = -0.25 and yy is 0.125.
      const double f1 = erf_as(zeta, e) - (2.0 / 1.772453850905516) * zeta * e;
      const double f2 = zeta * 4.0 * zeta * zeta / 5.317361552716548 * e;
      const double r3 = r * r * r;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const double uu = (d[i] / r) * (d[j] / r);
          const double v = (3.0 * uu / r3) * f2 + (((i == j ? 1.0 : 0.0) - 3.0 * uu) / r3) * f1;
          const auto row = static_cast<Eigen::Index>(3 * a + i);
          const auto col = static_cast<Eigen::Index>(3 * b + j);
          t(row, col) = v;
          // Reversing the direction leaves the products of its components unchanged, so the same
          // value serves the mirrored block.
          t(static_cast<Eigen::Index>(3 * b + j), static_cast<Eigen::Index>(3 * a + i)) = v;
        }
    }
  return t;
}

// Solves the coupled-dipole problem separately at every node: inverse polarizabilities on the
// diagonal plus the coupling tensor, inverted and contracted to one tensor per atom. Only the
// isotropic mean of each input tensor is used, so anisotropy in the result comes from the
// geometry. alpha_ts must follow the atom order of positions and the node order of nodes.
std::vector<std::vector<Tensor3>> mbd_screen(const std::vector<std::vector<Tensor3>>& alpha_ts,
                                             const std::vector<std::array<double, 3>>& positions,
                                             const std::vector<double>& nodes) {
  const std::size_t n = positions.size();
  const auto dim = static_cast<Eigen::Index>(3 * n);
  std::vector<std::vector<Tensor3>> out(n, std::vector<Tensor3>(nodes.size()));
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    std::vector<double> bar(n);
    std::vector<double> sigma(n);
    for (std::size_t a = 0; a < n; ++a) {
      // The floor keeps the inverse added to the diagonal finite.
      bar[a] = std::max(iso(alpha_ts[a][k]), 1e-10);
      // The width follows the polarizability, which changes with frequency, so the coupling matrix
      // has to be rebuilt for each node.
      sigma[a] = std::pow(bar[a] * 0.7978845608028654 / 3.0, 0.3333333333333333);
    }
    Mat c = dipole_coupling_tensor(positions, sigma);
    for (std::size_t a = 0; a < n; ++a)
      for (int i = 0; i < 3; ++i) {
        const auto d = static_cast<Eigen::Index>(3 * a + i);
        c(d, d) += 1.0 / bar[a];
      }
    std::vector<lapack_int> piv(static_cast<std::size_t>(dim));
    lapack_int info = 0;
    // With no atoms there is nothing to factor, and the result is an empty list. Otherwise the
    // inverse overwrites c, using the pivots of the factorisation, and is attempted only if that
    // succeeded.
    if (dim > 0) {
      info = LAPACKE_dgetrf(LAPACK_ROW_MAJOR, dim, dim, c.data(), dim, piv.data());
      if (info == 0) info = LAPACKE_dgetri(LAPACK_ROW_MAJOR, dim, c.data(), dim, piv.data());
    }
    // LAPACK can report success and still leave infinities or NaN, so the entries are checked as
    // well as the status.
    if (info != 0 || !c.allFinite()) {
      const std::string why =
          info > 0 ? fmt::format("U({0},{0}) is exactly zero", info)
          : info < 0 ? fmt::format("argument {} is invalid", -info)
                     : std::string("the inverse holds non-finite entries");
      throw QuelixError::lapack(fmt::format(
          "MBD screening: coupled matrix C = A⁻¹ + T singular at frequency index {} (ω={}, {} "
          "atoms): {}. Refusing to substitute the identity matrix, which would silently set the "
          "screened α to a physically meaningless value and contaminate the downstream "
          "Casimir-Polder C6.",
          k, nodes[k], n, why));
    }
    // Summing atom a's blocks over all partners gives its response to a uniform field. Two atoms
    // of polarizability 10 placed 10 apart along x give 1 / (0.1 - 0.002), about 10.20, along the
    // axis and 1 / (0.1 + 0.001), about 9.90, across it. Without coupling each would return 10.
    for (std::size_t a = 0; a < n; ++a) {
      Tensor3 t{};
      for (std::size_t b = 0; b < n; ++b)
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j)
            t[i][j] += c(static_cast<Eigen::Index>(3 * a + i), static_cast<Eigen::Index>(3 * b + j));
      out[a][k] = t;
    }
  }
  return out;
}

// Screens the scaled free-atom tensors and rebuilds the molecular ones from the screened atoms.
// The molecular tensors of the unscreened step are not reused, as they would disagree with the
// atomic ones returned here.
DynamicPolarizability mbd_dynamic_polarizability(
    const std::vector<std::array<double, 3>>& positions, const std::vector<std::uint32_t>& z,
    const std::vector<double>& volume_ratios, const std::vector<Tensor3>& reference,
    const std::vector<double>& nodes, const std::vector<double>& weights) {
  const auto ts = ts_dynamic_polarizability(z, volume_ratios, reference, nodes, weights);
  DynamicPolarizability out;
  out.freqs = nodes;
  out.weights = weights;
  out.alpha_atomic_dynamic = mbd_screen(ts.alpha_atomic_dynamic, positions, nodes);
  out.alpha_molecular_dynamic.assign(nodes.size(), Tensor3{});
  for (std::size_t k = 0; k < nodes.size(); ++k)
    for (const auto& atom : out.alpha_atomic_dynamic)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.alpha_molecular_dynamic[k][i][j] += atom[k][i][j];
  return out;
}

// Takes atomic and molecular tensors from PDEP-RPA on one shared quadrature rule. The atomic
// partition depends on both the hirshfeld flag and the spin of the reference, and proatoms is
// passed on only for the Hirshfeld choice.
DynamicPolarizability pdep_dynamic_polarizability(const core::Molecule& mol,
                                                  const integrals::PreparedBasis& basis,
                                                  const core::BasisSet& basis_set,
                                                  const integrals::PreparedBasis& aux,
                                                  const scf::ScfResult& scf,
                                                  const integrals::Operator& op,
                                                  const PdepRpaOptions& options, bool hirshfeld,
                                                  const ProatomProvider* proatoms) {
  // Per node: the rule and one 3x3 tensor per atom and for the molecule.
  const std::uint64_t per_node = 40 + 72 * (static_cast<std::uint64_t>(mol.atoms.size()) + 1);
  const std::uint64_t q = options.n_quad;
  // Checks the result's size against the budget before building it, saturating if the product
  // would overflow. Two atoms need 40 + 72 · 3 = 256 bytes per node, or 4096 for 16 nodes.
  core::check_alloc(fmt::format("PDEP dynamic polarizabilities (n_quad={})", q),
                    q > std::numeric_limits<std::uint64_t>::max() / per_node
                        ? std::numeric_limits<std::uint64_t>::max()
                        : q * per_node,
                    core::resolve_budget_bytes(options.memory_budget));
  const FrequencyRule rule = build_quadrature(options.quadrature_settings());
  DynamicPolarizability out;
  // Open-shell references have no Hirshfeld path and take the Becke cells; the user
  // asked for something else, so say so.
  if (hirshfeld && scf.spin != scf::Spin::Restricted)
    core::write_stderr(fmt::format(
        "warning: the Hirshfeld partition needs a closed-shell reference; the {} reference "
        "takes Becke atoms for its C6 polarizabilities instead\n",
        scf::spin_name(scf.spin)));
  out.alpha_atomic_dynamic =
      hirshfeld && scf.spin == scf::Spin::Restricted
          ? pdep_polarizability_hirshfeld_dynamic(mol, basis, basis_set, aux, scf, op, options,
                                                  rule.nodes, proatoms)
          : pdep_polarizability_becke_dynamic(mol, basis, basis_set, aux, scf, op, options,
                                              rule.nodes);
  // Computed on its own and not as a sum over atoms, so the atomic tensors need not add up to it
  // exactly.
  out.alpha_molecular_dynamic =
      molecular_dynamic_polarizability(mol, basis, aux, scf, op, options, rule.nodes);
  // The nodes and weights must come from the rule used above, because the C6 integration pairs
  // them with the tensors by index.
  out.freqs = rule.nodes;
  out.weights = rule.weights;
  return out;
}

}  // namespace quelix::rpa
