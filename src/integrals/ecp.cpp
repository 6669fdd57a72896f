// ECP integrals over real solid harmonics: input records laid out for the flat
// functions, results checked, Cartesian matrices transformed, derivative centres
// attributed to atoms.

#include "quelix/integrals/ecp.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "quelix/core/error.hpp"

namespace quelix::integrals {
namespace {

// Poly stores exponents 0 to 4, so this limit cannot rise without enlarging it and the loops over
// it.
constexpr std::int32_t kMaxTableL = 4;
// Compared with the sum of the three absolute coordinate differences, not with a Euclidean
// distance.
constexpr double kSameCentre = 1e-4;

// Number of monomials x^a y^b z^c with a + b + c = l: 1, 3, 6, 10, 15 for l = 0 to 4.
std::size_t ncart(std::int32_t l) {
  return static_cast<std::size_t>((l + 1) * (l + 2) / 2);
}
std::size_t nsph(std::int32_t l) { return static_cast<std::size_t>(2 * l + 1); }

// Values for 0 and 1 are both 1, as the loop does not run. Doubles hold the factorials needed for
// l up to 4 exactly, the largest being 10! in radial_normalisation.
double factorial(int n) {
  double f = 1.0;
  for (int k = 2; k <= n; ++k) f *= k;
  return f;
}
double binomial(int n, int k) { return factorial(n) / (factorial(k) * factorial(n - k)); }

// Homogeneous polynomial of degree <= 4 in x, y, z: coefficient of x^a y^b z^c.
using Poly = std::array<std::array<std::array<double, 5>, 5>, 5>;

// The loop limits drop products of total degree above 4. Nothing is lost for the callers here,
// whose results have degree l at most.
Poly poly_mul(const Poly& p, const Poly& q) {
  Poly r{};
  for (int a = 0; a < 5; ++a)
    for (int b = 0; a + b < 5; ++b)
      for (int c = 0; a + b + c < 5; ++c) {
        if (p[a][b][c] == 0.0) continue;
        for (int d = 0; a + d < 5; ++d)
          for (int e = 0; a + b + d + e < 5; ++e)
            for (int f = 0; a + b + c + d + e + f < 5; ++f)
              r[a + d][b + e][c + f] += p[a][b][c] * q[d][e][f];
      }
  return r;
}

// r^l Y_lm as a polynomial: the associated Legendre part (m-th derivative of P_l,
// homogenised with r^2 = x^2 + y^2 + z^2) times Re or Im of (x + iy)^|m|, without the
// Condon-Shortley phase.
Poly solid_harmonic_poly(int l, int m) {
  const int am = std::abs(m);
  Poly legendre{};
  for (int k = 0; 2 * k <= l - am; ++k) {
    // P_l(t) = 2^-l sum_k (-1)^k C(l,k) C(2l-2k,l) t^(l-2k); d^m/dt^m of t^(l-2k).
    const double ck = std::pow(-1.0, k) * binomial(l, k) * binomial(2 * l - 2 * k, l) /
                      std::pow(2.0, l) * factorial(l - 2 * k) / factorial(l - 2 * k - am);
    // z^(l-2k-m) (x^2 + y^2 + z^2)^k
    Poly term{};
    // The loop condition 2k <= l - am keeps this exponent from going negative.
    term[0][0][l - 2 * k - am] = 1.0;
    for (int q = 0; q < k; ++q) {
      Poly r2{};
      r2[2][0][0] = r2[0][2][0] = r2[0][0][2] = 1.0;
      term = poly_mul(term, r2);
    }
    // For l=2, m=0 the two passes add 1.5 z^2 and -0.5 (x^2 + y^2 + z^2), which leaves z^2 - 0.5
    // x^2 - 0.5 y^2.
    for (int a = 0; a < 5; ++a)
      for (int b = 0; b < 5; ++b)
        for (int c = 0; c < 5; ++c) legendre[a][b][c] += ck * term[a][b][c];
  }
  Poly azimuthal{};
  for (int k = 0; k <= am; ++k) {
    // (x + iy)^am = sum_k C(am,k) x^(am-k) (iy)^k
    const bool real = k % 2 == 0;
    // Even powers of iy are real and serve m >= 0; odd ones are imaginary and serve m < 0. So m=2
    // yields x^2 - y^2 and m=-2 yields 2xy.
    if (real != (m >= 0)) continue;
    const double sign = real ? std::pow(-1.0, k / 2) : std::pow(-1.0, (k - 1) / 2);
    azimuthal[am - k][k][0] = sign * binomial(am, k);
  }
  // Gives unit norm over the sphere; the extra sqrt(2) for m != 0 belongs to the real
  // combinations. For l=0 the result is sqrt(1/(4 pi)), about 0.282.
  const double norm = std::sqrt((2 * l + 1) / (4.0 * std::numbers::pi) * factorial(l - am) /
                                factorial(l + am)) *
                      (m == 0 ? 1.0 : std::numbers::sqrt2);
  Poly r = poly_mul(legendre, azimuthal);
  for (auto& pa : r)
    for (auto& pb : pa)
      for (double& v : pb) v *= norm;
  return r;
}

// One row-major matrix per l, with a row for each Cartesian monomial and a column for each
// spherical function.
struct Tables {
  std::array<std::vector<double>, kMaxTableL + 1> y;
};

// Built on first use; initialisation of a local static is thread-safe, and the tables last until
// program exit, so references and spans into them stay valid.
const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (int l = 0; l <= kMaxTableL; ++l) {
      std::vector<double>& y = out.y[l];
      y.assign(ncart(l) * nsph(l), 0.0);
      // Column order: m = -l..l, but the p functions stay x, y, z.
      std::vector<int> ms;
      // In this order m=1 gives x, m=-1 gives y and m=0 gives z.
      if (l == 1) {
        ms = {1, -1, 0};
      } else {
        for (int m = -l; m <= l; ++m) ms.push_back(m);
      }
      for (std::size_t col = 0; col < ms.size(); ++col) {
        const Poly p = solid_harmonic_poly(l, ms[col]);
        std::size_t u = 0;
        // Monomials run with a falling first, then b: xx, xy, xz, yy, yz, zz for l=2. The
        // Cartesian matrices passed to cart_to_sph must use the same order.
        for (int a = l; a >= 0; --a)
          for (int b = l - a; b >= 0; --b, ++u) y[u * nsph(l) + col] = p[a][b][l - a - b];
      }
    }
    return out;
  }();
  return t;
}

