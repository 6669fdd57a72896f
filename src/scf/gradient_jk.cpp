/*
 * Routes the two-electron terms of an SCF gradient to exact four-centre derivatives or to fitted
 * ones, following the run's JkFitting and ExchangeMix. The closed- and open-shell entry points
 * call the exact routines directly when fits_any_term is false; otherwise both enter two_electron,
 * which gets the exact routines as callables and adds the fitted terms itself. A positive omega
 * replaces the single exchange fraction x by two passes, erfc weighted by x and erf weighted by
 * beta. open_two_electron_fock makes the same choices for matrices instead of derivatives, so a
 * change in term selection has to be made in both places.
 */
#include "gradient_jk.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/bundled.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/fingerprint.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/integrals/three_index_source.hpp"
#include "quelix/jk/df_gradient.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/jk/jk.hpp"
#include "quelix/scf/gradient_twobody.hpp"

namespace quelix::scf {

namespace {

// The search starts from 0, so an empty matrix gives 0.
double max_abs(const Mat& m) {
  double v = 0.0;
  for (Eigen::Index i = 0; i < m.size(); ++i)
    if (std::abs(m.data()[i]) > v) v = std::abs(m.data()[i]);  // NaN never compares greater
  return v;
}

integrals::PreparedBasis fitting_basis(const core::Molecule& mol, const std::string& name) {
  return integrals::PreparedBasis::create(mol, core::bundled(name));
}

// The fitted Coulomb (density `pj`, may be null) and exchange terms of one operator in
// one fitting basis. What the SCF's fitted J left (`scf_fit`, may be null) is read where
// it belongs: its store for this basis and operator, its gamma when also formed from
// exactly the bits of `pj`.
Mat fitted(const core::Molecule& mol, const integrals::PreparedBasis& basis,
           const integrals::Operator& op, const std::string& aux, const Mat* pj,
           std::span<const jk::FittedExchangeTerm> k, const CoulombFit* scf_fit = nullptr) {
  const integrals::PreparedBasis fb = fitting_basis(mol, aux);
  jk::ScfFitted from_scf;
  // What the SCF left is usable only for the same auxiliary set and the plain Coulomb operator;
  // with another operator the three-index integrals and gamma are different numbers. If this test
  // fails, from_scf stays as constructed.
  if (scf_fit != nullptr && scf_fit->aux == aux && op.is_plain_coulomb()) {
    // The fingerprint ties gamma to one exact density: a P that differs in its last bit counts as
    // another density, and gamma is then not handed over.
    if (pj != nullptr && scf_fit->gamma.size() == fb.nbasis &&
        scf_fit->density_fingerprint == core::fingerprint(*pj))
      from_scf.coulomb_gamma = scf_fit->gamma;
    // The store must match both basis sizes and hold the whole auxiliary range: with 100 fitting
    // functions, one banded from 0 to 50 is passed over. The pointer is borrowed, so scf_fit has
    // to stay alive through the call below.
    const integrals::ThreeIndexSource* s = scf_fit->store.get();
    if (s != nullptr && s->nao() == basis.nbasis && s->naux() == fb.nbasis &&
        s->band_start() == 0 && s->band_end() == fb.nbasis)
      from_scf.store = scf_fit->store.get();
  }
  return jk::df_jk_gradient(op, basis, fb, mol.atoms.size(), pj, k, from_scf);
}

// The exchange terms, each with the same weight, of a list of spin densities.
std::vector<jk::FittedExchangeTerm> exchange_terms(std::initializer_list<const Mat*> d,
                                                   double lambda) {
  std::vector<jk::FittedExchangeTerm> out;
  // A zero weight yields an empty list, which the range-separated loop of two_electron tests to
  // skip a fitted call.
  if (lambda == 0.0) return out;
  for (const Mat* m : d) out.push_back({m, lambda});
  return out;
}

// Coulomb and exchange of a fitted run; `spins` are the exchange densities and
// `lambda_of(x)` the weight of an exchange fraction x for them.
template <class ExactJ, class ExactK>
Mat two_electron(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                 const integrals::Operator& op, const JkFitting& fit, const ExchangeMix& mix,
                 const Mat& p, std::initializer_list<const Mat*> spins, double per_fraction,
                 const CoulombFit* scf_fit, ExactJ&& exact_j, ExactK&& exact_k) {
  const bool fit_j = fit.coulomb.has_value();
  // An exact Coulomb term is formed here at once; a fitted one starts from zeros and is added
  // further down, where it may share a call with the exchange.
  Mat g = fit_j ? Mat(Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3)) : exact_j();
  if (mix.omega > 0.0) {
    if (fit.range_separated) {
      refuse_fitted_long_range(fit, mix, "gradient");
      // Both attenuated exchanges come from fitters in one basis, each with the metric
      // of its own operator.
      const integrals::PreparedBasis aux = fitting_basis(mol, *fit.range_separated);
      // The refusal above has thrown unless beta is 0, so the erf entry gets an empty list here
      // and is skipped, as is the erfc entry when x is 0.
      for (const auto& [o, c] : {std::pair{integrals::Operator::erfc_coulomb(mix.omega), mix.x},
                                 std::pair{integrals::Operator::erf_coulomb(mix.omega), mix.beta}}) {
        const auto terms = exchange_terms(spins, per_fraction * c);
        if (!terms.empty())
          g += jk::df_jk_gradient(o, basis, aux, mol.atoms.size(), nullptr, terms);
      }
    } else {
      g += exact_k(integrals::Operator::erfc_coulomb(mix.omega), mix.x);
      g += exact_k(integrals::Operator::erf_coulomb(mix.omega), mix.beta);
    }
    // Coulomb goes alone and with the full operator op, since the exchange of this branch belongs
    // to the attenuated ones.
    if (fit_j) g += fitted(mol, basis, op, *fit.coulomb, &p, {}, scf_fit);
    return g;
  }
  const bool fit_k = mix.x != 0.0 && fit.exchange.has_value();
  if (mix.x != 0.0 && !fit_k) g += exact_k(op, mix.x);
  const auto terms = fit_k ? exchange_terms(spins, per_fraction * mix.x)
                           : std::vector<jk::FittedExchangeTerm>{};
  // One basis for both terms lets a single call serve them. Otherwise each call leaves out the
  // other's term: the Coulomb call has an empty exchange list, the exchange call a null density,
  // which also keeps gamma out of it.
  if (fit_j && fit_k && *fit.coulomb == *fit.exchange) {
    g += fitted(mol, basis, op, *fit.coulomb, &p, terms, scf_fit);
  } else {
    if (fit_j) g += fitted(mol, basis, op, *fit.coulomb, &p, {}, scf_fit);
    if (fit_k) g += fitted(mol, basis, op, *fit.exchange, nullptr, terms, scf_fit);
  }
  return g;
}

}  // namespace

