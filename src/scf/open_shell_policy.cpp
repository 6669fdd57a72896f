// The open-shell SCF policy (rules in open_shell_policy.hpp) and the entries it
// serves: solve_uhf, solve_uhf_from, solve_rohf, solve_rohf_from.

#include "open_shell_policy.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fock_assembly.hpp"
#include "fxc_store.hpp"
#include "kernel.hpp"
#include "open_shell.hpp"
#include "quelix/core/bundled.hpp"
#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/memory.hpp"
#include "quelix/integrals/operator.hpp"
#include "quelix/jk/fock_select.hpp"
#include "quelix/scf/open_shell.hpp"
#include "quelix/scf/rohf.hpp"
#include "quelix/scf/uhf.hpp"
#include "rohf_loop.hpp"
#include "uhf_loop.hpp"
#include "xc_family.hpp"

namespace quelix::scf {

namespace os = open_shell;
using core::exp_fixed;
using core::fixed;

bool second_order_allowed(const ScfRun& run) {
  return run.mix.omega == 0.0 && !xc_is_metagga(run.cfg.functional);
}

double unstable_below(const RhfConfig& cfg) {
  return cfg.functional ? kUnstableBelowKs : kUnstableBelow;
}

bool may_retry(const ScfResult& r, const RhfConfig& cfg) {
  return !r.converged && r.exit_reason == ScfExit::MaxIter && cfg.max_iter >= ScfDefaults::max_iter;
}

std::vector<Retry> retries(const RhfConfig& cfg, bool second_order) {
  std::vector<Retry> out;
  if (!(effective_level_shift(cfg) > 0.0)) {
    RhfConfig shifted = cfg.clone();
    shifted.level_shift = kRetryLevelShift;
    out.push_back({std::move(shifted), "level_shift = " + core::shortest(kRetryLevelShift)});
  }
  if (second_order && !(cfg.soscf_threshold > 0.0)) {
    RhfConfig newton = cfg.clone();
    newton.soscf_threshold = kRetrySoscfThreshold;
    Retry r{std::move(newton), "soscf_threshold = " + core::shortest(kRetrySoscfThreshold)};
    out.insert(cfg.functional ? out.begin() : out.end(), std::move(r));
  }
  RhfConfig descent = cfg.clone();
  descent.level_shift = std::max(kDescentLevelShift, effective_level_shift(cfg));
  descent.diis_size = 1;
  descent.soscf_threshold = 0.0;
  descent.ah_threshold = 0.0;
  descent.max_iter = core::sat_mul(cfg.max_iter, kDescentBudget);
  std::string what = "level_shift = " + core::shortest(descent.level_shift) + ", diis_size = 1";
  out.push_back({std::move(descent), std::move(what)});
  return out;
}

bool bound_by_restricted_open_shell(ScfResult& best, double rohf_energy) {
  if (!best.converged || !(best.energy > rohf_energy + kLowerBy)) return false;
  core::write_stderr(fmt::format(
      "UHF warning: the unrestricted solution (E = {}) lies above the restricted "
      "open-shell one (E = {}); it is an excited state\n",
      fixed(best.energy, 10), fixed(rohf_energy, 10)));
  best.converged = false;
  best.exit_reason = ScfExit::Stalled;
  return true;
}

std::pair<std::size_t, std::size_t> open_shell_counts(const core::Molecule& mol) {
  return os::spin_counts("UHF", mol.nelec(), static_cast<std::int64_t>(mol.multiplicity));
}

namespace {

// The spin counts of the molecule for the loop `label`, whose errors name it.
std::pair<std::size_t, std::size_t> counts(const char* label, const core::Molecule& mol) {
  return os::spin_counts(label, mol.nelec(), static_cast<std::int64_t>(mol.multiplicity));
}

// ---- what one molecule's runs share ----------------------------------------------

// The set-up, the exchange-correlation term and the Fock assembly of one molecule,
// made once and lent to every loop of the entry (starts, retries, follows, the bound);
// only the loop settings change between them.
class Workspace {
 public:
  Workspace(const char* loop, const core::ParallelContext& ctx, const core::Molecule& mol,
            const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
            const RhfConfig& cfg)
      : schwarz_(schwarz) {
    run_.emplace(begin_run(loop, Spin::Unrestricted, ctx, mol, basis, cfg));
    fock_.emplace(os::fock_assembly(*run_, schwarz));
  }

  // The run with the loop settings `cfg` (which must outlive its use).
  const ScfRun& with(const RhfConfig& cfg) {
    if (&run_->cfg != &cfg) {
      ScfRun next{run_->ctx,   run_->mol, run_->basis,
                  cfg,         run_->mix, run_->setup,
                  std::move(run_->rks_xc), std::move(run_->uks_xc)};
      run_.reset();
      run_.emplace(std::move(next));
    }
    return *run_;
  }
  const ScfRun& run() const { return *run_; }
  FockAssembly& fock() { return *fock_; }
  const jk::SchwarzBounds& schwarz() const { return schwarz_; }

  // Keeps settings made on the way for as long as the entry runs.
  const RhfConfig& keep(RhfConfig cfg) {
    kept_.push_back(std::move(cfg));
    return kept_.back();
  }

 private:
  const jk::SchwarzBounds& schwarz_;
  std::deque<RhfConfig> kept_;
  std::optional<ScfRun> run_;
  std::optional<FockAssembly> fock_;
};

// ---- the two references behind one interface --------------------------------------

// Orbitals of either reference: the restricted open shell keeps its common orbitals
// in alpha and leaves beta empty.
struct Orbs {
  Mat alpha, beta;
};

struct Mode {
  double eigenvalue = 0.0;
  bool settled = false;
  std::uint64_t products = 0;
  UhfMode u;
  RohfHessianMode ro;
};

class Route {
 public:
  explicit Route(Workspace& ws) : ws_(ws) {}
  virtual ~Route() = default;
  virtual const char* label() const = 0;
  virtual bool trace() const = 0;
  // One loop with the settings `cfg` from `start` (mixing the beta HOMO and LUMO of
  // equal spin counts when `mix`); the loop's errors pass through.
  virtual ScfResult loop(const RhfConfig& cfg, const Orbs& start, bool mix,
                         os::LoopRecord& rec) = 0;
  virtual std::optional<Orbs> start(os::Start s) = 0;
  virtual Orbs orbitals(const ScfResult& r) const = 0;
  virtual Orbs recorded(const os::LoopRecord& rec) const = 0;
  virtual Mode mode(const ScfResult& r, const os::LoopRecord& rec, double stop_below) = 0;
  virtual Orbs rotated(const ScfResult& r, const Mode& m, double angle) const = 0;
  virtual double energy(const Orbs& o) = 0;
  // The same reference on another workspace.
  virtual std::unique_ptr<Route> on(Workspace& ws) const = 0;

