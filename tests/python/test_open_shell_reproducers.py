"""run_uhf and run_rohf return the lowest state along stretched bonds and of hard radicals.

Reference energies: psi4 1.3.2, cc-pVDZ, geometries in Angstrom, symmetry c1, no_com,
no_reorient, scf_type pk, e_convergence 1e-11, d_convergence 1e-9; each the lowest psi4
reached over its guesses sad, core and gwh, for UHF each with stability_analysis follow
(max_attempts 5).

Where quelix's answer lies below psi4's lowest, the reference is psi4's own energy of
quelix's determinant: psi4 1.3.2's cc-pVDZ integrals contracted with quelix's alpha and
beta densities (functions reordered to psi4's order, checked on the two-centre Coulomb
metric to 1e-8). Those densities are idempotent, hold the right electron counts and, for
UHF, commute with psi4's Fock matrices built from them to 3e-9, so each such answer is a
real stationary determinant below the states psi4's starts reach.
"""

import numpy as np
import pytest

import quelix

TIGHT = dict(energy_conv=1e-10, density_conv=1e-8)


def _molecule(atoms, charge, mult):
    xyz = f"{len(atoms)}\n\n" + "".join(f"{s} {x} {y} {z}\n" for s, x, y, z in atoms)
    return quelix.Molecule.from_xyz_string(xyz, charge=charge, multiplicity=mult)


def _oh(r):
    return [("O", 0, 0, 0), ("H", 0, 0, r)]


CASES = [
    # (label, entry, atoms, charge, multiplicity, reference)
    # NH3+ planar with one N-H bond stretched to 2.1 Angstrom: the atomic-density
    # start alone stops on a stable minimum 35.3 mEh higher (-55.6934193232).
    ("NH3+ stretched", "uhf",
     [("N", 0, 0, 0), ("H", 2.1, 0, 0), ("H", -0.51, 0.88334591, 0),
      ("H", -0.51, -0.88334591, 0)], 1, 2, -55.7287456330),
    # N2+ at 1.30 Angstrom: psi4's lowest is -108.3653737263 (gwh); the state below it
    # is psi4's energy of quelix's determinant (<S^2> 2.05).
    ("N2+ 1.30", "uhf", [("N", 0, 0, 0), ("N", 0, 0, 1.30)], 1, 2, -108.3737722132),
    # C2 singlet at 1.4 Angstrom: psi4's follow reaches -75.4859834348; the
    # broken-symmetry state below it is psi4's energy of quelix's determinant.
    ("C2 1.4", "uhf", [("C", 0, 0, 0), ("C", 0, 0, 1.4)], 0, 1, -75.4876734945),
    # OH restricted open shell: psi4's three starts all reach -75.1562670446 at 2.1 and
    # -75.1615324292 at 2.4 Angstrom; the solutions below are psi4's energies of
    # quelix's restricted open-shell determinants.
    ("OH ROHF 2.1", "rohf", _oh(2.1), 0, 2, -75.1660980301),
    ("OH ROHF 2.4", "rohf", _oh(2.4), 0, 2, -75.1650586622),
]


@pytest.mark.parametrize("label, entry, atoms, charge, mult, reference", CASES,
                         ids=[c[0] for c in CASES])
def test_hard_open_shells_reach_the_lowest_state(label, entry, atoms, charge, mult, reference):
    mol = _molecule(atoms, charge, mult)
    r = getattr(quelix, "run_" + entry)(mol, quelix.BasisSet.bundled("cc-pvdz"), **TIGHT)
    assert r.converged, label
    assert abs(r.energy - reference) < 1e-6, (label, r.energy)


# OH (O 0 0 0; H 0 0 R), UHF, R = 1.5 ... 2.4 Angstrom: psi4's lowest at each point. At
# 2.3 Angstrom all three of psi4's starts stop on the upper state (-75.2554864979); the
# value there is psi4's energy of quelix's determinant, on the lower curve.
OH_SCAN = [
    (1.5, -75.3063428505), (1.6, -75.3000028018), (1.7, -75.2963885725),
    (1.8, -75.2943376028), (1.9, -75.2931688752), (2.0, -75.2924973037),
    (2.1, -75.2921098579), (2.2, -75.2918880955), (2.3, -75.2917633262),
    (2.4, -75.2916934689),
]


def test_the_hydroxyl_bond_scan_stays_on_one_state():
    bs = quelix.BasisSet.bundled("cc-pvdz")
    energies = []
    for r, reference in OH_SCAN:
        res = quelix.run_uhf(_molecule(_oh(r), 0, 2), bs, **TIGHT)
        assert res.converged, r
        assert abs(res.energy - reference) < 1e-6, (r, res.energy)
        energies.append(res.energy)
    # One smooth curve rising to the atoms past the inflection: negative second
    # differences that shrink step by step (-2.7 mEh at 1.6 Angstrom to -0.06 mEh at
    # 2.3). A hop between the states, 30-37 mEh apart here, breaks both.
    second = np.diff(np.array(energies), 2)
    assert np.all(second < 0.0), second
    assert np.all(np.diff(second) > 0.0), second


# The starts that compete with an answer in hand, the unrestricted run behind the
# restricted open shell's natural-orbital start and the restricted open-shell bound run
# with fitted integrals first, and only what leads somewhere new runs again with the
# exact ones. Switched off, every one of them runs exactly: the answers must be the same
# determinants, and the exact work must shrink with the screen on. NO2 (bent, N-O 1.194
# Angstrom, 134.1 degrees) runs a competing start and the bound.
SCREENED = CASES + [
    ("NO2", "uhf", [("N", 0, 0, 0), ("O", 0, 1.09948950, 0.46557366),
                    ("O", 0, -1.09948950, 0.46557366)], 0, 2, None),
]


@pytest.mark.parametrize("label, entry, atoms, charge, mult, reference", SCREENED,
                         ids=[c[0] for c in SCREENED])
def test_the_fitted_screen_keeps_the_answer_and_saves_exact_work(
        monkeypatch, label, entry, atoms, charge, mult, reference):
    bs = quelix.BasisSet.bundled("cc-pvdz")
    run = getattr(quelix, "run_" + entry)
    screened = run(_molecule(atoms, charge, mult), bs, **TIGHT)
    monkeypatch.setenv("QUELIX_SCF_FITTED_SCREEN", "0")
    exact = run(_molecule(atoms, charge, mult), bs, **TIGHT)
    assert screened.converged and exact.converged, label
    assert abs(screened.energy - exact.energy) < 1e-9, (label, screened.energy, exact.energy)
    assert screened.computed_quartets < exact.computed_quartets, label
