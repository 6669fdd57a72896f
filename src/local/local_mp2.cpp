// The localised basis, the pair-space assembly, the pair gate, the Hylleraas energy,
// the local virtual space and the amplitude-threshold local MP2 driver.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "local_common.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/domain.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/pool.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/integrals/oneelectron.hpp"
#include "quelix/integrals/threeindex.hpp"
#include "quelix/mp2/boys.hpp"
#include "quelix/local/local.hpp"
#include "quelix/ri/ri.hpp"
#include "quelix/mp2/rimp2.hpp"

namespace quelix::local {

namespace {

using Index = Eigen::Index;
// Eigen indexes with a signed type while orbital and shell counts here are unsigned, so sizes and
// offsets pass through this cast. There is no range check.
Index idx(std::uint64_t v) {
  return static_cast<Index>(v);
}

// Dipole and r² integrals must share one origin: a spread is <r²> - |<r>|², and the shift of
// origin cancels just when both terms refer to the same point.
constexpr std::array<double, 3> kOrigin{0.0, 0.0, 0.0};

// Largest |value| of a range, skipping NaN; 0 for an empty range.
template <class It>
double max_abs(It begin, It end) {
  double m = 0.0;
  for (; begin != end; ++begin) {
    const double a = std::abs(*begin);
    if (a > m) m = a;
  }
  return m;
}

}  // namespace

// A steady clock does not jump when the system time is adjusted, so the reported durations cannot
// turn negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double>(d).count();
}

// Measures two deviations from identity. The first is C^T S C, the orthonormality of the local
// set. The second uses P, the overlap of canonical with local virtuals: if both sets are
// orthonormal and span the same space, P is square and orthogonal.
VvhvCheck check_vvhv(const integrals::PreparedBasis& basis, const scf::ScfResult& scf,
                     std::uint64_t nocc, const Mat& c_vir) {
  const Mat s = integrals::overlap(basis);
  const Mat sc = s * c_vir;
  const Mat m = c_vir.transpose() * sc;
  VvhvCheck out;
  for (Index i = 0; i < m.rows(); ++i)
    for (Index j = 0; j < m.cols(); ++j) {
      const double d = std::abs(m(i, j) - (i == j ? 1.0 : 0.0));
      if (d > out.orth) out.orth = d;
    }
  const Mat& mos = scf.mos_r();
  // Relies on the occupied orbitals being the leftmost nocc columns. The rest, counted from the
  // number of orbitals and not of basis functions, are the canonical virtuals.
  const Mat c_can = mos.rightCols(mos.cols() - idx(nocc));
  const Mat p = c_can.transpose() * sc;
  // Both products are needed. With 3 canonical virtuals and 2 orthonormal local ones inside their
  // span, P^T P is the 2x2 identity and shows nothing, but P P^T is 3x3 with trace 2, so some
  // diagonal element is at most 2/3 and span comes out at 1/3 or more.
  for (const Mat& a : {Mat(p * p.transpose()), Mat(p.transpose() * p)})
    for (Index i = 0; i < a.rows(); ++i)
      for (Index j = 0; j < a.cols(); ++j) {
        const double d = std::abs(a(i, j) - (i == j ? 1.0 : 0.0));
        if (d > out.span) out.span = d;
      }
  return out;
}

bool virtual_space_passes(const VvhvCheck& check) {
  // Written so that a NaN check value refuses the space instead of passing it.
  return check.orth <= 1e-8 && check.span <= 1e-8;
}

namespace {

// Symmetric eigen-decomposition (ascending) with the library's error wording.
std::pair<Eigen::VectorXd, Mat> eigh(const Mat& a) {
  // The solver reads just the lower triangle of a and sorts the eigenvalues ascending. build_vvhv
  // depends on that order when it takes the last n_vv eigenvectors.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
  if (es.info() != Eigen::Success)
    throw QuelixError::general("lmp2_amplitude eigh failed: no convergence");
  return {es.eigenvalues(), Mat(es.eigenvectors())};
}

// X (X^T S X)^-1/2.
Mat lowdin(const Mat& x, const Mat& s) {
  // Symmetric orthonormalisation through the eigenvectors of X^T S X. It changes the columns as
  // little as possible, and column k of the result still belongs to column k of x, which
  // hard_virtuals needs to keep its grouping by atom.
  const Mat m = x.transpose() * (s * x);
  const auto [w, u] = eigh(m);
  double lo = std::numeric_limits<double>::infinity();
  for (Index k = 0; k < w.size(); ++k)
    if (!std::isnan(w(k))) lo = std::min(lo, w(k));
  // A direction with eigenvalue w is scaled by 1/sqrt(w); at 1e-10 that is a factor of 1e5, which
  // would blow up rounding noise in a nearly dependent set.
  if (w.size() > 0 && lo < 1e-10)
    throw QuelixError::general("lmp2_amplitude: Löwdin set near-singular (min eig " +
                               core::exp_fixed(lo, 2) + ")");
  Eigen::VectorXd inv = w;
  for (Index k = 0; k < w.size(); ++k) inv(k) = 1.0 / std::sqrt(w(k));
  return x * (u * inv.asDiagonal() * u.transpose());
}

}  // namespace

