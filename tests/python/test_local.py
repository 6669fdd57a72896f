"""Boys localisation, local MP2 and amplitude-threshold direct RPA from Python on water
(cc-pVDZ, cc-pVDZ-RI): canonical limits, keyword handling, result forms and refusals."""

import math

import numpy as np
import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER

# psi4 1.3.2 (Debian): energy('mp2'), mp2_type df, scf_type pk, cc-pVDZ / cc-pVDZ-RI,
# symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9, geometry
# above in bohr (factor 1.8897261245650618).
PSI4_CORR = -0.20398838283127782


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


@pytest.fixture(scope="module")
def occupied(inputs):
    mol, basis, _ = inputs
    return quelix.run_rhf(mol, basis).mo_coefficients()[:, :5]


def spread_objective(c_loc, centers):
    return float(np.sum(centers**2))


def test_boys_localize_result_and_text(inputs, occupied):
    mol, basis, _ = inputs
    r = quelix.boys_localize(mol, basis, occupied)
    assert r.converged is True
    assert isinstance(r.iterations, int) and r.iterations >= 1
    c = r.c_loc()
    assert c.shape == (24, 5) and r.centers().shape == (5, 3)
    # A rotation of the input: the projector onto the occupied space is unchanged.
    assert np.allclose(c @ c.T, occupied @ occupied.T, atol=1e-10)
    # Copies are independent.
    c[:] = 0.0
    assert np.abs(r.c_loc()).max() > 0.1
    assert str(r) == f"Boys Localization: 5 orbitals, converged=true, {r.iterations} iterations"
    assert repr(r) == f"BoysResult(converged=true, iterations={r.iterations})"
    assert type(r).__name__ == "BoysResult"
    assert not hasattr(quelix, "BoysResult")
    with pytest.raises(TypeError, match="No constructor defined for BoysResult"):
        type(r)()
    with pytest.raises(AttributeError):
        r.converged = False
    # Starting from a rotated set reaches the same localisation objective.
    q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(5, 5)))
    rr = quelix.boys_localize(mol, basis, occupied @ q)
    assert spread_objective(None, rr.centers()) == pytest.approx(
        spread_objective(None, r.centers()), abs=1e-8)


def test_boys_localize_arguments(inputs, occupied):
    mol, basis, _ = inputs
    zero = quelix.boys_localize(mol, basis, occupied, max_iter=0)
    assert zero.converged is False and zero.iterations == 0
    assert np.array_equal(zero.c_loc(), occupied)
    with pytest.raises(ValueError, match=r"c_orbs rows must equal n_bf=24 \(got 25\)"):
        quelix.boys_localize(mol, basis, np.zeros((25, 5)))
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        quelix.boys_localize(mol, basis, occupied, max_iter=None)
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        quelix.boys_localize(mol, basis, occupied, max_iter=2.0)
    with pytest.raises(OverflowError):
        quelix.boys_localize(mol, basis, occupied, max_iter=-1)
    with pytest.raises(TypeError, match="argument 'c_orbs'"):
        quelix.boys_localize(mol, basis, [[1.0]])


def test_run_lmp2_canonical_limit_and_keys(inputs):
    r = quelix.run_lmp2(*inputs, eps=0.0)
    assert list(r) == ["e_corr", "e_corr_canonical_ri", "total_energy", "rhf_energy",
                       "keep_fraction", "pair_fraction", "dom_mean", "dom_max", "cg_iterations"]
    assert r["e_corr"] == pytest.approx(r["e_corr_canonical_ri"], abs=1e-9)
    assert r["e_corr"] == pytest.approx(PSI4_CORR, abs=2e-8)
    assert r["keep_fraction"] == 1.0 and r["pair_fraction"] == 1.0
    assert isinstance(r["dom_max"], int) and isinstance(r["cg_iterations"], int)
    assert r["total_energy"] == pytest.approx(r["rhf_energy"] + r["e_corr"], abs=1e-12)
    t = quelix.run_lmp2(*inputs, compute_reference=np.bool_(False))
    assert math.isnan(t["e_corr_canonical_ri"])
    assert t["e_corr"] > r["e_corr"] and t["keep_fraction"] < 1.0
    with pytest.raises(TypeError, match="argument 'compute_reference'"):
        quelix.run_lmp2(*inputs, compute_reference=1)
    with pytest.raises(RuntimeError, match="frozen_core = 5 freezes all 5 occupied orbitals"):
        quelix.run_lmp2(*inputs, frozen_core=5)