// Called before the ECP library so that an unsupported shell fails with a clear message before any
// matrix is computed; l=4 passes and l=5 throws.
void check_table_l(std::span<const EcpGaussianShell> shells, const char* what) {
  for (const auto& s : shells) {
    if (s.l > kMaxTableL)
      throw QuelixError::libint(
          fmt::format("{}: angular momentum l={} > 4 not supported by cart2sph table", what, s.l));
  }
}

// Side length of the Cartesian matrix: shells s, p, d give 1 + 3 + 6 = 10.
std::size_t total_ncart(std::span<const EcpGaussianShell> shells) {
  std::size_t n = 0;
  for (const auto& s : shells) n += ncart(s.l);
  return n;
}

}  // namespace

// Returns a view of the shared table, not a copy: entry (u, m) is at u * (2l + 1) + m.
std::span<const double> spherical_table(std::int32_t l) {
  QUELIX_ASSERT(l >= 0 && l <= kMaxTableL, "spherical table for 0 <= l <= 4 only");
  return tables().y[static_cast<std::size_t>(l)];
}

// Scales r^l exp(-alpha r^2) so that its square times r^2 integrates to 1 over r from 0 to
// infinity. The angular part is left out because the harmonics in the table are normalised by
// themselves. For l=0 and alpha=0.5 the factor is sqrt(8 / (2 sqrt(pi))), about 1.502.
double radial_normalisation(double alpha, std::int32_t l) {
  const double num = std::pow(2.0, 2 * l + 3) * factorial(l + 1) * std::pow(2.0 * alpha, l + 1.5);
  const double den = factorial(2 * l + 2) * std::sqrt(std::numbers::pi);
  return std::sqrt(num / den);
}

