"""Fermi smearing holds the electron count for every width: water's 0.7 Eh gap is
many widths wide for any sigma <= 1e-3, so the smeared run must land on the aufbau
(unsmeared) energy with ten electrons in its density. A Fermi-level search that
stops at a fixed bracket width settles on the LUMO below sigma ~ 1e-17 and fills it
(-73.189 Eh "converged" with 12 electrons); these widths catch that."""

import os
import pathlib
import subprocess

import pytest

quelix = pytest.importorskip("quelix")

ROOT = pathlib.Path(__file__).resolve().parents[2]
WATER = "3\n\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n"
WIDTHS = [1e-3, 1e-8, 1e-12, 1e-17, 1e-20, 1e-100, 1e-300]
TIGHT = dict(energy_conv=1e-10, density_conv=1e-8)


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("sto-3g")


@pytest.fixture(scope="module")
def aufbau(water):
    return quelix.run_rhf(*water, **TIGHT)


@pytest.mark.parametrize("sigma", WIDTHS)
def test_a_narrow_smearing_gives_the_aufbau_state(water, aufbau, sigma):
    r = quelix.run_rhf(*water, smearing_sigma=sigma, **TIGHT)
    assert r.converged
    assert r.energy == pytest.approx(aufbau.energy, abs=1e-8)
    # Neutral: the Mulliken charges sum to zero exactly when the density holds the
    # molecule's ten electrons.
    assert sum(quelix.mulliken_charges(*water, r)) == pytest.approx(0.0, abs=1e-8)


def command_energy(tmp_path, sigma_text):
    (tmp_path / "w.xyz").write_text(WATER.replace("\n\n", "\nwater\n", 1))
    scf = f"[scf]\nenergy_conv = 1e-10\ndensity_conv = 1e-8\n{sigma_text}"
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n' + scf)
    binary = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))
    p = subprocess.run([binary, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=300, check=False)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[3] == "  converged  = true"
    return float(lines[4].split()[2])


@pytest.mark.parametrize("sigma", ["1e-3", "1e-20", "1e-300"])
def test_the_command_smears_to_the_aufbau_state(tmp_path, aufbau, sigma):
    plain = command_energy(tmp_path, "")
    assert plain == pytest.approx(aufbau.energy, abs=1e-9)
    assert command_energy(tmp_path, f"smearing_sigma = {sigma}\n") == pytest.approx(plain,
                                                                                   abs=1e-9)