namespace {

// The orbital functions (first index, count) and the minimal-basis functions of a
// basis whose per-element shell lists are the orbital shells followed by the STO-3G
// shells.
struct CombinedBasis {
  // Positions in the combined basis, in shell order. build_vvhv takes obs[r] to be function r of
  // the orbital basis.
  std::vector<Index> obs;
  std::vector<Index> minimal;
  Mat s;  // overlap of the combined basis
};

// Joins both shell lists into one basis so that a single overlap matrix also holds the mixed
// orbital/minimal block. The functions are told apart afterwards by position, which requires the
// prepared basis to keep the shell order of the list within an atom.
CombinedBasis combined_basis(const core::Molecule& mol, const integrals::PreparedBasis& basis) {
  core::BasisSet sto3g;
  try {
    sto3g = core::bundled("sto-3g");
  } catch (const QuelixError& e) {
    throw QuelixError::general(std::string("lmp2_amplitude: bundled sto-3g: ") + e.what());
  }
  const core::BasisSet& obs = basis.basis_set;
  core::BasisSet combined;
  combined.name = "lmp2-obs+sto3g";
  combined.ecps = obs.ecps;
  std::map<std::int32_t, std::size_t> obs_shells;
  for (const core::Atom& a : mol.atoms) {
    // Shell lists are stored per element, so repeated atoms of one element must not append the
    // STO-3G shells again.
    if (obs_shells.count(a.z) != 0) continue;
    const auto* o = obs.for_element(a.z);
    if (o == nullptr) throw QuelixError::basis("no obs shells for Z=" + std::to_string(a.z));
    const auto* m = sto3g.for_element(a.z);
    if (m == nullptr) throw QuelixError::basis("no sto-3g shells for Z=" + std::to_string(a.z));
    std::vector<core::Shell> list = *o;
    list.insert(list.end(), m->begin(), m->end());
    combined.shells[a.z] = std::move(list);
    obs_shells[a.z] = o->size();
  }
  const integrals::PreparedBasis cb = integrals::PreparedBasis::create(mol, combined);
  CombinedBasis out;
  std::vector<std::size_t> seen(mol.atoms.size(), 0);
  for (std::size_t sh = 0; sh < cb.nshells; ++sh) {
    const std::size_t atom = cb.shell_atom[sh];
    const auto it = obs_shells.find(mol.atoms[atom].z);
    QUELIX_ASSERT(it != obs_shells.end(), "combined basis: element without orbital shells");
    // Counts the shells met so far on this atom. With 5 orbital shells for the element, shells 0
    // to 4 go to obs and shell 5 onwards to minimal.
    auto& list = seen[atom] < it->second ? out.obs : out.minimal;
    for (std::size_t mu = cb.shell_offsets[sh]; mu < cb.shell_offsets[sh + 1]; ++mu)
      list.push_back(idx(mu));
    ++seen[atom];
  }
  // build_vvhv indexes obs with every function number of the orbital basis, so a split of the
  // wrong length must stop here.
  if (out.obs.size() != basis.nbasis)
    throw QuelixError::general("lmp2_amplitude: combined-basis bookkeeping mismatch (" +
                               std::to_string(out.obs.size()) + " obs AOs vs " +
                               std::to_string(basis.nbasis) + ")");
  out.s = integrals::overlap(cb);
  return out;
}

// The nv hard virtuals: atomic orbitals projected onto the complement of `taken`,
// picked by a pivoted Cholesky factorisation that prefers compact functions,
// Löwdin-orthonormalised and semicanonical within each atom.
Mat hard_virtuals(const integrals::PreparedBasis& basis, const Mat& s, const Mat& taken, Index nv,
                  const Mat& fock, const std::optional<Mat>& kept) {
  const Index nbf = idx(basis.nbasis);
  // The caller's count, orbitals minus minimal functions, is zero when the two are equal and can
  // be negative; both give a matrix without columns.
  if (nv <= 0) return Mat(nbf, 0);
  // Column m is atomic orbital m with its part in `taken` removed, which requires `taken` to be
  // orthonormal under s. When the reference dropped directions, the projector onto the kept space
  // replaces the identity, so no candidate can leave that space.
  const Mat q = (kept ? *kept : Mat(Mat::Identity(nbf, nbf))) - taken * (taken.transpose() * s);
  const Mat sq = s * q;
  std::vector<Index> cand;
  // q^T S q is the squared norm of what is left of the function. A function lying almost wholly in
  // the taken space leaves nearly nothing, and normalising it below would divide by almost zero.
  for (Index m = 0; m < nbf; ++m)
    if (q.col(m).dot(sq.col(m)) > 1e-8) cand.push_back(m);
  const auto dip = integrals::dipole(basis, kOrigin);
  const Mat r2 = integrals::r2_moment(basis, kOrigin);
  std::vector<double> w(static_cast<std::size_t>(nbf));
  double w_max = 0.0;
  for (Index p = 0; p < nbf; ++p) {
    // Position variance of the function, <r²> - |<r>|². Its inverse is the weight: a variance of
    // 0.5 gives 2, one of 4 gives 0.25. The floor of 1e-6 keeps the division away from zero and
    // negative rounding results.
    const double sig = r2(p, p) - (dip[0](p, p) * dip[0](p, p) + dip[1](p, p) * dip[1](p, p) +
                                   dip[2](p, p) * dip[2](p, p));
    w[static_cast<std::size_t>(p)] = 1.0 / std::max(sig, 1e-6);
    if (w[static_cast<std::size_t>(p)] > w_max) w_max = w[static_cast<std::size_t>(p)];
  }
  const Index nc = idx(cand.size());
  QUELIX_ASSERT(nc > 0, "local virtual space: no hard-virtual candidate");
  Mat cv(nbf, nc);
  for (Index c = 0; c < nc; ++c) {
    const Index m = cand[static_cast<std::size_t>(c)];
    cv.col(c) = q.col(m) / std::sqrt(q.col(m).dot(sq.col(m)));
  }
  auto weight = [&](Index c) {
    return w[static_cast<std::size_t>(cand[static_cast<std::size_t>(c)])];
  };
  // Scaling rows and columns by w/w_max changes the pivot order but not the rank. The candidates
  // are normalised, so each diagonal element starts at (w/w_max)²: weights 2 and 0.25 start at 1
  // and 0.015625, and the compact function is picked first.
  Mat g = cv.transpose() * (s * cv);
  for (Index a = 0; a < nc; ++a)
    for (Index b = 0; b < nc; ++b) g(a, b) *= weight(a) * weight(b) / (w_max * w_max);
  // Holds the weighted squared norm of each candidate that the functions picked so far do not yet
  // describe.
  Eigen::VectorXd d = g.diagonal();
  Mat l = Mat::Zero(nv, nc);
  std::vector<Index> piv;
  for (Index k = 0; k < nv; ++k) {
    Index p = 0;
    for (Index c = 0; c < nc; ++c) {
      QUELIX_ASSERT(!std::isnan(d(c)), "NaN in pivoted Cholesky diagonal");
      // On a tie the later candidate wins. A strict comparison would choose other functions among
      // equivalent ones and so change the resulting orbitals.
      if (d(c) >= d(p)) p = c;
    }
    // Reached when the candidates do not hold nv independent functions: the remaining residuals
    // have dropped to zero or below, or every candidate is already used and stands at minus
    // infinity.
    if (!(d(p) > 0.0))
      throw QuelixError::general("lmp2_amplitude: pivoted Cholesky broke down at k=" +
                                 std::to_string(k));
    const double sq_d = std::sqrt(d(p));
    for (Index c = 0; c < nc; ++c) {
      // One Cholesky row for pivot p. Columns keep their candidate numbers instead of being
      // swapped, so piv can be read directly as indices into cand.
      double v = g(p, c);
      for (Index m = 0; m < k; ++m) v -= l(m, p) * l(m, c);
      l(k, c) = v / sq_d;
      d(c) -= l(k, c) * l(k, c);
    }
    piv.push_back(p);
    // Rounding may leave a tiny positive residual on a function already picked; minus infinity
    // keeps it from being picked twice.
    for (Index pp : piv) d(pp) = -std::numeric_limits<double>::infinity();
  }
  std::vector<std::size_t> ao_atom(static_cast<std::size_t>(nbf));
  for (std::size_t sh = 0; sh < basis.nshells; ++sh)
    for (std::size_t mu = basis.shell_offsets[sh]; mu < basis.shell_offsets[sh + 1]; ++mu)
      ao_atom[mu] = basis.shell_atom[sh];
  Mat h(nbf, nv);
  // Maps an atom to the column numbers of h whose source atomic orbital sits on it. The numbers
  // stay valid after the Löwdin step, as that keeps the column order.
  std::map<std::size_t, std::vector<Index>> groups;
  for (Index k = 0; k < nv; ++k) {
    const Index c = piv[static_cast<std::size_t>(k)];
    h.col(k) = cv.col(c);
    groups[ao_atom[static_cast<std::size_t>(cand[static_cast<std::size_t>(c)])]].push_back(k);
  }
  h = lowdin(h, s);
  const Mat fhh = h.transpose() * (fock * h);
  // The rotated columns go into a copy because every new column of an atom combines all the old
  // columns of that atom.
  Mat hn = h;
  for (const auto& [atom, cols] : groups) {
    const Index n = idx(cols.size());
    Mat f(n, n);
    for (Index x = 0; x < n; ++x)
      for (Index y = 0; y < n; ++y)
        f(x, y) = fhh(cols[static_cast<std::size_t>(x)], cols[static_cast<std::size_t>(y)]);
    // Diagonalising the Fock block of one atom mixes just that atom's functions. The rotation is
    // orthogonal, so orthonormality and the spanned space stay as they were, and no function
    // spreads to another atom's set.
    const auto [e, u] = eigh(f);
    for (Index k = 0; k < n; ++k) {
      Eigen::VectorXd col = Eigen::VectorXd::Zero(nbf);
      for (Index m = 0; m < n; ++m) col += u(m, k) * h.col(cols[static_cast<std::size_t>(m)]);
      hn.col(cols[static_cast<std::size_t>(k)]) = col;
    }
  }
  return hn;
}

}  // namespace

