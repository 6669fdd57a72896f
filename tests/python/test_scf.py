"""run_rhf and RhfResult: energies, keyword conversion, errors, arrays, interruption."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelix
from conftest import WATER_XYZ as WATER

# psi4 1.3.2: geometry above in bohr (factor 1.8897261245650618), basis cc-pvdz,
# scf_type pk, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
# d_convergence 1e-9: energy('scf') = -76.02677205339415.
WATER_CC_PVDZ = -76.02677205339415

BANNER = "\n[Quelix] Interrupt signal caught! Bailing out of kernels...\n"
INTERRUPTED = ("libint error: Interrupted by user (after Ctrl-C this process computes nothing "
               "more: start a new Python interpreter to compute again)")


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER)


@pytest.fixture(scope="module")
def sto3g():
    return quelix.BasisSet.bundled("sto-3g")


@pytest.fixture(scope="module")
def lithium_ion():
    return quelix.Molecule.from_xyz_string("1\n\nLi 0 0 0\n", charge=1)


def tight(**kw):
    return dict(guess="hcore", energy_conv=1e-12, density_conv=1e-10, **kw)


def test_water_cc_pvdz_matches_psi4(water):
    basis = quelix.BasisSet.bundled("cc-pvdz")
    r = quelix.run_rhf(water, basis, energy_conv=1e-10, density_conv=1e-8, guess="hcore")
    assert r.converged
    assert abs(r.energy - WATER_CC_PVDZ) < 1e-8
    assert r.iterations > 0
    assert r.computed_quartets > 0
    assert isinstance(r.iterations, int) and isinstance(r.converged, bool)
    d = r.density()
    c = r.mo_coefficients()
    eps = r.orbital_energies()
    assert d.shape == (24, 24) and c.shape == (24, 24) and eps.shape == (24,)
    assert d.dtype == np.float64 and d.flags["C_CONTIGUOUS"]
    assert np.all(np.diff(eps) >= 0)
    # The converged density is twice the product of the five occupied orbitals.
    occ = c[:, :5]
    assert np.allclose(d, 2.0 * occ @ occ.T, atol=1e-6)
    assert np.allclose(d, d.T, atol=1e-12)


@pytest.mark.parametrize("diis", ["adiis", "ediis"])
@pytest.mark.parametrize("level_shift", [0.0, 0.3])
def test_energy_diis_from_the_atomic_start_reaches_the_ground_state(water, diis, level_shift):
    # From the atomic-density start the energy-based stage once kept choosing the
    # start's Fock matrix, whose orbitals reproduce the second density: energy and
    # density stood still at -75.99330 with an orbital error of 0.17, reported as
    # converged after three iterations.
    basis = quelix.BasisSet.bundled("cc-pvdz")
    r = quelix.run_rhf(water, basis, energy_conv=1e-10, density_conv=1e-8, diis=diis,
                       level_shift=level_shift)
    assert r.converged
    assert abs(r.energy - WATER_CC_PVDZ) < 1e-8
    assert r.iterations > 3


def test_density_fitted_water_matches_psi4(water):
    # psi4 1.3.2 as above but scf_type df, df_basis_scf def2-qzvpp-jkfit (Weigend's
    # universal J/K fitting set): -76.02673958358062.
    basis = quelix.BasisSet.bundled("cc-pvdz")
    r = quelix.run_rhf(water, basis, energy_conv=1e-10, density_conv=1e-8, guess="hcore",
                       df_j_aux="def2-universal-jkfit", df_k_aux="def2-universal-jkfit")
    assert r.converged
    assert abs(r.energy - (-76.02673958358062)) < 1e-8


def test_default_guess(water):
    basis = quelix.BasisSet.bundled("cc-pvdz")
    r = quelix.run_rhf(water, basis, energy_conv=1e-10, density_conv=1e-8)
    assert r.converged
    assert abs(r.energy - WATER_CC_PVDZ) < 1e-8
    # Every option unset: thresholds 1e-3 / 1e-6 are still met well inside 1e-5.
    loose = quelix.run_rhf(water, basis)
    assert loose.converged
    assert abs(loose.energy - WATER_CC_PVDZ) < 1e-5


def test_text_forms(lithium_ion, sto3g):
    r = quelix.run_rhf(lithium_ion, sto3g, **tight())
    assert str(r) == f"RHF Energy: {r.energy:.10f} Ha (converged: true, {r.iterations} iterations)"
    assert repr(r) == f"RhfResult(energy={r.energy:.10f}, converged=true)"
    stopped = quelix.run_rhf(lithium_ion, sto3g, max_iter=0, guess="hcore")
    assert not stopped.converged
    assert stopped.iterations == 0
    assert repr(stopped).endswith("converged=false)")


def test_iteration_limit_defaults_to_one_hundred(lithium_ion, sto3g):
    # Thresholds of zero never pass: the run ends at the default limit as a result.
    r = quelix.run_rhf(lithium_ion, sto3g, guess="hcore", energy_conv=0.0, density_conv=0.0)
    assert not r.converged
    assert r.iterations == 100
    assert str(r).endswith("(converged: false, 100 iterations)")


def test_arrays_are_fresh_copies(lithium_ion, sto3g):
    r = quelix.run_rhf(lithium_ion, sto3g, **tight())
    a = r.density()
    b = r.density()
    assert a is not b
    assert np.array_equal(a, b)
    a[:] = 7.0
    assert np.array_equal(r.density(), b)
    e = r.orbital_energies()
    e[0] = 1.0
    assert r.orbital_energies()[0] != 1.0


def test_point_charge_shifts_the_energy_by_the_monopole_term(lithium_ion, sto3g):
    # Far from a closed-shell ion of net charge +1, a unit point charge at 50 bohr
    # adds 1/50 hartree; polarisation adds less than 1e-7.
    e0 = quelix.run_rhf(lithium_ion, sto3g, **tight()).energy
    e1 = quelix.run_rhf(lithium_ion, sto3g, **tight(point_charges=[(1.0, 0.0, 0.0, 50.0)])).energy
    assert abs((e1 - e0) - 0.02) < 1e-7
    # A smeared charge far from every density is the same point charge.
    e2 = quelix.run_rhf(lithium_ion, sto3g,
                        **tight(smeared_charges=[(1.0, 0.0, 0.0, 50.0, 1.0)])).energy
    assert abs(e2 - e1) < 1e-10
    # Any sequence of tuples serves; an empty list means no potential.
    e3 = quelix.run_rhf(lithium_ion, sto3g, **tight(point_charges=((1, 0, 0, 50),))).energy
    assert abs(e3 - e1) < 1e-12
    e4 = quelix.run_rhf(lithium_ion, sto3g, **tight(point_charges=[])).energy
    assert e4 == e0


def test_field_energy_is_quadratic_for_a_centrosymmetric_ion(lithium_ion, sto3g):
    e0 = quelix.run_rhf(lithium_ion, sto3g, **tight()).energy
    e1 = quelix.run_rhf(lithium_ion, sto3g, **tight(external_field=(0.0, 0.0, 0.01))).energy
    e2 = quelix.run_rhf(lithium_ion, sto3g, **tight(external_field=(0.0, 0.0, 0.02))).energy
    assert e1 < e0
    assert (e2 - e0) / (e1 - e0) == pytest.approx(4.0, rel=1e-3)


def test_keyword_texts_and_flags(lithium_ion, sto3g):
    base = quelix.run_rhf(lithium_ion, sto3g, **tight()).energy
    for kw in (dict(diis="pulay"), dict(diis="ediis"), dict(soscf=False),
               dict(soscf=np.bool_(False)), dict(level_shift=0.2), dict(mom_after_iter=3),
               dict(k_builder="direct"), dict(memory_budget_gb=1.5), dict(diis_size=4)):
        r = quelix.run_rhf(lithium_ion, sto3g, **tight(**kw))
        assert r.converged
        assert abs(r.energy - base) < 1e-9, kw


def test_value_and_runtime_errors(lithium_ion, sto3g):
    with pytest.raises(ValueError) as err:
        quelix.run_rhf(lithium_ion, sto3g, diis="Pulay")
    assert str(err.value) == "diis = 'Pulay' not recognized (use 'pulay', 'adiis', or 'ediis')"
    with pytest.raises(RuntimeError) as err:
        quelix.run_rhf(lithium_ion, sto3g, guess="hcore", k_builder="foo")
    assert str(err.value) == ("General error: unknown k_builder 'foo': valid options are "
                              "'direct', 'link', 'cosx'")
    # An odd electron count is refused before any work, saying why.
    doublet = quelix.Molecule.from_xyz_string("1\n\nH 0 0 0\n", multiplicity=2)
    with pytest.raises(RuntimeError) as err:
        quelix.run_rhf(doublet, sto3g, guess="hcore")
    assert str(err.value) == (
        "run_rhf is a closed-shell (restricted) method, but the molecule has 1 electrons and "
        'multiplicity 2; use run_uhf, run_rohf, run_u_gw or run_frequencies(reference="uhf" or '
        '"rohf") for an open-shell molecule')


def test_basis_error_comes_before_the_diis_check(sto3g):
    krypton = quelix.Molecule.from_xyz_string("1\n\nKr 0 0 0\n")
    with pytest.raises(RuntimeError) as err:
        quelix.run_rhf(krypton, sto3g, diis="nope")
    assert str(err.value) == 'basis error: no basis shells for Z=36 (Kr) in "sto-3g"'


def test_argument_conversion(lithium_ion, sto3g):
    with pytest.raises(TypeError):
        quelix.run_rhf()
    with pytest.raises(TypeError) as err:
        quelix.run_rhf(lithium_ion, sto3g, max_iter="10")
    assert str(err.value).startswith("argument 'max_iter': ")
    with pytest.raises(OverflowError):
        quelix.run_rhf(lithium_ion, sto3g, max_iter=-1)
    with pytest.raises(TypeError, match="argument 'max_iter': "):
        quelix.run_rhf(lithium_ion, sto3g, max_iter=1.5)
    with pytest.raises(TypeError, match="argument 'point_charges': "):
        quelix.run_rhf(lithium_ion, sto3g, point_charges="abc")
    with pytest.raises(TypeError, match="argument 'point_charges': "):
        quelix.run_rhf(lithium_ion, sto3g, point_charges=[[1.0, 0.0, 0.0, 5.0]])
    with pytest.raises(TypeError, match="argument 'point_charges': "):
        quelix.run_rhf(lithium_ion, sto3g, point_charges=[(1.0, 0.0, 0.0)])
    with pytest.raises(TypeError, match="argument 'external_field': "):
        quelix.run_rhf(lithium_ion, sto3g, external_field=[0.0, 0.0, 0.01])
    with pytest.raises(TypeError, match="argument 'soscf': "):
        quelix.run_rhf(lithium_ion, sto3g, soscf=1)
    with pytest.raises(TypeError, match="argument 'energy_conv': "):
        quelix.run_rhf(lithium_ion, sto3g, energy_conv="tight")
    with pytest.raises(TypeError, match="argument 'mol': "):
        quelix.run_rhf(sto3g, sto3g)
    with pytest.raises(TypeError, match="argument 'basis_set': "):
        quelix.run_rhf(lithium_ion, "sto-3g")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'maxiter'"):
        quelix.run_rhf(lithium_ion, sto3g, maxiter=3)
    with pytest.raises(TypeError, match="got multiple values for argument 'mol'"):
        quelix.run_rhf(lithium_ion, sto3g, mol=lithium_ion)
    with pytest.raises(TypeError):
        quelix.run_rhf(lithium_ion, sto3g, *([None] * 19))
    # Positional order follows the signature; None means not given.
    r = quelix.run_rhf(lithium_ion, sto3g, 50, 1e-12, 1e-10, None, None, None, None, None,
                       None, None, "hcore")
    assert r.converged


def test_signature_and_doc():
    sig = ("(mol, basis_set, max_iter=None, energy_conv=None, density_conv=None, "
           "diis_size=None, integral_thresh=None, k_builder=None, df_j_aux=None, "
           "df_k_aux=None, level_shift=None, mom_after_iter=None, guess=None, diis=None, "
           "smearing_sigma=None, soscf=None, point_charges=None, external_field=None, "
           "smeared_charges=None, memory_budget_gb=None)")
    assert quelix.run_rhf.__text_signature__ == sig
    assert "[scf]" in quelix.run_rhf.__doc__
    assert quelix.RhfResult.density.__text_signature__ == "($self)"
    assert "closed-shell" in quelix.RhfResult.__doc__


def test_result_class_surface(lithium_ion, sto3g):
    r = quelix.run_rhf(lithium_ion, sto3g, max_iter=0, guess="hcore")
    with pytest.raises(AttributeError):
        r.energy = 0.0
    with pytest.raises(AttributeError):
        r.extra = 1
    with pytest.raises(TypeError) as err:
        quelix.RhfResult.density(lithium_ion)
    assert str(err.value) == "'Molecule' object cannot be converted to 'RhfResult'"
    with pytest.raises(TypeError) as err:
        quelix.RhfResult()
    assert str(err.value) == "No constructor defined for RhfResult"


# psi4 1.3.2: water above in bohr, cc-pvdz, scf_type pk, symmetry c1, no_com,
# no_reorient, e_convergence 1e-11, d_convergence 1e-9, with an external point charge +1
# at (0, 0, 5) bohr (psi4.QMMM extern): energy('scf') = -76.06329959026783.
WATER_CC_PVDZ_POINT_CHARGE = -76.06329959026783


def test_a_smeared_charge_of_width_zero_is_a_point_charge(water):
    basis = quelix.BasisSet.bundled("cc-pvdz")
    kw = dict(energy_conv=1e-10, density_conv=1e-8, guess="hcore")
    smeared = quelix.run_rhf(water, basis, smeared_charges=[(1.0, 0.0, 0.0, 5.0, 0.0)], **kw)
    point = quelix.run_rhf(water, basis, point_charges=[(1.0, 0.0, 0.0, 5.0)], **kw)
    assert smeared.converged and point.converged
    assert smeared.energy == pytest.approx(point.energy, abs=1e-10)
    assert smeared.energy == pytest.approx(WATER_CC_PVDZ_POINT_CHARGE, abs=1e-8)


def test_molecule_is_unchanged_by_core_potentials():
    # def2-svp carries a 28-electron core potential for iodine.
    hi = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nI 0 0 1.61\n")
    before = hi.nelec()
    r = quelix.run_rhf(hi, quelix.BasisSet.bundled("def2-svp"), max_iter=0, guess="hcore")
    assert r.iterations == 0
    assert hi.nelec() == before == 54


LONG_RUN = textwrap.dedent("""
    import sys, quelix
    mol = quelix.Molecule.from_xyz_string({water!r})
    basis = quelix.BasisSet.bundled("cc-pvdz")
    # Thresholds of zero never pass, so only an interrupt ends this run early.
    kw = dict(guess="hcore", energy_conv=0.0, density_conv=0.0, max_iter=100000)
