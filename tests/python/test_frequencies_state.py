"""Frequencies whose displaced points all stay on the electronic state of the undisplaced
geometry, through both fronts: run_frequencies and the command's frequencies task."""
import subprocess

import pytest

quelix = pytest.importorskip("quelix")
from conftest import BIN, needs_command

# NH2 in its quartet over STO-3G: several unrestricted and restricted open-shell
# solutions lie within a few mEh of each other, and a displaced point that searches
# afresh for the lowest one lands on another state than its neighbours (the Hessian
# then had an asymmetry of 82.8 Eh/bohr^2 and modes of -49878 and 18877 cm^-1).
NH2_QUARTET_XYZ = "3\nNH2\nN 0.0 0.0 0.1488\nH 0.0 0.8012 -0.5208\nH 0.0 -0.8012 -0.5208\n"


def command_modes(tmp_path, kind):
    (tmp_path / "m.xyz").write_text(NH2_QUARTET_XYZ)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "m.xyz"\nmultiplicity = 4\n[basis]\nname = "sto-3g"\n'
        f'[method]\nkind = "{kind}"\ntask = "frequencies"\n')
    p = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.split("\n  mode   frequency (cm^-1)\n")[1].split("\n\n")[0].splitlines()
    return [float(l.split()[1]) for l in lines]


# The two fronts are two routes to one Hessian (their SCF settings differ, which moves
# the modes by well under 0.1 cm^-1 on one state; a hop moves them by thousands); on
# one state the Hessian is symmetric to the truncation error of central differences
# (2e-3 Eh/bohr^2 at the default delta here; the hop gave 82.8).
@needs_command
@pytest.mark.parametrize("reference", ["uhf", "rohf"])
def test_quartet_amidogen_stays_on_one_state_in_both_fronts(tmp_path, reference):
    mol = quelix.Molecule.from_xyz_string(NH2_QUARTET_XYZ, 0, 4)
    r = quelix.run_frequencies(mol, "sto-3g", reference=reference)
    assert r.asymmetry < 5e-3
    assert len(r.frequencies) == 3
    # The quartet is not bound in the bend at this (doublet) geometry: one imaginary
    # mode, the same on both fronts.
    assert r.frequencies[0] < 0.0 < r.frequencies[1], list(r.frequencies)
    assert command_modes(tmp_path, reference) == pytest.approx(list(r.frequencies), abs=0.1)
