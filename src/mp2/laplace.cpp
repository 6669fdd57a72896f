/*
 * Evaluates closed-shell MP2 and opposite-spin-only MP2 energies by replacing the orbital-energy
 * denominator with a sum over quadrature points, so that each point becomes a product of plain
 * matrix contractions. Each compute method first calls common_setup, which stores points and
 * weights in the LaplaceMp2 object, then builds metric-dressed three-index integrals and runs one
 * pool task per point. The AO routes contract sparse integral slices with occupied and virtual
 * pseudo-densities, while the MO route scales (P|ia) directly. Tasks share the integrals read-only
 * and write to their own result slot, and the slots are summed afterwards in point order. The free
 * functions at the end choose the route and assemble the reported energies.
 */
#include "quelix/mp2/laplace.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/mp2/variants.hpp"
#include "quelix/integrals/multipole.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quelix/ri/gemm.hpp"
#include "quelix/core/blas_threads.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/quadrature/minimax.hpp"

namespace quelix::mp2 {

namespace {

using core::sat_add;
using core::sat_mul;

// Floor for the per-task panel size, so a small budget does not cut the blocked products into very
// thin panels.
constexpr std::uint64_t kMinCeiling = 67108864;  // 64 MiB
// Worker count that the per-task ceiling is sized for. It matches the literal 8 that divides the
// budget in laplace_panel_ceiling, so the two have to change together.
constexpr int kNominalWorkers = 8;

// Orbital counts and quadrature shared by the three formulations.
struct Setup {
  std::uint64_t nocc = 0;
  // Frozen orbitals are the leading nfc coefficient columns. The active occupied block therefore
  // starts at column nfc, and the virtual block starts at nocc whatever is frozen.
  std::uint64_t nfc = 0;
  std::uint64_t n_act = 0;
  std::uint64_t nvir = 0;
  std::uint64_t nbf = 0;
  std::uint64_t naux = 0;
};

// Besides returning the counts, this overwrites rec.points and rec.weights, so it has to run
// before a compute method reads either of them.
Setup common_setup(LaplaceMp2& rec, const core::Molecule& mol, const integrals::PreparedBasis& basis,
                   const integrals::PreparedBasis& aux, const scf::ScfResult& scf,
                   std::uint64_t frozen_core) {
  Setup s;
  s.nocc = ri::closed_shell_nocc(mol);
  s.nfc = frozen_core;
  s.n_act = ri::active_occ(s.nocc, frozen_core);
  s.nbf = basis.nbasis;
  s.naux = aux.nbasis;
  // The virtual orbitals are the coefficient columns from nocc on: a reference
  // that kept fewer orbitals than basis functions has fewer of them.
  const std::uint64_t nmo = static_cast<std::uint64_t>(scf.mos_r().cols());
  // The comparison comes before the subtraction because the counts are unsigned. With 24 orbitals
  // and nocc = 5 this gives 19 virtuals; with no orbitals beyond nocc it gives 0 and the check
  // below throws.
  s.nvir = nmo > s.nocc ? nmo - s.nocc : 0;
  const std::vector<double>& eps = scf.eps_r();
  // This check must precede the energy range, which reads eps[nocc - 1] and eps[nocc] and would
  // index out of bounds with either count at zero.
  if (s.nocc == 0 || s.nvir == 0) {
    throw QuelixError::general(
        "Laplace MP2 needs at least one occupied and one virtual orbital");
  }
  // The denominator ea + eb - ei - ej is smallest when both electrons cross the gap, hence twice
  // the gap. With eps -0.5 and 0.1 around the gap, e_min is 1.2.
  const double e_min = 2.0 * (eps[s.nocc] - eps[s.nocc - 1]);
  // The upper end starts from eps[0] even when core orbitals are frozen, so the fitted interval,
  // and with it the points, does not change with frozen_core.
  const double e_max = 2.0 * (eps[s.nocc + s.nvir - 1] - eps[0]);
  const quadrature::LaplaceQuadrature q =
      quadrature::LaplaceQuadrature::create(rec.n_quad, e_min, e_max);
  rec.points = q.points;
  rec.weights = q.weights;
  return s;
}

// Estimates the peak of the dense AO tensors and throws before they are allocated. The products
// saturate, so a huge system gives a huge need instead of wrapping round to a small one. head and
// tail only fill in the message.
void check_ao_need(const char* head, const char* tail, std::uint64_t naux, std::uint64_t nbf,
                   std::uint64_t budget) {
  const std::uint64_t n = sat_mul(naux, sat_mul(nbf, nbf));
  const std::uint64_t t = sat_mul(8, n);
  // Per tensor element, dressing holds two doubles (16 bytes), while sparsification holds one
  // double plus a value and a 16-bit column index (18 bytes), so the second term decides. For naux
  // = 500 and nbf = 100 that is 90 MB, plus 4 MB for two naux^2 matrices, or 94 MB in total.
  const std::uint64_t need =
      sat_add(sat_mul(16, sat_mul(naux, naux)), std::max(sat_mul(2, t), sat_add(t, sat_mul(10, n))));
  if (need > budget) {
    throw QuelixError::general(fmt::format(
        "{} needs {} GB resident (naux={}, nbas={}: two co-resident naux*nbas^2 tensors during "
        "the metric dressing, or b_ao co-resident with a worst-case-dense b_sparse during "
        "sparsification, plus the naux^2 metric) but the budget is {} GB. Raise [memory] "
        "budget_gb / QUELIX_MEM_BUDGET_GB, or use {}.",
        head, core::fixed(static_cast<double>(need) / 1e9, 2), naux, nbf,
        core::fixed(static_cast<double>(budget) / 1e9, 2), tail));
  }
}

// What the domain-restricted points share: the localised occupied orbitals, their
// Fock block and their AO domains.
struct DomainSetup {
  // One column per active occupied orbital; frozen orbitals are left out.
  Mat c_loc;
  // Localised orbitals are not Fock eigenvectors, so this block generally has off-diagonal
  // elements and the occupied exponential cannot be built from orbital energies alone. That is why
  // the sparse density builder takes the whole block.
  Mat f_loc;
  LmpDomains domains;
};

// Localises only the active occupied columns, then takes the Fock block and the domains from the
// same localised set. The three members share one orbital order and must be rebuilt together.
DomainSetup domain_setup(const integrals::PreparedBasis& basis, const scf::ScfResult& scf,
                         const Setup& s, double cutoff) {
  const Mat c_occ = scf.mos_r().middleCols(static_cast<Eigen::Index>(s.nfc),
                                           static_cast<Eigen::Index>(s.n_act));
  DomainSetup d;
  d.c_loc = boys_localize(c_occ, integrals::dipole(basis, {0.0, 0.0, 0.0}), 200).c_loc;
  d.f_loc = d.c_loc.transpose() * (scf.fock_r() * d.c_loc);
  Mat centres(d.c_loc.cols(), 3);
  const auto dip = integrals::dipole(basis, {0.0, 0.0, 0.0});
  // An orbital's centre is its diagonal dipole element along x, y and z. The dipole origin is
  // zero, which puts the centres in the same frame as the shell centres they are compared with.
  for (Eigen::Index m = 0; m < d.c_loc.cols(); ++m)
    for (int k = 0; k < 3; ++k) centres(m, k) = d.c_loc.col(m).dot(dip[k] * d.c_loc.col(m));
  d.domains = build_domains(centres, basis.shell_centers(), basis.shell_offsets, cutoff);
  return d;
}

// B_ao = L^-1 (Q|mu nu) as an (naux, nbf, nbf) array.
integrals::Eri3Array dressed_ao(const integrals::Operator& op, const integrals::PreparedBasis& basis,
                                const integrals::PreparedBasis& aux, const Mat& linv) {
  const integrals::Eri3Array raw = integrals::eri3_tensor(op, basis, aux);
  integrals::Eri3Array b;
  b.rows = raw.rows;
  b.nbf = raw.nbf;
  b.data.assign(raw.data.size(), 0.0);
  // Flattening the two AO indices into one turns the dressing into a single matrix product, (naux
  // x naux) times (naux x nbf^2). raw and b are both alive during it, which is the two-tensor case
  // in check_ao_need.
  const std::size_t width = raw.nbf * raw.nbf;
  core::with_blas_threads(core::opt_in_blas_threads(), [&] {
    ri::detail::gemm(false, false, raw.rows, width, raw.rows, 1.0, linv.data(), raw.rows,
                 raw.data.data(), width, 0.0, b.data.data(), width);
  });
  return b;
}

// Makes one sparse matrix per auxiliary function, in auxiliary order, so that slices[p] matches
// row p of the dense tensor. Elements of magnitude 1e-12 or less are dropped.
std::vector<SparseBSlice> sparse_slices(const integrals::Eri3Array& b_ao) {
  std::vector<SparseBSlice> out;
  out.reserve(b_ao.rows);
  for (std::size_t p = 0; p < b_ao.rows; ++p)
    out.push_back(SparseBSlice::from_dense(b_ao.row(p), b_ao.nbf, 1e-12));
  return out;
}

// Copies the half-open range [from, to), so orbital energies count from zero within their block,
// just as the block's coefficient columns do.
std::vector<double> slice_of(const std::vector<double>& eps, std::size_t from, std::size_t to) {
  return std::vector<double>(eps.begin() + static_cast<std::ptrdiff_t>(from),
                             eps.begin() + static_cast<std::ptrdiff_t>(to));
}

// Summing the squares of Z(P,Q) closes the contraction over both auxiliary indices at once, which
// gives the opposite-spin term of one quadrature point before its weight.
double sum_of_squares(const Mat& z) {
  double s = 0.0;
  const double* d = z.data();
  for (Eigen::Index k = 0; k < z.size(); ++k) s += d[k] * d[k];
  return s;
}

}  // namespace

// Turns the text setting and the optional cutoff into a formulation, rejecting combinations that
// do not fit together. Matching is exact and case-sensitive, and missing text means "mo"; a cutoff
// of 8.0 given without a formulation therefore throws.
SosFormulation parse_sos_formulation(const std::optional<std::string>& text,
                                     std::optional<double> domain_cutoff_bohr) {
  const std::string word = text.value_or("mo");
  if (word == "mo" || word == "ao") {
    if (domain_cutoff_bohr) {
      throw QuelixError::general(fmt::format(
          "domain_cutoff_bohr is only meaningful with formulation \"ao-sparse\" (got formulation "
          "{}). Set formulation = \"ao-sparse\" or drop the cutoff — silently ignoring it would "
          "hand back a different (exact) method than the one configured.",
          core::quoted(word)));
    }
    if (word == "mo") return SosMo{};
    return SosAo{};
  }
  if (word == "ao-sparse") {
    if (!domain_cutoff_bohr) {
      throw QuelixError::general(
          "SOS-MP2 formulation \"ao-sparse\" requires a domain cutoff (CLI: [mp2] "
          "domain_cutoff_bohr; Python: domain_cutoff_bohr=). There is no safe default: the right "
          "radius depends on the system and basis, and a wrong one silently changes the energy.");
    }
    const double c = *domain_cutoff_bohr;
    // Written as a negated conjunction so that NaN is rejected along with infinities, zero and
    // negative radii.
    if (!(std::isfinite(c) && c > 0.0)) {
      throw QuelixError::general(fmt::format(
          "SOS-MP2 domain_cutoff_bohr must be finite and > 0 (got {})", core::shortest(c)));
    }
    return SosAoSparse{c};
  }
  throw QuelixError::general(fmt::format(
      "unknown SOS-MP2 formulation \"{}\"; expected \"mo\" (default, tau-weighted (P|ia) "
      "amplitudes), \"ao\" (occupied/virtual pseudo-densities) or \"ao-sparse\" "
      "(domain-restricted AO, APPROXIMATE — needs domain_cutoff_bohr)",
      word));
}

// Compresses a row-major n x n matrix into rows of column indices and values, with the columns of
// each row ascending. With threshold 1e-12, the row {0.5, 0, -2e-13, 0.1} becomes columns {0, 3}
// with values {0.5, 0.1}.
SparseBSlice SparseBSlice::from_dense(const double* slice, std::size_t n, double threshold) {
  // Column indices are stored in 16 bits, so 65535 is the largest that fits and a wider matrix
  // would wrap silently.
  QUELIX_ASSERT(n <= 65536, "SparseBSlice: more than 65536 columns");
  SparseBSlice s;
  s.dim = n;
  s.rows.resize(n);
  for (std::size_t mu = 0; mu < n; ++mu) {
    for (std::size_t nu = 0; nu < n; ++nu) {
      const double v = slice[mu * n + nu];
      if (std::abs(v) > threshold) {
        s.rows[mu].cols.push_back(static_cast<std::uint16_t>(nu));
        s.rows[mu].vals.push_back(v);
      }
    }
  }
  return s;
}

namespace {

// Forms C diag(exp(eps * t)) C^T over the columns offset to offset + count. The sign of t selects
// the kind of density: the occupied builder passes t as it is, the virtual one passes -t, so
// virtual contributions decay with rising energy.
Mat pseudo_density(const Mat& c, const std::vector<double>& eps, std::size_t count,
                   std::size_t offset, double t) {
  const Eigen::Index nbf = c.rows();
  QUELIX_ASSERT(offset + count <= eps.size() && offset + count <= static_cast<std::size_t>(c.cols()),
                "pseudo-density orbital index beyond the orbitals");
  Mat scaled(nbf, static_cast<Eigen::Index>(count));
  for (std::size_t i = 0; i < count; ++i) {
    // The whole exponential goes on one of the two factors, so the other can be read straight from
    // c without a second scaled copy.
    const double f = std::exp(eps[offset + i] * t);
    scaled.col(static_cast<Eigen::Index>(i)) = f * c.col(static_cast<Eigen::Index>(offset + i));
  }
  Mat x = Mat::Zero(nbf, nbf);
  const std::size_t n = static_cast<std::size_t>(nbf);
  // The second operand is the column block of c beginning at offset, addressed in place by
  // shifting the pointer and keeping c.cols() as the row stride. This relies on Mat being
  // row-major.
  ri::detail::gemm(false, true, n, n, count, 1.0, scaled.data(), count,
               c.data() + offset, static_cast<std::size_t>(c.cols()), 0.0, x.data(), n);
  return x;
}

}  // namespace

Mat build_pseudo_density_occ(const Mat& c, const std::vector<double>& eps, std::size_t count,
                             std::size_t offset, double t) {
  return pseudo_density(c, eps, count, offset, t);
}

Mat build_pseudo_density_vir(const Mat& c, const std::vector<double>& eps, std::size_t count,
                             std::size_t offset, double t) {
  return pseudo_density(c, eps, count, offset, -t);
}

namespace {

// The occupied and virtual pseudo-densities of one quadrature point: dense, or
// restricted to the orbital domains when `dom` is set.
std::pair<Mat, Mat> pseudo_densities(const Mat& c, const std::vector<double>& eps, const Setup& s,
                                     const std::optional<DomainSetup>& dom, double t) {
  // The dense densities come from canonical orbitals and their energies. The restricted ones take
  // the occupied side from the localised orbitals and their Fock block, but still use canonical
  // virtuals, cut to the same domains.
  if (!dom)
    return {build_pseudo_density_occ(c, eps, s.n_act, s.nfc, t),
            build_pseudo_density_vir(c, eps, s.nvir, s.nocc, t)};
  const Mat c_vir = c.middleCols(static_cast<Eigen::Index>(s.nocc), static_cast<Eigen::Index>(s.nvir));
  return {build_pseudo_density_occ_sparse(dom->c_loc, dom->f_loc, dom->domains, t),
          build_pseudo_density_vir_sparse(c_vir, eps, s.nocc, dom->domains, t)};
}

}  // namespace

// Computes Z(P,Q) = Tr(B_P X B_Q Y) and returns the sum of its squares. The trace is split into T1
// = B_P X and T2 = Y B_Q, and their overlap is accumulated over blocks of w rows mu. w must be at
// least 1 or the loop would not advance; laplace_ao_block_width ensures that.
double laplace_ao_coulomb_energy(const std::vector<SparseBSlice>& slices, const Mat& x,
                                 const Mat& y, std::size_t naux, std::size_t nbf, std::size_t w) {
  if (nbf == 0 || naux == 0) return 0.0;
  QUELIX_ASSERT(slices.size() >= naux, "laplace_ao_coulomb_energy: fewer slices than naux");
  Mat z = Mat::Zero(static_cast<Eigen::Index>(naux), static_cast<Eigen::Index>(naux));
  const double* xd = x.data();
  const double* yd = y.data();
  std::vector<double> t1, t2;
  // The last block may be short: nbf = 10 with w = 4 gives rows 0-3, 4-7 and 8-9. The block width
  // limits the memory of T1 and T2 and changes the sum only by rounding.
  for (std::size_t h = 0; h < nbf; h += w) {
    const std::size_t e = std::min(h + w, nbf);
    const std::size_t width = (e - h) * nbf;
    // assign also clears the buffers, which T1 needs because its rows are built up with +=.
    t1.assign(naux * width, 0.0);
    t2.assign(naux * width, 0.0);
    for (std::size_t p = 0; p < naux; ++p) {
      core::poll_interrupt();
      const SparseBSlice& s = slices[p];
      double* r1 = t1.data() + p * width;
      double* r2 = t2.data() + p * width;
      for (std::size_t mu = h; mu < e; ++mu) {
        double* out1 = r1 + (mu - h) * nbf;
        const auto& row = s.rows[mu];
        // Each stored element adds one scaled row of X, so the work follows the number of
        // surviving integrals and the inner loop runs over contiguous memory.
        for (std::size_t k = 0; k < row.cols.size(); ++k) {
          const std::size_t lam = row.cols[k];
          QUELIX_ASSERT(lam < nbf, "assertion failed: index < dim");
          const double b = row.vals[k];
          const double* xr = xd + lam * nbf;
          for (std::size_t sg = 0; sg < nbf; ++sg) out1[sg] += b * xr[sg];
        }
        double* out2 = r2 + (mu - h) * nbf;
        const double* ym = yd + mu * nbf;
        for (std::size_t nu = 0; nu < nbf; ++nu) {
          const auto& rn = s.rows[nu];
          double acc = 0.0;
          // The sparse row of nu is dotted with row mu of Y. Reading B by nu instead of by its
          // second index is allowed because the AO pair of a three-centre integral is symmetric.
          for (std::size_t k = 0; k < rn.cols.size(); ++k) acc += rn.vals[k] * ym[rn.cols[k]];
          out2[nu] = acc;
        }
      }
    }
    // The beta of 1.0 adds this block's share to Z. The squares can be taken only after the last
    // block, since Z must be complete before it is squared.
    ri::detail::gemm(false, true, naux, naux, width, 1.0, t1.data(), width, t2.data(), width, 1.0,
                 z.data(), naux);
  }
  return sum_of_squares(z);
}

// Returns the sum over P, Q, k, l of T(Pk,Ql) T(Pl,Qk), where T contracts two weighted (P|ia) over
// the virtual index. This is the exchange counterpart of the squared Z and avoids four-index
// integrals. T is produced in panels of m auxiliary functions to stay near the ceiling.
double laplace_exchange_energy(const Mat& b_tilde, std::size_t naux, std::size_t n_act,
                               std::size_t nvir, std::uint64_t ceiling) {
  QUELIX_ASSERT(static_cast<std::size_t>(b_tilde.rows()) == naux &&
                    static_cast<std::size_t>(b_tilde.cols()) == n_act * nvir,
                "b_t is contiguous (naux, nocc*nvir)");
  // Bytes of T for one auxiliary function P: n_act rows of naux * n_act doubles. For naux = 500
  // and n_act = 20 this is 1.6 MB, so a 64 MiB ceiling gives m = 41 and 13 panels. The max calls
  // keep the divisor nonzero.
  const std::uint64_t g =
      sat_mul(8, sat_mul(std::max<std::uint64_t>(naux * n_act, 1), std::max<std::uint64_t>(n_act, 1)));
  // When even one function exceeds the ceiling, m is still 1: the panel then goes over the
  // ceiling, but the loop can advance.
  const std::uint64_t m =
      ceiling < g ? 1 : std::min<std::uint64_t>(ceiling / g, std::max<std::size_t>(naux, 1));
  const std::size_t total = naux * n_act;
  // The (naux, n_act*nvir) matrix is reread as naux*n_act rows of length nvir without copying,
  // which needs contiguous row-major storage.
  const double* view = b_tilde.data();  // (naux*n_act) x nvir, row-major
  double k_sum = 0.0;
  std::vector<double> t;
  for (std::size_t p0 = 0; p0 < naux; p0 += m) {
    core::poll_interrupt();
    const std::size_t p1 = std::min<std::size_t>(p0 + m, naux);
    const std::size_t rows = (p1 - p0) * n_act;
    t.assign(rows * total, 0.0);
    ri::detail::gemm(false, true, rows, total, nvir, 1.0, view + p0 * n_act * nvir, nvir, view, nvir,
                 0.0, t.data(), total);
    double x = 0.0;
    for (std::size_t p = 0; p < p1 - p0; ++p)
      for (std::size_t q = 0; q < naux; ++q)
        for (std::size_t k = 0; k < n_act; ++k)
          for (std::size_t l = 0; l < n_act; ++l)
            x += t[(p * n_act + k) * total + q * n_act + l] *
                 t[(p * n_act + l) * total + q * n_act + k];
    k_sum += x;
  }
  return k_sum;
}

// Scales (P|ia) by exp((eps_i - eps_a) t / 2). Half the exponent goes on each amplitude because Z
// multiplies two of them, and squaring Z supplies the second electron pair. With eps_i = -0.5,
// eps_a = 0.5 and t = 1, the amplitude factor is exp(-0.5) and the factor in Z is exp(-1).
Mat weighted_b_mo(const Mat& b_mo, const std::vector<double>& eps_occ,
                  const std::vector<double>& eps_vir, double t, std::size_t n_act,
                  std::size_t nvir) {
  std::vector<double> q(eps_occ.size()), p(eps_vir.size());
  for (std::size_t i = 0; i < eps_occ.size(); ++i) q[i] = std::exp(eps_occ[i] * t / 2.0);
  for (std::size_t a = 0; a < eps_vir.size(); ++a) p[a] = std::exp(-t / 2.0 * eps_vir[a]);
  Mat out = b_mo;
  for (Eigen::Index r = 0; r < out.rows(); ++r) {
    double* row = out.data() + r * out.cols();
    for (std::size_t i = 0; i < n_act; ++i)
      for (std::size_t a = 0; a < nvir; ++a) row[i * nvir + a] *= p[a] * q[i];
  }
  return out;
}

// One eighth of the budget, but at least 64 MiB: a 4 GiB budget gives 512 MiB per task, and
// budgets below 512 MiB get the floor. The live worker count is left out, so block widths depend
// on the budget and not on the machine.
std::uint64_t laplace_panel_ceiling(std::uint64_t budget_bytes) {
  return std::max<std::uint64_t>(budget_bytes / 8, kMinCeiling);
}

// One row mu needs naux * nbf doubles in each of T1 and T2, hence the 16 bytes. For naux = 500 and
// nbf = 100 that is 800000 bytes, so a 64 MiB ceiling gives 83 rows. The result lies between 1 and
// max(nbf, 1).
std::size_t laplace_ao_block_width(std::uint64_t ceiling, std::size_t naux, std::size_t nbf) {
  const std::uint64_t u =
      sat_mul(16, sat_mul(std::max<std::uint64_t>(naux, 1), std::max<std::uint64_t>(nbf, 1)));
  if (u > ceiling) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(ceiling / u, std::max<std::size_t>(nbf, 1)));
}

