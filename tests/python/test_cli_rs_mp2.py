"""The command's rs-mp2-rpa kind: its report block against the Python entry point on
the same reference, the terf cutoff sweep and the refusals of its options."""

import os
import pathlib
import subprocess

import pytest

quelix_module = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))

pytestmark = pytest.mark.skipif(
    not os.path.isfile(BIN) or not os.access(BIN, os.X_OK),
    reason=f"the quelix launcher {BIN} does not exist (built with the Python module)",
)


def run(tmp_path, mp2=""):
    (tmp_path / "water.xyz").write_text(WATER)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "water.xyz"\n[basis]\nname = "sto-3g"\n'
        f'[method]\nkind = "rs-mp2-rpa"\n[mp2]\n{mp2}')
    return subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600, check=False)


def value(out, label):
    for line in out.splitlines():
        if line.startswith(f"  {label}"):
            return float(line.split("=")[-1].split()[0])
    raise AssertionError(f"{label} not in {out}")


def test_default_erf_block_matches_the_python_entry(tmp_path):
    p = run(tmp_path)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert "RS-MP2-RPA/sto-3g (aux: cc-pvdz-ri, ω=0.420 Å⁻¹) on water.xyz" in lines
    assert "RS-MP2-RPA [erf split] (ω = 0.420 Å⁻¹ = 0.2223 Bohr⁻¹)" in lines
    for label in ("E(MP2, Coulomb)      = ", "E(SR-MP2, erfc)      = ", "E(LR-MP2, erf)       = ",
                  "E(dMP2, erf)         = ", "E(dRPA, erf)         = ", "E_corr naive (A)     = ",
                  "E_corr Δ-form (B)    = ", "Total energy         = "):
        assert any(line.startswith("  " + label) for line in lines), label
    mol = quelix_module.Molecule.from_xyz_string(WATER)
    r = quelix_module.run_rs_mp2_rpa(mol, quelix_module.BasisSet.bundled("sto-3g"),
                                     quelix_module.BasisSet.bundled("cc-pvdz-ri"))
    assert value(p.stdout, "E(MP2, Coulomb)") == pytest.approx(r.e_mp2_full, abs=1e-8)
    assert value(p.stdout, "E_corr Δ-form (B)") == pytest.approx(r.e_corr, abs=1e-8)
    assert value(p.stdout, "E(dRPA, erf)") == pytest.approx(r.e_drpa_lr, abs=1e-8)


def test_terf_sweep_merges_and_sorts_its_points(tmp_path):
    p = run(tmp_path, 'attenuator = "terf"\nformulation = "coupled-rings"\n'
                      'r0_sweep = [1.2, 0.9, 1.2]\nr0 = 2.0\n')
    assert p.returncode == 0, p.stderr
    assert "warning: [mp2] r0 is ignored when r0_sweep is set" in p.stderr
    assert "===== r0 sweep point 1/2: r0 = 0.9000 Å =====" in p.stdout
    assert "===== r0 sweep point 2/2: r0 = 1.2000 Å =====" in p.stdout
    assert "RS-MP2-RPA [terf split] (r0 = 0.9000 Å = 1.7008 Bohr, ω = 1/(r0·√2) = 0.4158 Bohr⁻¹)" in p.stdout
    assert p.stdout.count("  E(ΔdRPA, terfc)      = ") == 2
    assert p.stdout.count("  E_corr coupled (T)   = ") == 2


@pytest.mark.parametrize("mp2, error", [
    ('formulation = "Delta-LR"\n',
     'error: unknown [mp2] formulation = "Delta-LR"; expected "delta-lr" or "coupled-rings"'),
    ('attenuator = "TERF"\n', 'error: unknown [mp2] attenuator = "TERF"; expected "erf" or "terf"'),
    ('attenuator = "terf"\nr0_sweep = []\n', "error: [mp2] r0_sweep is empty"),
    ('attenuator = "terf"\nr0_sweep = [0.9, -1.0]\n',
     "error: [mp2] r0_sweep values must be finite and > 0 (got [-1.0, 0.9])"),
    ("r0_sweep = [0.9]\n",
     'error: [mp2] r0_sweep requires attenuator = "terf" (r0 is meaningless for erf)'),
    ("frozen_core = 5\n",
     "error: General error: frozen_core = 5 freezes all 5 occupied orbitals — nothing left to "
     "correlate"),
])
def test_refusals(tmp_path, mp2, error):
    p = run(tmp_path, mp2)
    assert p.returncode == 1
    assert p.stderr.splitlines()[-1] == error
