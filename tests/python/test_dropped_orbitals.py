"""Correlated methods on a reference whose SCF dropped an orbital for linear dependence.

Water/aug-cc-pVDZ with QUELIX_LINDEP_THRESH = 0.0028 drops one overlap direction: the
SCF keeps 40 of its 41 orbitals (the dropped one is a zero coefficient column with a
placeholder energy). Every method must work on the 40 kept orbitals. The references
are other routes on the same kept space: the zero column adds nothing to the RI-MP2
sums, so RI-MP2 (and its opposite-spin part) is the reference of the Laplace
quadratures and of local MP2 at eps = 0; the eigenpotential RPA at trunc_thresh = 0
is the reference of the amplitude dRPA at eps = 0.
"""
import pytest

import quelix
from conftest import WATER_XYZ as WATER


@pytest.fixture(scope="module")
def dropped():
    mp = pytest.MonkeyPatch()
    mp.setenv("QUELIX_LINDEP_THRESH", "0.0028")
    inputs = (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("aug-cc-pvdz"),
              quelix.BasisSet.bundled("cc-pvdz-ri"))
    yield inputs
    mp.undo()


def test_the_reference_drops_one_orbital(dropped):
    mol, basis, _ = dropped
    eps = list(quelix.run_rhf(mol, basis).orbital_energies())
    assert len(eps) == 41
    assert eps.count(1.0e6) == 1


def test_each_method_works_on_the_kept_orbitals(dropped):
    ri = quelix.run_scs_mp2(*dropped)
    e_mp2 = ri.e_os + ri.e_ss
    assert quelix.run_rimp2(*dropped).mp2_corr == pytest.approx(e_mp2, abs=1e-10)
    # The Laplace quadratures integrate 1/Δ over the kept gap range to 1e-5 here.
    assert quelix.run_laplace_mp2(*dropped).mp2_corr == pytest.approx(e_mp2, abs=1e-5)
    assert quelix.run_laplace_sos_mp2(*dropped).e_os == pytest.approx(ri.e_os, abs=1e-5)
    # Local MP2 without truncation is canonical RI-MP2.
    assert quelix.run_lmp2(*dropped, eps=0.0)["e_corr"] == pytest.approx(e_mp2, abs=1e-8)
    # The ring amplitudes without truncation are the eigenpotential RPA without truncation
    # (its 40-node frequency rule integrates to 1e-7).
    rpa = quelix.run_pdep_rpa(*dropped, trunc_thresh=0.0).e_rpa
    assert quelix.run_drpa(*dropped, eps=0.0)["e_corr"] == pytest.approx(rpa, abs=2e-6)


def test_bse_works_on_the_kept_orbitals(dropped):
    # The quasiparticle window and the pair space end at the 40th orbital: the dropped
    # one's placeholder energy made the analytic continuation fail.
    r = quelix.run_bse_tda(*dropped)
    assert (r.nocc, r.nvir) == (5, 35)
    assert len(r.eps_qp) == 40 and max(r.eps_qp) < 100.0
    assert 0.2 < r.omega[0] < 0.4