def test_run_drpa_and_scan(inputs):
    r = quelix.run_drpa(*inputs, eps=0.0)
    assert list(r) == ["e_corr", "e_corr_plasmon_canonical", "total_energy", "rhf_energy",
                       "keep_fraction", "pair_fraction", "iterations", "relres", "converged"]
    assert r["e_corr"] == pytest.approx(r["e_corr_plasmon_canonical"], abs=1e-9)
    assert r["converged"] is True and isinstance(r["iterations"], int)
    scan = quelix.run_drpa_scan(*inputs, [1e-3, 1e-4], compute_reference=False)
    assert [d["eps"] for d in scan] == [1e-3, 1e-4]
    assert list(scan[0])[-3:] == ["eps", "wall_s", "prefix_wall_s"]
    assert scan[0]["prefix_wall_s"] == scan[1]["prefix_wall_s"]
    single = quelix.run_drpa(*inputs, eps=1e-4, compute_reference=False)
    assert single["e_corr"] == pytest.approx(scan[1]["e_corr"], abs=1e-12)
    assert math.isnan(single["e_corr_plasmon_canonical"])
    plain = quelix.run_drpa(*inputs, eps=1e-4, compute_reference=False, diis=0,
                            eps_rtol_factor=0.0)
    assert plain["iterations"] > single["iterations"]
    assert plain["e_corr"] == pytest.approx(single["e_corr"], abs=1e-5)
    with pytest.raises(TypeError, match="argument 'eps_list'"):
        quelix.run_drpa_scan(*inputs, "1e-4")
    assert quelix.run_drpa_scan(*inputs, []) == []


ROOT = __import__("pathlib").Path(__file__).resolve().parents[2]
BIN = __import__("os").environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))


def run_command(tmp_path, kind, extra=""):
    """Runs the water RI-MP2 example with another method kind and extra [mp2] keys."""
    import subprocess
    text = (ROOT / "examples" / "water-rimp2.toml").read_text()
    text = text.replace('kind = "rimp2"', f'kind = "{kind}"').replace("examples/water.xyz",
                                                                      "water.xyz")
    (tmp_path / "water.xyz").write_text((ROOT / "examples" / "water.xyz").read_text())
    (tmp_path / "in.toml").write_text(text + extra)
    p = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600, check=False)
    assert p.returncode == 0, p.stderr
    return p


@pytest.mark.skipif(not __import__("os").path.exists(BIN), reason="the quelix launcher is not built")
def test_command_line_lmp2_report(tmp_path):
    p = run_command(tmp_path, "lmp2", "lmp2_eps = 0.0\n")
    lines = p.stdout.splitlines()
    assert lines[0] == "Amplitude-threshold LMP2 (aux: cc-pvdz-ri, eps = 0.0e0)"
    local = float(lines[1].split("=")[1].split()[0])
    canonical = float(lines[2].split("=")[1].split()[0])
    assert local == pytest.approx(canonical, abs=2e-10)
    assert local == pytest.approx(PSI4_CORR, abs=1e-8)
    assert lines[3].startswith("  threshold error       = ")
    assert lines[3].endswith(" Ha (one-sided; ~linear in eps)")
    assert lines[5].startswith("  keep 1.0000  pairs 1.000  dom(mean/max) 19.0/19  cg ")


