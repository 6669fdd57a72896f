"""run_pdep_rpa, its result class and the command's pdep-rpa kind on water.

The energies are checked against the engine's own untruncated RI-dRPA check and the
plasmon formula in the C++ tests; here the Python face: arguments, defaults, the
result's members, the scree plot and the report.
"""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import quelix
from conftest import WATER_XYZ as WATER


@pytest.fixture(scope="module")
def water():
    return (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("cc-pvdz"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


@pytest.fixture(scope="module")
def result(water):
    return quelix.run_pdep_rpa(*water, run_diagnostics=True)


def test_energies_members_and_text(result):
    r = result
    assert r.total_energy == r.rhf_energy + r.e_rpa
    assert r.rhf_energy == pytest.approx(-76.02677205, abs=1e-7)
    # The truncated energy lies just above the untruncated check.
    assert r.e_rpa_dft_diag < r.e_rpa < r.e_rpa_dft_diag + 1e-6
    m = r.n_eigenpotentials
    assert r.eigenvalues_static.shape == (m,)
    assert r.eigenpotentials.shape == (84, m)
    assert r.eigenvalues_freq.shape == (40, m)
    assert r.quad_freqs.shape == r.quad_weights.shape == (40,)
    assert np.all(np.diff(r.eigenvalues_static) <= 0)
    assert r.eigensolver_converged is True
    a = r.eigenvalues_static
    a[0] = 0.0
    assert r.eigenvalues_static[0] != 0.0
    assert str(r).startswith("PDEP-RPA Total Energy: ")
    assert str(r).endswith("eigenpotentials, converged: true)")
    assert repr(r) == ("PdepRpaResult(total_energy=%.10f, e_rpa=%.10f, n_eigenpotentials=%d)"
                       % (r.total_energy, r.e_rpa, m))


def test_defaults_and_keyword_checks(water, capfd):
    r = quelix.run_pdep_rpa(*water, n_quad=8, quadrature="MM", u0=0.7)
    assert r.e_rpa_dft_diag is None
    assert r.quad_freqs.shape == (8,)
    assert "warning: u0 is ignored by quadrature='minimax'" in capfd.readouterr().err
    with pytest.raises(ValueError, match=r'^quadrature: unknown quadrature scheme "foo"; expected'):
        quelix.run_pdep_rpa(*water, quadrature="Foo")
    with pytest.raises(RuntimeError, match=r"^chi0_sparsity: distance cutoff '@' is only valid"):
        quelix.run_pdep_rpa(*water, chi0_sparsity="dense@5")
    with pytest.raises(TypeError, match="run_diagnostics"):
        quelix.run_pdep_rpa(*water, run_diagnostics=None)
    with pytest.raises(RuntimeError, match="freezes all 5 occupied orbitals"):
        quelix.run_pdep_rpa(*water, frozen_core=5)


def test_scree_plot_writes_a_png(result, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "scree.png"
    assert result.save_scree_plot(str(path)) is None
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(TypeError, match="path"):
        result.save_scree_plot(3)


def run_command(tmp_path, rpa_lines, env=None):
    (tmp_path / "w.xyz").write_text("3\nwater\n" + WATER.split("\n", 2)[2])
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "cc-pvdz"\n[method]\nkind = "pdep-rpa"\n'
        "[rpa]\n" + rpa_lines)
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), "in.toml"], cwd=tmp_path,
                          capture_output=True, text=True, env=full_env)


def test_command_report_cubes_and_timing(tmp_path):
    p = run_command(tmp_path, "run_diagnostics = true\nexport_eigpot_prefix = \"w\"\n"
                    "export_eigpot_count = 1\ncube_spacing = 0.6\n", {"QUELIX_TIMING": "1"})
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "PDEP-RPA/cc-pvdz (aux: cc-pvdz-ri) on w.xyz"
    assert lines[2].startswith("RHF energy:            ") and lines[2].endswith(" Hartree")
    assert lines[3].startswith("RPA correlation:       ")
    assert lines[5].startswith("Eigenpotentials kept:  ")
    assert lines[6].startswith("RI-dRPA check:         ")
    assert lines[8].startswith("  wrote w_eigpot_000.cube (λ(0)=")
    assert (tmp_path / "w_eigpot_000.cube").read_text().startswith("Quelix generated cube file\n")
    timing = [l for l in p.stderr.splitlines() if l.startswith("[timing] ")]
    assert [l.split()[1] for l in timing] == [
        "pdep:rpa_intermediates(ERI3+metric+MOtransform)", "pdep:eigensolve(Davidson/Lanczos)",
        "pdep:freq_quad(lambda+invdielectric)"]


