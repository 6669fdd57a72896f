"""run_oo_rimp2 on water (cc-pVDZ, cc-pVDZ-RI): convergence below RI-MP2, the keyword
handling and the text forms of OoRiMp2Result."""

import re

import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER


# psi4 1.3.2 (Debian): energy('mp2'), mp2_type df, scf_type pk, basis cc-pVDZ,
# df_basis_mp2 cc-pVDZ-RI, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
# d_convergence 1e-9, geometry above in bohr (factor 1.8897261245650618).
PSI4_SCF = -76.02677205339415
PSI4_CORR = -0.20398838283127782


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


def test_converges_below_ri_mp2_with_its_text_forms(inputs):
    r = quelix.run_oo_rimp2(*inputs)
    assert r.converged is True
    assert isinstance(r.iterations, int) and r.iterations >= 1
    assert r.grad_norm < 1e-3
    # Orbital optimisation can only lower the variational-in-orbitals energy.
    assert r.total_energy <= PSI4_SCF + PSI4_CORR + 1e-8
    assert r.total_energy > PSI4_SCF + PSI4_CORR - 0.01
    assert r.hf_energy > PSI4_SCF
    assert r.total_energy == pytest.approx(r.hf_energy + r.mp2_corr, abs=1e-12)
    assert str(r) == (f"OO-RI-MP2 Total Energy: {r.total_energy:.10f} Ha (HF: {r.hf_energy:.10f}, "
                      f"corr: {r.mp2_corr:.10f}, converged: true, {r.iterations} iterations, "
                      f"grad_norm: {r.grad_norm:.2e})".replace("e-0", "e-"))
    assert re.fullmatch(r"OoRiMp2Result\(total_energy=-76\.\d{10}, converged=true, "
                        r"iterations=\d+\)", repr(r))
    with pytest.raises(AttributeError):
        r.converged = False


def test_iteration_limit_and_refusals(inputs):
    mol, basis, aux = inputs
    r = quelix.run_oo_rimp2(mol, basis, aux, max_iter=1, grad_conv=1e-12, level_shift=0.2,
                            diis_size=3)
    assert r.converged is False
    assert r.iterations == 1
    assert r.total_energy < PSI4_SCF + PSI4_CORR
    with pytest.raises(RuntimeError, match="frozen_core = 5 freezes all 5 occupied orbitals"):
        quelix.run_oo_rimp2(mol, basis, aux, frozen_core=5)
    with pytest.raises(OverflowError):
        quelix.run_oo_rimp2(mol, basis, aux, max_iter=-1)


@pytest.mark.parametrize("kwargs", [dict(diis_size=2), dict(diis_size=1), dict(level_shift=0.0)])
def test_the_step_settings_reach_one_energy(inputs, kwargs):
    # A history of two once ended above the RI-MP2 start (-76.230727), the default on
    # orbitals that were not orthonormal; a one-entry history is the plain step.
    ref = quelix.run_oo_rimp2(*inputs)
    r = quelix.run_oo_rimp2(*inputs, **kwargs)
    assert r.converged and ref.converged
    assert r.grad_norm < 1e-4
    assert r.total_energy == pytest.approx(ref.total_energy, abs=1e-7)
    # psi4 DF-OMP2 on a nearly exact (aug-cc-pV5Z-JKFIT) reference lowers its DF-MP2 by
    # 8.964711e-4 Eh (see tests/mp2/test_oo_rimp2.cpp).
    assert r.total_energy - (PSI4_SCF + PSI4_CORR) == pytest.approx(-8.964711e-4, abs=1e-7)