DIRECT_KEYS = ["e_corr", "e_corr_canonical_ri", "total_energy", "rhf_energy", "keep_fraction",
               "pair_fraction", "n_pairs_gated", "dom_mean", "dom_max", "cg_iterations",
               "strip_rows_mean", "strip_rows_max", "strip_cols_mean", "strip_cols_max",
               "n_eri3_shell_triples", "n_eri3_skipped", "virt_cand_mean", "virt_cand_max",
               "t_maps_s", "t_eri3_s", "t_metric_s", "t_pairs_s"]
COUNTERS = {"n_pairs_gated", "dom_max", "cg_iterations", "strip_rows_max", "strip_cols_max",
            "n_eri3_shell_triples", "n_eri3_skipped", "virt_cand_max"}


def test_run_lmp2_direct_keys_and_limits(inputs):
    r = quelix.run_lmp2_direct(*inputs, eps=0.0, aux_radius_bohr=100.0, virt_radius_bohr=100.0,
                               ao_tail=0.0, schwarz_skip=0.0)
    assert list(r) == DIRECT_KEYS
    for k in DIRECT_KEYS:
        assert isinstance(r[k], int if k in COUNTERS else float), k
    assert r["e_corr"] == pytest.approx(r["e_corr_canonical_ri"], abs=1e-9)
    assert r["n_eri3_skipped"] == 0 and r["n_pairs_gated"] == 0
    d = quelix.run_lmp2_direct(*inputs, pair_gate_cal=0.7, compute_reference=False)
    assert math.isnan(d["e_corr_canonical_ri"])
    assert d["e_corr"] == pytest.approx(r["e_corr"], abs=2e-3)
    with pytest.raises(RuntimeError, match=r"lmp2_direct: empty aux domain for pair \("):
        quelix.run_lmp2_direct(*inputs, aux_radius_bohr=1e-6)


def test_run_lmp2_direct_does_not_depend_on_batch_merge(inputs):
    # Each orbital's strip is built from its own support shells, whichever batch holds it.
    one = quelix.run_lmp2_direct(*inputs, batch_merge=1, compute_reference=False)
    four = quelix.run_lmp2_direct(*inputs, batch_merge=4, compute_reference=False)
    assert one["e_corr"] == pytest.approx(four["e_corr"], abs=1e-12)
    assert (four["n_eri3_shell_triples"] + four["n_eri3_skipped"]
            < one["n_eri3_shell_triples"] + one["n_eri3_skipped"])


@pytest.mark.skipif(not __import__("os").path.exists(BIN), reason="the quelix launcher is not built")
def test_command_line_lmp2_direct_header(tmp_path):
    p = run_command(tmp_path, "lmp2-direct")
    lines = p.stdout.splitlines()
    assert lines[0] == ("Integral-direct amplitude-threshold LMP2 (aux: cc-pvdz-ri, eps = 1.0e-4, "
                        "r_aux = 10 Bohr, "
                        "r_virt = 12 Bohr, ao_tail = 1e-3, schwarz_skip = 1e-5, batch_merge = 4, "
                        "gate_cal = off, virt_schwarz_kappa = off)")
    assert lines[1].startswith("  E_corr(direct LMP2)   = ")
    local = float(lines[1].split("=")[1].split()[0])
    assert local == pytest.approx(PSI4_CORR, abs=2e-3)
    assert lines[3].endswith(" Ha (eps truncation + locality maps)")
    assert " cand(mean/max) " in lines[5] and lines[6].startswith("  strips rows ")


def test_sos_mp2_ao_sparse_converges_to_the_dense_ao_path(inputs):
    ao = quelix.run_laplace_sos_mp2(*inputs, formulation="ao")
    wide = quelix.run_laplace_sos_mp2(*inputs, formulation="ao-sparse", domain_cutoff_bohr=100.0)
    assert wide.formulation == "ao-sparse"
    assert wide.e_os == pytest.approx(ao.e_os, abs=1e-10)
    tight = quelix.run_laplace_sos_mp2(*inputs, formulation="ao-sparse", domain_cutoff_bohr=1.0)
    assert abs(tight.e_os - ao.e_os) > 1e-6