// The records hold raw pointers, partly into the storage behind shells and centers, so both must
// outlive the returned object and stay unmodified while it is used.
CEcpBacking build_c_arrays(std::span<const EcpGaussianShell> shells,
                           std::span<const EcpCenter> centers) {
  CEcpBacking b;
  b.shells.reserve(shells.size());
  for (const auto& s : shells) {
    quelix_ecp_gshell g{};
    g.l = s.l;
    g.nprim = static_cast<std::int32_t>(s.exponents.size());
    g.center[0] = s.center[0];
    g.center[1] = s.center[1];
    g.center[2] = s.center[2];
    g.exponents = s.exponents.data();
    g.coefficients = s.coefficients.data();
    b.shells.push_back(g);
  }
  b.l_values.reserve(centers.size());
  b.r_powers.reserve(centers.size());
  b.centers.reserve(centers.size());
  for (const auto& c : centers) {
    // These two lists are stored in the result itself, and the record points at the stored entries
    // rather than at the input.
    b.l_values.push_back(c.l);
    b.r_powers.push_back(c.r_power);
    quelix_ecp_center e{};
    e.center[0] = c.center[0];
    e.center[1] = c.center[1];
    e.center[2] = c.center[2];
    // A single count describes four parallel arrays, so l, r_power, exponents and coefficients of
    // a centre must be equally long.
    e.nterms = static_cast<std::int32_t>(c.l.size());
    e.l = b.l_values.back().data();
    e.r_power = b.r_powers.back().data();
    e.exponents = c.exponents.data();
    e.coefficients = c.coefficients.data();
    b.centers.push_back(e);
  }
  return b;
}

// Computes Y^T C Y one shell pair at a time, where Y is the table of each shell. Both matrices are
// row-major and square, and the output keeps the order of shells.
std::vector<double> cart_to_sph(std::span<const EcpGaussianShell> shells,
                                std::span<const double> cartesian) {
  const std::size_t ns = shells.size();
  // Separate running offsets are needed because the two bases differ in size: an s and a d shell
  // give koff 0, 1, 7 but soff 0, 1, 6.
  std::vector<std::size_t> koff(ns + 1, 0), soff(ns + 1, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    QUELIX_ASSERT(shells[s].l >= 0 && shells[s].l <= kMaxTableL,
                  "cart_to_sph: shell angular momentum within the table");
    koff[s + 1] = koff[s] + ncart(shells[s].l);
    soff[s + 1] = soff[s] + nsph(shells[s].l);
  }
  const std::size_t nc = koff[ns];
  const std::size_t nsp = soff[ns];
  QUELIX_ASSERT(cartesian.size() == nc * nc, "cart_to_sph: Cartesian matrix of ncart^2 values");
  std::vector<double> r(nsp * nsp, 0.0);
  std::vector<double> t;
  for (std::size_t s = 0; s < ns; ++s) {
    const std::int32_t ls = shells[s].l;
    const std::span<const double> ys = spherical_table(ls);
    for (std::size_t u2 = 0; u2 < ns; ++u2) {
      const std::int32_t lt = shells[u2].l;
      const std::span<const double> yt = spherical_table(lt);
      const std::size_t ncs = ncart(ls), nct = ncart(lt), nss = nsph(ls), nst = nsph(lt);
      // The right index is transformed first into this ncs by nst scratch block, then the left
      // one. Two passes cost far less than one quadruple sum for high l. The buffer is reset for
      // each pair since its shape changes.
      t.assign(ncs * nst, 0.0);
      for (std::size_t u = 0; u < ncs; ++u)
        for (std::size_t mp = 0; mp < nst; ++mp) {
          double acc = 0.0;
          for (std::size_t v = 0; v < nct; ++v)
            acc += cartesian[(koff[s] + u) * nc + koff[u2] + v] * yt[v * nst + mp];
          t[u * nst + mp] = acc;
        }
      for (std::size_t m = 0; m < nss; ++m)
        for (std::size_t mp = 0; mp < nst; ++mp) {
          double acc = 0.0;
          for (std::size_t u = 0; u < ncs; ++u) acc += ys[u * nss + m] * t[u * nst + mp];
          // Spherical offsets place the block, whereas the read above uses the Cartesian ones.
          r[(soff[s] + m) * nsp + soff[u2] + mp] = acc;
        }
    }
  }
  return r;
}

