"""What the command checks in its input before any SCF: a fitting set that lacks an element
of the molecule is refused, naming the key and the set, as the Python entry refuses it; a
key the run does not read is named by one warning; the eigenvalue cap of GW is refused
only where the eigenvalues are iterated. -v prints every SCF iteration on standard output,
so an empty standard output shows that no SCF ran."""
import subprocess

import pytest

from conftest import BIN, WATER_XYZ, needs_command

SCH_XYZ = "2\nScH\nSc 0.0 0.0 0.0\nH 0.0 0.0 1.8\n"
KH_XYZ = "2\nKH\nK 0.0 0.0 0.0\nH 0.0 0.0 2.24\n"


def command(tmp_path, body, xyz=WATER_XYZ, args=("-v",)):
    (tmp_path / "m.xyz").write_text(xyz)
    (tmp_path / "in.toml").write_text('[molecule]\nxyz = "m.xyz"\n' + body)
    return subprocess.run([BIN, *args, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)


FITTING_SETS = [
    # cc-pVTZ-RIFIT has no scandium; cc-pVDZ-RI (the default) no potassium.
    ("ScH", SCH_XYZ, "cc-pvtz", '[mp2]\nauxbasis = "cc-pvtz-rifit"\n', "rimp2",
     'error: [mp2] auxbasis = "cc-pvtz-rifit": ', "Z=21"),
    ("KH", KH_XYZ, "def2-svp", "", "rimp2",
     'error: [mp2] auxbasis unset, the default "cc-pvdz-ri": ', "Z=19"),
    ("KH response", KH_XYZ, "def2-svp", "", "gw",
     'error: [rpa] auxbasis unset, the default "cc-pvdz-ri": ', "Z=19"),
]


@pytest.mark.parametrize("case, xyz, basis, mp2, kind, head, element", FITTING_SETS,
                         ids=[c[0] for c in FITTING_SETS])
@needs_command
def test_a_fitting_set_without_an_element_is_refused_before_the_scf(
        tmp_path, case, xyz, basis, mp2, kind, head, element):
    p = command(tmp_path, f'[basis]\nname = "{basis}"\n[method]\nkind = "{kind}"\n' + mp2, xyz)
    assert p.returncode == 1, p.stderr
    assert p.stdout == ""
    last = p.stderr.splitlines()[-1]
    assert last.startswith(head), p.stderr
    assert element in last, p.stderr


def test_the_python_entry_refuses_the_same_fitting_set():
    import quelix
    mol = quelix.Molecule.from_xyz_string(SCH_XYZ)
    with pytest.raises(Exception, match="Z=21"):
        quelix.run_rimp2(mol, quelix.BasisSet.bundled("cc-pvtz"),
                         quelix.BasisSet.bundled("cc-pvtz-rifit"))


def warnings_of(stderr):
    return [line for line in stderr.splitlines() if line.startswith("warning: ")]


@needs_command
def test_each_unread_key_is_named_once_and_the_run_goes_on(tmp_path):
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n'
                '[mp2]\nauxbasis = "cc-pvdz-ri"\n[gw]\nmethod = "evgw"\n'
                '[dft]\ngrid_prune = "flat"\n', args=())
    assert p.returncode == 0, p.stderr
    named = [w.split(" is not read")[0] for w in warnings_of(p.stderr)]
    assert named == ["warning: [mp2] auxbasis", "warning: [gw] method",
                     "warning: [dft] grid_prune"], p.stderr


@needs_command
@pytest.mark.parametrize("method, refused", [(None, False), ("g0w0", False), ("evgw0", True)])
def test_the_eigenvalue_cap_is_refused_only_where_it_is_read(tmp_path, method, refused):
    gw = "[gw]\n" + (f'method = "{method}"\n' if method else "") + "max_ev_iter = 0\n"
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n[method]\nkind = "gw"\n' + gw, args=())
    if refused:
        assert p.returncode == 1, p.stderr
        assert p.stdout == ""
        last = [line for line in p.stderr.splitlines() if line.strip()][-1]
        want = '[gw] max_ev_iter = 0: outside the key\'s domain for method.kind = "gw": ≥ 1'
        assert last.startswith(want), p.stderr
    else:
        assert p.returncode == 0, p.stderr
        assert any(w.startswith("warning: [gw] max_ev_iter is not read with [gw] method")
                   for w in warnings_of(p.stderr)), p.stderr