 protected:
  Workspace& ws_;
};

class UnrestrictedRoute final : public Route {
 public:
  using Route::Route;
  const char* label() const override { return "UHF"; }
  bool trace() const override { return core::toggle(core::SCF_TRACE); }
  ScfResult loop(const RhfConfig& cfg, const Orbs& start, bool mix,
                 os::LoopRecord& rec) override {
    // Empty orbitals: the loop's own start.
    std::optional<UhfGuess> guess;
    if (start.alpha.size() > 0) guess = UhfGuess{start.alpha, start.beta};
    return run_uhf_loop(ws_.with(cfg), ws_.fock(), ws_.schwarz(), guess, mix, &rec);
  }
  std::optional<Orbs> start(os::Start s) override {
    std::optional<UhfGuess> g = uhf_start(ws_.run(), ws_.fock(), s);
    if (!g) return std::nullopt;
    return Orbs{std::move(g->alpha), std::move(g->beta)};
  }
  Orbs orbitals(const ScfResult& r) const override { return {r.mos, *r.mos_beta}; }
  Orbs recorded(const os::LoopRecord& rec) const override {
    return {rec.lowest_alpha, rec.lowest_beta};
  }
  Mode mode(const ScfResult& r, const os::LoopRecord&, double stop_below) override {
    Mode m;
    m.u = uhf_lowest_mode(ws_.run(), ws_.schwarz(), ws_.fock(), r, stop_below, kModeTol,
                          kMaxModeProducts);
    m.eigenvalue = m.u.mode.eigenvalue;
    m.settled = m.u.mode.settled;
    m.products = m.u.mode.products;
    return m;
  }
  Orbs rotated(const ScfResult& r, const Mode& m, double angle) const override {
    UhfGuess g = uhf_rotated(r, m.u, angle);
    return {std::move(g.alpha), std::move(g.beta)};
  }
  double energy(const Orbs& o) override {
    const auto [n_alpha, n_beta] = open_shell_counts(ws_.run().mol);
    return os::determinant_energy(ws_.run(), ws_.fock(), density(o.alpha, n_alpha),
                                  density(o.beta, n_beta));
  }
  std::unique_ptr<Route> on(Workspace& ws) const override {
    return std::make_unique<UnrestrictedRoute>(ws);
  }
};

class RestrictedOpenRoute final : public Route {
 public:
  using Route::Route;
  const char* label() const override { return "ROHF"; }
  bool trace() const override { return core::toggle(core::ROHF_TRACE); }
  ScfResult loop(const RhfConfig& cfg, const Orbs& start, bool, os::LoopRecord& rec) override {
    // Empty orbitals: the loop's own start (the core Hamiltonian).
    return run_rohf_loop(ws_.with(cfg), ws_.fock(), ws_.schwarz(),
                         start.alpha.size() > 0 ? &start.alpha : nullptr, &rec);
  }
  std::optional<Orbs> start(os::Start s) override {
    std::optional<Mat> c = rohf_start(ws_.run(), ws_.fock(), s);
    if (!c) return std::nullopt;
    return Orbs{std::move(*c), Mat()};
  }
  Orbs orbitals(const ScfResult& r) const override { return {r.mos, Mat()}; }
  Orbs recorded(const os::LoopRecord& rec) const override { return {rec.lowest_alpha, Mat()}; }
  Mode mode(const ScfResult& r, const os::LoopRecord& rec, double stop_below) override {
    Mode m;
    m.ro = rohf_lowest_mode(ws_.run(), ws_.schwarz(), ws_.fock(), r, rec.fock_alpha, rec.fock_beta,
                            stop_below, kModeTol, kMaxModeProducts);
    m.eigenvalue = m.ro.eigenvalue;
    m.settled = m.ro.settled;
    m.products = m.ro.products;
    return m;
  }
  Orbs rotated(const ScfResult& r, const Mode& m, double angle) const override {
    const auto [n_alpha, n_closed] = counts("ROHF", ws_.run().mol);
    return {rohf_rotated(r, m.ro, n_closed, n_alpha - n_closed, angle), Mat()};
  }
  double energy(const Orbs& o) override {
    const auto [n_alpha, n_closed] = counts("ROHF", ws_.run().mol);
    const auto [da, db] = build_rohf_densities(o.alpha, n_closed, n_alpha - n_closed);
    return os::determinant_energy(ws_.run(), ws_.fock(), da, db);
  }
  std::unique_ptr<Route> on(Workspace& ws) const override {
    return std::make_unique<RestrictedOpenRoute>(ws);
  }
};

// ---- the fitted screen --------------------------------------------------------------

// Fitted Coulomb and exchange in the universal fitting set cost a few matrix products
// where the run's own integrals cost a pass over every quartet. A loop that only has
// to show whether it leads anywhere new (a competing start, the unrestricted run whose
// natural orbitals start a restricted open shell, the restricted open-shell bound, a
// follow's way down off a saddle) runs with them first; only one that does runs again
// with the run's own integrals, from where the fitted loop stopped. Fitting moves energies by about 1e-5 Eh per atom
// and densities by less, alike for every state of one molecule: far below the margins
// the competition decides by (kAbandonAbove against the answer's own fitted energy,
// kSameDensity). Every solution the entry returns or checks is its own integrals'.
// Hartree-Fock runs with exact four-index exchange only (a functional's grid would
// be built twice, and a fitted run gains nothing), and only when the fitting set has
// every element of the molecule.
class FittedScreen {
 public:
  FittedScreen(Workspace& exact, const RhfConfig& cfg) : exact_(exact), on_(covers(exact, cfg)) {}

  bool on() const { return on_; }
  // The settings `cfg` with both fits (kept for the entry).
  const RhfConfig& fitted(const RhfConfig& cfg) {
    RhfConfig out = cfg.clone();
    out.df_j_aux = jk::kDefaultJkFit;
    out.df_k_aux = jk::kDefaultJkFit;
    out.verbose = false;
    return exact_.keep(std::move(out));
  }
  // The fitted workspace, made at its first use.
  Workspace& ws() {
    if (!ws_) {
      const ScfRun& run = exact_.run();
      ws_.emplace("open-shell screen", run.ctx, run.mol, run.basis, exact_.schwarz(),
                  fitted(run.cfg));
    }
    return *ws_;
  }