# Grid settings that give an empty or endless grid are refused before the computation.
@pytest.mark.parametrize("line, text", [
    ("cube_spacing = nan", "cube_spacing = NaN is not a grid spacing"),
    ("cube_spacing = -0.2", "cube_spacing = -0.2 is not a grid spacing"),
    ("cube_spacing = 0.0", "cube_spacing = 0 is not a grid spacing"),
    ("cube_spacing = inf", "cube_spacing = inf is not a grid spacing"),
    ("cube_margin = nan", "cube_margin = NaN is not a grid margin"),
    ("cube_margin = -10.0", "cube_margin = -10 is not a grid margin"),
    ("cube_margin = inf", "cube_margin = inf is not a grid margin"),
])
def test_command_refuses_unusable_cube_grids(tmp_path, line, text):
    p = run_command(tmp_path, f'export_eigpot_prefix = "w"\n{line}\n')
    assert p.returncode == 1
    domain = "> 0" if "spacing" in line else ">= 0"
    assert p.stderr.splitlines()[-1] == (
        f"config error: [rpa] {text}: it must be finite and {domain} (bohr)")
    assert "RPA correlation" not in p.stdout
    assert sorted(f.name for f in tmp_path.iterdir()) == ["in.toml", "w.xyz"]


# A cube that cannot be written fails the run and leaves no file; a full disk (the
# writer's test switch) keeps the cube that was there byte for byte.
@pytest.mark.parametrize("prefix, why", [
    ("no/such/dir/w", 'its directory "no/such/dir" cannot be used: No such file or directory'),
    ("plain/w", '"plain" is not a directory'),
])
def test_command_cube_targets_that_cannot_be_written_are_refused_before_the_work(tmp_path, prefix,
                                                                                  why):
    (tmp_path / "plain").write_text("x")
    p = run_command(tmp_path, f'export_eigpot_prefix = "{prefix}"\nexport_eigpot_count = 2\n'
                    "cube_spacing = 0.6\n")
    assert p.returncode == 1, p.stderr
    assert p.stderr.splitlines()[-1] == (
        f'error: [rpa] export_eigpot_prefix: refusing to write "{prefix}_eigpot_000.cube": {why}')
    assert p.stdout == ""


# Targets the advance check cannot foresee fail when they are written.
@pytest.mark.parametrize("prefix, env, reason", [
    ("/proc/w", {}, "No such file or directory"),
    ("w", {"QUELIX_TEST_WRITE_LIMIT": "2000"}, "No space left on device"),
])
def test_command_cube_write_failures_end_with_status_1(tmp_path, prefix, env, reason):
    (tmp_path / "plain").write_text("x")
    old = "an earlier cube\n" * 10
    (tmp_path / "w_eigpot_000.cube").write_text(old)
    p = run_command(tmp_path, f'export_eigpot_prefix = "{prefix}"\nexport_eigpot_count = 2\n'
                    "cube_spacing = 0.6\n", env)
    assert p.returncode == 1, p.stderr
    err = p.stderr.splitlines()
    for i in range(2):
        assert f"  warning: failed to write {prefix}_eigpot_00{i}.cube: IO Error: {reason}" in err
    assert err[-1] == "error: 2 eigenpotential cube files could not be written"
    assert "Exporting 2 eigenpotential cubes" in p.stdout and "wrote" not in p.stdout
    assert sorted(f.name for f in tmp_path.iterdir()) == [
        "in.toml", "plain", "w.xyz", "w_eigpot_000.cube"]
    assert (tmp_path / "w_eigpot_000.cube").read_text() == old


def test_command_budget_refusal(tmp_path):
    p = run_command(tmp_path, "", {"QUELIX_MEM_BUDGET_GB": "0.001"})
    assert p.returncode == 1
    assert "PDEP-RPA preflight (naux=84, nocc=5, nvir=19, n_workers=" in p.stderr


@pytest.mark.parametrize("basis", ["sto-3g", "6-31g"])
def test_a_tight_boys_screen_keeps_the_dense_energy(basis):
    # In a minimal basis an orbital sits on few shells by symmetry; its (P|ia) still
    # runs over every shell the virtual space reaches.
    args = (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled(basis),
            quelix.BasisSet.bundled("cc-pvdz-ri"))
    dense = quelix.run_pdep_rpa(*args).e_rpa
    screened = quelix.run_pdep_rpa(*args, chi0_sparsity="boys:1e-12")
    assert screened.eigensolver_converged
    assert screened.e_rpa == pytest.approx(dense, abs=1e-9)


