"""COSMO runs of the `quelix` command: the [cosmo] table reaches the SCF."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))

pytestmark = pytest.mark.skipif(
    not os.path.isfile(BIN) or not os.access(BIN, os.X_OK),
    reason=f"the quelix launcher {BIN} does not exist (built with the Python module)",
)


def energy_of(p):
    assert p.returncode == 0, p.stderr
    line = [l for l in p.stdout.splitlines() if l.startswith("  energy     = ")][0]
    return float(line.split()[2])


def run(*args):
    return subprocess.run([BIN, *args], cwd=ROOT, capture_output=True, text=True, timeout=600,
                          check=False)


def test_cosmo_water_solvation_energy(tmp_path):
    # NWChem 7.0.2, same geometry (bohr) and basis, cosmo { dielec 78.39; radius 1.7784
    # 1.404 1.404; minbem 4; maxbem 4 }: electrostatic solvation energy -0.0096805744
    # hartree (-6.07 kcal/mol); the models' surfaces and dielectric scalings differ.
    gas = energy_of(run("examples/water-rhf.toml"))
    wet = energy_of(run("examples/water-cosmo.toml"))
    assert (wet - gas) / -0.0096805744 == pytest.approx(1.0, abs=0.05)


def test_cosmo_settings_are_checked_by_the_scf(tmp_path):
    text = (ROOT / "examples" / "water-cosmo.toml").read_text().replace(
        "epsilon = 78.39", "epsilon = 1.0")
    path = tmp_path / "in.toml"
    path.write_text(text)
    p = run(str(path))
    assert p.returncode == 1
    assert "cosmo: epsilon must be finite and > 1.0, got 1" in p.stderr


def test_cosmo_report_gives_the_solvation_energy():
    # The reaction-field energy is part of the total: without it the solvated density's
    # energy in vacuo remains, which the gas-phase SCF minimises, so it lies above the
    # gas energy; the net lowering is smaller than the reaction-field energy by that
    # distortion cost.
    gas = energy_of(run("examples/water-rhf.toml"))
    p = run("examples/water-cosmo.toml")
    wet = energy_of(p)
    lines = [l for l in p.stdout.splitlines() if l.startswith("  solvation  = ")]
    assert len(lines) == 1, p.stdout
    assert lines[0].endswith(" Hartree (COSMO, in the energy)")
    solvation = float(lines[0].split()[2])
    assert solvation < wet - gas < 0.0
    assert 0.0 < (wet - solvation) - gas < 0.2 * abs(solvation)
    # The gas-phase report has no such line.
    assert "solvation" not in run("examples/water-rhf.toml").stdout
