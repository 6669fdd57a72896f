"""Both fronts start an SCF from the same defaults: the Python entry called without a
keyword and the command run without an [scf] key take the same iterations to the same
energy. QUELIX_BIN names the launcher (ctest sets it to build/bin/quelix)."""

import subprocess

import pytest

import quelix
from conftest import BIN, WATER_XYZ, needs_command

pytestmark = needs_command

HYDROXYL_XYZ = "2\nhydroxyl\nO 0 0 0\nH 0 0 0.97\n"

CASES = [
    # kind, Python entry, geometry, multiplicity
    ("rhf", quelix.run_rhf, WATER_XYZ, 1),
    ("uhf", quelix.run_uhf, HYDROXYL_XYZ, 2),
    ("rohf", quelix.run_rohf, HYDROXYL_XYZ, 2),
]


def command_report(tmp_path, kind, xyz, multiplicity):
    (tmp_path / "mol.xyz").write_text(xyz)
    path = tmp_path / "in.toml"
    path.write_text(f'[molecule]\nxyz = "{tmp_path / "mol.xyz"}"\nmultiplicity = {multiplicity}\n'
                    f'[basis]\nname = "sto-3g"\n[method]\nkind = "{kind}"\n')
    p = subprocess.run([BIN, str(path)], capture_output=True, text=True, timeout=600,
                       check=False)
    assert p.returncode == 0, p.stderr
    fields = {}
    for line in p.stdout.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            fields[key.strip()] = value.strip()
    return fields


@pytest.mark.parametrize("kind, entry, xyz, multiplicity", CASES, ids=[c[0] for c in CASES])
def test_the_entry_and_the_command_run_the_same_defaults(tmp_path, kind, entry, xyz,
                                                          multiplicity):
    mol = quelix.Molecule.from_xyz_string(xyz, 0, multiplicity)
    r = entry(mol, quelix.BasisSet.bundled("sto-3g"))
    report = command_report(tmp_path, kind, xyz, multiplicity)
    assert report["converged"] == "true"
    assert int(report["iterations"]) == r.iterations
    assert report["energy"] == f"{r.energy:.10f} Hartree"