// Only reports: widths and ceilings stay as they are, and with eight workers or fewer it returns
// silently. Sizes here are in GiB, whereas check_ao_need prints units of 1e9 bytes.
void warn_if_task_workers_exceed_nominal(std::optional<std::uint64_t> memory_budget_bytes,
                                         const std::string& label) {
  const int workers = core::pool::worker_count();
  if (workers <= kNominalWorkers) return;
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget_bytes);
  const std::uint64_t ceiling = laplace_panel_ceiling(budget);
  constexpr double gib = 1073741824.0;
  core::write_stderr(fmt::format(
      "quelix WARNING [Laplace-MP2 {}]: {} thread-pool workers are active but the per-task panel "
      "ceiling is sized for {} ({} GiB each, from a {} GiB budget), so the aggregate per-point "
      "peak may reach {} GiB — ABOVE the budget. The ceiling is deliberately NOT divided by the "
      "live worker count: it sizes a k-blocking width, and an ambient divisor would make the "
      "reported energy depend on the number of usable processors (the pool runs one worker per "
      "processor). To bring the peak back under the budget, lower the usable processors (for "
      "example with taskset) to {} or raise [memory] budget_gb / QUELIX_MEM_BUDGET_GB (either "
      "leaves the energy unchanged only if you keep the budget fixed).\n",
      label, workers, kNominalWorkers, core::fixed(static_cast<double>(ceiling) / gib, 2),
      core::fixed(static_cast<double>(budget) / gib, 2),
      core::fixed(static_cast<double>(sat_mul(ceiling, static_cast<std::uint64_t>(workers))) / gib, 2),
      kNominalWorkers));
}

