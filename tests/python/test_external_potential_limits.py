"""Charges on or next to a nucleus, very narrow smeared charges and non-finite charges,
through both fronts."""

import math
import subprocess

import pytest

from conftest import BIN, WATER_XYZ, needs_command

quelix = pytest.importorskip("quelix")

H2_XYZ = "2\nH2\nH 0 0 0\nH 0 0 0.74\n"
TIGHT = dict(energy_conv=1e-12, density_conv=1e-10)


@pytest.fixture(scope="module")
def h2():
    return quelix.Molecule.from_xyz_string(H2_XYZ), quelix.BasisSet.bundled("sto-3g")


def test_a_smeared_charge_through_a_nucleus_is_continuous(h2):
    # The charge moves along x through the first hydrogen: energies are finite and
    # converged, symmetric in the offset, and tend to the value on the nucleus.
    mol, basis = h2
    e = {}
    for dx in (0.0, 1e-9, 1e-6, 1e-3, -1e-3):
        r = quelix.run_rhf(mol, basis, smeared_charges=[(0.5, dx, 0.0, 0.0, 0.6)], **TIGHT)
        assert r.converged and math.isfinite(r.energy), dx
        e[dx] = r.energy
    assert abs(e[1e-3] - e[-1e-3]) < 1e-9
    for dx in (1e-9, 1e-6):
        assert abs(e[dx] - e[0.0]) < 1e-9
    # The energy is even in the offset: its change over 1e-3 bohr is of order 1e-6 Eh.
    assert 0.0 < abs(e[1e-3] - e[0.0]) < 1e-5


def test_narrow_smeared_charges_reach_the_point_charge_limit(water_molecule):
    # Water/cc-pVDZ, charge 0.5 at (3, 0, 1) bohr. The smeared energy approaches the
    # point-charge one as q pi rho w^2 (1e-3 bohr: 3.82e-9 Eh, below the SCF noise from
    # 1e-5 bohr on); before, the fixed screening threshold moved 1e-8 bohr 1.9e-4 Eh away.
    basis = quelix.BasisSet.bundled("cc-pvdz")
    e_point = quelix.run_rhf(water_molecule, basis, point_charges=[(0.5, 3.0, 0.0, 1.0)],
                             **TIGHT).energy
    gap = {}
    for w in (1e-3, 1e-5, 1e-8, 1e-40):
        gap[w] = quelix.run_rhf(water_molecule, basis,
                                smeared_charges=[(0.5, 3.0, 0.0, 1.0, w)], **TIGHT).energy - e_point
    assert gap[1e-3] == pytest.approx(3.82e-9, rel=0.02)
    for w in (1e-5, 1e-8, 1e-40):
        assert abs(gap[w]) < 2e-11, (w, gap[w])


@pytest.mark.parametrize(
    "keyword, value, text",
    [
        ("point_charges", [(math.nan, 1.0, 0.0, 0.0)],
         "external potential: point charge 0: the charge must be finite (got NaN)"),
        ("point_charges", [(0.5, 1.0, math.inf, 0.0)],
         "external potential: point charge 0: the position must be finite (got inf)"),
        ("smeared_charges", [(0.5, 1.0, 0.0, 0.0, 1.0), (0.5, 1.0, 0.0, math.nan, 1.0)],
         "external potential: smeared charge 1: the position must be finite (got NaN)"),
    ],
)
def test_non_finite_charges_are_refused_where_they_are_read(h2, keyword, value, text):
    mol, basis = h2
    with pytest.raises(ValueError) as err:
        quelix.run_rhf(mol, basis, **{keyword: value})
    assert str(err.value) == text


def test_a_point_charge_on_a_nucleus_is_refused_before_the_scf(h2):
    mol, basis = h2
    with pytest.raises(RuntimeError, match=r"point charge 0 \(0\.5 e\) sits on the nucleus of "
                                           r"atom 1 \(H\)"):
        quelix.run_rhf(mol, basis, point_charges=[(0.5, 0.0, 0.0, 0.74 * 1.8897261245650618)])