// Splits the virtual space into nmin - nocc valence and nmo - nmin hard virtuals, which add up to
// nmo - nocc. Water in 6-31G, with 13 orbitals, 5 of them occupied, and 7 STO-3G functions, gets 2
// valence and 6 hard virtuals.
VvhvSpace build_vvhv(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                     const scf::ScfResult& scf) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const Index nbf = idx(basis.nbasis);
  const Mat s = integrals::overlap(basis);
  // Takes all occupied orbitals, a frozen core included, since the virtuals must be orthogonal to
  // those as well.
  const Mat c_occ = scf.mos_r().leftCols(idx(nocc));
  // Valence virtuals: the minimal basis projected into the orbital basis, the occupied
  // space removed, orthonormalised to a fixed rank and Boys-localised.
  const CombinedBasis cb = combined_basis(mol, basis);
  const Index nmin = idx(cb.minimal.size());
  Mat s_om(nbf, nmin);
  for (Index r = 0; r < nbf; ++r)
    for (Index c = 0; c < nmin; ++c)
      s_om(r, c) =
          cb.s(cb.obs[static_cast<std::size_t>(r)], cb.minimal[static_cast<std::size_t>(c)]);
  // A reference that dropped overlap directions spans fewer orbitals than basis
  // functions: both virtual sets are then projected into the space it kept. There the
  // projected minimal functions are C C^T s_om (C C^T S is the projector onto the kept
  // space, so C C^T S S^-1 s_om), which needs no inverse of an overlap that may be
  // singular.
  const Mat& mos = scf.mos_r();
  std::optional<Mat> kept;
  Mat x;
  if (mos.cols() < nbf) {
    kept = Mat(mos * (mos.transpose() * s));
    x = mos * (mos.transpose() * s_om);
  } else {
    // Solving S x = s_om gives the expansion of each minimal function that lies closest to it in
    // the orbital basis. The fully pivoted LU is used because it can also report a singular
    // overlap.
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(s);
    if (!lu.isInvertible()) throw QuelixError::general("lmp2_amplitude solve: singular overlap");
    x = lu.solve(Eigen::MatrixXd(s_om));
  }
  // Applies 1 - C C^T S to the projected functions. y keeps all nmin columns, but if the occupied
  // space is well described by the minimal basis, about nocc combinations of them are now close to
  // zero.
  const Mat y = x - c_occ * (c_occ.transpose() * (s * x));
  if (nmin < idx(nocc))
    throw QuelixError::general("lmp2_amplitude: minimal basis (" + std::to_string(nmin) +
                               ") smaller than nocc (" + std::to_string(nocc) + ")");
  const Index n_vv = nmin - idx(nocc);
  Mat v(nbf, n_vv);
  if (n_vv > 0) {
    const auto [lam, u] = eigh(Mat(y.transpose() * (s * y)));
    // The eigenvalues ascend, so the last n_vv are the largest. The rank is fixed rather than set
    // by a threshold, because the number of virtuals has to come out exactly right.
    const Index first = lam.size() - n_vv;
    double lo = std::numeric_limits<double>::infinity();
    for (Index k = first; k < lam.size(); ++k)
      if (!std::isnan(lam(k))) lo = std::min(lo, lam(k));
    // A kept eigenvalue this small means the projected functions do not really supply n_vv
    // independent directions.
    if (!(lo >= 1e-8))
      throw QuelixError::general("lmp2_amplitude canonical_orth: rank " + std::to_string(n_vv) +
                                 " unreachable (min kept eig " + core::exp_fixed(lo, 2) + ")");
    // Dividing by sqrt(lam) normalises each combination. The Boys step that follows rotates these
    // columns among themselves.
    for (Index k = 0; k < n_vv; ++k) v.col(k) = y * u.col(first + k) / std::sqrt(lam(first + k));
    v = mp2::boys_localize(v, integrals::dipole(basis, kOrigin), 200).c_loc;
  }
  // The hard virtuals must be orthogonal to the occupied orbitals and to the valence virtuals, so
  // both are projected out together.
  Mat taken(nbf, idx(nocc) + n_vv);
  taken << c_occ, v;
  const Index n_hv = mos.cols() - nmin;
  const Mat h = hard_virtuals(basis, s, taken, n_hv, scf.fock_r(), kept);
  VvhvSpace out;
  out.n_vv = static_cast<std::uint64_t>(n_vv);
  out.n_hv = static_cast<std::uint64_t>(std::max<Index>(n_hv, 0));
  out.c_vir = Mat(nbf, n_vv + out.n_hv);
  // Valence virtuals come first: columns 0 to n_vv - 1, then the hard ones.
  out.c_vir << v, h;
  return out;
}

