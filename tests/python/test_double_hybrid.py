"""run_double_hybrid: B2PLYP of water against psi4, the kinds table, the refusals
and the text forms of its result."""

import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER


# psi4 1.3.2 (Debian): energy('b2plyp'), basis cc-pVDZ, scf_type df with
# df_basis_scf def2-qzvpp-jkfit (Weigend's universal JK set, def2-universal-jkfit
# here), df_basis_mp2 cc-pVDZ-RI, freeze_core false, e_convergence 1e-10,
# d_convergence 1e-9, dft_radial_scheme TREUTLER, dft_radial_points 75,
# dft_spherical_points 302, dft_nuclear_scheme TREUTLER, dft_basis_tolerance 1e-14,
# symmetry c1, no_com, no_reorient, geometry in bohr (factor 1.8897261245650618).
# psi4 orients each atomic Lebedev sphere in its own frame; at 302 points that
# moves the energy of water by less than 1e-6, at 110 points by 2.8e-5, so the
# reference is the 302-point run (quelix's default 75 x 110 grid in the lab
# frame agrees with it to 6e-7).
PSI4_TOTAL = -76.353761217739
PSI4_KS = -76.288461237874
PSI4_OS = -0.180893828284
PSI4_SS = -0.060957948991


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


@pytest.fixture(scope="module")
def b2plyp(inputs):
    return quelix.run_double_hybrid(*inputs)


def test_b2plyp_matches_psi4(b2plyp):
    r = b2plyp
    assert r.total_energy == pytest.approx(PSI4_TOTAL, abs=1e-5)
    assert r.e_ks == pytest.approx(PSI4_KS, abs=1e-5)
    assert r.e_os == pytest.approx(PSI4_OS, abs=1e-6)
    assert r.e_ss == pytest.approx(PSI4_SS, abs=1e-6)
    assert (r.c_os, r.c_ss) == (0.27, 0.27)
    assert r.e_corr_scaled == r.c_os * r.e_os + r.c_ss * r.e_ss
    assert r.total_energy == r.e_ks + r.e_corr_scaled


def test_result_text_forms_and_hidden_class(b2plyp):
    r = b2plyp
    assert str(r) == (f"Double Hybrid Energy: {r.total_energy:.10f} Ha (KS: {r.e_ks:.10f}, "
                      f"scaled MP2: {r.e_corr_scaled:.10f})")
    assert repr(r) == (f"DoubleHybridResult(total_energy={r.total_energy:.10f}, "
                       f"e_ks={r.e_ks:.10f}, e_corr={r.e_corr_scaled:.10f})")
    assert type(r).__name__ == "PyDoubleHybridResult"
    assert not hasattr(quelix, "PyDoubleHybridResult")
    with pytest.raises(AttributeError):
        r.total_energy = 0.0


def test_dsd_pbep86_scales_and_kind_spellings(inputs):
    r = quelix.run_double_hybrid(*inputs, kind="DSD_PBEP86")
    assert (r.c_os, r.c_ss) == (0.56, 0.29)
    assert r.total_energy == pytest.approx(r.e_ks + r.c_os * r.e_os + r.c_ss * r.e_ss, abs=1e-12)
    assert r.e_os < 0 and r.e_ss < 0


@pytest.mark.parametrize("kind", ["b3lyp", " b2plyp", "b2plyp "])
def test_unknown_kinds_are_refused(inputs, kind):
    with pytest.raises(ValueError) as e:
        quelix.run_double_hybrid(*inputs, kind=kind)
    assert str(e.value) == f"unknown double hybrid kind '{kind}'; expected 'b2plyp' or 'dsd-pbep86'"


def test_kind_none_and_frozen_core_refusals(inputs):
    with pytest.raises(TypeError):
        quelix.run_double_hybrid(*inputs, kind=None)
    with pytest.raises(RuntimeError, match="freezes all 5 occupied orbitals"):
        quelix.run_double_hybrid(*inputs, frozen_core=5)