def command(tmp_path, method, charges):
    (tmp_path / "h2.xyz").write_text(H2_XYZ)
    (tmp_path / "in.toml").write_text(
        f'[molecule]\nxyz = "{tmp_path / "h2.xyz"}"\n[basis]\nname = "sto-3g"\n'
        f'[method]\nkind = "{method}"\n[external_potential]\npoint_charges = {charges}\n')
    return subprocess.run([BIN, str(tmp_path / "in.toml")], capture_output=True, text=True,
                          timeout=600, check=False)


@needs_command
@pytest.mark.parametrize("method", ["rhf", "rimp2"])
def test_the_command_refuses_a_point_charge_on_a_nucleus(tmp_path, method):
    p = command(tmp_path, method, "[[0.5, 0, 0, 0]]")
    assert p.returncode != 0
    assert ("external potential: point charge 0 (0.5 e) sits on the nucleus of atom 0 (H)"
            in p.stderr), p.stderr
    assert "inf" not in p.stdout and "max_iter" not in p.stderr


@needs_command
def test_the_command_refuses_a_nan_charge(tmp_path):
    p = command(tmp_path, "rhf", "[[nan, 1, 0, 0]]")
    assert p.returncode != 0
    assert "point charge 0: the charge must be finite (got NaN)" in p.stderr, p.stderr
    assert "Lapack" not in p.stderr


# A negative width made the nuclear term follow erf of a negative argument while the
# electrons saw |w|: HF/6-31G with (0.4, 0, 0, 5, -0.5) "converged" at 1.2e26 Eh.
@pytest.mark.parametrize("width, shown", [(-0.5, "-0.5"), (-1e-3, "-0.001"), (math.nan, "NaN"),
                                          (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_smeared_width_that_is_negative_or_not_finite_is_refused(h2, width, shown):
    mol, basis = h2
    with pytest.raises(ValueError) as err:
        quelix.run_rhf(mol, basis, smeared_charges=[(0.4, 0.0, 0.0, 5.0, 1.0),
                                                    (0.4, 0.0, 0.0, 5.0, width)])
    assert str(err.value) == ("external potential: smeared charge 1: the width must be finite "
                              f"and >= 0 (0 is a point charge) (got {shown})")


def test_a_smeared_charge_of_width_zero_is_the_point_charge(h2):
    mol, basis = h2
    point = quelix.run_rhf(mol, basis, point_charges=[(0.4, 0.0, 0.0, 5.0)], **TIGHT)
    smeared = quelix.run_rhf(mol, basis, smeared_charges=[(0.4, 0.0, 0.0, 5.0, 0.0)], **TIGHT)
    assert smeared.energy == pytest.approx(point.energy, abs=1e-12)


# A zero charge has no interaction, also on a nucleus: the energy is the bare molecule's.
def test_a_zero_point_charge_on_a_nucleus_changes_nothing(h2):
    mol, basis = h2
    bare = quelix.run_rhf(mol, basis, **TIGHT)
    for charges in ([(0.0, 0.0, 0.0, 0.0)], [(-0.0, 0.0, 0.0, 0.74 * 1.8897261245650618)]):
        r = quelix.run_rhf(mol, basis, point_charges=charges, **TIGHT)
        assert r.converged and r.energy == pytest.approx(bare.energy, abs=1e-12), charges


@needs_command
def test_the_command_takes_a_zero_point_charge_on_a_nucleus(tmp_path):
    # Two routes: the zero charge on nucleus 0 and far from both nuclei print the same.
    on = command(tmp_path, "rhf", "[[0.0, 0, 0, 0]]")
    away = command(tmp_path, "rhf", "[[0.0, 0, 0, 5]]")
    assert on.returncode == 0 and away.returncode == 0, on.stderr
    assert on.stdout == away.stdout


# A field of 1e10 a.u. "converged" H2 to -1.9e10 Eh, and 1e300 failed with a 300-digit
# energy in the message; a field at the bound still runs.
@pytest.mark.parametrize("entry", ["run_rhf", "run_uhf"])
def test_a_field_that_ionises_any_molecule_is_refused(h2, entry):
    mol, basis = h2
    with pytest.raises(ValueError) as err:
        getattr(quelix, entry)(mol, basis, external_field=(0.0, 0.0, 1e10))
    assert str(err.value) == ("external potential: the field must be at most 1 in magnitude "
                              "per component (hartree / (bohr e)) (got 10000000000)")
    assert math.isfinite(getattr(quelix, entry)(mol, basis, external_field=(0.0, 0.0, 1.0)).energy)
