"""The seminumerical exchange builder through run_rhf: its grid is admitted against the
memory budget before it is built. (The Python entries pass the default COSX settings;
the command's [scf] cosx_* keys and their refusals are tested in tests/cli.)"""

import pytest

import quelix
from conftest import WATER_XYZ


@pytest.mark.parametrize("budget_gb, admitted", [
    # 3 atoms x 50 radial x 110 angular points at 112 bytes each: 1.76 MiB against
    # 1e-3 GiB (1.02 MiB).
    (1e-3, False),
    (1.0, True),
])
def test_the_cosx_grid_is_planned_against_the_budget(budget_gb, admitted):
    water = quelix.Molecule.from_xyz_string(WATER_XYZ)
    sto3g = quelix.BasisSet.bundled("sto-3g")
    if admitted:
        assert quelix.run_rhf(water, sto3g, k_builder="cosx", memory_budget_gb=budget_gb).converged
        return
    with pytest.raises(RuntimeError) as err:
        quelix.run_rhf(water, sto3g, k_builder="cosx", memory_budget_gb=budget_gb)
    text = str(err.value)
    assert "cosx grid (3 atoms x 50 radial x 110 angular = 16500 points) requires " in text
    assert "requires 0.00 GB (1.76 MiB); budget is 0.00 GB (1.02 MiB)" in text
