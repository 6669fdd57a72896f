"""Range-separated MP2 with long-range RPA and the Hirshfeld polarisabilities from
Python: values against psi4 and the closed-form bookkeeping, keywords, refusals."""

import numpy as np
import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER


# psi4 1.3.2 (Debian): energy('mp2'), scf_type df with df_basis_scf def2-qzvpp-jkfit
# (the def2 universal JK fitting set), mp2_type df, df_basis_mp2 cc-pVDZ-RI, basis
# cc-pVDZ, symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9,
# the geometry above in bohr (factor 1.8897261245650618).
PSI4_DF_SCF = -76.026739583581
PSI4_DF_MP2 = -0.203963478682


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


@pytest.fixture(scope="module")
def delta_lr(inputs):
    return quelix.run_rs_mp2_rpa(*inputs)


def test_delta_lr_defaults_and_text(delta_lr):
    r = delta_lr
    assert r.rhf_energy == pytest.approx(PSI4_DF_SCF, abs=1e-8)
    assert r.e_mp2_full == pytest.approx(PSI4_DF_MP2, abs=2e-8)
    assert r.e_corr == pytest.approx(r.e_mp2_full + r.e_drpa_lr - r.e_dmp2_lr, abs=1e-14)
    assert r.e_corr_naive == pytest.approx(r.e_drpa_lr + r.e_sr_mp2, abs=1e-14)
    assert r.e_delta_drpa_full is None and r.e_delta_drpa_sr is None
    assert r.total_energy - r.rhf_energy == pytest.approx(r.e_corr, abs=1e-12)
    assert str(r) == (f"RS-MP2-RPA Total Energy: {r.total_energy:.10f} Ha (RHF: {r.rhf_energy:.10f}, "
                      f"corr: {r.e_corr:.10f}, SR-MP2: {r.e_sr_mp2:.10f}, LR-MP2: {r.e_lr_mp2:.10f})")
    assert repr(r) == f"RsMp2RpaResult(total_energy={r.total_energy:.10f}, e_corr={r.e_corr:.10f})"
    with pytest.raises(AttributeError):
        r.e_corr = 0.0


def test_coupled_rings_and_the_explicit_default_omega(inputs, delta_lr):
    # 0.42 per ångström is the default range parameter.
    same = quelix.run_rs_mp2_rpa(*inputs, omega=0.2222544445775211 / 0.5291772489940979)
    assert same.e_lr_mp2 == pytest.approx(delta_lr.e_lr_mp2, abs=1e-12)
    r = quelix.run_rs_mp2_rpa(*inputs, formulation="coupled-rings")
    assert r.e_drpa_lr is None and r.e_corr_naive is None
    assert r.e_corr == pytest.approx(r.e_mp2_full + r.e_delta_drpa_full - r.e_delta_drpa_sr,
                                     abs=1e-14)
    assert r.e_mp2_full == pytest.approx(delta_lr.e_mp2_full, abs=1e-12)
    assert r.e_sr_mp2 == pytest.approx(delta_lr.e_sr_mp2, abs=1e-12)


def test_terf_split_and_refusals(inputs):
    r = quelix.run_rs_mp2_rpa(*inputs, attenuator="terf")
    assert r.e_lr_mp2 < 0 and r.e_sr_mp2 < 0
    for kwargs, text in [({"formulation": "Delta-LR"}, 'unknown formulation "Delta-LR"'),
                         ({"formulation": "delta-lr "}, 'unknown formulation "delta-lr "'),
                         ({"attenuator": "gauss"}, 'unknown attenuator "gauss"; expected "erf" or "terf"')]:
        with pytest.raises(ValueError, match=text):
            quelix.run_rs_mp2_rpa(*inputs, **kwargs)
    with pytest.raises(RuntimeError, match="frozen_core = 5 freezes all 5 occupied orbitals"):
        quelix.run_rs_mp2_rpa(*inputs, frozen_core=5)


def test_hirshfeld_polarizability_of_water(inputs, monkeypatch):
    monkeypatch.setenv("QUELIX_HIRSHFELD_SPACING", "0.3")
    mol, basis, aux = inputs
    rhf = quelix.run_rhf(mol, basis)
    alpha = quelix.hirshfeld_polarizability(mol, basis, aux, rhf)
    assert alpha.shape == (3, 3, 3) and alpha.dtype == np.float64
    assert np.array_equal(alpha, np.transpose(alpha, (0, 2, 1)))
    assert alpha[0, 2, 2] > alpha[1, 2, 2]
    assert alpha[1, 2, 2] == pytest.approx(alpha[2, 2, 2], rel=1e-3)  # cube grid
    uhf = quelix.run_uhf(mol, basis)
    with pytest.raises(TypeError, match="argument 'result'"):
        quelix.hirshfeld_polarizability(mol, basis, aux, uhf)
    with pytest.raises(RuntimeError, match="pdep_polarizability_hirshfeld \\(natoms=3"):
        quelix.hirshfeld_polarizability(mol, basis, aux, rhf, memory_budget_gb=1e-9)


def test_hirshfeld_polarizability_of_a_kohn_sham_result(inputs, monkeypatch):
    monkeypatch.setenv("QUELIX_HIRSHFELD_SPACING", "0.3")
    mol, basis, aux = inputs
    hf = quelix.hirshfeld_polarizability(mol, basis, aux, quelix.run_rhf(mol, basis))
    pbe = quelix.hirshfeld_polarizability(mol, basis, aux, quelix.run_dft(mol, basis, "PBE"))
    assert pbe.shape == (3, 3, 3)
    assert np.array_equal(pbe, np.transpose(pbe, (0, 2, 1)))
    # The Kohn-Sham gap is smaller than the Hartree-Fock one: water responds more.
    assert np.trace(pbe.sum(axis=0)) > np.trace(hf.sum(axis=0))


def test_hirshfeld_polarizability_applies_the_core_potentials(monkeypatch):
    # Hydrogen iodide in def2-SVP: iodine's 28 core electrons are the ECP's, as in the
    # SCF the result came from; without it the response would count 27 occupied orbitals.
    monkeypatch.setenv("QUELIX_HIRSHFELD_SPACING", "0.3")
    hi = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nI 0 0 1.609\n")
    basis = quelix.BasisSet.bundled("def2-svp")
    alpha = quelix.hirshfeld_polarizability(hi, basis, quelix.BasisSet.bundled("def2-svp-rifit"),
                                            quelix.run_rhf(hi, basis))
    total = alpha.sum(axis=0)
    assert np.all(np.linalg.eigvalsh(total) > 0.0)
    # psi4 1.3.2 coupled Hartree-Fock (dipole_polarizabilities, def2-SVP, pk) gives
    # xx = yy = 16.856, zz = 27.552 bohr^3 on this molecule; the direct response here
    # leaves out the exchange that lowers singlet excitations, so it stays below that;
    # iodine's 25 valence electrons respond more than a hydrogen atom (4.5 bohr^3, exact).
    assert 4.5 < total[0, 0] < 16.856 and 4.5 < total[2, 2] < 27.552
    assert total[2, 2] > total[0, 0]  # along the bond
    assert alpha[1, 2, 2] > 10.0 * alpha[0, 2, 2]  # iodine carries most of the response