// Boys-localises the active occupied orbitals and expresses the Fock matrix, centres and spreads
// in the local orbitals. The virtuals are used exactly as passed in.
LocalizedSpaces localized_spaces(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const scf::ScfResult& scf, std::uint64_t frozen_core,
                                 const Mat& c_vir) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t o = ri::active_occ(nocc, frozen_core);
  // Skips the first frozen_core columns before localising, so that core orbitals cannot mix into
  // the active ones.
  const Mat c_act = scf.mos_r().middleCols(idx(frozen_core), idx(o));
  const auto dip = integrals::dipole(basis, kOrigin);
  mp2::BoysResult boys = mp2::boys_localize(c_act, dip, 200);
  const Mat r2 = integrals::r2_moment(basis, kOrigin);
  LocalizedSpaces ls;
  ls.o = o;
  ls.v = static_cast<std::uint64_t>(c_vir.cols());
  ls.spreads.resize(o);
  for (std::uint64_t i = 0; i < o; ++i) {
    const auto ci = boys.c_loc.col(idx(i));
    const double m = ci.dot(r2 * ci);
    const double c2 = boys.centers.row(idx(i)).squaredNorm();
    // The spread is sqrt(<r²> - |centre|²): with <r²> = 5 and a centre 2 from the origin it is
    // sqrt(5 - 4) = 1. The floor keeps rounding from putting a negative number under the root and
    // gives a smallest spread of 1e-5.
    ls.spreads[i] = std::sqrt(std::max(m - c2, 1e-10));
  }
  const Mat& f = scf.fock_r();
  // Localised orbitals are not eigenfunctions of the Fock matrix, so these blocks have
  // off-diagonal elements. They couple the amplitudes, which is why solve_local_pairs needs an
  // iterative solve.
  ls.f_oo = boys.c_loc.transpose() * (f * boys.c_loc);
  ls.f_vv = c_vir.transpose() * (f * c_vir);
  ls.occ_centres = boys.centers;
  // The coefficients are moved out last, since the spreads and f_oo above still read them.
  ls.c_occ = std::move(boys.c_loc);
  ls.c_vir = c_vir;
  ls.vir_centres = Mat(idx(ls.v), 3);
  for (int k = 0; k < 3; ++k) {
    // Just the diagonal of C^T D C is wanted, so each column is dotted with its own image instead
    // of forming the full product.
    const Mat dc = dip[static_cast<std::size_t>(k)] * c_vir;
    for (std::uint64_t a = 0; a < ls.v; ++a)
      ls.vir_centres(idx(a), k) = c_vir.col(idx(a)).dot(dc.col(idx(a)));
  }
  return ls;
}

