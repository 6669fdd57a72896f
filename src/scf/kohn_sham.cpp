/*
 * Connects the SCF loops to the density-functional integrators of the dft component. Each factory
 * builds an integrator from the settings and hands it to a thin wrapper that owns it. The caller
 * can then read the exact-exchange shares from the wrapper before its Fock set-up, and later have
 * it add the potential to the Fock matrix or matrices and return the energy. Both wrappers derive
 * those shares through exchange_mix_of.
 */
#include "quelix/scf/kohn_sham.hpp"

#include "quelix/dft/ks.hpp"

namespace quelix::scf {

namespace {

// A budget of 0 means no limit was set, so it is passed on as nullopt and not as a limit of zero
// bytes.
std::optional<std::uint64_t> budget_of(const RhfConfig& cfg) {
  if (cfg.budget_bytes == 0) return std::nullopt;
  return cfg.budget_bytes;
}

class RksTerm final : public RhfXcTerm {
 public:
  explicit RksTerm(std::unique_ptr<dft::KsXc> ks) : ks_(std::move(ks)) {}
  ExchangeMix exchange_mix() const override { return exchange_mix_of(ks_->xc()); }
  double add_xc(const Mat& density, Mat& fock) override { return ks_->add_xc(density, fock); }

 private:
  std::unique_ptr<dft::KsXc> ks_;
};

class UksTerm final : public UksXcTerm {
 public:
  explicit UksTerm(std::unique_ptr<dft::KsXcUks> ks) : ks_(std::move(ks)) {}
  ExchangeMix exchange_mix() const override { return exchange_mix_of(ks_->xc()); }
  double add_xc_uks(const Mat& da, const Mat& db, Mat& fa, Mat& fb) override {
    return ks_->add_xc_uks(da, db, fa, fb);
  }

 private:
  std::unique_ptr<dft::KsXcUks> ks_;
};

}  // namespace

// The triple is short-range share, long-range share, omega. A range-separated functional with 0.2,
// 0.6 and omega 0.3 gives {0.2, 0.6, 0.3}; a global hybrid with 0.25 gives {0.25, 0.25, 0}; a
// functional without exact exchange gives {0, 0, 0}. Callers test omega > 0 to recognise range
// separation.
ExchangeMix exchange_mix_of(const dft::XcDef& xc) {
  if (xc.cam) return {xc.cam->sr_fraction, xc.cam->lr_fraction, xc.cam->omega};
  const double x = xc.exx_fraction.value_or(0.0);
  return {x, x, 0.0};
}

std::unique_ptr<RhfXcTerm> make_rks_xc_term(const core::Molecule& mol,
                                            const integrals::PreparedBasis& basis,
                                            const RhfConfig& cfg) {
  // cfg.functional must be set, as it is dereferenced unchecked; begin_run calls this only when it
  // is.
  const std::string& name = *cfg.functional;
  try {
    return std::make_unique<RksTerm>(std::make_unique<dft::KsXc>(mol, basis.basis_set, name,
                                               cfg.xc_grid.value_or(kDefaultXcGrid),
                                               cfg.vv10_grid.value_or(kDefaultVv10Grid), cfg.omega,
                                               budget_of(cfg)));
  } catch (const dft::KsXcError& e) {
    // The rethrown error carries the functional's name; exceptions of other types pass through
    // unchanged.
    throw dft::ks_init_error("KsXc init for ", name, e);
  }
}

// begin_run uses this two-spin term for every reference that is not Restricted, so it serves
// restricted open-shell runs too.
std::unique_ptr<UksXcTerm> make_uks_term(const core::Molecule& mol,
                                         const integrals::PreparedBasis& basis,
                                         const RhfConfig& cfg) {
  const std::string& name = *cfg.functional;
  try {
    return std::make_unique<UksTerm>(std::make_unique<dft::KsXcUks>(mol, basis.basis_set, name,
                                                  cfg.xc_grid.value_or(kDefaultXcGrid),
                                                  cfg.vv10_grid.value_or(kDefaultVv10Grid),
                                                  cfg.omega, budget_of(cfg)));
  } catch (const dft::KsXcError& e) {
    throw dft::ks_init_error("KsXcUks init for ", name, e);
  }
}

}  // namespace quelix::scf