def test_the_screened_lanczos_path_converges_quietly(water, capfd):
    dense = quelix.run_pdep_rpa(*water).e_rpa
    r = quelix.run_pdep_rpa(*water, chi0_sparsity="boys")
    err = capfd.readouterr().err
    assert r.eigensolver_converged
    assert "warning" not in err.lower(), err
    assert r.e_rpa == pytest.approx(dense, abs=1e-5)


def test_the_screening_radius_changes_what_is_kept(water):
    wide = quelix.run_pdep_rpa(*water, chi0_sparsity="boys:1e-3").e_rpa
    assert quelix.run_pdep_rpa(*water, chi0_sparsity="boys:1e-3@1000").e_rpa == wide
    assert quelix.run_pdep_rpa(*water, chi0_sparsity="boys:1e-3@0.1").e_rpa != wide


# The frequency rule and the eigenvalue table grow with n_quad: every entry's memory
# preflight refuses a count whose tables exceed the budget, naming the count, before the
# screening is computed (the preflight's sizes saturate, so 2^64 - 1 is refused as well).
def preflight_refusal(n_quad, budget):
    return re.compile(r"General error: (U-)?PDEP-RPA preflight \(naux=\d+, .*n_quad=" +
                      str(n_quad) + r"\) requires [0-9.]+ GB; budget is " + re.escape(budget))


@pytest.mark.parametrize("entry, extra", [
    ("run_pdep_rpa", ()), ("run_tdhf_static_polarizability", ("B3LYP",)), ("run_gw", ()),
    ("run_u_gw", ()), ("run_bse_tda", ())])
@pytest.mark.parametrize("n_quad", [10**9, 2**64 - 1])
def test_a_huge_node_count_is_refused_by_the_memory_preflight(entry, extra, n_quad):
    args = (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("sto-3g"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))
    with pytest.raises(RuntimeError) as e:
        getattr(quelix, entry)(*args, *extra, n_quad=n_quad, memory_budget_gb=0.5)
    assert preflight_refusal(n_quad, "0.54 GB").match(str(e.value)), str(e.value)


# TOML integers are signed 64-bit: 2^63 - 1 is the largest the file holds.
@pytest.mark.parametrize("n_quad", [10**9, 2**63 - 1])
def test_command_huge_node_count_is_refused_by_the_memory_preflight(tmp_path, n_quad):
    p = run_command(tmp_path, f"n_quad = {n_quad}\n", {"QUELIX_MEM_BUDGET_GB": "2"})
    assert p.returncode == 1, p.stderr
    last = p.stderr.splitlines()[-1]
    assert last.startswith("error: ") and preflight_refusal(n_quad, "2.15 GB").match(last[7:]), \
        p.stderr


@pytest.mark.parametrize("entry, extra", [
    ("run_pdep_rpa", ()), ("run_tdhf_static_polarizability", ("B3LYP",)), ("run_gw", ()),
    ("run_u_gw", ()), ("run_bse_tda", ())])
def test_more_than_a_thousand_nodes_run(entry, extra):
    # Water in STO-3G: 1001 Gauss–Legendre nodes, past the cap the entries once had, run;
    # the frequency integral has long converged, so the energy of run_pdep_rpa is that of
    # 200 nodes to 1e-9 Eh.
    args = (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("sto-3g"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))
    r = getattr(quelix, entry)(*args, *extra, n_quad=1001)
    if entry == "run_pdep_rpa":
        assert r.e_rpa == pytest.approx(quelix.run_pdep_rpa(*args, n_quad=200).e_rpa, abs=1e-9)


def test_command_more_than_a_thousand_nodes_run(tmp_path):
    p = run_command(tmp_path, "n_quad = 1001\n")
    assert p.returncode == 0, p.stderr
    assert "RPA correlation:" in p.stdout


@pytest.mark.parametrize("line, text", [
    ('c6_source = "bogus"', 'config error: [rpa] unknown c6_source "bogus"'),
    ('c6_partition = "voronoi"', "config error: [rpa] "),
])
def test_command_refuses_a_bad_c6_choice_before_any_work(tmp_path, line, text):
    # The bundle computes C6 last; its choice is refused before the SCF, the RPA energy
    # and every other property are computed.
    p = run_command(tmp_path, f'export_npz = "out.npz"\n{line}\n')
    assert p.returncode == 1, p.stderr
    assert p.stderr.splitlines()[-1].startswith(text), p.stderr
    assert "SCF" not in p.stderr and p.stdout == ""
    assert not (tmp_path / "out.npz").exists()