// Adds the fitting data to the localised spaces: three-index integrals over the local orbitals and
// the two-index metric. The metric is not yet applied, because assemble_ragged_direct_aux either
// uses its inverse square root or solves with a sub-block per pair.
LocalizedBasis assemble_basis(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                              const integrals::PreparedBasis& aux, const integrals::Operator& op,
                              const scf::ScfResult& scf, std::optional<std::uint64_t> budget,
                              std::uint64_t frozen_core, const Mat& c_vir) {
  LocalizedSpaces ls = localized_spaces(mol, basis, scf, frozen_core, c_vir);
  LocalizedBasis lb;
  lb.spreads = std::move(ls.spreads);
  lb.c_occ = std::move(ls.c_occ);
  lb.f_oo = std::move(ls.f_oo);
  lb.f_vv = std::move(ls.f_vv);
  lb.centres = std::move(ls.occ_centres);
  lb.o = ls.o;
  lb.v = ls.v;
  const ri::Mo3Array ov =
      ri::eri3_mo_ov_blocked(op, basis, aux, lb.c_occ, c_vir, ri::eri3_budget_bytes(budget));
  // Rows are auxiliary functions and column i * v + a is the orbital pair (i, a). The assembly
  // code slices columns by this layout.
  lb.b = ov.as_matrix();
  lb.metric = integrals::coulomb_metric_2c(op, aux);
  return lb;
}

// Estimates a pair's coupling as cal (s_i s_j)³ / R⁶ and drops the pair below 0.01 eps. With cal =
// 1, spreads 1.5 and 2 and R = 10, the estimate is 27 / 1e6 = 2.7e-5: eps = 1e-2 gives a limit of
// 1e-4 and drops the pair, eps = 1e-3 gives 1e-5 and keeps it.
std::pair<std::vector<std::uint8_t>, std::uint64_t> pair_gate_keep(
    const Mat& centres, const std::vector<double>& spreads, std::uint64_t o, double eps,
    double cal) {
  std::vector<std::uint8_t> keep(o * o, 1);
  std::uint64_t gated = 0;
  const double tau = 0.01 * eps;
  for (std::uint64_t i = 0; i < o; ++i)
    for (std::uint64_t j = 0; j < o; ++j) {
      // Diagonal pairs have no distance to decay with and stay kept.
      if (i == j) continue;
      const double t = spreads[i] * spreads[j];
      // This is already R², so its cube below is R⁶. The floor there covers coinciding centres.
      const double r = (centres.row(idx(i)) - centres.row(idx(j))).squaredNorm();
      const double estimate = (t * t * t * cal) / std::max(r * r * r, 1e-12);
      // Written so that a NaN estimate keeps the pair. Both (i, j) and (j, i) get cleared, as the
      // estimate is symmetric, but the pair is counted once.
      if (tau > estimate) {
        keep[i * o + j] = 0;
        if (i < j) ++gated;
      }
    }
  return {keep, gated};
}

namespace {

// The couplings of pair (i, j) in an auxiliary domain of `radius`: G = B_i^T V_DD^-1 B_j.
Mat domain_fit_pair(const Mat& b, const Mat& metric, const Mat& aux_xyz, const Mat& centres,
                    std::uint64_t i, std::uint64_t j, std::uint64_t v, double radius2,
                    double radius) {
  // The domain is the union of the auxiliary functions within the radius of either orbital centre,
  // limits included. radius2 is the squared radius; radius itself just serves the error message.
  std::vector<Index> dom;
  for (Index p = 0; p < aux_xyz.rows(); ++p) {
    const double di = (aux_xyz.row(p) - centres.row(idx(i))).squaredNorm();
    const double dj = (aux_xyz.row(p) - centres.row(idx(j))).squaredNorm();
    if (di <= radius2 || dj <= radius2) dom.push_back(p);
  }
  if (dom.empty())
    throw QuelixError::general("lmp2_amplitude: empty aux domain for pair (" + std::to_string(i) +
                               "," + std::to_string(j) + ") at radius " + core::shortest(radius) +
                               " Bohr");
  const Index nd = idx(dom.size());
  Mat vdd(nd, nd);
  Mat bi(nd, idx(v));
  Mat bj(nd, idx(v));
  for (Index x = 0; x < nd; ++x) {
    // Fitting in a domain needs the inverse of this sub-block, which is not the sub-block of the
    // full inverse. That is why the raw metric and raw integrals are used here.
    for (Index y = 0; y < nd; ++y) vdd(x, y) = metric(dom[x], dom[y]);
    bi.row(x) = b.row(dom[x]).segment(idx(i * v), idx(v));
    bj.row(x) = b.row(dom[x]).segment(idx(j * v), idx(v));
  }
  Eigen::LLT<Eigen::MatrixXd> llt(vdd);
  if (llt.info() != Eigen::Success)
    throw QuelixError::general(
        "lmp2_amplitude V_DD Cholesky inverse: matrix not positive definite");
  const Mat x = llt.solve(Eigen::MatrixXd(bj));
  return bi.transpose() * x;
}

// Result slot of one parallel task. count is the number of auxiliary functions used, and error
// carries a failure back to the calling thread.
struct PairOutcome {
  std::vector<PairBlock> blocks;
  std::uint64_t count = 0;
  std::optional<QuelixError> error;
};

}  // namespace