// Lets through a run with beta = 0 even when its short-range exchange is fitted.
void refuse_fitted_long_range(const JkFitting& fitting, const ExchangeMix& mix, const char* who) {
  if (mix.omega > 0.0 && mix.beta != 0.0 && fitting.range_separated)
    throw QuelixError::general(fmt::format(
        "{}: no analytic gradient with density-fitted long-range exchange (omega = {}, "
        "long-range fraction {}): its erf fitting metric is near-singular and the derivative "
        "of the fitted energy is lost to rounding; run the SCF with exact range-separated "
        "exchange (exact_range_separated), as the optimiser, the frequency driver and "
        "run_dft with a gradient do",
        who, mix.omega, mix.beta));
}

// Which exchange setting counts depends on omega: range_separated above 0, exchange otherwise.
// With omega = 0, x = 0 and only exchange set the answer is false, and the run takes the exact
// path.
bool fits_any_term(const JkFitting& f, const ExchangeMix& mix) {
  return f.coulomb || (mix.omega > 0.0 ? f.range_separated.has_value()
                                       : (mix.x != 0.0 && f.exchange.has_value()));
}

Mat closed_two_electron_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                                 const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                                 const JkFitting& fitting, const ExchangeMix& mix, const Mat& p,
                                 const std::optional<CoulombFit>& scf_fit) {
  const double dmax = max_abs(p);
  if (!fits_any_term(fitting, mix)) {
    if (mix.omega > 0.0) {
      // The exchange scale of 0 leaves Coulomb alone, as the attenuated exchanges need operators
      // of their own. They reuse the bounds of op: when op is 1/r, the erfc and erf kernels are
      // positive-definite parts of it, so its Schwarz bounds still lie above their integrals.
      Mat g = twoelectron_gradient_scaled_k(basis, op, bounds, p, 0.0, dmax);
      if (mix.x != 0.0)
        g += twoelectron_k_gradient(basis, integrals::Operator::erfc_coulomb(mix.omega), bounds,
                                    mix.x, p, dmax);
      if (mix.beta != 0.0)
        g += twoelectron_k_gradient(basis, integrals::Operator::erf_coulomb(mix.omega), bounds,
                                    mix.beta, p, dmax);
      return g;
    }
    return twoelectron_gradient_scaled_k(basis, op, bounds, p, mix.x, dmax);
  }
  // The 0.5 is the closed-shell weight per fraction: with P = 2 Ps, x/2 tr(Ps K[Ps]) summed over
  // both spins is x/4 tr(P K[P]). For x = 0.25 the one term carries 0.125 here, while the
  // open-shell call puts 0.25 on each spin.
  return two_electron(
      mol, basis, op, fitting, mix, p, {&p}, 0.5, scf_fit ? &*scf_fit : nullptr,
      [&] { return twoelectron_gradient_scaled_k(basis, op, bounds, p, 0.0, dmax); },
      [&](const integrals::Operator& o, double c) -> Mat {
        // two_electron adds both attenuated results without testing their fractions, so a zero
        // fraction still has to give a full atoms-by-3 matrix.
        if (c == 0.0) return Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
        return twoelectron_k_gradient(basis, o, bounds, c, p, dmax);
      });
}

