"""Molecule: XYZ reading and writing, units, ghosts, electron count, refusals."""

import math

import pytest

import quelix
from conftest import WATER_COORDS, WATER_XYZ as WATER, water_xyz

BOHR = 1.8897261245650618
H2 = "2\nH2\nH 0 0 0\nH 0 0 0.74\n"


def test_h2_counts_units_and_repulsion():
    mol = quelix.Molecule.from_xyz_string(H2)
    assert mol.natoms() == 2
    assert mol.nelec() == 2
    assert mol.coords_bohr()[1][2] == 0.74 * BOHR
    assert mol.nuclear_repulsion() == 1.0 / (0.74 * BOHR)
    assert mol.nuclear_repulsion() == 0.7151043390810812
    assert mol.symbols() == ["H", "H"]
    assert mol.atomic_numbers() == [1, 1]
    assert mol.is_ghost() == [False, False]


def test_coords_are_bohr_divided_exactly():
    mol = quelix.Molecule.from_xyz_string(WATER)
    for ang, bohr in zip(mol.coords(), mol.coords_bohr()):
        assert isinstance(ang, tuple) and isinstance(bohr, tuple)
        assert ang == tuple(b / BOHR for b in bohr)
    # Reading and writing back in Angstrom stays within about one ulp.
    assert mol.coords()[1][1] == pytest.approx(WATER_COORDS[1][1], rel=0, abs=1e-15)


def test_water_repulsion_against_pair_sum():
    mol = quelix.Molecule.from_xyz_string(WATER)
    z = mol.atomic_numbers()
    r = mol.coords_bohr()
    expected = 0.0
    for i in range(3):
        for j in range(i + 1, 3):
            expected += z[i] * z[j] / math.dist(r[i], r[j])
    assert mol.nuclear_repulsion() == pytest.approx(expected, rel=1e-15)
    # psi4 1.3.2, geometry in bohr (factor 1.8897261245650618), symmetry c1, no_com,
    # no_reorient: nuclear_repulsion_energy() = 9.189533762934902.
    assert mol.nuclear_repulsion() == pytest.approx(9.189533762934902, rel=1e-14)


def test_members_return_new_objects():
    mol = quelix.Molecule.from_xyz_string(WATER)
    first = mol.symbols()
    first.append("X")
    assert mol.symbols() == ["O", "H", "H"]
    assert mol.coords() is not mol.coords()


def test_ghost_atoms_carry_no_charge_or_electrons():
    text = water_xyz(ghosts=(0,))
    mol = quelix.Molecule.from_xyz_string(text)
    assert mol.symbols() == ["O", "H", "H"]
    assert mol.atomic_numbers() == [8, 1, 1]
    assert mol.is_ghost() == [True, False, False]
    assert mol.nelec() == 2
    assert mol.nuclear_repulsion() == 1.0 / (2 * WATER_COORDS[1][1] * BOHR)
    # The ghost marker is written, so the round trip keeps the ghost.
    text_out = mol.to_xyz_string()
    assert text_out.split("\n")[2].startswith("@O ")
    back = quelix.Molecule.from_xyz_string(text_out)
    assert back.is_ghost() == [True, False, False]
    assert back.symbols() == ["O", "H", "H"]
    assert back.nelec() == 2
    assert back.coords() == mol.coords()


def test_element_symbols_ignore_case_and_keep_the_label():
    mol = quelix.Molecule.from_xyz_string("1\n\ncl 0 0 0\n", 0, 2)
    assert mol.atomic_numbers() == [17]
    assert mol.symbols() == ["cl"]


def test_to_xyz_string_layout_and_round_trip():
    mol = quelix.Molecule.from_xyz_string(WATER, charge=0, multiplicity=1)
    text = mol.to_xyz_string()
    lines = text.split("\n")
    assert text.endswith("\n")
    assert lines[0] == "3"
    assert lines[1] == "charge=0 multiplicity=1"
    assert lines[2] == "O  " + "".join(" " + f"{x:18.12f}" for x in WATER_COORDS[0])
    for line in lines[2:5]:
        assert len(line) == 60
    back = quelix.Molecule.from_xyz_string(text)
    for a, b in zip(back.coords(), mol.coords()):
        for x, y in zip(a, b):
            assert abs(x - y) < 1e-12
    ion = quelix.Molecule.from_xyz_string("1\n\nH 0 0 0\n", charge=-1, multiplicity=1)
    assert ion.to_xyz_string().split("\n")[1] == "charge=-1 multiplicity=1"


def test_multi_frame_text_gives_the_first_frame():
    text = H2 + "2\nsecond\nH 0 0 0\nH 0 0 1.0\n"
    mol = quelix.Molecule.from_xyz_string(text)
    assert mol.coords_bohr()[1][2] == 0.74 * BOHR


