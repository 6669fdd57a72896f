/*
 * Turns the reference density and the eigenpotential RPA data into printed molecular properties
 * and one NPZ file. add_property_bundle drives a BundleBuilder through its steps in a fixed order;
 * a step stores its result with a flag or an optional that marks it as valid, and a failed product
 * is recorded while the later ones still run. The C6 step can reuse the per-atom tensors of the
 * polarisability step, so it follows it. The last step links the stored results into a borrowed
 * view, exports them and decides from the recorded failures whether the run ends with an error. An
 * interrupt is rethrown by the handlers here, so it leaves the whole sequence at once.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "free_atoms.hpp"
#include "quelix/cli/convert.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
#include "quelix/core/setup_plan.hpp"
#include "quelix/export/npz.hpp"
#include "quelix/integrals/multipole.hpp"
#include "quelix/props/charge_fit.hpp"
#include "quelix/props/hirshfeld.hpp"
#include "quelix/props/properties.hpp"
#include "quelix/rpa/dispersion.hpp"
#include "quelix/rpa/quadrature.hpp"
#include "rpa_bundle.hpp"

namespace quelix::cli {

namespace {

// Picks the message by dynamic type: a QuelixError gives its display() text and std::bad_alloc the
// shared allocation text, since the standard leaves the wording of its what() to the
// implementation. Other exceptions give their own what().
std::string what_of(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QuelixError*>(&e)) return q->display();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return core::allocation_failure_text();
  return e.what();
}

// Charges print rounded to four decimals, half away from zero.
std::string charge_list(const std::vector<double>& q) {
  std::string s = "[";
  // For example -0.25678 is scaled to -2567.8, rounded to -2568 and shown as -0.2568. Only the
  // text is rounded; the vector that goes into the bundle keeps its full precision.
  for (std::size_t i = 0; i < q.size(); ++i)
    s += (i ? ", " : "") + core::debug_float(std::round(q[i] * 1e4) / 1e4);
  return s + "]";
}

// Unlike charge_list this does no rounding of its own, so the digits are those debug_float gives.
std::string real_list(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + core::debug_float(v[i]);
  return s + "]";
}

// The isotropic value of a tensor, a third of its trace: diagonal entries 9, 10 and 11 give 10.
// Off-diagonal entries play no part.
double trace3(const rpa::Tensor3& t) { return (t[0][0] + t[1][1] + t[2][2]) / 3.0; }

// Runs `f`, turning any error into its display text. An interrupt is checked before the
// product starts (not every product reaches an integral loop that checks it) and is
// passed on, never taken for a failed product.
template <class F>
std::optional<std::string> attempt(F&& f) {
  // This check stands outside the try block, so what it throws goes straight to the caller. An
  // empty result of attempt() means success, which is why callers handle the failure in the `if`
  // branch and print the result in the `else` branch.
  core::ParallelContext{}.check_interrupted();
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    // A bare `throw` passes on the original exception object, so its dynamic type and error kind
    // survive for handlers further out.
    if (is_interrupt(e)) throw;
    return what_of(e);
  }
}

// The failure entry for C6 holds no error text of its own. It can refer to a warning because each
// failing path of pdep_c6 and ts_mbd_c6 adds one before it returns.
constexpr const char* kC6Entry = "c6_iso/c6_aniso/alpha_atomic_dynamic (see the C6 warning above)";

}  // namespace

// Decides by the error kind, so other QuelixErrors remain ordinary failures, and an exception of
// another type is not taken for an interrupt.
bool is_interrupt(const std::exception& e) {
  const auto* q = dynamic_cast<const QuelixError*>(&e);
  return q != nullptr && q->kind() == core::ErrorKind::Interrupted;
}

namespace {

// An unset switch counts as true: a product is left out only when its switch is explicitly false.
bool on(const std::optional<bool>& s) { return s.value_or(true); }

// The products of one bundle, step by step: each step computes what its switches ask
// for, prints its lines, and records every requested product that failed (its entry in
// the incompleteness message and the bundle members it leaves out).
class BundleBuilder {
 public:
  // Keeps references into `in` and `out`, so both must outlive the builder, and dereferences
  // config, mol, basis and reference, which therefore must not be null. D_ is bound through ref_,
  // which works because ref_ is declared before it and members are initialised in declaration
  // order.
  BundleBuilder(const BundleInputs& in, ArmOutcome& out)
      : in_(in), out_(out), c_(in.config->rpa), mol_(*in.mol), P_(*in.basis), ref_(*in.reference),
        D_(ref_.density), provider_(&in.proatoms) {}

  void field_products();
  void polarizabilities();
  void dipole();
  void charges();
  // False with out.error_line set when the C6 choice is refused.
  bool c6();
  void orbital_data();
  // Writes the bundle; false with out.error_line set when the run must end with status 1.
  bool write_and_judge();

 private:
  // One failure may cost several members: C6 adds one entry and five member names. The two lists
  // therefore differ in length, and write_and_judge counts the entries, not the names.
  void fail(std::string entry, std::initializer_list<const char*> members) {
    failures_.push_back(std::move(entry));
    missing_.insert(missing_.end(), members.begin(), members.end());
  }
  template <class F>
  void one_charge_set(bool want, const char* label, const char* member, std::vector<double>& q,
                      bool& have, F&& f);
  // The C6 routes; the error text of a failed one.
  std::optional<std::string> pdep_c6(const C6Choice& choice);
  std::optional<std::string> ts_mbd_c6(const C6Choice& choice);
  // The returned bundle also points into `coords` and `zs`, so the caller must keep both alive
  // until the export has finished.
  export_::FeatureBundle bundle(const Mat& coords, std::span<const std::int32_t> zs) const;

  // Shortcuts into the caller's inputs; the builder owns none of these objects.
  const BundleInputs& in_;
  ArmOutcome& out_;
  const RpaCfg& c_;
  const core::Molecule& mol_;
  const integrals::PreparedBasis& P_;
  const scf::ScfResult& ref_;
  const Mat& D_;
  const rpa::ProatomProvider* provider_;

  // One line per failed product, in the order the steps ran; these lines become the list in the
  // final error message.
  std::vector<std::string> failures_;
  // NPZ member names lost to those failures, stored in the file itself when there are any.
  std::vector<std::string> missing_;
  std::vector<double> esp_, lowdin_, hirsh_, mulliken_, chelpg_, resp_;
  std::vector<props::Point> field_;
  std::optional<rpa::StaticPolarizability> alpha_;
  // Full static Becke tensors, one per atom, meaningful only while have_atomic_ is true; ts_mbd_c6
  // may copy them.
  std::vector<rpa::Tensor3> alpha_atomic_;
  std::optional<props::Point> dipole_;
  // Each flag turns true only after its vector has been assigned. It stays false both for a
  // product that was not requested and for one that failed; missing_ tells the two apart.
  bool have_esp_ = false, have_field_ = false, have_atomic_ = false, have_lowdin_ = false,
       have_hirsh_ = false, have_mulliken_ = false, have_chelpg_ = false, have_resp_ = false;
  // Set only by a C6 route that ran to its end; bundle() takes all C6 members from here.
  std::optional<rpa::C6Result> c6_;
  std::optional<integrals::OrbitalMoments> moments_;
  std::optional<Mat> second_;
};

// ESP and electric field at the nuclei.
void BundleBuilder::field_products() {
  // The flag is set inside the attempt and after the assignment, so an exception leaves it false
  // and bundle() skips the member. The later products follow the same pattern.
  if (on(c_.compute_esp)) {
    if (auto e = attempt([&] { esp_ = props::esp_at_atoms(mol_, P_, D_); have_esp_ = true; })) {
      out_.warnings += fmt::format("warning: esp_at_atoms failed: {}\n", *e);
      fail("esp_atoms: " + *e, {"esp_atoms"});
    }
  }
  // Does not depend on the potential above: either of the two may fail and the other still reaches
  // the bundle.
  if (on(c_.compute_electric_field)) {
    if (auto e = attempt([&] { field_ = props::electric_field_at_atoms(mol_, P_, D_); have_field_ = true; })) {
      out_.warnings += fmt::format("warning: electric_field_at_atoms failed: {}\n", *e);
      fail("electric_field: " + *e, {"electric_field"});
    }
  }
}

// The static molecular polarisability and the per-atom (Becke) static tensors.
void BundleBuilder::polarizabilities() {
  // alpha_ is an optional and needs no separate flag: if the calculation throws it stays empty,
  // and the report branch reads it only after success.
  if (on(c_.compute_polarizability)) {
    if (auto e = attempt([&] {
          alpha_ = rpa::pdep_polarizability_static(mol_, P_, *in_.aux, ref_, *in_.op, *in_.options);
        })) {
      out_.warnings += fmt::format("warning: polarizability failed: {}\n", *e);
      fail("alpha_tensor (polarizability): " + *e, {"alpha_tensor"});
    } else {
      out_.report += fmt::format("Polarizability α (a.u.):  iso={}, principal=[{}, {}, {}]\n",
                                 core::fixed(alpha_->iso, 4), core::fixed(alpha_->principal[0], 4),
                                 core::fixed(alpha_->principal[1], 4), core::fixed(alpha_->principal[2], 4));
    }
  }
  // Success here matters twice: have_atomic_ admits the tensors to the bundle and lets ts_mbd_c6
  // use them without a second calculation.
  if (on(c_.compute_alpha_atomic)) {
    if (auto e = attempt([&] {
          alpha_atomic_ = rpa::pdep_polarizability_becke(mol_, P_, *in_.basis_set, *in_.aux, ref_,
                                                         *in_.op, *in_.options);
          have_atomic_ = true;
        })) {
      out_.warnings += fmt::format("warning: per-atom polarizability (Becke) failed: {}\n", *e);
      fail("alpha_atomic (per-atom α): " + *e, {"alpha_atomic"});
    } else {
      // Only the printed line is reduced to isotropic values; the bundle receives the full
      // tensors.
      std::vector<double> isos;
      for (const auto& t : alpha_atomic_) isos.push_back(trace3(t));
      out_.report += fmt::format("Per-atom Becke α (iso, a.u.): {}\n", real_list(isos));
    }
  }
}

void BundleBuilder::dipole() {
  if (!on(c_.compute_dipole)) return;
  if (auto e = attempt([&] { dipole_ = props::dipole_moment(mol_, P_, D_); })) {
    out_.warnings += fmt::format("warning: dipole failed: {}\n", *e);
    fail("dipole: " + *e, {"dipole"});
  } else {
    const auto& m = *dipole_;
    // The magnitude is printed in e·a0 and again in debye, with 2.5417464731 D per e·a0.
    // Components 0.3, 0 and 0.4 give 0.5 e·a0, printed as 1.2709 D.
    const double norm = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    out_.report += fmt::format("dipole (e·a0): [{}, {}, {}] |μ| = {} ({} D)\n", core::fixed(m[0], 4),
                               core::fixed(m[1], 4), core::fixed(m[2], 4), core::fixed(norm, 4),
                               core::fixed(norm * 2.5417464731, 4));
  }
}

// Runs one charge model by calling `f` and stores the result in the builder members passed as `q`
// and `have`. `label` is the name shown to the user, `member` the name in the NPZ file. When
// `want` is false it returns before anything is recorded, so a set that was switched off does not
// count as missing.
template <class F>
void BundleBuilder::one_charge_set(bool want, const char* label, const char* member,
                                   std::vector<double>& q, bool& have, F&& f) {
  if (!want) return;
  if (auto e = attempt([&] { q = f(); have = true; })) {
    out_.warnings += fmt::format("warning: {} charges failed: {}\n", label, *e);
    fail(fmt::format("{}: {}", member, *e), {member});
  } else {
    out_.report += fmt::format("{} charges (e): {}\n", label, charge_list(q));
  }
}

// Löwdin, Hirshfeld and Mulliken charges, then CHELPG and RESP (in one fit when both
// are asked for).
void BundleBuilder::charges() {
  one_charge_set(on(c_.compute_lowdin_charges), "Löwdin", "lowdin_charges", lowdin_, have_lowdin_,
                 [&] { return props::lowdin_charges(mol_, P_, D_); });
  one_charge_set(on(c_.compute_hirshfeld_charges), "Hirshfeld", "hirshfeld_charges", hirsh_,
                 have_hirsh_, [&] { return props::hirshfeld_charges(mol_, *in_.basis_set, D_, provider_); });
  one_charge_set(on(c_.compute_mulliken_charges), "Mulliken", "mulliken_charges", mulliken_,
                 have_mulliken_, [&] { return props::mulliken_charges(mol_, P_, D_); });
  const bool want_chelpg = on(c_.compute_chelpg_charges), want_resp = on(c_.compute_resp_charges);
  // The joint fit succeeds or fails as a whole, so a failure is one entry in the message but two
  // missing members.
  if (want_chelpg && want_resp) {
    if (auto e = attempt([&] {
          auto both = props::chelpg_and_resp_charges(mol_, P_, D_);
          chelpg_ = std::move(both.first);
          resp_ = std::move(both.second.charges);
          have_chelpg_ = have_resp_ = true;
        })) {
      out_.warnings += fmt::format("warning: CHELPG/RESP charges failed: {}\n", *e);
      fail("chelpg_charges/resp_charges: " + *e, {"chelpg_charges", "resp_charges"});
    } else {
      out_.report += fmt::format("CHELPG charges (e): {}\n", charge_list(chelpg_));
      out_.report += fmt::format("RESP charges (e): {}\n", charge_list(resp_));
    }
  } else {
    // At most one of the two is wanted on this branch; the call for the other returns at once.
    one_charge_set(want_chelpg, "CHELPG", "chelpg_charges", chelpg_, have_chelpg_,
                   [&] { return props::chelpg_charges(mol_, P_, D_); });
    one_charge_set(want_resp, "RESP", "resp_charges", resp_, have_resp_,
                   [&] { return props::resp_charges(mol_, P_, D_).charges; });
  }
}

// C6 from the PDEP-RPA dynamic polarisability.
std::optional<std::string> BundleBuilder::pdep_c6(const C6Choice& choice) {
  // Computes the per-atom polarisabilities over the imaginary frequencies and integrates them with
  // the Casimir-Polder formula. The flag argument selects the Hirshfeld partition; any other
  // choice passes false. `dyn` ends with the lambda, and the frequencies used later are read from
  // c6_.
  if (auto e = attempt([&] {
        const auto dyn = rpa::pdep_dynamic_polarizability(
            mol_, P_, *in_.basis_set, *in_.aux, ref_, *in_.op, *in_.options,
            choice.partition == rpa::C6Partition::Hirshfeld, provider_);
        c6_ = rpa::casimir_polder_c6(dyn);
      })) {
    out_.warnings += fmt::format("warning: PDEP-RPA C6 failed: {}\n", *e);
    // The caller only tests whether an error is present; the text itself has already gone into the
    // warnings.
    return e;
  }
  out_.report += fmt::format("Computed PDEP-RPA C6: {} atoms, {} freqs; molecular C6 = {} a.u.\n",
                             mol_.atoms.size(), c6_->polarizability.freqs.size(),
                             core::fixed(c6_->c6_molecular, 3));
  return std::nullopt;
}

// C6 of the Tkatchenko-Scheffler or many-body-dispersion model: per-atom static tensors,
// effective over free-atom volumes, then the model's dynamic polarisability.
std::optional<std::string> BundleBuilder::ts_mbd_c6(const C6Choice& choice) {
  // c6() sends the Pdep source elsewhere, so whatever arrives here and is not Mbd is treated as
  // TS.
  const bool mbd = choice.source == rpa::C6Source::Mbd;
  const char* name = mbd ? "MBD" : "TS";
  std::vector<rpa::Tensor3> statics;
  // The stored Becke tensors are used if polarizabilities() produced them. If that product was
  // switched off or failed, or the Hirshfeld partition is chosen, the tensors are calculated here.
  if (choice.partition == rpa::C6Partition::Becke && have_atomic_) {
    statics = alpha_atomic_;
  } else if (auto e = attempt([&] {
               statics = choice.partition == rpa::C6Partition::Hirshfeld
                             ? rpa::pdep_polarizability_hirshfeld(mol_, P_, *in_.basis_set, *in_.aux, ref_,
                                                                  *in_.op, *in_.options, provider_)
                             : rpa::pdep_polarizability_becke(mol_, P_, *in_.basis_set, *in_.aux, ref_,
                                                              *in_.op, *in_.options);
             })) {
    out_.warnings += fmt::format("warning: TS C6 skipped — per-atom static α failed: {}\n", *e);
    return e;
  }
  std::vector<double> veff;
  if (auto e = attempt([&] {
        veff = props::atomic_effective_volumes_hirshfeld(mol_, *in_.basis_set, D_, provider_);
      })) {
    out_.warnings += fmt::format("warning: TS C6 skipped — Hirshfeld effective volumes failed: {}\n", *e);
    return e;
  }
  // Looked up by atomic number, so atoms of one element share a volume: a water molecule needs
  // entries for H and O only.
  const std::map<std::int32_t, double> vfree = props::free_atom_volumes(in_.free_atoms, mol_);
  std::vector<double> ratios;
  std::vector<std::uint32_t> zs;
  std::vector<std::array<double, 3>> positions;
  // The three lists are filled in atom order so that their indices match those of `statics`. The
  // first atom without a usable volume ends the route, because the model needs a ratio for every
  // atom.
  for (std::size_t a = 0; a < mol_.atoms.size(); ++a) {
    const core::Atom& atom = mol_.atoms[a];
    const std::string sym(core::z_to_symbol(atom.z).value_or("X"));
    const auto it = vfree.find(atom.z);
    if (it == vfree.end()) {
      out_.warnings += fmt::format(
          "warning: TS C6 skipped — live free-atom SCF failed for {} (Z={}) and no "
          "scale-consistent free-atom volume is available. The TS free-atom vol_free "
          "denominator MUST come from a live SCF on the same integration scale as the "
          "molecular volume; the old hardcoded-table fallback was removed because it is on a "
          "mismatched scale and was never sourced for most elements. Refusing to fabricate a "
          "C6 from a mismatched denominator (same convention as the Z>18 hard-error path — "
          "see ts_atom_params / TS/MBD honesty). Use c6_source=\"pdep\" for a table-free "
          "dispersion source.\n",
          sym, atom.z);
      return std::string("no free-atom volume");
    }
    // The volume is the divisor of the ratio below, so a zero, negative or vanishingly small one
    // is refused before the division.
    if (it->second <= 1e-10) {
      out_.warnings += fmt::format("warning: TS C6 skipped — degenerate free-atom volume {} for {} (Z={})\n",
                                   core::exp_fixed(it->second, 3), sym, atom.z);
      return std::string("degenerate free-atom volume");
    }
    // The ratio scales free-atom values to the atom in the molecule: an effective volume of 25
    // over a free volume of 30 gives about 0.833.
    ratios.push_back(veff[a] / it->second);
    zs.push_back(static_cast<std::uint32_t>(atom.z));
    positions.push_back(atom.position);
  }
  if (auto e = attempt([&] {
        // The frequency nodes and weights come from the same option record that the PDEP route
        // receives. Only the MBD model takes positions, since it couples the atomic dipoles
        // through space.
        const rpa::FrequencyRule rule = rpa::build_quadrature(in_.options->quadrature_settings());
        const auto dyn = mbd ? rpa::mbd_dynamic_polarizability(positions, zs, ratios, statics,
                                                               rule.nodes, rule.weights)
                             : rpa::ts_dynamic_polarizability(zs, ratios, statics, rule.nodes,
                                                              rule.weights);
        c6_ = rpa::casimir_polder_c6(dyn);
      })) {
    out_.warnings += fmt::format("warning: {} C6 skipped: {}\n", name, *e);
    return e;
  }
  out_.report += fmt::format("Computed {} C6: {} atoms; molecular C6 = {} a.u.\n", name,
                             mol_.atoms.size(), core::fixed(c6_->c6_molecular, 3));
  return std::nullopt;
}

// False is reserved for a refused choice, which ends the run before a file is written. A
// calculation that fails still returns true, and write_and_judge decides later what that means.
bool BundleBuilder::c6() {
  if (!on(c_.compute_c6)) return true;
  const auto choice = c6_choice(c_);
  if (!choice.ok()) {
    out_.error_line = choice.error_line();
    return false;
  }
  const std::optional<std::string> error =
      choice.value->source == rpa::C6Source::Pdep ? pdep_c6(*choice.value) : ts_mbd_c6(*choice.value);
  if (error) {
    // With c6_ empty, bundle() leaves out all five members together, in agreement with the names
    // recorded here.
    c6_.reset();
    fail(kC6Entry, {"c6_freqs", "c6_weights", "alpha_atomic_dynamic", "c6_iso", "c6_aniso"});
  }
  return true;
}

// Orbital centres and spreads (restricted reference only) and the density's second
// moment; a failure only leaves them out.
void BundleBuilder::orbital_data() {
  // Neither product in this step calls fail(), so its absence does not count against the bundle
  // and is not listed among the missing members.
  if (ref_.spin == scf::Spin::Restricted) {
    try {
      moments_ = integrals::orbital_moments(P_, ref_.mos);
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      moments_.reset();
    }
  }
  // The second moment has no switch of its own and follows that of the density matrix. It is taken
  // about the coordinate origin, so it depends on where the molecule is placed.
  if (on(c_.compute_density_matrix)) {
    try {
      second_ = integrals::density_second_moment(P_, D_, {0.0, 0.0, 0.0});
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      second_.reset();
    }
  }
}

// The bundle's members over what the steps computed; borrows from the builder.
export_::FeatureBundle BundleBuilder::bundle(const Mat& coords, std::span<const std::int32_t> zs) const {
  export_::FeatureBundle b;
  // An unrestricted reference leaves the orbital members unset. Centres and spreads further
  // require that orbital_data() succeeded.
  if (ref_.spin == scf::Spin::Restricted) {
    b.mo_coeffs = &ref_.mos;
    b.orbital_energies = std::span<const double>(ref_.eps);
    if (moments_) {
      b.orbital_centers = &moments_->centroids;
      b.orbital_spreads = std::span<const double>(moments_->spreads);
    }
  }
  // Depends on no switch: the eigenpotentials come from the finished RPA result and are linked
  // each time.
  b.pdep_eigenvectors = &in_.result->eigenpotentials;
  if (second_) b.density_second_moment = &*second_;
  b.coords = &coords;
  b.atomic_numbers = zs;
  if (have_esp_) b.esp_atoms = std::span<const double>(esp_);
  if (alpha_) b.alpha_tensor = alpha_->tensor;
  // A span can only view the vector in place if its element type matches, so props::Point and
  // export_::Vec3 must stay the same type; the tensor spans below tie rpa::Tensor3 to
  // export_::Mat3 likewise.
  if (have_field_) b.electric_field = std::span<const export_::Vec3>(field_);
  // The density belongs to the reference and needs no calculation here, so the switch alone
  // decides.
  if (on(c_.compute_density_matrix)) b.density_matrix = &D_;
  if (have_atomic_) b.alpha_atomic = std::span<const export_::Mat3>(alpha_atomic_);
  if (have_hirsh_) b.hirshfeld_charges = std::span<const double>(hirsh_);
  if (have_lowdin_) b.lowdin_charges = std::span<const double>(lowdin_);
  if (have_mulliken_) b.mulliken_charges = std::span<const double>(mulliken_);
  if (have_chelpg_) b.chelpg_charges = std::span<const double>(chelpg_);
  if (have_resp_) b.resp_charges = std::span<const double>(resp_);
  if (c6_) {
    b.c6_freqs = std::span<const double>(c6_->polarizability.freqs);
    b.c6_weights = std::span<const double>(c6_->polarizability.weights);
    b.alpha_atomic_dynamic =
        std::span<const std::vector<export_::Mat3>>(c6_->polarizability.alpha_atomic_dynamic);
    b.c6_iso = &c6_->c6_iso;
    b.c6_aniso = std::span<const std::vector<export_::Mat3>>(c6_->c6_aniso);
  }
  if (dipole_) b.dipole = *dipole_;
  // Left unset when nothing failed, so only an incomplete bundle carries the list.
  if (!missing_.empty()) b.missing_members = std::span<const std::string>(missing_);
  return b;
}

bool BundleBuilder::write_and_judge() {
  // One row per atom and one column per Cartesian axis, in the atom order of the molecule, which
  // `zs` shares.
  Mat coords(static_cast<Eigen::Index>(mol_.atoms.size()), 3);
  std::vector<std::int32_t> zs;
  for (std::size_t a = 0; a < mol_.atoms.size(); ++a) {
    for (int k = 0; k < 3; ++k) coords(static_cast<Eigen::Index>(a), k) = mol_.atoms[a].position[k];
    zs.push_back(mol_.atoms[a].z);
  }
  const export_::FeatureBundle b = bundle(coords, zs);

  // export_npz is dereferenced without a test, so the caller must make sure the path is set before
  // it asks for a bundle.
  const std::string& path = *c_.export_npz;
  bool write_failed = false;
  // A write error is kept apart from failures_, because no single product is at fault and the
  // closing advice differs.
  if (auto e = attempt([&] { export_::export_npz(path, b); })) {
    write_failed = true;
    out_.warnings += fmt::format("error: failed to write {}: {}\n", path, *e);
  } else {
    out_.report += fmt::format("Wrote NPZ feature bundle: {}\n", path);
    if (c6_) {
      out_.report +=
          "note: NPZ c6_iso/c6_aniso are per-atom PAIR tensors, not the molecular C6 total — do "
          "not sum them to approximate it (can be 20-58% off; see the \"molecular C6 = ... a.u.\" "
          "line above for the correct DOSD-comparable value).\n";
    }
  }

  // A failed write counts as one more problem: two failed products and an unwritable file give 3.
  const std::size_t n = failures_.size() + (write_failed ? 1 : 0);
  if (n == 0) return true;
  // Unset means false, so gaps are an error unless the input accepts them.
  if (c_.allow_partial_npz.value_or(false)) {
    if (!write_failed) return true;
    // A partial bundle may lack members; no bundle at all is a failed run.
    out_.error_line = fmt::format(
        "error: no NPZ bundle was written to {}; allow_partial_npz accepts missing members, not a "
        "missing bundle\n",
        path);
    return false;
  }
  // The suffix follows the count: 1 prints "property", 2 prints "properties".
  std::string msg = fmt::format("error: the NPZ bundle is incomplete — {} requested propert{} failed:\n", n,
                                n == 1 ? "y" : "ies");
  for (const std::string& f : failures_) msg += "  - " + f + "\n";
  if (write_failed) msg += "  - the bundle could not be written at all\n";
  msg += "Exiting nonzero so a caller does not mistake this for a complete bundle.";
  // A bundle that could not be written has its reason on the line above; the memory
  // budget and allow_partial_npz concern failed products only.
  msg += failures_.empty()
             ? " Choose an [rpa] export_npz path that can be written.\n"
             : " Raise [memory] budget_gb if a gate refused, or set [rpa] allow_partial_npz = true "
               "to accept the gaps.\n";
  out_.error_line = msg;
  return false;
}

}  // namespace

// The order of the calls matters: the polarisabilities precede C6, and the export follows
// everything it links to. A refused C6 choice returns early without writing a file, while the
// report lines and warnings gathered so far stay in `out`.
bool add_property_bundle(const BundleInputs& in, ArmOutcome& out) {
  BundleBuilder builder(in, out);
  builder.field_products();
  builder.polarizabilities();
  builder.dipole();
  builder.charges();
  if (!builder.c6()) return false;
  builder.orbital_data();
  return builder.write_and_judge();
}

}  // namespace quelix::cli
