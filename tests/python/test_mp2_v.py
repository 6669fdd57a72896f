"""run_mp2_v with the table-free erfc attenuator on water: its parts against the
erfc-attenuated RI-MP2 of the same width, the sum, the text forms and the refusals."""

import math

import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


@pytest.fixture(scope="module")
def mp2v(inputs):
    return quelix.run_mp2_v(*inputs, attenuator="erfc")


def test_parts_and_sum(inputs, mp2v):
    r = mp2v
    # The erfc control at r0 = 1 A has the width 1/(r0 sqrt 2), given here in 1/A.
    att = quelix.run_attenuated_rimp2(*inputs, omega=1.0 / math.sqrt(2.0))
    assert r.e_os + r.e_ss == pytest.approx(att.mp2_corr, abs=1e-9)
    assert r.att_mp2_corr == pytest.approx(att.mp2_corr, abs=1e-9)
    assert r.rhf_energy == pytest.approx(att.rhf_energy, abs=1e-9)
    assert r.total_energy == r.att_mp2_corr + r.rhf_energy + r.vv10_e_nl
    assert r.n_nlc_points == 3 * 50 * 50
    assert str(r) == (f"MP2-V Total Energy: {r.total_energy:.10f} Ha (RHF: {r.rhf_energy:.10f}, "
                      f"att-MP2 corr: {r.att_mp2_corr:.10f}, VV10 E_nl: {r.vv10_e_nl:.10f})")
    assert repr(r) == (f"Mp2VResult(total_energy={r.total_energy:.10f}, "
                       f"att_mp2_corr={r.att_mp2_corr:.10f}, vv10_e_nl={r.vv10_e_nl:.10f})")
    bare = quelix.run_mp2_v(*inputs, attenuator="erfc", vv10_damping="none")
    assert bare.att_mp2_corr == r.att_mp2_corr and bare.vv10_e_nl != r.vv10_e_nl


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(attenuator="ERFC"), ValueError,
     'unknown attenuator "ERFC"; expected "terfc" (published) or "erfc" (control)'),
    (dict(attenuator="erfc", vv10_damping="Terfc"), ValueError,
     'unknown vv10_damping "Terfc"; expected "terfc" (published, Eq. 11) or "none" (bare VV10, '
     'double-counts short range)'),
    (dict(attenuator="erfc", r0=0.0), ValueError, "r0 must be finite and > 0 (got 0 A)"),
    (dict(attenuator="erfc", r0=-1.0), ValueError, "r0 must be finite and > 0 (got -1 A)"),
    (dict(attenuator="erfc", r0=float("nan")), ValueError, "r0 must be finite and > 0 (got NaN A)"),
    (dict(attenuator="erfc", omega=0.7), RuntimeError,
     "General error: att_mp2_vv10: a decoupled omega applies to the terfc attenuator only; the "
     "erfc control's width is 1/(r0*sqrt(2)) by definition. Drop omega or switch the attenuator "
     "to terfc."),
])
def test_refusals(inputs, kwargs, exc, text):
    with pytest.raises(exc) as e:
        quelix.run_mp2_v(*inputs, **kwargs)
    assert str(e.value) == text