 private:
  static bool covers(const Workspace& exact, const RhfConfig& cfg) {
    if (!core::exact_toggle(SCF_FITTED_SCREEN)) return false;
    if (cfg.functional || cfg.df_j_aux || cfg.df_k_aux) return false;
    if (cfg.k_builder && *cfg.k_builder != "direct") return false;
    const ScfRun& run = exact.run();
    if (run.mix.omega != 0.0) return false;
    const core::BasisSet fit = core::bundled(jk::kDefaultJkFit);
    for (const core::Atom& a : run.mol.atoms)
      if (run.basis.basis_set.for_element(a.z) != nullptr && fit.for_element(a.z) == nullptr)
        return false;
    return true;
  }

  Workspace& exact_;
  const bool on_;
  std::optional<Workspace> ws_;
};

// ---- the search ---------------------------------------------------------------------

// A solution and what is known of it.
// Repeated: a follow that reached a state the check had already read, whose outcome is
// counted where it was first met.
enum class Verdict : std::uint8_t { Stable, Unchecked, Unstable, Unsettled, Repeated };

struct Solution {
  ScfResult r;
  os::LoopRecord rec;
  Verdict verdict = Verdict::Unchecked;
  double eigenvalue = 0.0;  // the lowest orbital-Hessian eigenvalue, when checked
};

// Whether two solutions are one state: energies within kSameState (a degenerate
// partner is as good as the state itself), or spin densities within kSameDensity (two
// loose solutions of one state scatter in energy by the flat modes they have not
// converged, not in density).
bool near_densities(const Mat& d_alpha, const Mat& d_beta, const ScfResult& s) {
  const auto rms = [](const Mat& x, const Mat& y) {
    return (x - y).norm() / static_cast<double>(std::max<Eigen::Index>(x.rows(), 1));
  };
  return s.density_beta && rms(d_alpha, s.density_alpha) < kSameDensity &&
         rms(d_beta, *s.density_beta) < kSameDensity;
}

bool same_state(const ScfResult& a, const ScfResult& b) {
  if (std::abs(a.energy - b.energy) < kSameState) return true;
  return b.density_beta && near_densities(b.density_alpha, *b.density_beta, a);
}

// The result of a loop with its retries: the converged solution, or nothing.
struct Attempt {
  std::optional<ScfResult> r;
  os::LoopRecord rec;  // of the converged run
};

using Abandon = std::function<bool(double energy, double err_max, const Mat& d_alpha,
                                    const Mat& d_beta)>;

// Sets the early end of the loops run while it lives, and clears it after.
class Abandoning {
 public:
  Abandoning(Abandon& slot, Abandon rule) : slot_(slot) { slot_ = std::move(rule); }
  ~Abandoning() { slot_ = nullptr; }
  Abandoning(const Abandoning&) = delete;
  Abandoning& operator=(const Abandoning&) = delete;

 private:
  Abandon& slot_;
};

class Search {
 public:
  Search(Workspace& ws, Route& route, const RhfConfig& cfg)
      : ws_(ws), route_(route), cfg_(cfg), loose_(ws.keep(loosened(cfg))),
        competing_(ws.keep(competing(loose_))),
        checked_(os::stability_checked(ws.with(cfg))), second_order_(second_order_allowed(ws.run())) {}

  const RhfConfig& caller() const { return cfg_; }
  const RhfConfig& loose() const { return loose_; }
  bool checked() const { return checked_; }
  Route& route() { return route_; }

  // The loop from `start` and, when it used up the full default budget, the retries
  // from the same start (announced when `speak`). Nothing when none converges.
  Attempt run(const RhfConfig& cfg, const Orbs& start, bool mix, bool speak, bool retry = true) {
    os::LoopRecord rec;
    std::optional<ScfResult> first = once(cfg, start, mix, rec);
    if (!first) return {};
    if (first->converged) return {std::move(first), std::move(rec)};
    if (!retry || !may_retry(*first, cfg)) return {};
    if (at_grid_floor(cfg, rec, speak)) return {};
    for (const Retry& retry : retries(cfg, second_order_)) {
      if (speak)
        core::write_stderr(fmt::format(
            "{} warning: no convergence in {} iterations; trying again with {}\n",
            route_.label(), first->iterations, retry.what));
      const RhfConfig& again = ws_.keep(retry.cfg.clone());
      os::LoopRecord retry_rec;
      std::optional<ScfResult> r = once(again, start, mix, retry_rec);
      if (r && r->converged) return {std::move(r), std::move(retry_rec)};
      if (r && at_grid_floor(again, retry_rec, speak)) return {};
    }
    return {};
  }

  // The check of a converged solution and, while it is unstable, the follow along its
  // mode. The check runs until its eigenpair settles: a minimum needs that to be known
  // as one, and the follow of a saddle needs the mode itself (a rough one turns up after
  // a few 1e-8 Eh on a shallow saddle point).
  Solution check_and_follow(ScfResult r, os::LoopRecord rec, const RhfConfig& cfg) {
    Solution s{std::move(r), std::move(rec), Verdict::Unchecked, 0.0};
    if (!checked_) return s;
    const double threshold = unstable_below(cfg);
    for (std::size_t follow = 0;; ++follow) {
      // By density alone: a follow ends below the saddle it left, which can be by less
      // than kSameState on a shallow one.
      if (follow > 0 && s.r.density_beta)
        for (const ScfResult& v : visited_)
          if (near_densities(s.r.density_alpha, *s.r.density_beta, v)) {
            s.verdict = Verdict::Repeated;
            return s;
          }
      Mode m;
      try {
        ws_.with(cfg);
        m = route_.mode(s.r, s.rec, -std::numeric_limits<double>::infinity());
      } catch (const FxcRefusal& e) {
        core::write_stderr(fmt::format("{} warning: stability check skipped: {}\n",
                                       route_.label(), e.message()));
        return s;
      }
      if (route_.trace())
        core::write_stderr(fmt::format(
            "{} stability: E={}  lowest Hessian eigenvalue={}  products={}  settled={}\n",
            route_.label(), fixed(s.r.energy, 12), exp_fixed(m.eigenvalue, 3), m.products,
            m.settled));
      s.eigenvalue = m.eigenvalue;
      visited_.push_back(s.r);
      const bool unstable = m.eigenvalue < threshold;
      if (!unstable && m.settled) {
        s.verdict = Verdict::Stable;
        return s;
      }
      s.verdict = unstable ? Verdict::Unstable : Verdict::Unsettled;
      if (!unstable) return s;
      unstable_seen_ = true;
      if (follow >= kMaxFollows) return s;
      std::optional<Solution> lower = follow_mode(s, m, cfg);
      if (!lower) return s;
      s = std::move(*lower);
    }
  }

