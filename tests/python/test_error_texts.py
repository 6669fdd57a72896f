"""Texts a user reads for settings no answer can come from: a cube spacing no grid can
hold, a charge no molecule can have, an infinite memory budget from the environment."""

import os
import subprocess

import pytest

from conftest import BIN, WATER_XYZ, needs_command


def run(tmp_path, sections, env=None):
    (tmp_path / "w.xyz").write_text(WATER_XYZ)
    (tmp_path / "in.toml").write_text('[molecule]\nxyz = "w.xyz"\n' + sections)
    return subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, check=False,
                          env=dict(os.environ, QUELIX_NUM_THREADS="2", **(env or {})))


@needs_command
def test_a_cube_spacing_no_grid_can_hold_is_refused_before_any_work(tmp_path):
    p = run(tmp_path, '[basis]\nname = "cc-pvdz"\n[method]\nkind = "pdep-rpa"\n'
                      '[rpa]\nexport_eigpot_prefix = "w"\ncube_spacing = 1e-300\n')
    assert p.returncode == 1
    assert p.stderr.splitlines()[-1] == (
        "config error: [rpa] cube_spacing = 1e-300 is finer than any cube can hold: it must be "
        "at least 0.001 (bohr)")
    assert "npts" not in p.stderr and "RPA correlation" not in p.stdout


@needs_command
def test_a_charge_no_molecule_can_have_is_refused(tmp_path):
    p = run(tmp_path, 'charge = -2147483648\n[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n')
    assert p.returncode == 1
    assert ("charge gives 2147483658 electrons, more than any molecule can hold (at most "
            "2147483647)") in p.stderr, p.stderr
    assert "-2147483646" not in p.stderr + p.stdout


@needs_command
def test_an_infinite_budget_from_the_environment_is_refused_as_in_the_input(tmp_path):
    p = run(tmp_path, '[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n',
            env={"QUELIX_MEM_BUDGET_GB": "inf"})
    assert p.returncode == 0, p.stderr
    assert "[config] QUELIX_MEM_BUDGET_GB: must be finite; using default automatic" in p.stderr
    assert "17179869184" not in p.stderr
