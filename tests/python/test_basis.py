"""BasisSet: the built-in library by name."""

import pytest

import quelix

BUILT_IN = [
    "sto-3g", "6-31g", "cc-pvdz", "cc-pvtz", "aug-cc-pvdz", "aug-cc-pvtz", "aug-cc-pvqz",
    "aug-cc-pvdz-pp", "aug-cc-pvtz-pp", "cc-pvdz-f12", "def2-svp", "def2-tzvp", "def2-qzvp",
    "cc-pvdz-ri", "cc-pvtz-rifit", "aug-cc-pvdz-rifit", "aug-cc-pvtz-rifit",
    "aug-cc-pvqz-rifit", "cc-pvdz-f12-optri", "def2-svp-rifit", "def2-tzvp-rifit",
    "def2-tzvpp-rifit", "def2-qzvp-rifit", "def2-qzvpp-rifit", "def2-universal-jkfit",
]


@pytest.mark.parametrize("name", BUILT_IN)
def test_every_built_in_name_loads(name):
    assert isinstance(quelix.BasisSet.bundled(name), quelix.BasisSet)


def test_names_ignore_ascii_case_only():
    assert isinstance(quelix.BasisSet.bundled("CC-PVDZ"), quelix.BasisSet)
    assert isinstance(quelix.BasisSet.bundled(name="Def2-SVP"), quelix.BasisSet)
    with pytest.raises(ValueError) as err:
        quelix.BasisSet.bundled(" sto-3g")
    assert str(err.value) == "basis error: unknown bundled basis:  sto-3g"
    with pytest.raises(ValueError) as err:
        quelix.BasisSet.bundled("sto-3g ")
    assert str(err.value) == "basis error: unknown bundled basis: sto-3g "
    with pytest.raises(ValueError) as err:
        quelix.BasisSet.bundled("cc-pv5z")
    assert str(err.value) == "basis error: unknown bundled basis: cc-pv5z"


def test_class_surface():
    basis = quelix.BasisSet.bundled("sto-3g")
    assert [n for n in dir(basis) if not n.startswith("_")] == ["bundled"]
    assert repr(basis) == object.__repr__(basis)
    assert quelix.BasisSet.bundled.__text_signature__ == "(name)"
    with pytest.raises(TypeError) as err:
        quelix.BasisSet()
    assert str(err.value) == "No constructor defined for BasisSet"
    with pytest.raises(TypeError, match="argument 'name': "):
        quelix.BasisSet.bundled(3)
    with pytest.raises(TypeError):
        quelix.BasisSet.bundled()
    with pytest.raises(AttributeError):
        basis.name = "x"
