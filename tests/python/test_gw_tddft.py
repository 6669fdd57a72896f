"""run_gw, run_bse_tda and run_tddft with their result classes on water (cc-pVDZ).

The numbers are checked against sum-over-states, CIS and TDHF references in the C++
tests; here the Python face: arguments, refusals before the SCF, the members.
"""
import numpy as np
import pytest

import quelix
from conftest import WATER_XYZ as WATER

PBE_TDA_FIRST = 0.270738947  # NWChem 7.0.2, see test_tddft_on_a_kohn_sham_reference


@pytest.fixture(scope="module")
def water():
    return (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("cc-pvdz"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


def test_gw_default_window_and_members(water):
    r = quelix.run_gw(*water)
    assert r.mo_indices == [2, 3, 4, 5, 6, 7]
    assert all(r.qp_converged)
    assert r.n_ev_iter == 0 and r.outer_converged
    for name in ("eps_mf", "eps_qp", "sigma_x", "sigma_c", "z_factor"):
        a = getattr(r, name)
        assert isinstance(a, np.ndarray) and a.shape == (6,)
    # G0W0@HF lowers the ionisation energy below Koopmans' value.
    assert -r.eps_qp[2] < -r.eps_mf[2]
    ev = quelix.run_gw(*water, method=" EvGW0 ", qp_mos=(4, 6))
    assert ev.mo_indices == [4, 5] and ev.outer_converged and ev.n_ev_iter <= 20
    e = "%.10f" % r.ref_energy
    assert str(r) == ("GW: ref_energy=%s Ha, 6 QP states, 0 unconverged QP, "
                      "outer_converged=true, 0 ev iterations" % e)
    assert repr(r) == "GwResult(ref_energy=%s, n_qp=6, outer_converged=true)" % e


def test_gw_refusals(water):
    with pytest.raises(ValueError, match='method: unknown value "gw"'):
        quelix.run_gw(*water, method="GW")
    with pytest.raises(ValueError, match="empty window"):
        quelix.run_gw(*water, qp_mos=(5, 5))
    with pytest.raises(TypeError):
        quelix.run_gw(*water, qp_mos=[4, 6])
    with pytest.raises(RuntimeError, match="exceeds the number of MOs"):
        quelix.run_gw(*water, qp_mos=(4, 25))


def test_bse_tda(water):
    r = quelix.run_bse_tda(*water)
    assert (r.nocc, r.nvir) == (5, 19)
    assert r.omega.shape == r.oscillator_strength.shape == (95,)
    assert np.all(np.diff(r.omega) >= 0)
    assert str(r) == "BSE-TDA: 95 excitations, lowest=%.4f eV, nocc=5, nvir=19" % (
        r.omega[0] * 27.211386245988)
    assert repr(r) == "BseResult(nocc=5, nvir=19, n_excitations=95)"


@pytest.mark.parametrize("method,name", [("tda", "Tda"), ("CIS", "Tda"), ("rpa", "Casida"),
                                         ("casida", "Casida")])
def test_tddft_methods(water, method, name):
    r = quelix.run_tddft(*water, n_roots=2, method=method)
    assert r.method == name and r.n_roots == 2
    # CIS 0.3387 and TDHF 0.3366 hartree for the lowest root (NWChem 7.0.2, exact
    # integrals; cc-pVDZ-RI fitting costs 7e-4).
    want = 0.338709905 if name == "Tda" else 0.336553980
    assert r.excitation_energies[0] == pytest.approx(want, abs=1e-3)
    assert r.lowest_ev() == pytest.approx(r.excitation_energies[0] * 27.211386245988)
    assert str(r).startswith("TDDFT %s — 2 roots:\n  1: " % name)


def test_tddft_refusals(water):
    with pytest.raises(ValueError, match="Unknown TDDFT method 'bogus'"):
        quelix.run_tddft(*water, method="bogus")
    # Kernels that are not built are refused before the reference SCF.
    with pytest.raises(ValueError, match="is a meta-GGA"):
        quelix.run_tddft(*water, functional="SCAN")
    with pytest.raises(ValueError, match="is range-separated"):
        quelix.run_tddft(*water, functional="wB97X-V")


def test_tddft_on_a_kohn_sham_reference(water, capfd):
    # TDA@PBE/cc-pVDZ with the exchange–correlation kernel: NWChem 7.0.2 (exact
    # integrals, grid fine) gives 0.270739 hartree for the lowest singlet. Here J of
    # the SCF is fitted, the grid is the default one and the response is fitted in
    # def2-universal-jkfit: 2e-5 apart (cc-pVDZ-RI, a correlation set, costs 7e-4).
    jk = quelix.BasisSet.bundled("def2-universal-jkfit")
    r = quelix.run_tddft(water[0], water[1], jk, functional="PBE", n_roots=3)
    assert r.method == "Tda" and r.n_roots == 3
    assert r.excitation_energies[0] == pytest.approx(PBE_TDA_FIRST, abs=1e-4)
    # The kernel is part of the response, so nothing is left out to warn about.
    assert "[tddft] WARNING" not in capfd.readouterr().err


def test_u_gw_on_the_hydroxyl_radical():
    oh = quelix.Molecule.from_xyz_string("2\n\nO 0 0 0\nH 0 0 0.9694\n", 0, 2)
    args = (oh, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    r = quelix.run_u_gw(*args)
    assert r.mo_indices == [2, 3, 4, 5, 6, 7]
    assert all(r.qp_converged_a) and all(r.qp_converged_b)
    assert r.eps_qp_a.shape == r.eps_qp_b.shape == (6,)
    ro = quelix.run_u_gw(*args, reference=" ROHF", qp_mos=(4, 6))
    assert ro.mo_indices == [4, 5] and ro.outer_converged and ro.n_ev_iter == 0
    # Restricted open shell: each spin sees its own Fock operator, so the singly
    # occupied orbital (MO 4) lies lower as an occupied alpha orbital than as an empty
    # beta one.
    assert ro.eps_mf_b[0] > ro.eps_mf_a[0]
    e = "%.10f" % ro.ref_energy
    assert str(ro) == ("U-GW: ref_energy=%s Ha, 2 QP states, unconverged QP: 0 alpha/0 beta, "
                       "outer_converged=true, 0 ev iterations" % e)
    assert repr(ro) == "UGwResult(ref_energy=%s, n_qp=2, outer_converged=true)" % e
    with pytest.raises(ValueError, match='reference: unknown value "rhf"'):
        quelix.run_u_gw(*args, reference="RHF")


def test_tdhf_static_polarizability(water):
    r = quelix.run_tdhf_static_polarizability(*water, "B3LYP")
    t = r.tensor
    assert t.shape == (3, 3) and (r.nocc, r.nvir) == (5, 19)
    assert r.iso == pytest.approx(np.trace(t) / 3, abs=1e-14)
    assert np.allclose(t, t.T, atol=1e-8)
    # A scissor raises every gap and lowers every diagonal element.
    s = quelix.run_tdhf_static_polarizability(*water, "B3LYP", scissor=0.05)
    assert np.all(np.diag(s.tensor) < np.diag(t))
    assert str(r).startswith("TDHF Static Polarizability: iso=")
    # Experiment 9.6 bohr^3 (water, static); cc-pVDZ lacks diffuse functions.
    assert 7.0 < r.iso < 11.0
    with pytest.raises(TypeError):
        quelix.run_tdhf_static_polarizability(*water, None)
    # On PBE orbitals A+B is indefinite: refused instead of a negative tensor.
    with pytest.raises(RuntimeError, match="A\\+B has the eigenvalue"):
        quelix.run_tdhf_static_polarizability(*water, "PBE")


def test_gw_on_a_kohn_sham_reference(water):
    # G0W0@PBE0: the exact-exchange share is part of v_xc, so the ionisation energy
    # lands near experiment (12.6 eV; cc-pVDZ lowers it) and far above -eps_HOMO.
    r = quelix.run_gw(*water, xc="PBE0", qp_mos=(4, 6))
    ip = -r.eps_qp[0] * 27.211386245988
    assert 10.5 < ip < 13.0
    assert -r.eps_mf[0] * 27.211386245988 < ip - 2.0


def test_u_gw_on_kohn_sham_references(water):
    # UKS-PBE of closed-shell water is the restricted Kohn–Sham reference, so both
    # spins reproduce the closed-shell G0W0@PBE energies.
    u = quelix.run_u_gw(*water, xc="pbe", qp_mos=(3, 6))
    r = quelix.run_gw(*water, xc="pbe", qp_mos=(3, 6))
    assert u.mo_indices == r.mo_indices == [3, 4, 5]
    assert u.ref_energy == pytest.approx(r.ref_energy, abs=1e-8)
    for spin in ("a", "b"):
        assert np.allclose(getattr(u, "eps_qp_" + spin), r.eps_qp, atol=1e-6, rtol=0)
        assert np.allclose(getattr(u, "sigma_x_" + spin), r.sigma_x, atol=1e-6, rtol=0)
    oh = quelix.Molecule.from_xyz_string("2\n\nO 0 0 0\nH 0 0 0.9694\n", 0, 2)
    o = quelix.run_u_gw(oh, water[1], water[2], xc="PBE", qp_mos=(3, 6))
    assert all(o.qp_converged_a) and all(o.qp_converged_b)
    # The singly occupied alpha orbital lies below its empty beta partner.
    assert o.eps_qp_a[1] < o.eps_qp_b[1]


@pytest.mark.parametrize("method", ["evgw0", "evgw"])
@pytest.mark.parametrize("entry", ["run_gw", "run_u_gw"])
def test_gw_without_an_eigenvalue_iteration_is_refused(method, entry):
    # No sweep would return the mean-field energies as converged quasiparticle energies;
    # the refusal comes before the reference SCF.
    xyz = "2\n\nO 0 0 0\nH 0 0 0.9694\n" if entry == "run_u_gw" else "2\n\nH 0 0 0\nF 0 0 0.9168\n"
    mol = quelix.Molecule.from_xyz_string(xyz, 0, 2 if entry == "run_u_gw" else 1)
    args = (mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    with pytest.raises(RuntimeError, match=rf'{entry}: max_ev_iter must be >= 1 for method '
                                           rf'"{method}" \(got 0\)'):
        getattr(quelix, entry)(*args, method=method, max_ev_iter=0, qp_mos=(3, 6))


# Negative or NaN is never met; infinite is met by the first update, reported as
# self-consistent.
@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf")])
def test_gw_outer_threshold_that_can_never_be_met_is_refused(water, bad):
    with pytest.raises(RuntimeError,
                       match=r"run_gw: ev_conv_thresh must be a finite number >= 0; got "):
        quelix.run_gw(*water, method="evgw", ev_conv_thresh=bad, max_ev_iter=100000000)


@pytest.mark.parametrize("xc", ["PBE", "LDA"])
def test_u_gw_on_a_semilocal_roks_reference(capfd, xc):
    # The ROKS common energies put OH's singly occupied pi level below the doubly
    # occupied one; each spin's own Fock operator, in semicanonical orbitals, has a gap
    # in each spin, so every occupied-virtual pair enters the screening.
    oh = quelix.Molecule.from_xyz_string("2\n\nO 0 0 0\nH 0 0 0.97\n", 0, 2)
    args = (oh, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    capfd.readouterr()
    r = quelix.run_u_gw(*args, reference="rohf", xc=xc)
    err = capfd.readouterr().err
    assert "no positive orbital-energy gap" not in err
    # MO 4, the singly occupied pi orbital: occupied in alpha, the beta LUMO above the
    # beta HOMO (MO 3).
    assert r.eps_mf_b[2] > r.eps_mf_b[1] and r.eps_mf_b[2] > r.eps_mf_a[2]
    for spin in ("a", "b"):
        for name in ("eps_qp_", "sigma_c_", "z_factor_"):
            assert np.all(np.isfinite(getattr(r, name + spin)))
    assert all(r.qp_converged_a) and all(r.qp_converged_b)
    # The UKS reference of the same functional has a gap in each spin: no warning.
    u = quelix.run_u_gw(*args, xc=xc)
    assert "no positive orbital-energy gap" not in capfd.readouterr().err
    assert np.all(np.isfinite(u.eps_qp_a)) and np.all(np.isfinite(u.eps_qp_b))
    # Both references describe one radical: the alpha HOMO's quasiparticle energies
    # (MO 4) agree within 0.05 Eh.
    assert abs(r.eps_qp_a[2] - u.eps_qp_a[2]) < 0.05


@pytest.mark.parametrize("kwargs", [dict(n_roots=None), dict(method=None)])
def test_tddft_takes_no_none_for_its_valued_keywords(water, kwargs):
    with pytest.raises(TypeError, match=sorted(kwargs)[0]):
        quelix.run_tddft(*water, **kwargs)


def test_gw_without_virtual_orbitals_is_refused():
    # He in STO-3G has one MO, occupied: there is nothing to screen with, and the
    # refusal comes before the self-energy's Pade fit, which would fail on a degenerate
    # Thiele recursion.
    he = quelix.Molecule.from_xyz_string("1\n\nHe 0 0 0\n")
    args = (he, quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    with pytest.raises(RuntimeError) as e:
        quelix.run_gw(*args)
    assert str(e.value) == ("General error: run_gw: the reference has no virtual orbitals "
                            "(1 occupied of 1 MOs); GW needs unoccupied states: use a larger basis")
    with pytest.raises(RuntimeError, match="run_u_gw: the reference has no virtual orbitals"):
        quelix.run_u_gw(*args)


# The PDEP keywords refuse a malformed sparsity text as the engine's parser does, with
# its message unchanged, the same way in every entry that takes it.
@pytest.mark.parametrize("entry", ["run_pdep_rpa", "run_gw", "run_u_gw", "run_bse_tda"])
def test_a_bad_sparsity_text_is_the_parsers_error(water, entry):
    with pytest.raises(RuntimeError, match=r"^chi0_sparsity: distance cutoff '@' is only valid"):
        getattr(quelix, entry)(*water, chi0_sparsity="dense@5")


def test_open_shell_gw_and_bse_members_are_documented():
    u = quelix.UGwResult
    assert u.mo_indices.__doc__ == ("MO indices (absolute) for which QP energies were computed, "
                                    "shared by\nboth spin channels.")
    assert u.qp_converged_a.__doc__ == (
        "Per-state QP Newton-solve convergence flags, aligned with `mo_indices`\n(see "
        "`PyGwResult::qp_converged` for the per-flag meaning). Always\nall-`true` for COHSEX.")
    assert u.n_ev_iter.__doc__ == ("evGW/evGW0 outer eigenvalue self-consistency iteration "
                                   "count (0 for\nG0W0/COHSEX).")
    assert u.outer_converged.__doc__ == ("Whether the U-evGW/U-evGW0 outer loop met "
                                         "`ev_conv_thresh` within\n`max_ev_iter`. Always `true` "
                                         "for U-G0W0/U-COHSEX.")
    assert quelix.BseResult.nocc.__doc__ == ("Number of occupied / virtual orbitals in the BSE "
                                             "(ia) window\n(frozen-core aware).")


@pytest.mark.parametrize("method", ["cohsex", "evgw0", "evgw"])
def test_u_gw_methods_on_a_semilocal_roks_reference(capfd, method):
    # Every screening the U-GW methods build on OH's ROKS/PBE reference, in each spin's
    # semicanonical orbitals, has a gap for every pair; the methods then follow the UKS
    # reference of the same functional: the same states converge, and the window's
    # quasiparticle energies agree within 0.01 Eh (0.27 eV).
    oh = quelix.Molecule.from_xyz_string("2\n\nO 0 0 0\nH 0 0 0.97\n", 0, 2)
    args = (oh, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    capfd.readouterr()
    r = quelix.run_u_gw(*args, reference="rohf", xc="PBE", method=method, qp_mos=(3, 6))
    err = capfd.readouterr().err
    assert "no positive orbital-energy gap" not in err
    u = quelix.run_u_gw(*args, xc="PBE", method=method, qp_mos=(3, 6))
    for spin in ("a", "b"):
        for name in ("eps_qp_", "sigma_c_", "z_factor_"):
            assert np.all(np.isfinite(getattr(r, name + spin)))
        assert np.allclose(getattr(r, "eps_qp_" + spin), getattr(u, "eps_qp_" + spin), atol=0.01)
    assert r.outer_converged
    assert r.qp_converged_a == u.qp_converged_a and r.qp_converged_b == u.qp_converged_b
    assert (r.n_ev_iter > 0) == (method != "cohsex")


def test_kohn_sham_reference_falls_back_to_the_next_ladder_rung(capfd):
    # CO stretched to 2.5 A: PBE/STO-3G with Pulay DIIS from the atomic densities does
    # not converge (nor does psi4 1.3.2 in 300 iterations, with DIIS alone or with 30%
    # damping and second-order steps), so the reference SCF of these entries goes on to
    # the next rung of its ladder, ADIIS, from the first rung's last density.
    co = quelix.Molecule.from_xyz_string("2\n\nC 0 0 0\nO 0 0 2.5\n")
    args = (co, quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("def2-svp-rifit"))
    line = "[quelix] SCF converged on ladder rung 1 of 0..4 (level shift 0, ADIIS)\n"
    capfd.readouterr()
    g = quelix.run_gw(*args, xc="PBE", qp_mos=(6, 8))
    assert capfd.readouterr().err.count(line) == 1
    assert all(g.qp_converged) and np.all(np.isfinite(g.eps_qp))
    t = quelix.run_tddft(*args, "PBE", n_roots=2)
    assert capfd.readouterr().err.count(line) == 1
    assert np.all(np.isfinite(t.excitation_energies)) and np.all(t.excitation_energies > 0)
    # The same Kohn-Sham minimum converged directly, in one attempt, by the restricted
    # Kohn-Sham loop of the embedded single point (all atoms QM) with a level shift.
    s = quelix.QmmmSystem(["C", "O"], [[0.0, 0.0, 0.0], [0.0, 0.0, 2.5]], [0.0, 0.0],
                          qm_indices=[0, 1])
    direct = quelix.run_qmmm(s, "sto-3g", method="rks", xc="PBE", level_shift=0.3,
                             energy_conv=1e-10, density_conv=1e-8)
    assert direct.converged and "ladder rung" not in capfd.readouterr().err
    assert g.ref_energy == pytest.approx(direct.energy, abs=1e-7)
    # Both routes' minimum; the stalled DIIS wanders near -103.2 Eh.
    assert g.ref_energy == pytest.approx(-111.2080100, abs=1e-6)
