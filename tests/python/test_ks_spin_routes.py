"""Restricted and unrestricted Kohn-Sham through the embedded single point: on a
closed shell with every atom in the QM region the two methods are one determinant
and give one energy."""

import pytest

import quelix
from conftest import WATER_COORDS as WATER


@pytest.mark.parametrize("xc", ["LDA", "PBE", "B3LYP"])
def test_rks_and_uks_agree_on_closed_shell_water(xc):
    s = quelix.QmmmSystem(["O", "H", "H"], WATER, [0.0, 0.0, 0.0], qm_indices=[0, 1, 2])
    e = {m: quelix.run_qmmm(s, "sto-3g", method=m, xc=xc, energy_conv=1e-11,
                            density_conv=1e-9).energy
         for m in ("rks", "uks")}
    # Before both methods fitted J the same way they differed by 4.4e-4 (PBE).
    assert e["uks"] == pytest.approx(e["rks"], abs=1e-8)