// Builds the sparse pair blocks in one of two ways. With a radius, each pair is fitted in its own
// auxiliary domain without screening of virtuals; otherwise B is multiplied by V^-1/2 once and
// couplings are plain dot products of its columns, which allows norm-based screening and a
// shortened auxiliary sum.
AssembledPairs assemble_ragged_direct_aux(const core::Molecule& mol,
                                          const integrals::PreparedBasis& aux,
                                          const integrals::Operator& op, const LocalizedBasis& lb,
                                          std::optional<double> gate_cal, double eps,
                                          double bound_scale, std::optional<double> radius,
                                          std::optional<double> kappa) {
  const std::uint64_t o = lb.o;
  const std::uint64_t v = lb.v;
  AssembledPairs out;
  std::vector<std::uint8_t> keep(o * o, 1);
  if (gate_cal) {
    auto [k, n] = pair_gate_keep(lb.centres, lb.spreads, o, eps, *gate_cal);
    keep = std::move(k);
    out.n_pairs_gated = n;
  }
  std::vector<double> eps_occ(o);
  std::vector<double> eps_vir(v);
  // The Fock diagonals stand in for the orbital energies that localised orbitals do not have.
  for (std::uint64_t i = 0; i < o; ++i) eps_occ[i] = lb.f_oo(idx(i), idx(i));
  for (std::uint64_t a = 0; a < v; ++a) eps_vir[a] = lb.f_vv(idx(a), idx(a));
  const Index naux = lb.b.rows();
  Mat bt;
  Mat aux_xyz;
  std::vector<double> norms;
  std::vector<double> w(o, 0.0);
  Mat mx;
  // Shortening the auxiliary sum needs a positive error budget kappa * eps and the transformed
  // integrals, so a radius, eps = 0 or kappa = 0 turns it off.
  const bool truncate = !radius && eps > 0.0 && kappa && *kappa > 0.0;
  if (radius) {
    aux_xyz = Mat(idx(aux.nbasis), 3);
    // Each auxiliary function is placed at the atom that carries its shell.
    for (std::size_t sh = 0; sh < aux.nshells; ++sh)
      for (std::size_t p = aux.shell_offsets[sh]; p < aux.shell_offsets[sh + 1]; ++p)
        for (int k = 0; k < 3; ++k)
          aux_xyz(idx(p), k) = mol.atoms[aux.shell_atom[sh]].position[static_cast<std::size_t>(k)];
  } else {
    bt = ri::metric_inverse_sqrt(lb.metric, op) * lb.b;
    norms.resize(o * v);
    // Couplings are bounded by products of two norms, so each norm carries the square root of the
    // scale: a scale of 4 doubles each norm and makes the product four times as large. This
    // matches the scaling that append_pair_blocks applies to g.
    const double sc = std::sqrt(bound_scale);
    for (std::uint64_t c = 0; c < o * v; ++c) norms[c] = sc * bt.col(idx(c)).norm();
    for (std::uint64_t i = 0; i < o; ++i)
      w[i] = v == 0 ? 0.0
                    : max_abs(norms.begin() + static_cast<std::ptrdiff_t>(i * v),
                              norms.begin() + static_cast<std::ptrdiff_t>((i + 1) * v));
    if (truncate) {
      mx = Mat::Zero(naux, idx(o));
      for (Index p = 0; p < naux; ++p)
        for (std::uint64_t i = 0; i < o; ++i) {
          const auto seg = bt.row(p).segment(idx(i * v), idx(v));
          // Eigen's maxCoeff must not be called on an empty segment, hence the test for v == 0.
          mx(p, idx(i)) = v == 0 ? 0.0 : seg.cwiseAbs().maxCoeff();
        }
    }
  }
  // Unordered pairs suffice: the gate is symmetric and append_pair_blocks adds (j, i) from the
  // transpose.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t i = 0; i < o; ++i)
    for (std::uint64_t j = i; j < o; ++j)
      if (keep[i * o + j] != 0) pairs.emplace_back(i, j);
  std::vector<PairOutcome> results(pairs.size());
  // Each task writes to its own slot and the slots are merged in pair order afterwards, so the
  // block order does not depend on thread scheduling.
  core::pool::parallel_for(0, pairs.size(), 1, [&](std::size_t n) {
    const auto [i, j] = pairs[n];
    PairOutcome& res = results[n];
    try {
      std::vector<std::uint64_t> cand;
      const bool screen = !radius && eps > 0.0;
      for (std::uint64_t a = 0; a < v; ++a)
        if (!screen || eps <= norms[i * v + a] * w[j] || eps <= norms[j * v + a] * w[i])
          cand.push_back(a);
      if (cand.empty()) return;
      const Index nc = idx(cand.size());
      Mat g(nc, nc);
      if (radius) {
        // Screening is off when a radius is set, so cand holds all v virtuals and the full matrix
        // fits g.
        const Mat full = domain_fit_pair(lb.b, lb.metric, aux_xyz, lb.centres, i, j, v,
                                         *radius * *radius, *radius);
        g = full;
        res.count = 0;
      } else {
        std::vector<Index> kept;
        if (truncate) {
          std::vector<std::pair<double, Index>> score;
          double total = 0.0;
          for (Index p = 0; p < naux; ++p) {
            // The product of the two row maxima bounds what auxiliary function p can add to any
            // element of this pair's couplings.
            const double s = mx(p, idx(i)) * mx(p, idx(j));
            QUELIX_ASSERT(!std::isnan(s), "NaN aux score");
            score.emplace_back(s, p);
            total += s;
          }
          // Equal scores are ordered by index, so the selection does not depend on how the sort
          // treats ties.
          std::sort(score.begin(), score.end(), [](const auto& a, const auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
          });
          double taken = 0.0;
          for (const auto& [s, p] : score) {
            // Stops once the bounds left over sum to at most kappa * eps, which then limits the
            // error of each unscaled coupling. Scores 6, 3, 0.5 and 0.4 against a budget of 1
            // leave 9.9, 3.9 and then 0.9, so the first two are taken.
            if (!(total - taken > *kappa * eps)) break;
            kept.push_back(p);
            taken += s;
          }
          // Restores storage order, so a selection that keeps every function sums the rows in the
          // same order as the path without truncation.
          std::sort(kept.begin(), kept.end());
        }
        const Index nk = truncate ? idx(kept.size()) : naux;
        Mat bi(nk, nc);
        Mat bj(nk, nc);
        for (Index r = 0; r < nk; ++r) {
          const Index p = truncate ? kept[static_cast<std::size_t>(r)] : r;
          for (Index c = 0; c < nc; ++c) {
            bi(r, c) = bt(p, idx(i * v + cand[static_cast<std::size_t>(c)]));
            bj(r, c) = bt(p, idx(j * v + cand[static_cast<std::size_t>(c)]));
          }
        }
        g = bi.transpose() * bj;
        res.count = static_cast<std::uint64_t>(nk);
      }
      append_pair_blocks(res.blocks, i, j, std::move(g), cand, eps, bound_scale, lb.f_vv, eps_occ,
                         eps_vir);
    } catch (const QuelixError& e) {
      res.error = e;
    }
  });
  std::uint64_t n_counted = 0;
  double sum = 0.0;
  for (PairOutcome& r : results) {
    // Errors are rethrown in pair order, so with several failures the one of the first pair is
    // reported.
    if (r.error) throw *r.error;
    // The auxiliary statistics cover unordered pairs that produced a block; screened-out pairs
    // would pull the mean down. With a radius the counts are 0.
    if (!r.blocks.empty()) {
      ++n_counted;
      sum += static_cast<double>(r.count);
      out.aux_per_pair_max = std::max(out.aux_per_pair_max, r.count);
    }
    for (PairBlock& b : r.blocks) out.ragged.blocks.push_back(std::move(b));
  }
  out.ragged.index();
  out.aux_per_pair_mean = n_counted == 0 ? 0.0 : sum / static_cast<double>(n_counted);
  return out;
}

