"""U-GW on a restricted open-shell reference: each spin's quasiparticles are built on that
spin's own Fock operator, in the semicanonical orbitals of the reference (the effective
Fock eigenvalues of ROHF belong to neither spin and depend on the coupling choice)."""
import numpy as np
import pytest

from conftest import WATER_XYZ

quelix = pytest.importorskip("quelix")

EV = 27.211386245988

DZ = quelix.BasisSet.bundled("cc-pvdz")
RI = quelix.BasisSet.bundled("cc-pvdz-ri")

HO2 = "3\n\nO 0 0 0\nO 1.33 0 0\nH 1.573 0.939 0\n"
C2H = "3\n\nC 0 0 0\nC 0 0 1.21\nH 0 0 -1.06\n"


def frontier(r, n_alpha, n_beta):
    """(alpha HOMO, beta LUMO, highest removal, lowest addition) QP energies in eV."""
    idx = list(r.mo_indices)
    a, b = r.eps_qp_a * EV, r.eps_qp_b * EV
    occ = [a[k] for k, p in enumerate(idx) if p < n_alpha] + \
          [b[k] for k, p in enumerate(idx) if p < n_beta]
    vir = [a[k] for k, p in enumerate(idx) if p >= n_alpha] + \
          [b[k] for k, p in enumerate(idx) if p >= n_beta]
    return a[idx.index(n_alpha - 1)], b[idx.index(n_beta)], max(occ), min(vir)


def test_hydroperoxyl_on_rohf_ionises_like_its_uhf_reference():
    mol = quelix.Molecule.from_xyz_string(HO2, 0, 2)
    ro = quelix.run_u_gw(mol, DZ, RI, reference="rohf")
    u = quelix.run_u_gw(mol, DZ, RI)
    # 17 electrons: nine alpha, eight beta; MO 8 is the singly occupied orbital.
    ro_homo, ro_lumo, ro_removal, ro_addition = frontier(ro, 9, 8)
    u_homo, u_lumo, _, _ = frontier(u, 9, 8)
    # G0W0 on the semicanonical orbitals of psi4 1.3.2's ROHF (same energy) gives
    # -12.05 eV (alpha HOMO) and +1.68 eV (beta LUMO); on UHF quelix gives -12.67 and
    # +1.92. The effective-Fock energies gave -3.7 eV and a gap of -4.4 eV.
    assert ro_homo == pytest.approx(-12.05, abs=0.3)
    assert ro_lumo == pytest.approx(1.68, abs=0.3)
    assert abs(ro_homo - u_homo) < 1.0 and abs(ro_lumo - u_lumo) < 1.0
    assert ro_addition > ro_removal + 5.0
    assert all(ro.qp_converged_a) and all(ro.qp_converged_b)
    # The singly occupied orbital: bound in the alpha channel, empty and higher in beta.
    k = list(ro.mo_indices).index(8)
    assert ro.eps_mf_b[k] > ro.eps_mf_a[k] + 0.2


def test_closed_shell_rohf_reference_equals_the_uhf_reference():
    mol = quelix.Molecule.from_xyz_string(WATER_XYZ)
    ro = quelix.run_u_gw(mol, DZ, RI, reference="rohf")
    u = quelix.run_u_gw(mol, DZ, RI, reference="uhf")
    assert ro.ref_energy == pytest.approx(u.ref_energy, abs=1e-8)
    for name in ("eps_mf_a", "eps_mf_b", "eps_qp_a", "eps_qp_b", "sigma_x_a", "sigma_c_b"):
        assert np.allclose(getattr(ro, name), getattr(u, name), atol=1e-6), name
    assert np.allclose(ro.eps_qp_a, ro.eps_qp_b, atol=1e-6)


def test_ethynyl_roks_reference_is_the_aufbau_minimum():
    # ROKS/PBE of C2H with def2-universal-jkfit: -76.5044005010 Eh is the minimum that
    # the command's rohf kind reaches with that fitting set ([dft] functional = "PBE");
    # the state with a doubly occupied orbital above the singly occupied one lies
    # at -76.4795769703, 0.675 eV higher.
    mol = quelix.Molecule.from_xyz_string(C2H, 0, 2)
    r = quelix.run_u_gw(mol, DZ, RI, reference="rohf", xc="PBE", qp_mos=(5, 8))
    assert r.ref_energy == pytest.approx(-76.5044005010, abs=1e-6)
    assert all(r.qp_converged_a) and all(r.qp_converged_b)