// Full MP2 by quadrature: the Coulomb part comes from AO slices and pseudo-densities, the exchange
// part from weighted MO integrals. A domain restriction acts on the Coulomb part only, since b_mo
// is built from the unrestricted orbitals.
LaplaceMp2::AoEnergies LaplaceMp2::compute_ao(const core::Molecule& mol,
                                              const integrals::PreparedBasis& basis,
                                              const integrals::PreparedBasis& aux,
                                              const integrals::Operator& op,
                                              const scf::ScfResult& scf, std::uint64_t frozen_core,
                                              double domain_cutoff_bohr, bool domain_restricted) {
  const Setup s = common_setup(*this, mol, basis, aux, scf, frozen_core);
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget_bytes);
  check_ao_need("laplace-MP2 AO path",
                "the canonical RI-MP2 (method.kind = \"rimp2\", run_rimp2), which gives the "
                "same energy in less memory",
                s.naux, s.nbf, budget);
  std::optional<DomainSetup> dom;
  if (domain_restricted) dom = domain_setup(basis, scf, s, domain_cutoff_bohr);
  const Mat linv = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  integrals::Eri3Array b_ao = dressed_ao(op, basis, aux, linv);
  const Mat& c = scf.mos_r();
  const std::vector<double>& eps = scf.eps_r();
  const auto [c_occ, c_vir] = ri::orbital_blocks(c, s.nocc, s.nfc);
  const std::vector<SparseBSlice> slices = sparse_slices(b_ao);
  // Both the slices and b_mo are derived from the dense tensor, so both must exist before it is
  // released on the next line. The release keeps it out of memory while the tasks allocate their
  // panels.
  const Mat b_mo = ri::transform_3center(b_ao, c_occ, c_vir).as_matrix();
  b_ao = integrals::Eri3Array{};
  const std::vector<double> e_occ = slice_of(eps, s.nfc, s.nocc);
  const std::vector<double> e_vir = slice_of(eps, s.nocc, s.nocc + s.nvir);
  warn_if_task_workers_exceed_nominal(memory_budget_bytes, "AO quadrature");
  const std::uint64_t ceiling = laplace_panel_ceiling(budget);
  const std::size_t w = laplace_ao_block_width(ceiling, s.naux, s.nbf);
  const std::size_t npts = std::min(points.size(), weights.size());
  std::vector<std::pair<double, double>> pairs(npts);
  // Tasks share slices, b_mo and dom without writing to them, and each fills only pairs[k].
  // Summing after the loop keeps the floating-point order independent of scheduling.
  core::pool::parallel_for(0, npts, 1, [&](std::size_t k) {
    const double t = points[k];
    const auto [x, y] = pseudo_densities(c, eps, s, dom, t);
    const double j = laplace_ao_coulomb_energy(slices, x, y, s.naux, s.nbf, w);
    const Mat bt = weighted_b_mo(b_mo, e_occ, e_vir, t, s.n_act, s.nvir);
    const double kx = laplace_exchange_energy(bt, s.naux, s.n_act, s.nvir, ceiling);
    // Opposite spin takes -w J and same spin -w (J - K). With w = 0.5, J = 0.04 and K = 0.01 they
    // are -0.02 and -0.015, which together equal -w (2J - K) = -0.035.
    pairs[k] = {-weights[k] * j, -weights[k] * (j - kx)};
  });
  AoEnergies e;
  for (const auto& [os, ss] : pairs) {
    e.e_os += os;
    e.e_ss += ss;
  }
  e.mp2_corr = e.e_os + e.e_ss;
  return e;
}