  // A classic start (or any orbitals) converged loosely, unchecked: a loosely converged
  // point has no Hessian worth reading (its flat modes come out near -1e-4). Retries only
  // while no start has converged: a competing start that does not converge with the run's
  // own steps tells nothing, and the energies it passed still count. Nothing when the
  // start reaches a state already found.
  std::optional<Solution> screen(const Orbs& start_orbitals, bool mix_spins) {
    Orbs start = start_orbitals;
    bool mix = mix_spins;
    if (competing_ready_ && fitted_) {
      Ahead ahead = fitted_ahead(start, mix);
      if (ahead.in_hand) return std::nullopt;
      start = std::move(ahead.from);
      mix = ahead.mix;
    }
    Abandon competing;
    if (competing_ready_)
      competing = [this](double e, double err, const Mat& da, const Mat& db) {
        return settles_in_hand(e, err, da, db);
      };
    const Abandoning guard(abandon_, std::move(competing));
    Attempt a = run(abandon_ ? competing_ : loose_, start, mix, false, found_.empty());
    if (!a.r) return std::nullopt;
    for (const ScfResult& c : found_)
      if (same_state(c, *a.r)) return std::nullopt;
    found_.push_back(*a.r);
    return Solution{std::move(*a.r), std::move(a.rec), Verdict::Unchecked, 0.0};
  }

  // From here on the starts compete with the answer so far, at energy `best`: a
  // competing loop ends once it settles above the answer (kAbandonAbove, kAbandonError),
  // once its densities come within kSameDensity of a state found or checked, and after
  // kCompetingBudget iterations.
  void compete(double best, Orbs orbitals) {
    best_ = best;
    best_orbitals_ = std::move(orbitals);
    best_fitted_.reset();
    competing_ready_ = true;
  }

  // The competing starts run fitted first (FittedScreen), when the screen applies.
  void screen_with(FittedScreen& fitted) {
    if (!fitted.on()) return;
    fitted_ = &fitted;
    fitted_route_ = route_.on(fitted.ws());
    fitted_competing_ = &fitted.fitted(competing_);
  }

  // The solution converged tightly from its own orbitals, checked and followed.
  std::optional<Solution> tighten(const Solution& from) {
    Attempt a = run(cfg_, route_.orbitals(from.r), false, true);
    if (!a.r) return std::nullopt;
    return check_and_follow(std::move(*a.r), std::move(a.rec), cfg_);
  }

  // The descent of the retries (the last one) for the settings `cfg`, kept for the entry.
  const RhfConfig& descent(const RhfConfig& cfg) {
    return ws_.keep(retries(cfg, false).back().cfg.clone());
  }

  // The lowest energy any iteration reached, with its orbitals.
  double passed_energy() const { return passed_.lowest_energy; }
  Orbs passed_orbitals() const { return route_.recorded(passed_); }
  bool unstable_seen() const { return unstable_seen_; }
  // Every solution the check has read, saddles included.
  const std::vector<ScfResult>& visited() const { return visited_; }
  std::uint64_t iterations() const { return iterations_; }
  std::uint64_t quartets() const { return quartets_; }

 private:
  static RhfConfig competing(const RhfConfig& loose) {
    RhfConfig out = loose.clone();
    out.max_iter = std::min(loose.max_iter, kCompetingBudget);
    return out;
  }
  static RhfConfig loosened(const RhfConfig& cfg) {
    RhfConfig out = cfg.clone();
    out.energy_conv = std::max(cfg.energy_conv, kScreenEnergyConv);
    out.density_conv = std::max(cfg.density_conv, kScreenDensityConv);
    out.verbose = false;
    return out;
  }

  // One loop; nothing when it stalls or diverges. Counts its iterations and keeps the
  // lowest energy it passed.
  std::optional<ScfResult> once(const RhfConfig& cfg, const Orbs& start, bool mix,
                                os::LoopRecord& rec) {
    const std::uint64_t quartets_before = ws_.fock().quartets();
    if (abandon_) rec.abandon = abandon_;
    Counted c = counted(route_, cfg, start, mix, rec);
    quartets_ += ws_.fock().quartets() - quartets_before;
    note(rec);
    return std::move(c.r);
  }

  // One loop of `route` with the abandon rule `rec` carries (if any), its iterations
  // counted: its result, or nothing when it was abandoned (`abandoned`), its
  // augmented-Hessian step is undefined where it stands (the loop ends there without
  // converging, and the other starts and retries go on) or it did not converge.
  struct Counted {
    std::optional<ScfResult> r;
    bool abandoned = false;
  };
  Counted counted(Route& route, const RhfConfig& cfg, const Orbs& start, bool mix,
                  os::LoopRecord& rec) {
    std::uint64_t asked = 0;
    if (rec.abandon)
      rec.abandon = [&asked, rule = std::move(rec.abandon)](double e, double err, const Mat& da,
                                                            const Mat& db) {
        ++asked;
        return rule(e, err, da, db);
      };
    try {
      ScfResult r = route.loop(cfg, start, mix, rec);
      iterations_ += r.iterations;
      return {std::move(r), false};
    } catch (const os::Abandoned&) {
      iterations_ += asked;
      return {std::nullopt, true};
    } catch (const AhDegenerate&) {
      return {};
    } catch (const QuelixError& e) {
      if (e.kind() != ErrorKind::ScfConvergence) throw;
      iterations_ += e.iterations();
      return {};
    }
  }

  // Whether a competing loop at energy `e`, orbital gradient `err` and densities
  // (da, db) is settling above the answer or into a state in hand.
  bool settles_in_hand(double e, double err, const Mat& da, const Mat& db) const {
    return settles_in_hand(e, err, da, db, best_);
  }
  bool settles_in_hand(double e, double err, const Mat& da, const Mat& db, double best) const {
    if (err < kAbandonError && e > best + kAbandonAbove + err) return true;
    for (const std::vector<ScfResult>* states : {&found_, &visited_})
      for (const ScfResult& s : *states)
        if (near_densities(da, db, s)) return true;
    return false;
  }