""").format(water=WATER)


def test_sigint_during_scf_ends_the_run():
    code = LONG_RUN + textwrap.dedent("""
        print("ready", flush=True)
        for attempt in range(2):
            try:
                r = quelix.run_rhf(mol, basis, **kw)
                print("finished", r.iterations, flush=True)
            except RuntimeError as err:
                print("error:", err, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        import time
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.splitlines() == [f"error: {INTERRUPTED}", f"error: {INTERRUPTED}"]
    assert err.count(BANNER) == 1


def test_solver_runs_without_the_interpreter_lock():
    # The main thread interrupts a run going on in a second thread; it can only do
    # so while that thread has released the interpreter lock.
    code = LONG_RUN + textwrap.dedent("""
        import os, signal, threading, time
        outcome = []
        def work():
            try:
                quelix.run_rhf(mol, basis, **kw)
                outcome.append("finished")
            except RuntimeError as err:
                outcome.append(str(err))
        t = threading.Thread(target=work)
        t.start()
        time.sleep(1.0)
        os.kill(os.getpid(), signal.SIGINT)
        t.join()
        print(outcome[0])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == INTERRUPTED


# --- run_uhf, run_rohf and UhfResult -------------------------------------------

# psi4 1.3.2, geometries in bohr (factor 1.8897261245650618), scf_type pk, symmetry c1,
# no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9; UHF and ROHF with guess
# sad (ROHF of OH: guess gwh gives the same -75.361846292477). OH in 6-31G: the core
# start (guess core) leads UHF to an excited solution at -75.2079969806516 and ROHF to
# one at -75.203724958444, 0.155 and 0.158 Eh above the ground state.
OH_UHF_CORE_START = -75.2079969806516
OH_ROHF_CORE_START = -75.203724958444
OPEN_SHELL = [
    # (label, xyz text, multiplicity, basis, UHF energy, ROHF energy)
    ("OH", "2\n\nO 0 0 0\nH 0 0 0.97\n", 2, "6-31g", -75.36316824957645, -75.361846292477),
    ("CH2", "3\n\nC 0 0 0\nH 0 0.99 0.6\nH 0 -0.99 0.6\n", 3, "sto-3g",
     -38.42664993083184, -38.42284543654588),
]


@pytest.mark.parametrize("label, xyz, mult, basis, e_uhf, e_rohf", OPEN_SHELL)
def test_open_shell_energies_match_psi4(label, xyz, mult, basis, e_uhf, e_rohf):
    mol = quelix.Molecule.from_xyz_string(xyz, multiplicity=mult)
    bs = quelix.BasisSet.bundled(basis)
    u = quelix.run_uhf(mol, bs, energy_conv=1e-10, density_conv=1e-8)
    assert u.converged
    assert abs(u.energy - e_uhf) < 1e-8, label
    o = quelix.run_rohf(mol, bs, energy_conv=1e-10, density_conv=1e-8)
    assert o.converged
    assert abs(o.energy - e_rohf) < 1e-8, label
    assert o.energy > u.energy


def test_uhf_result_arrays_and_text_forms():
    mol = quelix.Molecule.from_xyz_string(OPEN_SHELL[0][1], multiplicity=2)
    bs = quelix.BasisSet.bundled("6-31g")
    u = quelix.run_uhf(mol, bs, energy_conv=1e-10, density_conv=1e-8)
    nbf = 11
    assert u.density_alpha().shape == (nbf, nbf)
    assert u.density_beta().shape == (nbf, nbf)
    assert u.orbital_energies_alpha().shape == (nbf,)
    assert u.orbital_energies_beta().shape == (nbf,)
    assert not np.allclose(u.density_alpha(), u.density_beta())
    a = u.density_alpha()
    a[:] = 0.0
    assert np.any(u.density_alpha() != 0.0)
    assert u.density_alpha() is not u.density_alpha()
    assert str(u) == f"UHF Energy: {u.energy:.10f} Ha (converged: true, {u.iterations} iterations)"
    assert repr(u) == f"UhfResult(energy={u.energy:.10f}, converged=true)"
    assert isinstance(u.computed_quartets, int) and u.computed_quartets > 0

    o = quelix.run_rohf(mol, bs, energy_conv=1e-10, density_conv=1e-8)
    assert o.orbital_energies_beta().shape == (0,)
    assert o.orbital_energies_alpha().shape == (nbf,)
    assert str(o).startswith("UHF Energy: ")
    # One singly occupied orbital c: alpha minus beta density is c c^T, a
    # positive semi-definite matrix of rank one.
    spin = o.density_alpha() - o.density_beta()
    w = np.linalg.eigvalsh(spin)
    assert np.sum(np.abs(w) > 1e-8) == 1
    assert w[-1] > 0


def test_open_shell_errors_and_conversion():
    mol = quelix.Molecule.from_xyz_string(OPEN_SHELL[0][1], multiplicity=2)
    bs = quelix.BasisSet.bundled("6-31g")
    def iterations_of(err):
        # The count is that of every run the entry made: each classic start (and each
        # retry) runs up to the cap.
        m = re.match(r"SCF did not converge after (\d+) iterations \(last energy: ", str(err.value))
        assert m, str(err.value)
        return int(m.group(1))

    for run in (quelix.run_uhf, quelix.run_rohf):
        with pytest.raises(RuntimeError) as err:
            run(mol, bs, max_iter=2, energy_conv=1e-12, density_conv=1e-12)
        assert iterations_of(err) >= 2
        with pytest.raises(RuntimeError) as err:
            run(mol, bs, energy_conv=0.0, density_conv=0.0)
        assert iterations_of(err) >= 100
        with pytest.raises(RuntimeError) as err:
            run(mol, bs, k_builder="foo")
        assert str(err.value) == ("General error: unknown k_builder 'foo': valid options are "
                                  "'direct', 'link', 'cosx'")
        with pytest.raises(TypeError, match="argument 'point_charges': "):
            run(mol, bs, point_charges="abc")
        with pytest.raises(TypeError, match="argument 'external_field': "):
            run(mol, bs, external_field=[0.0, 0.0, 0.01])
        with pytest.raises(OverflowError):
            run(mol, bs, mom_after_iter=-1)
        with pytest.raises(TypeError, match="argument 'soscf': "):
            run(mol, bs, soscf=1)
        with pytest.raises(TypeError):
            run(mol)
        base = run(mol, bs, energy_conv=1e-10, density_conv=1e-8).energy
        same = run(mol, bs, energy_conv=1e-10, density_conv=1e-8, point_charges=[],
                   memory_budget_gb=0.5).energy
        assert abs(same - base) < 1e-9
        moved = run(mol, bs, energy_conv=1e-10, density_conv=1e-8,
                    external_field=(0.0, 0.0, 0.01)).energy
        assert moved != base


def test_open_shell_guess_and_second_order_keywords():
    mol = quelix.Molecule.from_xyz_string(OPEN_SHELL[0][1], multiplicity=2)
    bs = quelix.BasisSet.bundled("6-31g")
    tight = dict(energy_conv=1e-10, density_conv=1e-8)
    # guess = "hcore" keeps the core start and with it the excited solutions psi4's
    # guess core reaches as well. Both are saddle points: the stability check steps off
    # them to the ground state, as psi4's stability_analysis follow does for UHF from
    # guess core (-75.3631682496); its ROHF check finds ROHF->ROHF eigenvalues of
    # -0.078199 at OH_ROHF_CORE_START.
    assert OH_UHF_CORE_START > OPEN_SHELL[0][4] + 0.1
    assert OH_ROHF_CORE_START > OPEN_SHELL[0][5] + 0.1
    assert abs(quelix.run_uhf(mol, bs, guess="hcore", **tight).energy - OPEN_SHELL[0][4]) < 1e-8
    assert abs(quelix.run_rohf(mol, bs, guess="hcore", **tight).energy - OPEN_SHELL[0][5]) < 1e-8
    # Second-order steps change the path, not the state.
    for run, ref in ((quelix.run_uhf, OPEN_SHELL[0][4]), (quelix.run_rohf, OPEN_SHELL[0][5])):
        r = run(mol, bs, soscf=True, **tight)
        assert r.converged
        assert abs(r.energy - ref) < 1e-8


def test_open_shell_surface():
    sig = ("(mol, basis_set, max_iter=None, energy_conv=None, density_conv=None, "
           "diis_size=None, integral_thresh=None, k_builder=None, df_j_aux=None, "
           "df_k_aux=None, level_shift=None, mom_after_iter=None, point_charges=None, "
           "external_field=None, memory_budget_gb=None, guess=None, soscf=None)")
    assert quelix.run_uhf.__text_signature__ == sig
    assert quelix.run_rohf.__text_signature__ == sig
    assert "multiplicity" in quelix.run_uhf.__doc__
    assert "Guest-Saunders" in quelix.run_rohf.__doc__
    assert quelix.UhfResult.__doc__ is None
    assert quelix.UhfResult.density_alpha.__text_signature__ == "($self)"
    with pytest.raises(TypeError) as err:
        quelix.UhfResult()
    assert str(err.value) == "No constructor defined for UhfResult"


# Thresholds no SCF can use are refused with ValueError before the solver runs, by
# every SCF entry point alike (the command refuses the same values, in the same words).
@pytest.mark.parametrize("keyword, value, text", [
    ("integral_thresh", float("nan"), "integral_thresh = NaN: must be a finite value >= 0"),
    ("integral_thresh", float("inf"), "integral_thresh = inf: must be a finite value >= 0"),
    ("integral_thresh", -1e-12, "integral_thresh = -0.000000000001: must be a finite value >= 0"),
    ("energy_conv", float("inf"), "energy_conv = inf: must be a finite value >= 0"),
    ("density_conv", float("nan"), "density_conv = NaN: must be a finite value >= 0"),
    ("density_conv", -1.0, "density_conv = -1: must be a finite value >= 0"),
    ("level_shift", float("-inf"), "level_shift = -inf: must be a finite value >= 0"),
])
@pytest.mark.parametrize("run", ["run_rhf", "run_uhf", "run_rohf"])
def test_unusable_thresholds_are_refused(lithium_ion, sto3g, run, keyword, value, text):
    with pytest.raises(ValueError) as err:
        getattr(quelix, run)(lithium_ion, sto3g, **{keyword: value})
    assert str(err.value) == text


@pytest.mark.parametrize("sigma, text", [
    (0.0, "smearing_sigma = 0: must be a finite value > 0"),
    (-0.01, "smearing_sigma = -0.01: must be a finite value > 0"),
    (float("nan"), "smearing_sigma = NaN: must be a finite value > 0"),
])
def test_unusable_smearing_width_is_refused(lithium_ion, sto3g, sigma, text):
    with pytest.raises(ValueError) as err:
        quelix.run_rhf(lithium_ion, sto3g, smearing_sigma=sigma)
    assert str(err.value) == text


def test_run_rhf_refuses_an_even_open_shell_multiplicity(sto3g):
    # Two electrons in a triplet would silently be computed as the closed-shell singlet.
    triplet = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nH 0 0 2.5\n", multiplicity=3)
    with pytest.raises(RuntimeError) as err:
        quelix.run_rhf(triplet, sto3g)
    assert str(err.value) == (
        "run_rhf is a closed-shell (restricted) method, but the molecule has 2 electrons and "
        'multiplicity 3; use run_uhf, run_rohf, run_u_gw or run_frequencies(reference="uhf" or '
        '"rohf") for an open-shell molecule')


@pytest.mark.parametrize("run, label", [("run_uhf", "UHF"), ("run_rohf", "ROHF")])
def test_open_shell_scf_of_a_molecule_without_atoms_is_refused(sto3g, run, label):
    # The argument layer refuses it before the open-shell loop's own check could.
    empty = quelix.Molecule.from_xyz_string("0\n\n")
    with pytest.raises(ValueError) as err:
        getattr(quelix, run)(empty, sto3g)
    assert str(err.value) == ("argument 'mol': the molecule has no atoms, so there are no "
                              "basis functions to compute with")
@pytest.mark.parametrize("k_builder,tol", [("link", 1e-9), ("cosx", 1e-4)])
def test_exchange_builders_reach_the_direct_energy(water, k_builder, tol):
    basis = quelix.BasisSet.bundled("cc-pvdz")
    r = quelix.run_rhf(water, basis, k_builder=k_builder, energy_conv=1e-10, density_conv=1e-8)
    assert r.converged
    assert abs(r.energy - WATER_CC_PVDZ) < tol
