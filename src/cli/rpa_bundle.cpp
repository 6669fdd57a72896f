#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "free_atoms.hpp"
#include "quelix/cli/convert.hpp"
#include "quelix/core/elements.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/parallel.hpp"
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

std::string what_of(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QuelixError*>(&e)) return q->display();
  return e.what();
}

// Charges print rounded to four decimals, half away from zero.
std::string charge_list(const std::vector<double>& q) {
  std::string s = "[";
  for (std::size_t i = 0; i < q.size(); ++i)
    s += (i ? ", " : "") + core::debug_float(std::round(q[i] * 1e4) / 1e4);
  return s + "]";
}

std::string real_list(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + core::debug_float(v[i]);
  return s + "]";
}

double trace3(const rpa::Tensor3& t) { return (t[0][0] + t[1][1] + t[2][2]) / 3.0; }

// Runs `f`, turning any error into its display text. An interrupt is checked before the
// product starts (not every product reaches an integral loop that checks it) and is
// passed on, never taken for a failed product.
template <class F>
std::optional<std::string> attempt(F&& f) {
  core::ParallelContext{}.check_interrupted();
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    if (is_interrupt(e)) throw;
    return what_of(e);
  }
}

constexpr const char* kC6Entry = "c6_iso/c6_aniso/alpha_atomic_dynamic (see the C6 warning above)";

}  // namespace

bool is_interrupt(const std::exception& e) {
  const auto* q = dynamic_cast<const QuelixError*>(&e);
  return q != nullptr && q->kind() == core::ErrorKind::Interrupted;
}