// Opposite-spin part alone, returned without the scaling factor. No exchange is needed, so no MO
// integrals are formed and the sparse slices are all that the tasks read from the integrals.
double LaplaceMp2::compute_sos_ao(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const integrals::PreparedBasis& aux,
                                  const integrals::Operator& op, const scf::ScfResult& scf,
                                  std::uint64_t frozen_core, double domain_cutoff_bohr,
                                  bool domain_restricted) {
  const Setup s = common_setup(*this, mol, basis, aux, scf, frozen_core);
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget_bytes);
  check_ao_need("laplace-SOS-MP2 AO path",
                "the MO formulation (sos_formulation = \"mo\", formulation=\"mo\" in Python), "
                "which gives the same energy in less memory",
                s.naux, s.nbf, budget);
  std::optional<DomainSetup> dom;
  if (domain_restricted) dom = domain_setup(basis, scf, s, domain_cutoff_bohr);
  const Mat linv = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  std::vector<SparseBSlice> slices;
  {
    const integrals::Eri3Array b_ao = dressed_ao(op, basis, aux, linv);
    slices = sparse_slices(b_ao);
  }
  const Mat& c = scf.mos_r();
  const std::vector<double>& eps = scf.eps_r();
  warn_if_task_workers_exceed_nominal(memory_budget_bytes, "SOS AO quadrature");
  const std::uint64_t ceiling = laplace_panel_ceiling(budget);
  const std::size_t w = laplace_ao_block_width(ceiling, s.naux, s.nbf);
  const std::size_t npts = std::min(points.size(), weights.size());
  std::vector<double> values(npts);
  core::pool::parallel_for(0, npts, 1, [&](std::size_t k) {
    const double t = points[k];
    const auto [x, y] = pseudo_densities(c, eps, s, dom, t);
    values[k] = -weights[k] * laplace_ao_coulomb_energy(slices, x, y, s.naux, s.nbf, w);
  });
  double e_os = 0.0;
  for (double v : values) e_os += v;
  return e_os;
}

