"""The tempered-erfc MP2 entry points on water (cc-pVDZ, cc-pVDZ-RI).

The attenuated operator keeps everything inside its cutoff, so a cutoff far beyond the
molecule gives the plain RI-MP2 correlation energy; the dual-cutoff SCS energy is its
own combination of the components it reports.
"""
import pytest

import quelix
from conftest import WATER_XYZ as WATER


@pytest.fixture(scope="module")
def water():
    return (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("cc-pvdz"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


def test_a_long_cutoff_gives_plain_ri_mp2(water):
    plain = quelix.run_rimp2(*water)
    far = quelix.run_terfc_rimp2(*water, r0=30.0)
    assert far.rhf_energy == plain.rhf_energy
    assert far.mp2_corr == pytest.approx(plain.mp2_corr, abs=1e-7)
    near = quelix.run_terfc_rimp2(*water)
    assert plain.mp2_corr < near.mp2_corr < 0.0


def test_dual_cutoff_scs_combines_its_components(water):
    r = quelix.run_scs_mp2_2terfc(*water)
    assert r.scs_corr == pytest.approx(1.27 * r.e_os + 4.05 * r.e_ss, abs=1e-12)
    assert r.total_energy == pytest.approx(r.rhf_energy + r.scs_corr, abs=1e-12)
    with pytest.raises(ValueError) as err:
        quelix.run_scs_mp2_2terfc(*water, r0_bonded=0.9, r0_nonbonded=0.9)
    assert str(err.value) == "r0_nonbonded must be > r0_bonded"


def test_dual_cutoff_defaults_are_the_methods(water):
    # None takes the method's defaults: 0.75 and 1.05 Angstrom, c_os 1.27, c_ss 4.05.
    default = quelix.run_scs_mp2_2terfc(*water)
    given = quelix.run_scs_mp2_2terfc(*water, r0_bonded=0.75, r0_nonbonded=1.05, c_os=1.27,
                                      c_ss=4.05)
    assert given.total_energy == default.total_energy
    # One cutoff is compared with the other's default: 1.2 is not below 1.05.
    with pytest.raises(ValueError) as err:
        quelix.run_scs_mp2_2terfc(*water, r0_bonded=1.2)
    assert str(err.value) == "r0_nonbonded must be > r0_bonded"