void append_pair_blocks(std::vector<PairBlock>& out, std::uint64_t i, std::uint64_t j, Mat g,
                        const std::vector<std::uint64_t>& cand, double eps, double bound_scale,
                        const Mat& f_vv, const std::vector<double>& eps_occ,
                        const std::vector<double>& eps_vir) {
  // A NaN scale differs from 1 and is applied.
  if (bound_scale != 1.0) g *= bound_scale;
  if (auto b = pair_block_from_g_cand(i, j, g, cand, eps, f_vv, eps_occ, eps_vir))
    out.push_back(std::move(*b));
  if (i != j) {
    // The coupling of (j, i) at (b, a) equals that of (i, j) at (a, b). A diagonal pair is its own
    // transpose partner and must be added just once.
    const Mat gt = g.transpose();
    if (auto b = pair_block_from_g_cand(j, i, gt, cand, eps, f_vv, eps_occ, eps_vir))
      out.push_back(std::move(*b));
  }
}

// Sums g (2 t_ab - t_ba) over the kept elements, the form the Hylleraas functional takes for
// solved amplitudes. t must list its matrices in the order of ragged.blocks.
double hylleraas_energy(const Ragged& ragged, const BlockList& t) {
  double e1 = 0.0;
  double e2 = 0.0;
  for (std::size_t b = 0; b < ragged.blocks.size(); ++b) {
    const PairBlock& blk = ragged.blocks[b];
    const Mat& tb = t.at(b);
    const std::size_t nc = blk.cols.size();
    for (std::size_t r = 0; r < blk.rows.size(); ++r)
      for (std::size_t c = 0; c < nc; ++c) {
        if (blk.mask[r * nc + c] == 0) continue;
        const double k = blk.g(idx(r), idx(c));
        e1 += k * tb(idx(r), idx(c));
        // Finds the exchange amplitude with both virtuals swapped. For rows {3, 7} and columns {3,
        // 9}, element (7, 3) needs (3, 7); 7 is not a column, so that amplitude counts as zero and
        // just the direct term remains.
        const std::uint64_t rb = blk.row_map[blk.cols[c]];
        const std::uint64_t ca = blk.col_map[blk.rows[r]];
        if (rb != kAbsent && ca != kAbsent) e2 += k * tb(idx(rb), idx(ca));
      }
  }
  return 2.0 * e1 - e2;
}

AmplitudeLmp2Result solve_local_pairs(const core::Molecule& mol,
                                      const integrals::PreparedBasis& basis,
                                      const integrals::PreparedBasis& aux,
                                      const integrals::Operator& op, const scf::ScfResult& scf,
                                      const AmplitudeLmp2Options& options, const Ragged& ragged,
                                      const Mat& f_oo, std::uint64_t n_occ, std::uint64_t n_vir,
                                      std::string_view label) {
  AmplitudeLmp2Result res;
  // NaN marks a reference that was not computed; zero could be mistaken for an energy.
  res.e_corr_canonical_ri = std::numeric_limits<double>::quiet_NaN();
  if (options.compute_reference) {
    const auto tr = std::chrono::steady_clock::now();
    ri::RiMp2Config cfg;
    cfg.memory_budget_bytes = options.memory_budget_bytes;
    cfg.frozen_core = options.frozen_core;
    res.e_corr_canonical_ri = mp2::ri_mp2_spin_components(mol, basis, aux, op, scf, cfg).e_corr;
    res.t_reference_s = seconds_since(tr);
  }
  // The solve timer starts after the optional reference, which has its own time.
  const auto ts = std::chrono::steady_clock::now();
  const RaggedCgResult cg = solve_ragged(ragged, f_oo, options.cg_max_iter, options.cg_tol);
  // An unconverged solve ends in an error, so a returned result can set converged without a
  // further test.
  if (!cg.converged)
    throw QuelixError::general(std::string(label) + ": ragged CG failed to converge (relres " +
                               core::exp_fixed(cg.relres, 2) + " after " +
                               std::to_string(cg.iterations) + " iters)");
  res.e_corr = hylleraas_energy(ragged, cg.x);
  if (!std::isfinite(res.e_corr))
    throw QuelixError::general(std::string(label) + ": the pair energy is not finite (" +
                               core::shortest(res.e_corr) + ")");
  res.total_energy = scf.energy + res.e_corr;
  const double o = static_cast<double>(n_occ);
  const double v = static_cast<double>(n_vir);
  const LocalStats st = local_stats(ragged, n_occ, n_vir);
  res.keep_fraction = st.keep_fraction;
  res.pair_fraction = st.pair_fraction;
  std::vector<std::set<std::uint64_t>> dom(n_occ);
  // The domain of an occupied orbital is the union of the row virtuals over all blocks in which it
  // comes first. The set removes virtuals shared by several pairs.
  for (const PairBlock& b : ragged.blocks) dom[b.i].insert(b.rows.begin(), b.rows.end());
  std::uint64_t total = 0;
  for (const auto& d : dom) {
    total += d.size();
    res.dom_max = std::max<std::uint64_t>(res.dom_max, d.size());
  }
  // Averages over all active orbitals, including those left without a block.
  res.dom_mean = n_occ == 0 ? 0.0 : static_cast<double>(total) / o;
  res.cg_iterations = cg.iterations;
  res.relres = cg.relres;
  res.cg_work_per_iter = cg.work_per_iteration;
  // Work for applying both Fock blocks to the full o² v² amplitudes, once for each of the two
  // occupied and two virtual indices. For o = 5 and v = 8 it is 2 * 25 * 64 * 13 = 41600, to set
  // against cg_work_per_iter.
  res.dense_work = static_cast<std::uint64_t>(2.0 * o * o * v * v * (o + v));
  res.t_solve_s = seconds_since(ts);
  res.converged = true;
  return res;
}