  // Where a competing start goes with fitted integrals: into a state in hand (nothing
  // more to do), or on from the orbitals to continue from with the run's own: the
  // fitted loop's solution, or the start itself when the fitted loop passed below the
  // answer or did not converge (the energies the exact loop passes then count).
  struct Ahead {
    bool in_hand = false;
    Orbs from;
    bool mix = false;
  };
  Ahead fitted_ahead(const Orbs& start, bool mix) {
    Route& fitted = *fitted_route_;
    if (!best_fitted_) best_fitted_ = fitted.energy(best_orbitals_);
    const double reference = *best_fitted_;
    os::LoopRecord rec;
    rec.abandon = [&](double e, double err, const Mat& da, const Mat& db) {
      return settles_in_hand(e, err, da, db, reference);
    };
    auto in_hand = [&](const char* what, std::uint64_t n) {
      if (route_.trace())
        core::write_stderr(fmt::format("{} screen: the fitted start {} after {} iterations\n",
                                       route_.label(), what, n));
      return Ahead{true, Orbs{}, false};
    };
    const std::uint64_t before = iterations_;
    Counted c = counted(fitted, *fitted_competing_, start, mix, rec);
    if (c.abandoned && !(rec.lowest_energy < reference - kSameState))
      return in_hand("ended above the answer or in a state in hand", iterations_ - before);
    if (!c.r || !c.r->converged) return {false, start, mix};
    const ScfResult& r = *c.r;
    // A degenerate partner of the answer is as good as the answer (same_state).
    if (std::abs(r.energy - reference) < kSameState)
      return in_hand("reached the answer's energy", r.iterations);
    if (r.density_beta)
      for (const std::vector<ScfResult>* states : {&found_, &visited_})
        for (const ScfResult& st : *states)
          if (near_densities(r.density_alpha, *r.density_beta, st))
            return in_hand("reached a state in hand", r.iterations);
    return {false, fitted.orbitals(r), false};
  }

  // The fitted loop with the settings `cfg` (fitted) from `from`, a point off the saddle
  // `saddle` (fitted energy `saddle_fitted`): its solution's orbitals when it ends below
  // the saddle, those of the lowest point it passed when it stops unconverged below the
  // saddle, else nothing (the exact loop then runs from `from` itself). It converges
  // as tightly as the exact loop will: a loose bound stops on the flat mode, where the
  // energy falls by little per iteration, long before its minimum.
  std::optional<Orbs> fitted_descent(const RhfConfig& cfg, const Orbs& from,
                                     const ScfResult& saddle, double saddle_fitted) {
    Route& fitted = *fitted_route_;
    os::LoopRecord rec;
    rec.abandon = [&](double e, double, const Mat& da, const Mat& db) {
      return e > saddle_fitted - kLowerBy && near_densities(da, db, saddle);
    };
    Counted c = counted(fitted, cfg, from, false, rec);
    if (c.abandoned) return std::nullopt;
    if (c.r && c.r->converged && c.r->energy < saddle_fitted - kLowerBy)
      return fitted.orbitals(*c.r);
    // A loop that ran out of iterations on the way down (a descent's short steps) still
    // passed a point below the saddle: the exact loop goes on from there.
    if (rec.lowest_energy < saddle_fitted - kLowerBy) return fitted.recorded(rec);
    return std::nullopt;
  }

  void note(const os::LoopRecord& rec) {
    if (!(rec.lowest_energy < passed_.lowest_energy)) return;
    passed_.lowest_energy = rec.lowest_energy;
    passed_.lowest_alpha = rec.lowest_alpha;
    passed_.lowest_beta = rec.lowest_beta;
  }

  // A Kohn-Sham run whose energy has converged while its density change stays above
  // the bound: the grid sets that floor, and no retry moves it.
  bool at_grid_floor(const RhfConfig& cfg, const os::LoopRecord& rec, bool speak) const {
    if (!cfg.functional || !(rec.last_de < cfg.energy_conv) ||
        !(rec.last_drms < kGridFloorSpan * cfg.density_conv))
      return false;
    if (speak)
      core::write_stderr(fmt::format(
          "{} warning: the energy has converged (last change {}) but the density change stays "
          "at {}, above density_conv = {}: the Kohn-Sham grid sets that floor; a finer xc_grid "
          "or a looser density_conv lets the run converge\n",
          route_.label(), exp_fixed(rec.last_de, 3), exp_fixed(rec.last_drms, 3),
          core::shortest(cfg.density_conv)));
    return true;
  }

  // A lower solution from the unstable solution `s` along its mode: the energy along
  // the mode from kFirstAngle, doubled while it falls, in both senses; the loop from
  // the lowest point of each sense (lower first), then from the long rotations, and
  // when every one climbs back, the descent from each in the same order.
  std::optional<Solution> follow_mode(const Solution& s, const Mode& m, const RhfConfig& cfg) {
    struct Point {
      double angle, energy;
    };
    std::vector<Point> lows;
    for (const double sense : {1.0, -1.0}) {
      Point low{0.0, s.r.energy};
      double prev = s.r.energy;
      for (double angle = kFirstAngle; angle <= kLastAngle * (1.0 + 1e-12); angle *= 2.0) {
        const double e = route_.energy(route_.rotated(s.r, m, sense * angle));
        if (route_.trace())
          core::write_stderr(fmt::format("{} follow: angle={}  E={}\n", route_.label(),
                                         fixed(sense * angle, 3), fixed(e, 12)));
        if (e < low.energy) low = {sense * angle, e};
        if (e > prev) break;
        prev = e;
      }
      if (low.energy < s.r.energy - kLinePointLowerBy) lows.push_back(low);
    }
    std::sort(lows.begin(), lows.end(),
              [](const Point& a, const Point& b) { return a.energy < b.energy; });
    // Then the long rotations, in both senses, for a saddle point whose line turns up
    // before it falls measurably.
    for (const double angle : kLongAngles)
      for (const double sense : {1.0, -1.0}) lows.push_back({sense * angle, s.r.energy});
    // Every point with the caller's steps first; the descent, whose short steps cost
    // the most iterations, only where none of them leaves the saddle.
    const RhfConfig& down = descent(cfg);
    // A loop that is back at the saddle's energy with the saddle's densities is going
    // there: it ends, and the next point is tried.
    const Abandoning guard(abandon_, [&s](double e, double, const Mat& da, const Mat& db) {
      return e > s.r.energy - kLowerBy && near_densities(da, db, s.r);
    });
    std::optional<double> saddle_fitted;
    const RhfConfig* fitted_cfg = fitted_ ? &fitted_->fitted(cfg) : nullptr;
    const RhfConfig* fitted_down = fitted_ ? &fitted_->fitted(down) : nullptr;
    for (const RhfConfig* c : {&cfg, &down}) {
      for (const Point& p : lows) {
        const Orbs from = route_.rotated(s.r, m, p.angle);
        // The way down runs fitted first, with the same steps: the flat mode that leads
        // off a saddle takes most of the iterations of a follow. From a fitted minimum
        // below the saddle the caller's steps converge the run's own; a descent runs
        // with the run's own integrals only when that climbs back.
        if (fitted_) {
          if (!saddle_fitted) saddle_fitted = fitted_route_->energy(route_.orbitals(s.r));
          if (std::optional<Orbs> below = fitted_descent(c == &cfg ? *fitted_cfg : *fitted_down,
                                                         from, s.r, *saddle_fitted)) {
            Attempt a = run(cfg, *below, false, false);
            if (a.r && a.r->energy < s.r.energy - kLowerBy)
              return Solution{std::move(*a.r), std::move(a.rec), Verdict::Unchecked, 0.0};
            if (c == &cfg) continue;
          } else if (c == &cfg) {
            // The fitted loop climbs back to the saddle or stalls: so would the exact one
            // with the same steps.
            continue;
          }
        }
        Attempt a = run(*c, from, false, false);
        if (!a.r || !(a.r->energy < s.r.energy - kLowerBy)) continue;
        Solution out{std::move(*a.r), std::move(a.rec), Verdict::Unchecked, 0.0};
        if (c != &cfg) {
          // Converge with the caller's steps from there (the same minimum).
          Attempt b = run(cfg, route_.orbitals(out.r), false, false);
          if (b.r && b.r->energy < s.r.energy - kLowerBy) {
            out.r = std::move(*b.r);
            out.rec = std::move(b.rec);
          }
        }
        return out;
      }
    }
    return std::nullopt;
  }