// Both lists must be non-empty; a caller with no ECP centre has to avoid the call, as
// ecp_potential does through the empty optional.
std::vector<double> ecp_matrix_spherical(std::span<const EcpGaussianShell> shells,
                                         std::span<const EcpCenter> centers) {
  if (shells.empty() || centers.empty())
    throw QuelixError::libint("ecp_matrix_spherical: empty input");
  check_table_l(shells, "ECP");
  // Must stay alive until the library call returns, since the records it holds point into it.
  const CEcpBacking b = build_c_arrays(shells, centers);
  const std::size_t nc = total_ncart(shells);
  std::vector<double> cart(nc * nc, 0.0);
  const int status =
      quelix_ecp_matrix(b.shells.data(), static_cast<int>(b.shells.size()), b.centers.data(),
                        static_cast<int>(b.centers.size()), cart.data());
  if (status != 0) throw QuelixError::libint(fmt::format("quelix_ecp_matrix failed: {}", status));
  return cart_to_sph(shells, cart);
}

// Returns three spherical matrices per distinct centre, numbered 3 * centre + direction. The
// centres are numbered by the library, not by the molecule, so ecp_deriv_atom_ids is needed to
// assign them to atoms.
EcpDerivBlocks ecp_matrix_deriv_spherical(std::span<const EcpGaussianShell> shells,
                                          std::span<const EcpCenter> centers) {
  if (shells.empty() || centers.empty())
    throw QuelixError::libint("ecp_matrix_deriv_spherical: empty input");
  check_table_l(shells, "ECP gradient");
  const CEcpBacking b = build_c_arrays(shells, centers);
  const std::size_t nc = total_ncart(shells);
  const int nshells = static_cast<int>(b.shells.size());
  const int ncenters = static_cast<int>(b.centers.size());
  // The number of centres has to be known before the call below, because the caller supplies the
  // output buffer.
  const int natoms = quelix_ecp_natoms(b.shells.data(), nshells, b.centers.data(), ncenters);
  if (natoms < 1) throw QuelixError::libint(fmt::format("quelix_ecp_natoms failed: {}", natoms));
  const std::size_t count = nc * nc;
  // One nc by nc matrix per centre and direction: two centres with 10 Cartesian functions need 3 *
  // 2 * 100 = 600 values.
  std::vector<double> cart(3 * static_cast<std::size_t>(natoms) * count, 0.0);
  int natoms_out = 0;
  const int status = quelix_ecp_matrix_deriv(b.shells.data(), nshells, b.centers.data(), ncenters,
                                             cart.data(), &natoms_out);
  if (status != 0)
    throw QuelixError::libint(fmt::format("quelix_ecp_matrix_deriv failed: {}", status));
  // A different count would mean the buffer size and the block numbering rest on another set of
  // centres than the one computed.
  if (natoms_out != natoms)
    throw QuelixError::libint(fmt::format(
        "ECP gradient: natoms disagreement ({} predicted, {} computed)", natoms, natoms_out));
  EcpDerivBlocks out;
  out.natoms = static_cast<std::size_t>(natoms);
  out.blocks.reserve(3 * out.natoms);
  // Block k begins at k * count and is transformed through a view, with no copy of the Cartesian
  // data.
  for (std::size_t k = 0; k < 3 * out.natoms; ++k)
    out.blocks.push_back(
        cart_to_sph(shells, std::span<const double>(cart.data() + k * count, count)));
  return out;
}