VvhvSpace checked_virtual_space(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                const scf::ScfResult& scf, std::string_view label) {
  VvhvSpace space = build_vvhv(mol, basis, scf);
  // The check takes the full occupied count, frozen core included, because build_vvhv constructs
  // the virtuals against all of it.
  const VvhvCheck check = check_vvhv(basis, scf, ri::closed_shell_nocc(mol), space.c_vir);
  if (!virtual_space_passes(check))
    throw QuelixError::general(std::string(label) + ": VV-HV construction check failed (orth " +
                               core::exp_fixed(check.orth, 2) + ", span " +
                               core::exp_fixed(check.span, 2) + ")");
  return space;
}

void require_electron_pairs(std::string_view label, const core::Molecule& mol,
                            const scf::ScfResult& scf) {
  const std::uint64_t nocc = ri::closed_shell_nocc(mol);
  const std::uint64_t nmo = static_cast<std::uint64_t>(scf.mos_r().cols());
  // Unsigned subtraction would wrap to a huge count if there were fewer orbitals than occupied
  // ones, so that case is mapped to zero.
  const std::uint64_t nvir = nmo > nocc ? nmo - nocc : 0;
  if (nocc == 0 || nvir == 0)
    throw QuelixError::general(fmt::format(
        "{}: the molecule has no electron pairs to correlate ({} occupied and {} virtual "
        "orbitals)",
        label, nocc, nvir));
}

// Optional settings are checked when present. A kappa of 0 is allowed and turns truncation off,
// while a radius has to be positive.
void validate(const AmplitudeLmp2Options& options, std::string_view label) {
  core::require_threshold_below(label, "eps", options.eps, 1.0);
  if (options.pair_gate_cal) core::require_finite(label, "pair_gate_cal", *options.pair_gate_cal);
  if (options.aux_tail_kappa)
    core::require_non_negative(label, "aux_tail_kappa", *options.aux_tail_kappa);
  if (options.aux_radius_bohr)
    core::require_positive(label, "aux_radius_bohr", *options.aux_radius_bohr);
  core::require_non_negative(label, "cg_tol", options.cg_tol);
}

// Entry for a virtual space supplied by the caller, which is used without the construction check.
// The options are validated again because this function can be called directly.
AmplitudeLmp2Result amplitude_lmp2_with_virtuals(
    const core::Molecule& mol, const integrals::PreparedBasis& basis,
    const integrals::PreparedBasis& aux, const integrals::Operator& op, const scf::ScfResult& scf,
    const AmplitudeLmp2Options& options, const VvhvSpace& virtuals) {
  validate(options, "lmp2_amplitude");
  const auto t0 = std::chrono::steady_clock::now();
  const LocalizedBasis lb = assemble_basis(mol, basis, aux, op, scf, options.memory_budget_bytes,
                                           options.frozen_core, virtuals.c_vir);
  // The scale of 1.0 leaves the couplings as computed.
  const AssembledPairs ap =
      assemble_ragged_direct_aux(mol, aux, op, lb, options.pair_gate_cal, options.eps, 1.0,
                                 options.aux_radius_bohr, options.aux_tail_kappa);
  const double t_assemble = seconds_since(t0);
  AmplitudeLmp2Result res =
      solve_local_pairs(mol, basis, aux, op, scf, options, ap.ragged, lb.f_oo, lb.o, lb.v,
                        "lmp2_amplitude");
  // solve_local_pairs creates the result, so assembly time and pair statistics are filled in
  // afterwards.
  res.t_assemble_s = t_assemble;
  res.n_vv = virtuals.n_vv;
  res.n_hv = virtuals.n_hv;
  res.n_pairs_gated = ap.n_pairs_gated;
  res.aux_per_pair_mean = ap.aux_per_pair_mean;
  res.aux_per_pair_max = ap.aux_per_pair_max;
  return res;
}

AmplitudeLmp2Result amplitude_lmp2(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                   const integrals::PreparedBasis& aux,
                                   const integrals::Operator& op, const scf::ScfResult& scf,
                                   const AmplitudeLmp2Options& options) {
  // Options and electron pairs are checked first, before the costly virtual space is built. That
  // space is an argument of the call below, so its construction is not part of t_assemble_s.
  validate(options, "lmp2_amplitude");
  require_electron_pairs("lmp2_amplitude", mol, scf);
  return amplitude_lmp2_with_virtuals(mol, basis, aux, op, scf, options,
                                      checked_virtual_space(mol, basis, scf, "lmp2_amplitude"));
}

}  // namespace quelix::local