WATER_DIMER = ("6\n\nO -1.551007 -0.114520 0.000000\nH -1.934259 0.762503 0.000000\n"
               "H -0.599677 0.040712 0.000000\nO 1.350625 0.111469 0.000000\n"
               "H 1.680398 -0.373741 -0.758561\nH 1.680398 -0.373741 0.758561\n")


def test_run_lmp2_direct_tends_to_the_full_fit_as_the_skip_threshold_falls():
    # Skipping an orbital-shell pair for some auxiliary shells only would break the fits
    # (water/STO-3G: -8.52 Eh at 0.3 and -42537 Eh at 1.0, canonical -0.0355). A
    # pair is dropped for every auxiliary shell, so the energy moves by what the dropped
    # products carry; the thresholds past 1e-3 are refused.
    mol = quelix.Molecule.from_xyz_string(WATER_DIMER)
    basis, aux = quelix.BasisSet.bundled("def2-svp"), quelix.BasisSet.bundled("def2-svp-rifit")
    full = dict(eps=0.0, aux_radius_bohr=100.0, virt_radius_bohr=100.0, ao_tail=0.0)
    exact = quelix.run_lmp2_direct(mol, basis, aux, schwarz_skip=0.0, **full)
    assert exact["e_corr"] == pytest.approx(exact["e_corr_canonical_ri"], abs=1e-9)
    errors = []
    for t in (1e-3, 1e-4, 1e-5, 1e-6):
        r = quelix.run_lmp2_direct(mol, basis, aux, schwarz_skip=t, compute_reference=False,
                                   **full)
        assert r["n_eri3_skipped"] > 0, t
        errors.append(abs(r["e_corr"] - exact["e_corr"]))
        # 3e-7 Eh at 1e-3, 4e-8 at 1e-4, 1e-9 at 1e-5 for this dimer.
        assert errors[-1] < 1e-3 * t, (t, errors[-1])
    assert errors == sorted(errors, reverse=True)


@pytest.mark.parametrize("value", [0.0011, 0.3, 1.0, 2.0])
def test_run_lmp2_direct_refuses_a_skip_threshold_past_its_bound(inputs, value):
    with pytest.raises(RuntimeError) as e:
        quelix.run_lmp2_direct(*inputs, schwarz_skip=value)
    assert str(e.value) == (f"General error: lmp2_direct: schwarz_skip must be at most 0.001 "
                            f"(got {value:g}): a larger threshold drops integrals the energy "
                            "needs")


def run_command_refused(tmp_path, kind, extra="", multiplicity=None):
    """Runs the water RI-MP2 example as run_command does and returns a failed run."""
    import subprocess
    text = (ROOT / "examples" / "water-rimp2.toml").read_text()
    text = text.replace('kind = "rimp2"', f'kind = "{kind}"').replace("examples/water.xyz",
                                                                      "water.xyz")
    if multiplicity is not None:
        text = text.replace("multiplicity = 1", f"multiplicity = {multiplicity}")
    (tmp_path / "water.xyz").write_text((ROOT / "examples" / "water.xyz").read_text())
    (tmp_path / "in.toml").write_text(text + extra)
    p = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600, check=False)
    assert p.returncode == 1, p.stdout + p.stderr
    assert p.stdout == ""
    return [line for line in p.stderr.splitlines() if line.strip()][-1]


@pytest.mark.skipif(not __import__("os").path.exists(BIN), reason="the quelix launcher is not built")
def test_command_line_lmp2_direct_refusals(tmp_path):
    # direct_schwarz_skip = 1.0 is refused; run, it would print -8148069.46 Ha and exit 0.
    # The reading of the file refuses it, at the key.
    assert run_command_refused(tmp_path, "lmp2-direct", "direct_schwarz_skip = 1.0\n") == (
        '[mp2] direct_schwarz_skip = 1: outside the key\'s domain for method.kind = '
        '"lmp2-direct": finite, ≤ 0.001 (a larger threshold drops integrals the energy needs); '
        "≤ 0 skips none")