bool add_property_bundle(const BundleInputs& in, ArmOutcome& out) {
  const RpaCfg& c = in.config->rpa;
  const core::Molecule& mol = *in.mol;
  const integrals::PreparedBasis& P = *in.basis;
  const scf::ScfResult& ref = *in.reference;
  const Mat& D = ref.density;
  const rpa::ProatomProvider* provider = &in.proatoms;
  auto on = [](const std::optional<bool>& s) { return s.value_or(true); };
  // Every requested product that failed: its entry in the incompleteness message and
  // the bundle members it leaves out.
  std::vector<std::string> failures;
  std::vector<std::string> missing;
  auto fail = [&](std::string entry, std::initializer_list<const char*> members) {
    failures.push_back(std::move(entry));
    missing.insert(missing.end(), members.begin(), members.end());
  };

  std::vector<double> esp, lowdin, hirsh, mulliken, chelpg, resp;
  std::vector<props::Point> field;
  std::optional<rpa::StaticPolarizability> alpha;
  std::vector<rpa::Tensor3> alpha_atomic;
  std::optional<props::Point> dipole;
  bool have_esp = false, have_field = false, have_atomic = false, have_lowdin = false,
       have_hirsh = false, have_mulliken = false, have_chelpg = false, have_resp = false;

  if (on(c.compute_esp)) {
    if (auto e = attempt([&] { esp = props::esp_at_atoms(mol, P, D); have_esp = true; })) {
      out.warnings += fmt::format("warning: esp_at_atoms failed: {}\n", *e);
      fail("esp_atoms: " + *e, {"esp_atoms"});
    }
  }
  if (on(c.compute_electric_field)) {
    if (auto e = attempt([&] { field = props::electric_field_at_atoms(mol, P, D); have_field = true; })) {
      out.warnings += fmt::format("warning: electric_field_at_atoms failed: {}\n", *e);
      fail("electric_field: " + *e, {"electric_field"});
    }
  }
  if (on(c.compute_polarizability)) {
    if (auto e = attempt([&] {
          alpha = rpa::pdep_polarizability_static(mol, P, *in.aux, ref, *in.op, *in.options);
        })) {
      out.warnings += fmt::format("warning: polarizability failed: {}\n", *e);
      fail("alpha_tensor (polarizability): " + *e, {"alpha_tensor"});
    } else {
      out.report += fmt::format("Polarizability α (a.u.):  iso={}, principal=[{}, {}, {}]\n",
                                core::fixed(alpha->iso, 4), core::fixed(alpha->principal[0], 4),
                                core::fixed(alpha->principal[1], 4), core::fixed(alpha->principal[2], 4));
    }
  }
  if (on(c.compute_alpha_atomic)) {
    if (auto e = attempt([&] {
          alpha_atomic = rpa::pdep_polarizability_becke(mol, P, *in.basis_set, *in.aux, ref, *in.op,
                                                        *in.options);
          have_atomic = true;
        })) {
      out.warnings += fmt::format("warning: per-atom polarizability (Becke) failed: {}\n", *e);
      fail("alpha_atomic (per-atom α): " + *e, {"alpha_atomic"});
    } else {
      std::vector<double> isos;
      for (const auto& t : alpha_atomic) isos.push_back(trace3(t));
      out.report += fmt::format("Per-atom Becke α (iso, a.u.): {}\n", real_list(isos));
    }
  }
  if (on(c.compute_dipole)) {
    if (auto e = attempt([&] { dipole = props::dipole_moment(mol, P, D); })) {
      out.warnings += fmt::format("warning: dipole failed: {}\n", *e);
      fail("dipole: " + *e, {"dipole"});
    } else {
      const auto& m = *dipole;
      const double norm = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
      out.report += fmt::format("dipole (e·a0): [{}, {}, {}] |μ| = {} ({} D)\n", core::fixed(m[0], 4),
                                core::fixed(m[1], 4), core::fixed(m[2], 4), core::fixed(norm, 4),
                                core::fixed(norm * 2.5417464731, 4));
    }
  }
  auto charges = [&](bool want, const char* label, const char* member, std::vector<double>& q,
                     bool& have, auto&& f) {
    if (!want) return;
    if (auto e = attempt([&] { q = f(); have = true; })) {
      out.warnings += fmt::format("warning: {} charges failed: {}\n", label, *e);
      fail(fmt::format("{}: {}", member, *e), {member});
    } else {
      out.report += fmt::format("{} charges (e): {}\n", label, charge_list(q));
    }
  };
  charges(on(c.compute_lowdin_charges), "Löwdin", "lowdin_charges", lowdin, have_lowdin,
          [&] { return props::lowdin_charges(mol, P, D); });
  charges(on(c.compute_hirshfeld_charges), "Hirshfeld", "hirshfeld_charges", hirsh, have_hirsh,
          [&] { return props::hirshfeld_charges(mol, *in.basis_set, D, provider); });
  charges(on(c.compute_mulliken_charges), "Mulliken", "mulliken_charges", mulliken, have_mulliken,
          [&] { return props::mulliken_charges(mol, P, D); });
  const bool want_chelpg = on(c.compute_chelpg_charges), want_resp = on(c.compute_resp_charges);
  if (want_chelpg && want_resp) {
    if (auto e = attempt([&] {
          auto both = props::chelpg_and_resp_charges(mol, P, D);
          chelpg = std::move(both.first);
          resp = std::move(both.second.charges);
          have_chelpg = have_resp = true;
        })) {
      out.warnings += fmt::format("warning: CHELPG/RESP charges failed: {}\n", *e);
      fail("chelpg_charges/resp_charges: " + *e, {"chelpg_charges", "resp_charges"});
    } else {
      out.report += fmt::format("CHELPG charges (e): {}\n", charge_list(chelpg));
      out.report += fmt::format("RESP charges (e): {}\n", charge_list(resp));
    }
  } else {
    charges(want_chelpg, "CHELPG", "chelpg_charges", chelpg, have_chelpg,
            [&] { return props::chelpg_charges(mol, P, D); });
    charges(want_resp, "RESP", "resp_charges", resp, have_resp,
            [&] { return props::resp_charges(mol, P, D).charges; });
  }

  // C6 coefficients.
  std::optional<rpa::C6Result> c6;
  if (on(c.compute_c6)) {
    const auto choice = c6_choice(c);
    if (!choice.ok()) {
      out.error_line = choice.error_line();
      return false;
    }
    const std::optional<std::string> c6_error = [&]() -> std::optional<std::string> {
      if (choice.value->source == rpa::C6Source::Pdep) {
        if (auto e = attempt([&] {
              const auto dyn = rpa::pdep_dynamic_polarizability(
                  mol, P, *in.basis_set, *in.aux, ref, *in.op, *in.options,
                  choice.value->partition == rpa::C6Partition::Hirshfeld, provider);
              c6 = rpa::casimir_polder_c6(dyn);
            })) {
          out.warnings += fmt::format("warning: PDEP-RPA C6 failed: {}\n", *e);
          return e;
        }
        out.report += fmt::format("Computed PDEP-RPA C6: {} atoms, {} freqs; molecular C6 = {} a.u.\n",
                                  mol.atoms.size(), c6->polarizability.freqs.size(),
                                  core::fixed(c6->c6_molecular, 3));
        return std::nullopt;
      }
      const bool mbd = choice.value->source == rpa::C6Source::Mbd;
      const char* name = mbd ? "MBD" : "TS";
      std::vector<rpa::Tensor3> statics;
      if (choice.value->partition == rpa::C6Partition::Becke && have_atomic) {
        statics = alpha_atomic;
      } else if (auto e = attempt([&] {
                   statics = choice.value->partition == rpa::C6Partition::Hirshfeld
                                 ? rpa::pdep_polarizability_hirshfeld(mol, P, *in.basis_set, *in.aux, ref,
                                                                      *in.op, *in.options, provider)
                                 : rpa::pdep_polarizability_becke(mol, P, *in.basis_set, *in.aux, ref,
                                                                  *in.op, *in.options);
                 })) {
        out.warnings += fmt::format("warning: TS C6 skipped — per-atom static α failed: {}\n", *e);
        return e;
      }
      std::vector<double> veff;
      if (auto e = attempt([&] {
            veff = props::atomic_effective_volumes_hirshfeld(mol, *in.basis_set, D, provider);
          })) {
        out.warnings += fmt::format("warning: TS C6 skipped — Hirshfeld effective volumes failed: {}\n", *e);
        return e;
      }
      const std::map<std::int32_t, double> vfree = props::free_atom_volumes(in.free_atoms, mol);
      std::vector<double> ratios;
      std::vector<std::uint32_t> zs;
      std::vector<std::array<double, 3>> positions;
      for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
        const core::Atom& atom = mol.atoms[a];
        const std::string sym(core::z_to_symbol(atom.z).value_or("X"));
        const auto it = vfree.find(atom.z);
        if (it == vfree.end()) {
          out.warnings += fmt::format(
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
        if (it->second <= 1e-10) {
          out.warnings += fmt::format("warning: TS C6 skipped — degenerate free-atom volume {} for {} (Z={})\n",
                                      core::exp_fixed(it->second, 3), sym, atom.z);
          return std::string("degenerate free-atom volume");
        }
        ratios.push_back(veff[a] / it->second);
        zs.push_back(static_cast<std::uint32_t>(atom.z));
        positions.push_back(atom.position);
      }
      if (auto e = attempt([&] {
            const rpa::FrequencyRule rule = rpa::build_quadrature(in.options->quadrature_settings());
            const auto dyn = mbd ? rpa::mbd_dynamic_polarizability(positions, zs, ratios, statics,
                                                                   rule.nodes, rule.weights)
                                 : rpa::ts_dynamic_polarizability(zs, ratios, statics, rule.nodes,
                                                                  rule.weights);
            c6 = rpa::casimir_polder_c6(dyn);
          })) {
        out.warnings += fmt::format("warning: {} C6 skipped: {}\n", name, *e);
        return e;
      }
      out.report += fmt::format("Computed {} C6: {} atoms; molecular C6 = {} a.u.\n", name,
                                mol.atoms.size(), core::fixed(c6->c6_molecular, 3));
      return std::nullopt;
    }();
    if (c6_error) {
      c6.reset();
      fail(kC6Entry, {"c6_freqs", "c6_weights", "alpha_atomic_dynamic", "c6_iso", "c6_aniso"});
    }
  }

  // Orbital data (restricted reference only) and the density's second moment.
  const bool restricted = ref.spin == scf::Spin::Restricted;
  std::optional<integrals::OrbitalMoments> moments;
  if (restricted) {
    try {
      moments = integrals::orbital_moments(P, ref.mos);
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      moments.reset();
    }
  }
  std::optional<Mat> second;
  if (on(c.compute_density_matrix)) {
    try {
      second = integrals::density_second_moment(P, D, {0.0, 0.0, 0.0});
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      second.reset();
    }
  }

  // The bundle.
  export_::FeatureBundle b;
  Mat coords(static_cast<Eigen::Index>(mol.atoms.size()), 3);
  std::vector<std::int32_t> zs;
  for (std::size_t a = 0; a < mol.atoms.size(); ++a) {
    for (int k = 0; k < 3; ++k) coords(static_cast<Eigen::Index>(a), k) = mol.atoms[a].position[k];
    zs.push_back(mol.atoms[a].z);
  }
  if (restricted) {
    b.mo_coeffs = &ref.mos;
    b.orbital_energies = std::span<const double>(ref.eps);
    if (moments) {
      b.orbital_centers = &moments->centroids;
      b.orbital_spreads = std::span<const double>(moments->spreads);
    }
  }
  b.pdep_eigenvectors = &in.result->eigenpotentials;
  if (second) b.density_second_moment = &*second;
  b.coords = &coords;
  b.atomic_numbers = std::span<const std::int32_t>(zs);
  if (have_esp) b.esp_atoms = std::span<const double>(esp);
  if (alpha) b.alpha_tensor = alpha->tensor;
  if (have_field) b.electric_field = std::span<const export_::Vec3>(field);
  if (on(c.compute_density_matrix)) b.density_matrix = &D;
  if (have_atomic) b.alpha_atomic = std::span<const export_::Mat3>(alpha_atomic);
  if (have_hirsh) b.hirshfeld_charges = std::span<const double>(hirsh);
  if (have_lowdin) b.lowdin_charges = std::span<const double>(lowdin);
  if (have_mulliken) b.mulliken_charges = std::span<const double>(mulliken);
  if (have_chelpg) b.chelpg_charges = std::span<const double>(chelpg);
  if (have_resp) b.resp_charges = std::span<const double>(resp);
  if (c6) {
    b.c6_freqs = std::span<const double>(c6->polarizability.freqs);
    b.c6_weights = std::span<const double>(c6->polarizability.weights);
    b.alpha_atomic_dynamic =
        std::span<const std::vector<export_::Mat3>>(c6->polarizability.alpha_atomic_dynamic);
    b.c6_iso = &c6->c6_iso;
    b.c6_aniso = std::span<const std::vector<export_::Mat3>>(c6->c6_aniso);
  }
  if (dipole) b.dipole = *dipole;
  if (!missing.empty()) b.missing_members = std::span<const std::string>(missing);

  const std::string& path = *c.export_npz;
  bool write_failed = false;
  if (auto e = attempt([&] { export_::export_npz(path, b); })) {
    write_failed = true;
    out.warnings += fmt::format("error: failed to write {}: {}\n", path, *e);
  } else {
    out.report += fmt::format("Wrote NPZ feature bundle: {}\n", path);
    if (c6) {
      out.report +=
          "note: NPZ c6_iso/c6_aniso are per-atom PAIR tensors, not the molecular C6 total — do "
          "not sum them to approximate it (can be 20-58% off; see the \"molecular C6 = ... a.u.\" "
          "line above for the correct DOSD-comparable value).\n";
    }
  }

  const std::size_t n = failures.size() + (write_failed ? 1 : 0);
  if (n == 0) return true;
  if (c.allow_partial_npz.value_or(false)) {
    if (!write_failed) return true;
    // A partial bundle may lack members; no bundle at all is a failed run.
    out.error_line = fmt::format(
        "error: no NPZ bundle was written to {}; allow_partial_npz accepts missing members, not a "
        "missing bundle\n",
        path);
    return false;
  }
  std::string msg = fmt::format("error: the NPZ bundle is incomplete — {} requested propert{} failed:\n", n,
                                n == 1 ? "y" : "ies");
  for (const std::string& f : failures) msg += "  - " + f + "\n";
  if (write_failed) msg += "  - the bundle could not be written at all\n";
  msg += "Exiting nonzero so a caller does not mistake this for a complete bundle.";
  // A bundle that could not be written has its reason on the line above; the memory
  // budget and allow_partial_npz concern failed products only.
  msg += failures.empty()
             ? " Choose an [rpa] export_npz path that can be written.\n"
             : " Raise [memory] budget_gb if a gate refused, or set [rpa] allow_partial_npz = true "
               "to accept the gaps.\n";
  out.error_line = msg;
  return false;
}

}  // namespace quelix::cli
