// One-electron parts of the SCF gradient: nuclear repulsion, overlap (Pulay), kinetic,
// nuclear attraction with the operator's own nuclear dependence, external charges
// and field, ECP derivatives and the forces on smeared charges.

#include <cmath>
#include <string>

#include "grad_engine_pool.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/site_basis.hpp"
#include "quelix/scf/gradient_onebody.hpp"

namespace quelix::scf {

namespace {

using integrals::Engine;
using integrals::OneElectronOp;
using integrals::PreparedBasis;

constexpr std::size_t kSerialPairs = 64;
// Displacement of a coordinate to either side in field_electronic_term, in the units of the atom
// positions. The truncation error of the central difference falls with its square, while rounding
// in the energy difference grows as it shrinks.
constexpr double kFieldStep = 1e-4;

// rows x 3 sum over the shell pairs of sign * s * M_{mu nu} * (dX/dR_A, dX/dR_B), plus,
// with `operator_centres` atoms, the components of the operator's centres 0..n-1.
template <class MakeEngine, class Block>
Mat pair_term(const PreparedBasis& basis, std::size_t rows, const Mat& m, double sign,
              std::size_t operator_centres, MakeEngine&& make, Block&& block) {
  // Each unordered shell pair comes up once, so M has to be symmetric: the element read for (i, j)
  // also stands for (j, i).
  const auto pairs = detail::canonical_shell_pairs(basis.nshells);
  const std::size_t n = static_cast<std::size_t>(m.cols());
  return detail::par_gradient_items(
      rows, pairs.size(), kSerialPairs, make, [&](Mat& g, Engine& e, std::size_t k) {
        const std::size_t i = pairs[k][0], j = pairs[k][1];
        const std::size_t ni = basis.shell_dims[i], nj = basis.shell_dims[j];
        if (ni == 0 || nj == 0) return;
        std::span<const double> c = block(e, i, j);
        // An empty block means the engine has nothing to contribute for this pair.
        if (c.empty()) return;
        const std::size_t cnt = ni * nj;
        const auto A = static_cast<Eigen::Index>(basis.shell_atom[i]);
        const auto B = static_cast<Eigen::Index>(basis.shell_atom[j]);
        // An off-diagonal pair counts twice, for (i, j) and (j, i). A diagonal pair does not,
        // since the loops below already run over its full square of functions.
        const double s = i == j ? 1.0 : 2.0;
        const double* mp = m.data();
        for (std::size_t a = 0; a < ni; ++a)
          for (std::size_t b = 0; b < nj; ++b) {
            // The block stores one run of cnt values per derivative component: 0 to 2 for the
            // centre of shell i, 3 to 5 for that of shell j, then three per operator centre. With
            // ni = 3 and nj = 1, the y derivative on B for a = 2 has p = 2 and sits at (3 + 1) * 3
            // + 2 = 14.
            const std::size_t p = a * nj + b;
            const double f = sign * s * mp[(basis.shell_offsets[i] + a) * n + basis.shell_offsets[j] + b];
            for (int x = 0; x < 3; ++x) {
              g(A, x) += c[x * cnt + p] * f;
              g(B, x) += c[(3 + x) * cnt + p] * f;
            }
            // Shells i and j may share an atom with each other or with an operator centre; the
            // contributions simply add up in that atom's row.
            for (std::size_t at = 0; at < operator_centres; ++at)
              for (int x = 0; x < 3; ++x)
                g(static_cast<Eigen::Index>(at), x) += c[(6 + 3 * at + x) * cnt + p] * f;
          }
      });
}

std::vector<integrals::CAtom> external_point_charges(const core::ExternalPotential* ext) {
  std::vector<integrals::CAtom> out;
  if (!ext) return out;
  for (const auto& c : ext->point_charges)
    out.push_back({c.charge, c.position[0], c.position[1], c.position[2]});
  return out;
}

// Walks the (P_k|ij) derivative blocks of every smeared charge k over the full square
// of orbital shell pairs: visit(k, block, count, i, j, a, b, D_mu_nu) per function pair.
template <class Visit>
void for_each_smeared_block(const PreparedBasis& basis, const Mat& d,
                            std::span<const core::SmearedCharge> charges,
                            const integrals::SiteBasis& sb, Visit&& visit) {
  // The engine's precision is taken from the site basis, because the visitors later divide by
  // site_integrals and so rescale any integral error.
  Engine e = Engine::new_3center_deriv(integrals::Operator::coulomb(), basis, sb.prepared,
                                       sb.relative_precision(integrals::kDefaultPrecision));
  const std::size_t n = static_cast<std::size_t>(d.cols());
  // Both (i, j) and (j, i) are visited, so visitors apply no factor of 2. They read components 3
  // to 5 of a block as the derivative on shell i's centre and 6 to 8 as that on shell j's.
  for (std::size_t k = 0; k < charges.size(); ++k)
    for (std::size_t i = 0; i < basis.nshells; ++i)
      for (std::size_t j = 0; j < basis.nshells; ++j) {
        const std::size_t ni = basis.shell_dims[i], nj = basis.shell_dims[j];
        if (ni == 0 || nj == 0) continue;
        std::span<const double> c = e.compute_eri3_deriv(basis, sb.prepared, sb.site_shell[k], i, j);
        if (c.empty()) continue;
        for (std::size_t a = 0; a < ni; ++a)
          for (std::size_t b = 0; b < nj; ++b)
            visit(k, c, ni * nj, i, j, a * nj + b,
                  d.data()[(basis.shell_offsets[i] + a) * n + basis.shell_offsets[j] + b]);
      }
}

// Makes one site per charge in the order given; the visitors rely on this when they use the same k
// for charges, site_shell and site_integrals.
integrals::SiteBasis smeared_sites(std::span<const core::SmearedCharge> charges) {
  std::vector<integrals::Site> sites;
  for (const auto& c : charges) sites.push_back({c.position, core::smeared_site_exponent(c.width)});
  return integrals::SiteBasis::create(sites, 0);
}

// sum_{mu nu} D (dV_smeared/dR) over the two orbital centres.
Mat smeared_electronic_term(const PreparedBasis& basis, std::size_t rows, const Mat& d,
                            std::span<const core::SmearedCharge> charges) {
  Mat g = Mat::Zero(static_cast<Eigen::Index>(rows), 3);
  const integrals::SiteBasis sb = smeared_sites(charges);
  for_each_smeared_block(basis, d, charges, sb,
                         [&](std::size_t k, std::span<const double> c, std::size_t cnt, std::size_t i,
                             std::size_t j, std::size_t p, double dmn) {
                           // Dividing by the site function's integral scales it to unit charge
                           // before the real charge is applied, and the minus sign is the
                           // electron's. A charge of 0.5, a site integral of 2 and a density
                           // element of 1 give f = -0.25.
                           const double f = -charges[k].charge / sb.site_integrals[k] * dmn;
                           const auto A = static_cast<Eigen::Index>(basis.shell_atom[i]);
                           const auto B = static_cast<Eigen::Index>(basis.shell_atom[j]);
                           for (int x = 0; x < 3; ++x) {
                             g(A, x) += c[(3 + x) * cnt + p] * f;
                             g(B, x) += c[(6 + x) * cnt + p] * f;
                           }
                         });
  return g;
}

// Central differences of sum D H_field over bases displaced with each atom.
Mat field_electronic_term(const core::Molecule& mol, const PreparedBasis& basis, const Mat& d,
                          const std::array<double, 3>& field) {
  // The density stays fixed while the basis moves, so this is only the explicit derivative of the
  // field integrals. It prepares six bases per atom, two for each coordinate.
  Mat g = Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  for (std::size_t a = 0; a < mol.atoms.size(); ++a)
    for (int x = 0; x < 3; ++x) {
      double e[2];
      for (int k = 0; k < 2; ++k) {
        core::Molecule m = mol;
        // Only the copy is displaced, and it is made afresh for each point, so no shift carries
        // over into the next one.
        m.atoms[a].position[static_cast<std::size_t>(x)] += k == 0 ? kFieldStep : -kFieldStep;
        // The optional lets the basis be built inside the try block and still be used after it; a
        // failure is rethrown with the index of the displaced atom.
        std::optional<PreparedBasis> shifted;
        try {
          shifted.emplace(PreparedBasis::create(m, basis.basis_set));
        } catch (const QuelixError& err) {
          throw QuelixError::general("gradient of the field term: the basis displaced with atom " +
                                     std::to_string(a) + " cannot be prepared: " + err.what());
        }
        e[k] = d.cwiseProduct(integrals::field_hcore_term(*shifted, field)).sum();
      }
      // With energies 1.00002 and 0.99998 the quotient is 0.00004 / 0.0002 = 0.2.
      g(static_cast<Eigen::Index>(a), x) = (e[0] - e[1]) / (2.0 * kFieldStep);
    }
  return g;
}

}  // namespace

// Sums the nuclear repulsion, the overlap, kinetic and attraction terms, and whatever `ext` adds,
// into one row per atom. Both densities must be symmetric because pair_term reads one triangle of
// shell pairs. ECP derivatives are not part of the sum; ecp_gradient returns them separately.
Mat oneelectron_gradient(const core::Molecule& mol, const PreparedBasis& basis,
                         const Mat& density, const Mat& energy_weighted_density,
                         const core::ExternalPotential* ext) {
  const std::size_t natoms = mol.atoms.size();
  Mat g = Mat::Zero(static_cast<Eigen::Index>(natoms), 3);
  for (std::size_t i = 0; i < natoms; ++i) {
    const core::Atom& ai = mol.atoms[i];
    // Ghost atoms take no part in the repulsion but keep their row, since basis functions centred
    // on them still contribute below.
    if (ai.ghost) continue;
    for (std::size_t j = i + 1; j < natoms; ++j) {
      const core::Atom& aj = mol.atoms[j];
      if (aj.ghost) continue;
      double r[3], r2 = 0.0;
      for (int x = 0; x < 3; ++x) {
        r[x] = ai.position[static_cast<std::size_t>(x)] - aj.position[static_cast<std::size_t>(x)];
        r2 += r[x] * r[x];
      }
      // The charges are what remains after the n_core electrons an ECP replaces, and f is their
      // product over the cubed distance, so the two atoms must not coincide. For unit charges 2
      // bohr apart along x, f = 1/8 and atom i, at the larger x, gets -1/8 * 2 = -0.25, which is
      // -1/R^2.
      const double f = static_cast<double>(ai.z - ai.n_core) * static_cast<double>(aj.z - aj.n_core) /
                       (std::sqrt(r2) * r2);
      for (int x = 0; x < 3; ++x) g(static_cast<Eigen::Index>(i), x) -= f * r[x];
      for (int x = 0; x < 3; ++x) g(static_cast<Eigen::Index>(j), x) += f * r[x];
    }
  }
  const std::size_t rows = natoms;
  // Returns a factory, not an engine, as pair_term expects. The operator is captured by value
  // because the factory outlives this call's argument.
  auto one_e = [&](OneElectronOp op) {
    return [&basis, op] { return Engine::new_1e_deriv(op, basis, integrals::kDefaultPrecision); };
  };
  auto plain_block = [&](Engine& e, std::size_t i, std::size_t j) {
    return e.compute_1e_deriv_block(basis, i, j);
  };
  // The overlap term enters with a minus sign: moving the basis functions changes the
  // orthonormality condition, which contributes -tr(W dS) with W the energy-weighted density.
  g += pair_term(basis, rows, energy_weighted_density, -1.0, 0, one_e(OneElectronOp::Overlap),
                 plain_block);
  g += pair_term(basis, rows, density, 1.0, 0, one_e(OneElectronOp::Kinetic), plain_block);

  const std::vector<integrals::CAtom> extra = external_point_charges(ext);
  const std::size_t ncharges = basis.atoms.size() + extra.size();
  // The block is requested for the atoms plus the external charges, but only the atoms' centres
  // are added up, since g has no rows for the charges. With 3 atoms and 2 charges, ncharges is 5
  // and components 6 to 14 are read.
  g += pair_term(
      basis, rows, density, 1.0, basis.atoms.size(),
      [&] {
        Engine e = Engine::new_1e_deriv(OneElectronOp::Nuclear, basis, integrals::kDefaultPrecision);
        // Each engine the factory makes needs the charges set, or its blocks would lack the
        // external attraction.
        e.set_point_charges_extra(basis, extra);
        return e;
      },
      [&](Engine& e, std::size_t i, std::size_t j) {
        return e.compute_1e_deriv_block_n(basis, i, j, ncharges);
      });

  // The electrons' attraction to external point charges is already in the nuclear term above, so
  // for those only the nuclear part is added here. The field and the smeared charges still need
  // their electronic parts.
  if (ext) {
    g += core::charge_nuclear_gradient(*ext, mol);
    g += core::field_nuclear_gradient(*ext, mol);
    if (ext->field) g += field_electronic_term(mol, basis, density, *ext->field);
    if (!ext->smeared_charges.empty())
      g += smeared_electronic_term(basis, rows, density, ext->smeared_charges);
  }
  return g;
}

// M need not be symmetric. If M01 = 3 and M10 = 1, the symmetrized element is 2 and the pair
// factor of 2 gives 4, the same as 3 + 1. The sign is positive, so a caller wanting the Pulay term
// supplies the minus itself.
Mat overlap_deriv_contract(const PreparedBasis& basis, const Mat& m) {
  // Each pair is visited once: the symmetric part of M carries the whole contraction.
  const Mat sym = 0.5 * (m + m.transpose());
  return pair_term(
      basis, detail::basis_atom_rows(basis), sym, 1.0, 0,
      [&] { return Engine::new_1e_deriv(OneElectronOp::Overlap, basis, integrals::kDefaultPrecision); },
      [&](Engine& e, std::size_t i, std::size_t j) { return e.compute_1e_deriv_block(basis, i, j); });
}

Mat ecp_gradient(const core::Molecule& mol, const core::BasisSet& basis_set, const Mat& density) {
  const std::size_t natoms = mol.atoms.size();
  auto blocks = integrals::ecp_potential_deriv(mol, basis_set);
  Mat g = Mat::Zero(static_cast<Eigen::Index>(natoms), 3);
  // Without derivative blocks the ECP contribution is a zero matrix of the usual shape, which
  // callers can add unconditionally.
  if (!blocks) return g;
  // Checked before the loop, which indexes the blocks by atom.
  if (blocks->size() != natoms)
    throw QuelixError::libint("ecp_gradient: got " + std::to_string(blocks->size()) +
                              " atom blocks, expected " + std::to_string(natoms));
  auto shape = [](const Mat& m) {
    return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
  };
  for (std::size_t a = 0; a < natoms; ++a)
    for (int x = 0; x < 3; ++x) {
      const Mat& dv = (*blocks)[a][static_cast<std::size_t>(x)];
      // Eigen's elementwise product needs equal shapes and checks them only by assertion, so a
      // mismatch is turned into an error here.
      if (dv.rows() != density.rows() || dv.cols() != density.cols())
        throw QuelixError::libint("ecp_gradient: dV_ECP shape " + shape(dv) +
                                  " != density shape " + shape(density));
      // dv covers the full matrix, so the plain elementwise sum is the whole contraction and needs
      // no pair factor.
      g(static_cast<Eigen::Index>(a), x) = density.cwiseProduct(dv).sum();
    }
  return g;
}

// Gives one vector per charge, in the order of `charges`. The values are derivatives of the energy
// with respect to the site position, with the sign of the gradient and not negated.
std::vector<std::array<double, 3>> smeared_site_forces(const core::Molecule& mol,
                                                       const PreparedBasis& basis,
                                                       const Mat& density,
                                                       std::span<const core::SmearedCharge> charges) {
  std::vector<std::array<double, 3>> out(charges.size(), std::array<double, 3>{});
  if (charges.empty()) return out;
  const integrals::SiteBasis sb = smeared_sites(charges);
  // The site's own derivative by translational invariance: -(d/dR_mu + d/dR_nu).
  for_each_smeared_block(basis, density, charges, sb,
                         [&](std::size_t k, std::span<const double> c, std::size_t cnt, std::size_t,
                             std::size_t, std::size_t p, double dmn) {
                           // The sign is opposite to that in smeared_electronic_term: there f is
                           // -q over the site integral for the orbital centres, and the site's
                           // derivative is minus the sum of those two.
                           const double f = dmn * charges[k].charge / sb.site_integrals[k];
                           for (std::size_t x = 0; x < 3; ++x)
                             out[k][x] += (c[(3 + x) * cnt + p] + c[(6 + x) * cnt + p]) * f;
                         });
  // The nuclear routine takes an ExternalPotential, so the charges are wrapped in one that holds
  // nothing else; its result is indexed by the same k.
  core::ExternalPotential tmp;
  tmp.smeared_charges.assign(charges.begin(), charges.end());
  const auto nuclear = core::smeared_charge_nuclear_site_gradient(tmp, mol);
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t x = 0; x < 3; ++x) out[k][x] += nuclear[k][x];
  return out;
}

}  // namespace quelix::scf