  Workspace& ws_;
  Route& route_;
  const RhfConfig& cfg_;
  const RhfConfig& loose_;
  const RhfConfig& competing_;  // the loose settings within kCompetingBudget
  const bool checked_;
  const bool second_order_;
  bool unstable_seen_ = false;
  std::uint64_t iterations_ = 0, quartets_ = 0;
  os::LoopRecord passed_;
  std::vector<ScfResult> found_;  // the distinct loose solutions of the starts
  std::vector<ScfResult> visited_;
  // Competition (compete): the answer's energy, the states in hand, and whether the loop
  // now running competes.
  double best_ = std::numeric_limits<double>::infinity();
  Orbs best_orbitals_;
  bool competing_ready_ = false;
  // The fitted screen of the competing starts, when it applies: its route, settings and
  // the answer's fitted energy (formed at the first competing start after each answer).
  FittedScreen* fitted_ = nullptr;
  std::unique_ptr<Route> fitted_route_;
  const RhfConfig* fitted_competing_ = nullptr;
  std::optional<double> best_fitted_;
  // The early end of the loop now running (LoopRecord::abandon), when it has one.
  Abandon abandon_;
};

// The lower of two solutions by what the check knows: a confirmed (or uncheckable)
// solution beats one the check refused; of two alike, the lower energy.
bool sound(const Solution& s) {
  return s.verdict == Verdict::Stable || s.verdict == Verdict::Unchecked;
}

bool better(const Solution& a, const Solution& b) {
  if (sound(a) != sound(b)) return sound(a);
  return a.r.energy < b.r.energy - kLowerBy;
}

// What an entry ends with: the answer, or what went wrong.
struct Outcome {
  std::optional<Solution> best;
  std::optional<std::string> refusal;  // a converged solution that is no answer
  double passed = std::numeric_limits<double>::infinity();  // the lowest energy reached
};

// The starts of an entry in order: the caller's choice first.
std::vector<os::Start> classic_starts(const RhfConfig& cfg) {
  if (cfg.sad_guess)
    return {os::Start::AtomicDensities, os::Start::CoreHamiltonian,
            os::Start::WolfsbergHelmholz};
  return {os::Start::CoreHamiltonian, os::Start::AtomicDensities, os::Start::WolfsbergHelmholz};
}

// Why a solution the check did not confirm is no answer; nothing for a sound one.
std::optional<std::string> refusal_of(const char* label, const Solution& sol) {
  const std::string e = fixed(sol.r.energy, 10);
  const std::string v = exp_fixed(sol.eigenvalue, 3);
  if (sol.verdict == Verdict::Unstable) {
    core::write_stderr(fmt::format(
        "{} warning: the converged solution (E = {}) is unstable (lowest orbital-Hessian "
        "eigenvalue {}) and no lower solution was found along the unstable rotation; it is not "
        "a minimum\n",
        label, e, v));
    return fmt::format(
        "{}: the SCF converged (E = {}) to an unstable stationary point (lowest "
        "orbital-Hessian eigenvalue {}), not a minimum, and no lower solution was found along "
        "the unstable rotation",
        label, e, v);
  }
  if (sol.verdict == Verdict::Unsettled) {
    core::write_stderr(fmt::format(
        "{} warning: the stability check of the converged solution (E = {}) did not settle "
        "(lowest orbital-Hessian Ritz value {}); it is not known to be a minimum\n",
        label, e, v));
    return fmt::format(
        "{}: the SCF converged (E = {}), but its stability check did not settle (lowest "
        "orbital-Hessian Ritz value {}): it is not known to be a minimum",
        label, e, v);
  }
  return std::nullopt;
}

// The answer of an entry, built from the candidates the starts reach: each distinct one
// converged tightly, checked and followed, the lowest sound one kept.
class Answer {
 public:
  explicit Answer(Search& search) : search_(search) {}

  // The starts in order: each screened and its solution considered; once an answer is
  // in hand, the later starts compete with it (Search::compete).
  void from_starts(const std::vector<Orbs>& starts, bool mix) {
    for (const Orbs& start : starts) {
      if (best_ && sound(*best_))
        search_.compete(best_->r.energy, search_.route().orbitals(best_->r));
      if (std::optional<Solution> s = search_.screen(start, mix)) consider(*s);
    }
  }

  // `c` converged tightly, checked and followed, unless a solution already settled is
  // the same state (the check and the follow would repeat).
  void consider(const Solution& c) {
    for (const ScfResult& d : search_.visited())
      if (same_state(d, c.r)) return;
    std::optional<Solution> tight = search_.tighten(c);
    if (!tight || tight->verdict == Verdict::Repeated) return;
    if (!best_ || better(*tight, *best_)) best_ = std::move(tight);
  }

  const std::optional<Solution>& best() const { return best_; }