// Entry k of the result is the index in atoms of distinct centre k. The shells and centers must be
// those given to ecp_matrix_deriv_spherical, in the same order, or the ids would not line up with
// its blocks.
std::vector<std::size_t> ecp_deriv_atom_ids(std::span<const EcpGaussianShell> shells,
                                            std::span<const EcpCenter> centers,
                                            std::span<const std::array<double, 3>> atoms) {
  const CEcpBacking b = build_c_arrays(shells, centers);
  const auto centres = distinct_centres(b.shells.data(), static_cast<int>(b.shells.size()),
                                        b.centers.data(), static_cast<int>(b.centers.size()));
  std::vector<std::size_t> ids;
  ids.reserve(centres.size());
  for (const auto& c : centres) {
    bool found = false;
    for (std::size_t a = 0; a < atoms.size(); ++a) {
      const auto& p = atoms[a];
      // Differences of 3e-5 on each axis sum to 9e-5 and match; 4e-5 on each axis sum to 1.2e-4
      // and do not. The first atom within range wins.
      if (std::abs(p[0] - c[0]) + std::abs(p[1] - c[1]) + std::abs(p[2] - c[2]) < kSameCentre) {
        ids.push_back(a);
        found = true;
        break;
      }
    }
    // Dropping the centre instead would shift the ids after it and put derivatives on the wrong
    // atoms.
    if (!found)
      throw QuelixError::libint(fmt::format(
          "ECP gradient: libecpint center [{:.6f}, {:.6f}, {:.6f}] matches no atom; derivative rows "
          "cannot be attributed",
          c[0], c[1], c[2]));
  }
  return ids;
}

// ---- ECP potential of a molecule ----------------------------------------------

std::optional<EcpInputs> build_ecp_inputs(std::span<const core::Atom> atoms,
                                          const core::BasisSet& basis_set) {
  // An empty optional tells the callers that there is no ECP contribution at all, which is not an
  // error.
  if (basis_set.ecps.empty()) return std::nullopt;
  EcpInputs in;
  for (const core::Atom& atom : atoms) {
    // Shells of all atoms are needed, not just those of ECP atoms, because the potential couples
    // basis functions everywhere. They are added atom by atom, as in PreparedBasis::create.
    if (const auto* shells = basis_set.for_element(atom.z)) {
      for (const core::Shell& sh : *shells) {
        EcpGaussianShell g;
        g.exponents = sh.exponents;
        g.coefficients.resize(sh.exponents.size());
        // The primitive's radial normalisation is folded into the coefficients here, so the ECP
        // functions get ready-scaled values. Each exponent needs a coefficient at the same
        // position.
        for (std::size_t k = 0; k < sh.exponents.size(); ++k)
          g.coefficients[k] = sh.coefficients[k] * radial_normalisation(sh.exponents[k], sh.l);
        g.center = atom.position;
        g.l = sh.l;
        in.shells.push_back(std::move(g));
      }
    }
    // A ghost carries basis functions only: its core potential would act on the
    // electrons of the real atoms (counterpoise energies would then be wrong).
    if (atom.ghost) continue;
    if (const core::EcpDef* ecp = basis_set.ecp_for_element(atom.z)) {
      EcpCenter c;
      c.center = atom.position;
      // Channels are flattened into one list of terms, with l repeated for each: channels of 2 and
      // 3 terms give 5 entries.
      for (const core::EcpShell& channel : ecp->shells) {
        for (const core::EcpTerm& t : channel.terms) {
          c.l.push_back(channel.l);
          c.r_power.push_back(t.r_exponent);
          c.exponents.push_back(t.exponent);
          c.coefficients.push_back(t.coefficient);
        }
      }
      in.centers.push_back(std::move(c));
    }
  }
  // Reached when the basis defines ECPs but no real atom in the molecule uses one, for instance if
  // the only such atoms are ghosts.
  if (in.centers.empty()) return std::nullopt;
  return in;
}