// The same opposite-spin quantity from MO integrals, so the nbf^2 tensors of the AO routes are
// avoided and check_ao_need does not apply. The integrals are transformed first, within the
// budget, and dressed with the metric afterwards.
double LaplaceMp2::compute_sos_mo(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const integrals::PreparedBasis& aux,
                                  const integrals::Operator& op, const scf::ScfResult& scf,
                                  std::uint64_t frozen_core) {
  const Setup s = common_setup(*this, mol, basis, aux, scf, frozen_core);
  const Mat& c = scf.mos_r();
  const std::vector<double>& eps = scf.eps_r();
  const auto [c_occ, c_vir] = ri::orbital_blocks(c, s.nocc, s.nfc);
  const Mat linv = ri::cholesky_inverse_sqrt(integrals::coulomb_metric_2c(op, aux));
  const std::uint64_t budget = core::resolve_budget_bytes(memory_budget_bytes);
  const Mat b_mo = ri::dress_3index(ri::eri3_mo_ov_blocked(op, basis, aux, c_occ, c_vir, budget), linv).as_matrix();
  const std::vector<double> e_occ = slice_of(eps, s.nfc, s.nocc);
  const std::vector<double> e_vir = slice_of(eps, s.nocc, s.nocc + s.nvir);
  const std::size_t npts = std::min(points.size(), weights.size());
  std::vector<double> values(npts);
  core::pool::parallel_for(0, npts, 1, [&](std::size_t k) {
    const Mat bt = weighted_b_mo(b_mo, e_occ, e_vir, points[k], s.n_act, s.nvir);
    Mat z(static_cast<Eigen::Index>(s.naux), static_cast<Eigen::Index>(s.naux));
    const std::size_t width = s.n_act * s.nvir;
    // Z is the weighted integral matrix times its own transpose. It starts uninitialised because
    // beta is 0.0 and the product replaces its contents; there are no blocks to accumulate here.
    ri::detail::gemm(false, true, s.naux, s.naux, width, 1.0, bt.data(), width, bt.data(), width, 0.0,
                 z.data(), s.naux);
    values[k] = -weights[k] * sum_of_squares(z);
  });
  double e_os = 0.0;
  for (double v : values) e_os += v;
  return e_os;
}