def test_crlf_lines_and_empty_molecule():
    mol = quelix.Molecule.from_xyz_string("2\r\n\r\nH 0 0 0\r\nH 0 0 0.74\r\n")
    assert mol.natoms() == 2
    empty = quelix.Molecule.from_xyz_string("0\n\n")
    assert empty.natoms() == 0
    assert empty.nuclear_repulsion() == 0.0


@pytest.mark.parametrize("text, message", [
    ("", "XYZ parse error: empty file"),
    ("x\n\n", "XYZ parse error: bad atom count: invalid digit found in string"),
    ("1\n\nAu 0 0 0\n",
     'XYZ parse error: unknown element "Au" at atom 0 (elements beyond Xe are not supported)'),
    ("1\n\nXx 0 0 0\n", 'XYZ parse error: unknown element "Xx" at atom 0'),
    ("2\n\nH 0 0 0\n", "XYZ parse error: expected 2 atoms, got 1"),
    ("1\n\nHe nan 0 0\n", "XYZ parse error: atom 0 x: coordinate nan is not a finite number"),
    ("1\n\nHe 1e999 0 0\n", "XYZ parse error: atom 0 x: coordinate 1e999 is not a finite number"),
    ("2\n\nHe 0 0 0\nHe 0 0 0\n",
     "XYZ parse error: atoms 0 and 1 are at the same position (the nuclear repulsion would be "
     "infinite)"),
])
def test_reading_errors_raise_value_error(text, message):
    with pytest.raises(ValueError) as err:
        quelix.Molecule.from_xyz_string(text)
    assert str(err.value) == message


def test_inconsistent_multiplicity_from_text_and_file(tmp_path):
    head = "General error: inconsistent charge/multiplicity: 2 electrons with multiplicity 2"
    with pytest.raises(ValueError) as err:
        quelix.Molecule.from_xyz_string(H2, 0, 2)
    assert str(err.value).startswith(head)
    path = tmp_path / "h2.xyz"
    path.write_text(H2)
    with pytest.raises(IOError) as err:
        quelix.Molecule.from_xyz(str(path), multiplicity=2)
    assert type(err.value) is OSError
    assert str(err.value).startswith(head)
    mol = quelix.Molecule.from_xyz(str(path))
    assert mol.nuclear_repulsion() == 0.7151043390810812


def test_missing_file_raises_os_error(tmp_path):
    missing = tmp_path / "none.xyz"
    with pytest.raises(OSError) as err:
        quelix.Molecule.from_xyz(str(missing))
    assert str(err.value).startswith(f'General error: cannot read xyz file "{missing}": ')


def test_argument_conversion_errors(tmp_path):
    path = tmp_path / "h2.xyz"
    path.write_text(H2)
    with pytest.raises(TypeError, match="argument 'path': "):
        quelix.Molecule.from_xyz(path)
    with pytest.raises(OverflowError):
        quelix.Molecule.from_xyz_string(H2, 0, -1)
    with pytest.raises(OverflowError):
        quelix.Molecule.from_xyz_string(H2, 2**31, 1)
    with pytest.raises(TypeError, match="argument 'charge': "):
        quelix.Molecule.from_xyz_string(H2, 0.0)
    with pytest.raises(TypeError):
        quelix.Molecule.from_xyz_string()
    with pytest.raises(TypeError):
        quelix.Molecule.from_xyz_string(H2, 0, 1, 5)
    with pytest.raises(TypeError):
        quelix.Molecule.from_xyz_string(H2, spin=1)
    with pytest.raises(TypeError):
        quelix.Molecule.from_xyz_string(H2, s=H2)
    # None means the default.
    mol = quelix.Molecule.from_xyz_string(s=H2, charge=None, multiplicity=None)
    assert mol.nelec() == 2


def test_class_surface():
    mol = quelix.Molecule.from_xyz_string(H2)
    with pytest.raises(TypeError) as err:
        quelix.Molecule()
    assert str(err.value) == "No constructor defined for Molecule"
    assert quelix.Molecule.natoms.__text_signature__ == "($self)"
    assert quelix.Molecule.from_xyz.__text_signature__ == "(path, charge=0, multiplicity=1)"
    assert quelix.Molecule.from_xyz_string.__text_signature__ == "(s, charge=0, multiplicity=1)"
    assert "Bohr" in quelix.Molecule.__doc__
    assert repr(mol) == object.__repr__(mol)
    assert str(mol) == repr(mol)
    with pytest.raises(AttributeError):
        mol.charge = 1
    with pytest.raises(TypeError) as err:
        quelix.Molecule.natoms(quelix.BasisSet.bundled("sto-3g"))
    assert str(err.value) == "'BasisSet' object cannot be converted to 'Molecule'"
    with pytest.raises(TypeError):
        mol.natoms(1)