namespace {
// Side length of the spherical matrix: shells s, p, d give 1 + 3 + 5 = 9.
std::size_t sph_count(const std::vector<EcpGaussianShell>& shells) {
  std::size_t n = 0;
  for (const auto& s : shells) n += static_cast<std::size_t>(2 * s.l + 1);
  return n;
}

// Copies straight into the matrix storage without checking sizes, so values must hold exactly n *
// n numbers; the callers test this first.
Mat shaped(const std::vector<double>& values, std::size_t n) {
  Mat m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  std::copy(values.begin(), values.end(), m.data());
  return m;
}
}  // namespace

std::optional<Mat> ecp_potential(const core::Molecule& mol, const core::BasisSet& basis_set) {
  std::optional<EcpInputs> in = build_ecp_inputs(mol.atoms, basis_set);
  if (!in) return std::nullopt;
  const std::size_t n = sph_count(in->shells);
  std::vector<double> values;
  // The error is rethrown with the step that failed added in front, keeping the original message.
  try {
    values = ecp_matrix_spherical(in->shells, in->centers);
  } catch (const QuelixError& e) {
    throw QuelixError::libint("ecp_matrix_spherical failed building V_ECP: " + e.message());
  }
  QUELIX_ASSERT(values.size() == n * n, "V_ECP of nsph^2 values");
  return shaped(values, n);
}

// The result has one entry per atom of the molecule, ghosts included, each with the x, y and z
// derivative matrices.
std::optional<std::vector<std::array<Mat, 3>>> ecp_potential_deriv(
    const core::Molecule& mol, const core::BasisSet& basis_set) {
  std::optional<EcpInputs> in = build_ecp_inputs(mol.atoms, basis_set);
  if (!in) return std::nullopt;
  const std::size_t n = sph_count(in->shells);
  const EcpDerivBlocks d = ecp_matrix_deriv_spherical(in->shells, in->centers);
  std::vector<std::array<double, 3>> positions;
  positions.reserve(mol.atoms.size());
  for (const auto& a : mol.atoms) positions.push_back(a.position);
  const std::vector<std::size_t> ids = ecp_deriv_atom_ids(in->shells, in->centers, positions);
  // Guards ids[c] in the loop below, which runs over the block count and not over the id list.
  if (ids.size() != d.natoms)
    throw QuelixError::libint(fmt::format("ECP gradient: mapped {} atom ids but libecpint reported {}",
                                          ids.size(), d.natoms));
  const auto ni = static_cast<Eigen::Index>(n);
  // Atoms that match no distinct centre keep these zero matrices, so callers can index the result
  // by atom directly.
  std::vector<std::array<Mat, 3>> out(mol.atoms.size(),
                                      {Mat::Zero(ni, ni), Mat::Zero(ni, ni), Mat::Zero(ni, ni)});
  for (std::size_t c = 0; c < d.natoms; ++c) {
    for (std::size_t dir = 0; dir < 3; ++dir) {
      const std::size_t k = 3 * c + dir;
      const std::vector<double>& b = d.blocks[k];
      if (b.size() != n * n)
        throw QuelixError::libint(fmt::format(
            "ECP gradient: derivative block {} has {} elements, expected {}", k, b.size(), n * n));
      // The block is assigned, not added, which relies on no two distinct centres mapping to the
      // same atom.
      out[ids[c]][dir] = shaped(b, n);
    }
  }
  return out;
}

}  // namespace quelix::integrals