LaplaceMp2Energies laplace_ri_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                  const integrals::PreparedBasis& aux,
                                  const integrals::Operator& op, const scf::ScfResult& scf,
                                  std::uint64_t n_quad, std::uint64_t frozen_core,
                                  std::optional<std::uint64_t> memory_budget_bytes) {
  // The two empty lists are the points and weights, which common_setup fills during the compute
  // call.
  LaplaceMp2 rec{memory_budget_bytes, {}, {}, n_quad};
  // The cutoff of 0.0 is a placeholder that is not read while the restriction flag is false.
  const LaplaceMp2::AoEnergies a = rec.compute_ao(mol, basis, aux, op, scf, frozen_core, 0.0, false);
  return {scf.energy + a.mp2_corr, a.mp2_corr, a.e_os, a.e_ss};
}

SosMp2Energies laplace_sos_mp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                               const integrals::PreparedBasis& aux, const integrals::Operator& op,
                               const scf::ScfResult& scf, const SosMp2Settings& settings,
                               const SosFormulation& formulation) {
  // The scaling factor is checked first, so a bad value fails before the expensive integral work.
  require_spin_scale("laplace_sos_mp2", "c_os", settings.c_os);
  LaplaceMp2 rec{settings.memory_budget_bytes, {}, {}, settings.n_quad};
  double e_os = 0.0;
  if (std::holds_alternative<SosMo>(formulation)) {
    e_os = rec.compute_sos_mo(mol, basis, aux, op, scf, settings.frozen_core);
  } else if (std::holds_alternative<SosAo>(formulation)) {
    e_os = rec.compute_sos_ao(mol, basis, aux, op, scf, settings.frozen_core, 0.0, false);
  } else {
    // Last alternative of the variant: std::get would throw if another formulation were added
    // without its own branch above.
    e_os = rec.compute_sos_ao(mol, basis, aux, op, scf, settings.frozen_core,
                              std::get<SosAoSparse>(formulation).domain_cutoff_bohr, true);
  }
  SosMp2Energies e;
  e.e_os = e_os;
  e.c_os = settings.c_os;
  // e_os stays unscaled in the result, and only the correlation energy and the total carry c_os.
  // With c_os = 1.3 and e_os = -0.2, sos_corr is -0.26.
  e.sos_corr = settings.c_os * e_os;
  e.total_energy = scf.energy + e.sos_corr;
  e.n_quad = settings.n_quad;
  return e;
}

}  // namespace quelix::mp2