  // The answer: no energy the run passed may lie below it (a determinant there is lower,
  // and so is a minimum reached from it by a descent); then the refusal of an answer the
  // check did not confirm.
  Outcome finish() {
    if (best_ && search_.passed_energy() < best_->r.energy - kSameState) {
      Attempt a = search_.run(search_.descent(search_.caller()), search_.passed_orbitals(),
                              false, false);
      if (a.r) consider(Solution{std::move(*a.r), std::move(a.rec), Verdict::Unchecked, 0.0});
    }
    Outcome out;
    out.best = std::move(best_);
    if (out.best) out.refusal = refusal_of(search_.route().label(), *out.best);
    out.passed = search_.passed_energy();
    return out;
  }

 private:
  Search& search_;
  std::optional<Solution> best_;
};

// The restricted open-shell loop from the core Hamiltonian for the bound of an
// unrestricted open shell whose answer so far lies at `answer` (infinite when there is
// none): loose, quiet, its own budget, no retries; the lowest energy it passed
// (converged or not) with its common orbitals. The loop ends once it can no longer bound
// the answer: it has passed nothing below it, lies above it as a settling competing
// start does (kAbandonAbove, kAbandonError), or lies above it after kCompetingBudget
// iterations.
std::optional<std::pair<double, Mat>> restricted_open_shell_bound(Workspace& ws,
                                                                  FittedScreen& fitted,
                                                                  const RhfConfig& cfg,
                                                                  double answer,
                                                                  const Orbs& answer_orbitals) {
  RhfConfig b = cfg.clone();
  b.energy_conv = std::max(cfg.energy_conv, kScreenEnergyConv);
  b.density_conv = std::max(cfg.density_conv, kScreenDensityConv);
  b.max_iter = kBoundMaxIter;
  b.verbose = false;
  b.stall_window.reset();
  b.divergence_tol.reset();
  const RhfConfig& kept = ws.keep(std::move(b));
  // The loop on `w` against the answer at `reference`; whether it was abandoned.
  auto bound_loop = [&](Workspace& w, const RhfConfig& settings, double reference,
                        os::LoopRecord& rec) {
    std::uint64_t k = 0;
    rec.abandon = [&](double e, double err, const Mat&, const Mat&) {
      ++k;
      return e > reference + kAbandonAbove + err && !(rec.lowest_energy < reference) &&
             (err < kAbandonError || k >= kCompetingBudget);
    };
    try {
      (void)run_rohf_loop(w.with(settings), w.fock(), w.schwarz(), nullptr, &rec);
    } catch (const os::Abandoned&) {
      return true;
    } catch (const QuelixError& e) {
      if (e.kind() != ErrorKind::ScfConvergence) throw;
    }
    return false;
  };
  // A fitted loop that cannot bound the answer's fitted energy tells the same of the
  // exact one: no bound.
  if (fitted.on() && std::isfinite(answer)) {
    Workspace& f = fitted.ws();
    const double reference = UnrestrictedRoute(f).energy(answer_orbitals);
    os::LoopRecord rec;
    if (bound_loop(f, fitted.fitted(kept), reference, rec)) return std::nullopt;
  }
  os::LoopRecord rec;
  // Abandoned, its lowest energy stays a bound, only a useless one.
  (void)bound_loop(ws, kept, answer, rec);
  if (!std::isfinite(rec.lowest_energy)) return std::nullopt;
  return std::pair<double, Mat>{rec.lowest_energy, std::move(rec.lowest_alpha)};
}

// The one loop of a run that keeps a chosen occupation (the maximum-overlap method,
// fractional occupations) from the loop's own start, with its retries and no check:
// the occupation it keeps is the caller's, not the lowest.
Outcome chosen_occupation(Search& search, bool mix, std::uint64_t& iterations,
                          std::uint64_t& quartets) {
  Attempt a = search.run(search.caller(), Orbs{}, mix, true);
  Outcome out;
  if (a.r) out.best = Solution{std::move(*a.r), std::move(a.rec), Verdict::Unchecked, 0.0};
  out.passed = search.passed_energy();
  iterations += search.iterations();
  quartets += search.quartets();
  return out;
}

Outcome lowest_unrestricted(Workspace& ws, const RhfConfig& cfg, std::uint64_t& iterations,
                            std::uint64_t& quartets) {
  UnrestrictedRoute route(ws);
  Search search(ws, route, cfg);
  const auto [n_alpha, n_beta] = open_shell_counts(ws.run().mol);
  const bool singlet = n_alpha == n_beta;
  if (cfg.mom_after_iter != 0 || cfg.fractional_occupation)
    return chosen_occupation(search, true, iterations, quartets);
  // Made after the one-loop runs have left: they have nothing to screen.
  FittedScreen fitted(ws, cfg);
  search.screen_with(fitted);
  std::vector<Orbs> starts;
  for (os::Start st : classic_starts(cfg))
    if (std::optional<Orbs> start = route.start(st)) starts.push_back(std::move(*start));
  Answer answer(search);
  answer.from_starts(starts, true);
  if (search.checked() && singlet && (!answer.best() || search.unstable_seen())) {
    // The restricted solution of the atomic densities (both spins alike) along its
    // settled lowest mode: it polarises the spins of every stretched bond at once. With
    // an answer in hand it competes as the other starts do: no retries.
    if (std::optional<Orbs> start = route.start(os::Start::AtomicDensities)) {
      Attempt a = search.run(search.loose(), *start, false, false, !answer.best());
      if (a.r) {
        if (route.trace())
          core::write_stderr(fmt::format("UHF broken-symmetry start: E={}\n",
                                         fixed(a.r->energy, 12)));
        answer.consider(Solution{std::move(*a.r), std::move(a.rec), Verdict::Unchecked, 0.0});
      }
    }
  }
  std::optional<std::pair<double, Mat>> bound;
  if (search.checked() && !singlet) {
    bound = restricted_open_shell_bound(
        ws, fitted, cfg,
        answer.best() ? answer.best()->r.energy : std::numeric_limits<double>::infinity(),
        answer.best() ? route.orbitals(answer.best()->r) : Orbs{});
    if (bound && (!answer.best() || answer.best()->r.energy > bound->first + kLowerBy))
      if (std::optional<Solution> s = search.screen(Orbs{bound->second, bound->second}, false))
        answer.consider(*s);
  }
  Outcome out = answer.finish();
  if (out.best && !out.refusal && bound &&
      bound_by_restricted_open_shell(out.best->r, bound->first))
    out.refusal = fmt::format(
        "UHF: the unrestricted solution (E = {}) lies above a restricted open-shell "
        "determinant of the same molecule (E = {}): it is an excited state",
        fixed(out.best->r.energy, 10), fixed(bound->first, 10));
  iterations = search.iterations();
  quartets = search.quartets();
  return out;
}

Outcome lowest_restricted_open(Workspace& ws, const RhfConfig& cfg, std::uint64_t& iterations,
                               std::uint64_t& quartets) {
  RestrictedOpenRoute route(ws);
  Search search(ws, route, cfg);
  const auto [n_alpha, n_closed] = counts("ROHF", ws.run().mol);
  if (cfg.mom_after_iter != 0) return chosen_occupation(search, false, iterations, quartets);
  FittedScreen fitted(ws, cfg);
  search.screen_with(fitted);
  std::vector<Orbs> starts;
  if (cfg.sad_guess && n_alpha > n_closed) {
    // The natural orbitals of a loosely converged unrestricted run from the atomic
    // densities: unrestricted orbitals relax where the common ones cannot. Only its
    // orbitals count, and the restricted loop converges them again: fitted when the
    // screen applies.
    UnrestrictedRoute u(fitted.on() ? fitted.ws() : ws);
    if (std::optional<Orbs> sad = u.start(os::Start::AtomicDensities)) {
      RhfConfig loose = search.loose().clone();
      loose.soscf_threshold = 0.0;
      loose.ah_threshold = 0.0;
      const RhfConfig& kept = fitted.on() ? fitted.fitted(loose) : ws.keep(std::move(loose));
      os::LoopRecord rec;
      try {
        ScfResult r = u.loop(kept, *sad, false, rec);
        if (r.converged) starts.push_back({natural_orbitals(ws.run(), r.density), Mat()});
        iterations += r.iterations;
      } catch (const QuelixError& e) {
        if (e.kind() != ErrorKind::ScfConvergence) throw;
        iterations += e.iterations();
      }
    }
  }
  for (os::Start st : classic_starts(cfg))
    if (std::optional<Orbs> start = route.start(st)) starts.push_back(std::move(*start));
  Answer answer(search);
  answer.from_starts(starts, false);
  Outcome out = answer.finish();
  iterations += search.iterations();
  quartets = search.quartets();
  return out;
}

// The answer of an entry, or its error: a refusal in its own words; no solution at all
// as ScfConvergence with the iterations of every run and the lowest energy reached (0
// when no iteration ran, as a loop without iterations reports).
ScfResult answer(Outcome out, std::uint64_t iterations, std::uint64_t quartets) {
  if (out.refusal) throw QuelixError::convergence(*out.refusal);
  if (!out.best || !out.best->r.converged)
    throw QuelixError::scf_convergence(iterations, std::isfinite(out.passed) ? out.passed : 0.0);
  // Of the runs made, only the answer's determinant is the caller's concern.
  if (out.best->rec.non_aufbau) warn_non_aufbau(out.best->r.energy);
  out.best->r.iterations = iterations;
  out.best->r.computed_quartets = quartets;
  return std::move(out.best->r);
}

// The loop from given orbitals with its retries, checked: the solution when the check
// confirms it (or does not apply); nothing otherwise. Adds the iterations it made.
template <class R>
std::optional<ScfResult> from_orbitals(const char* loop, const core::ParallelContext& ctx,
                                       const core::Molecule& mol,
                                       const integrals::PreparedBasis& basis,
                                       const jk::SchwarzBounds& schwarz, const RhfConfig& cfg,
                                       const Orbs& start, std::uint64_t& iterations) {
  Workspace ws(loop, ctx, mol, basis, schwarz, cfg);
  R route(ws);
  Search search(ws, route, cfg);
  Attempt a = search.run(cfg, start, false, true);
  std::optional<ScfResult> out;
  if (a.r) {
    Solution s = search.check_and_follow(std::move(*a.r), std::move(a.rec), cfg);
    if (s.verdict == Verdict::Stable || s.verdict == Verdict::Unchecked) {
      if (s.rec.non_aufbau) warn_non_aufbau(s.r.energy);
      out = std::move(s.r);
      out->iterations = search.iterations();
      out->computed_quartets = search.quartets();
    }
  }
  iterations += search.iterations();
  return out;
}

}  // namespace

ScfResult solve_uhf(const core::ParallelContext& ctx, const core::Molecule& mol,
                    const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                    const RhfConfig& cfg) {
  Workspace ws("solve_uhf", ctx, mol, basis, schwarz, cfg);
  std::uint64_t iterations = 0, quartets = 0;
  Outcome out = lowest_unrestricted(ws, cfg, iterations, quartets);
  ScfResult r = answer(std::move(out), iterations, quartets);
  const auto [n_alpha, n_beta] = open_shell_counts(mol);
  if (cfg.warn_spin_contamination) warn_if_contaminated(r.mos, *r.mos_beta, ws.run().setup.overlap, n_alpha, n_beta);
  return r;
}

ScfResult solve_uhf_from(const core::ParallelContext& ctx, const core::Molecule& mol,
                         const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                         const RhfConfig& cfg, const UhfGuess& start) {
  std::uint64_t iterations = 0;
  if (std::optional<ScfResult> r = from_orbitals<UnrestrictedRoute>(
          "solve_uhf", ctx, mol, basis, schwarz, cfg, Orbs{start.alpha, start.beta}, iterations))
    return std::move(*r);
  ScfResult r = solve_uhf(ctx, mol, basis, schwarz, cfg);
  r.iterations += iterations;
  return r;
}

ScfResult solve_rohf(const core::ParallelContext& ctx, const core::Molecule& mol,
                     const integrals::PreparedBasis& basis, integrals::Operator op,
                     const jk::SchwarzBounds& schwarz, const RhfConfig& cfg) {
  (void)op;  // the builders use the operator of the bounds
  Workspace ws("solve_rohf", ctx, mol, basis, schwarz, cfg);
  std::uint64_t iterations = 0, quartets = 0;
  Outcome out = lowest_restricted_open(ws, cfg, iterations, quartets);
  return answer(std::move(out), iterations, quartets);
}

ScfResult solve_rohf_from(const core::ParallelContext& ctx, const core::Molecule& mol,
                          const integrals::PreparedBasis& basis, const jk::SchwarzBounds& schwarz,
                          const RhfConfig& cfg, const Mat& start) {
  std::uint64_t iterations = 0;
  if (std::optional<ScfResult> r = from_orbitals<RestrictedOpenRoute>(
          "solve_rohf", ctx, mol, basis, schwarz, cfg, Orbs{start, Mat()}, iterations))
    return std::move(*r);
  ScfResult r = solve_rohf(ctx, mol, basis, integrals::Operator::coulomb(), schwarz, cfg);
  r.iterations += iterations;
  return r;
}

}  // namespace quelix::scf