Mat open_two_electron_gradient(const core::Molecule& mol, const integrals::PreparedBasis& basis,
                               const integrals::Operator& op, const jk::SchwarzBounds& bounds,
                               const JkFitting& fitting, const ExchangeMix& mix, const Mat& pa,
                               const Mat& pb, const std::optional<CoulombFit>& scf_fit) {
  // Coulomb depends on the total density alone, while exchange acts within each spin and needs Pa
  // and Pb separately.
  const Mat p = pa + pb;
  const double dmax = max_abs(p);
  if (!fits_any_term(fitting, mix)) {
    if (mix.omega > 0.0) {
      Mat g = twoelectron_gradient_uhf_scaled_k(basis, op, bounds, p, 0.0, pa, pb, dmax);
      if (mix.x != 0.0)
        g += twoelectron_k_gradient_uhf(basis, integrals::Operator::erfc_coulomb(mix.omega),
                                        bounds, pa, pb, mix.x);
      if (mix.beta != 0.0)
        g += twoelectron_k_gradient_uhf(basis, integrals::Operator::erf_coulomb(mix.omega), bounds,
                                        pa, pb, mix.beta);
      return g;
    }
    return twoelectron_gradient_uhf_scaled_k(basis, op, bounds, p, mix.x, pa, pb, dmax);
  }
  return two_electron(
      mol, basis, op, fitting, mix, p, {&pa, &pb}, 1.0, scf_fit ? &*scf_fit : nullptr,
      [&] { return twoelectron_gradient_uhf_scaled_k(basis, op, bounds, p, 0.0, pa, pb, dmax); },
      [&](const integrals::Operator& o, double c) -> Mat {
        if (c == 0.0) return Mat::Zero(static_cast<Eigen::Index>(mol.atoms.size()), 3);
        return twoelectron_k_gradient_uhf(basis, o, bounds, pa, pb, c);
      });
}

std::pair<Mat, Mat> open_two_electron_fock(const core::Molecule& mol,
                                           const integrals::PreparedBasis& basis,
                                           const integrals::Operator& op,
                                           const jk::SchwarzBounds& bounds,
                                           const JkFitting& fitting, const ExchangeMix& mix,
                                           const Mat& pa, const Mat& pb) {
  const auto n = static_cast<Eigen::Index>(basis.nbasis);
  const core::ParallelContext ctx{};
  const std::uint64_t budget = core::resolve_budget_bytes(std::nullopt);
  const Mat p = pa + pb;
  // Above omega = 0 the range-separated pair below takes the place of the global exchange builder,
  // so none is requested.
  const bool fit_k = mix.omega == 0.0 && mix.x != 0.0 && fitting.exchange.has_value();
  jk::DfBuilders df = jk::build_df_jk(ctx, mol, op, basis, fitting.coulomb,
                                      fit_k ? fitting.exchange : std::nullopt, budget);
  Mat j = Mat::Zero(n, n);
  if (df.j) {
    df.j->build(p, j);
  } else {
    // build_jk forms both matrices; the exchange of the total density has no place in a spin Fock
    // matrix and is dropped.
    Mat unused = Mat::Zero(n, n);
    jk::build_jk(ctx, basis, bounds, p, j, 1e-14, unused);
  }
  // Exchange of one spin density with the run's fractions.
  std::optional<jk::RshDfkPair> rsh;
  if (mix.omega > 0.0 && fitting.range_separated)
    rsh.emplace(jk::build_rsh_dfk_pair(ctx, mol, basis, fitting.range_separated, mix.omega, budget));
  auto exchange = [&](const Mat& d) {
    Mat k = Mat::Zero(n, n);
    // The engines follow the operator the bounds were computed for.
    auto exact = [&](const jk::SchwarzBounds& b, double c) {
      if (c == 0.0) return;
      Mat jj = Mat::Zero(n, n), kk = Mat::Zero(n, n);
      jk::build_jk(ctx, basis, b, d, jj, 1e-14, kk);
      k += c * kk;
    };
    if (mix.omega > 0.0) {
      if (rsh) {
        Mat kk = Mat::Zero(n, n);
        if (mix.x != 0.0) {
          rsh->short_range.build(d, kk);
          k += mix.x * kk;
        }
        if (mix.beta != 0.0) {
          rsh->long_range.build(d, kk);
          k += mix.beta * kk;
        }
      } else {
        // build_jk takes no operator, so each attenuated exchange needs bounds computed for its
        // own; passing `bounds` would give the exchange of op instead.
        for (const auto& [o, c] : {std::pair{integrals::Operator::erfc_coulomb(mix.omega), mix.x},
                                   std::pair{integrals::Operator::erf_coulomb(mix.omega), mix.beta}})
          if (c != 0.0) exact(jk::SchwarzBounds::compute(o, basis), c);
      }
    } else if (df.k) {
      df.k->build(d, k);
      k *= mix.x;
    } else {
      // With x = 0 this returns at once and k stays zero, leaving plain J for both spins.
      exact(bounds, mix.x);
    }
    return k;
  };
  // Exchange carries the full fraction because the derivative of x/2 tr(Ps K[Ps]) with respect to
  // Ps is x K[Ps], just as 1/2 tr(P J[P]) gives J[P].
  return {j - exchange(pa), j - exchange(pb)};
}

}  // namespace quelix::scf
