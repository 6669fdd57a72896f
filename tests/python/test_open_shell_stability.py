"""What run_uhf returns as converged is a minimum below the restricted open-shell energy.

Reference energies: psi4 1.3.2, cc-pVDZ, symmetry c1, no_com, no_reorient, scf_type pk,
e_convergence 1e-10, d_convergence 1e-8, reference uhf; each the lowest psi4 reached
over its guesses sad, core and gwh with stability_analysis follow.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import quelix

TIGHT = dict(energy_conv=1e-10, density_conv=1e-8)


def _molecule(atoms, charge=0, mult=1):
    xyz = f"{len(atoms)}\n\n" + "".join(f"{s} {x} {y} {z}\n" for s, x, y, z in atoms)
    return quelix.Molecule.from_xyz_string(xyz, charge=charge, multiplicity=mult)


CH3O = [("C", 0, 0, 0), ("O", 0, 0, 1.38), ("H", 1.03366188, 0, 0.37622216),
        ("H", -0.51683094, 0.89517745, 0.37622216), ("H", -0.51683094, -0.89517745, 0.37622216)]
FORMAMIDE = [("C", 0, 0, 0), ("O", -0.689967, 0.996439, 0), ("N", 1.352, 0, 0),
             ("H", -0.423725, -1.012947, 0), ("H", 1.837779, 0.876369, 0),
             ("H", 1.868068, -0.858882, 0)]

MINIMA = [
    # CH3O: the lowest orbital-Hessian eigenvalue of the solution above this one is
    # only -2.7e-5; a check that ignores it stops 3.3e-6 Eh high.
    ("CH3O", CH3O, 0, 2, -114.199633683),
    # (CN at 1.18 and 1.20 Angstrom, where the loop oscillates between occupations, is
    # in the bond-scan table of tests/scf/test_open_shell_geometry.cpp.)
    # Formamide+: the atomic-density start reaches a stable minimum at -168.6188120,
    # above the restricted open-shell energy; the state below comes from the
    # restricted open-shell orbitals.
    ("formamide+", FORMAMIDE, 1, 2, -168.6315647),
]


@pytest.mark.parametrize("label, atoms, charge, mult, e_psi4", MINIMA, ids=[m[0] for m in MINIMA])
def test_run_uhf_reaches_the_lowest_minimum(label, atoms, charge, mult, e_psi4):
    mol = _molecule(atoms, charge, mult)
    bs = quelix.BasisSet.bundled("cc-pvdz")
    u = quelix.run_uhf(mol, bs, **TIGHT)
    assert u.converged
    assert abs(u.energy - e_psi4) < 1e-7, (label, u.energy)
    # The variational bound: no unrestricted minimum lies above the restricted
    # open-shell determinant of the same molecule.
    o = quelix.run_rohf(mol, bs, **TIGHT)
    assert u.energy < o.energy, (label, u.energy, o.energy)


_SINGLET_RUN = textwrap.dedent("""
    import sys
    import quelix
    atoms = [a.split() for a in sys.argv[1].split(";")]
    xyz = f"{len(atoms)}\\n\\n" + "".join(" ".join(a) + "\\n" for a in atoms)
    mol = quelix.Molecule.from_xyz_string(xyz)
    bs = quelix.BasisSet.bundled("cc-pvdz")
    u = quelix.run_uhf(mol, bs, energy_conv=1e-10, density_conv=1e-8)
    r = quelix.run_rhf(mol, bs, energy_conv=1e-10, density_conv=1e-8)
    print("ENERGIES", repr(u.energy), repr(r.energy), u.converged)
""")


def _singlet_uhf(atoms, threads="1"):
    """run_uhf and run_rhf energies, and the stability-trace lines of run_uhf."""
    env = dict(os.environ, QUELIX_NUM_THREADS=threads, QUELIX_SCF_TRACE="1")
    geometry = ";".join(f"{s} {x} {y} {z}" for s, x, y, z in atoms)
    out = subprocess.run([sys.executable, "-c", _SINGLET_RUN, geometry], capture_output=True,
                         text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    words = out.stdout.split("ENERGIES")[1].split()
    trace = [line for line in out.stderr.splitlines() if line.startswith("UHF ")
             and "iter=" not in line]
    return float(words[0]), float(words[1]), words[2] == "True", trace


N2_STRETCHED = [("N", 0, 0, 0), ("N", 0, 0, 2.0)]


# One thread and several: a search whose outcome follows the order of a parallel sum
# ends on different states at different counts, and one count against many shows it.
@pytest.mark.parametrize("threads", ["1", "7"])
def test_a_stretched_singlet_reaches_the_broken_symmetry_minimum(threads):
    # N2 at 2.0 Angstrom: the lowest unrestricted solution puts alpha spin on one atom and
    # beta spin on the other. psi4 1.3.2 (options of this file's header): -108.769405741
    # from its sad and gwh starts (the restricted solution, lowest eigenvalue -0.4085,
    # one follow), -108.659688487 from its core start. The default start here reaches an
    # excited closed-shell determinant (-108.3244) whose follows end at -108.6597; the
    # broken-symmetry start from the restricted solution reaches psi4's minimum.
    u, r, converged, trace = _singlet_uhf(N2_STRETCHED, threads)
    assert converged
    assert abs(r - -108.330582754) < 1e-8, r
    assert abs(u - -108.769405741) < 1e-8, (u, trace)
    assert any(line.startswith("UHF broken-symmetry start:") for line in trace), trace


# Closed shells at equilibrium: the unrestricted solution is the restricted one, every
# check passes, and no broken-symmetry start runs.
EQUILIBRIUM = [
    ("N2 1.1", [("N", 0, 0, 0), ("N", 0, 0, 1.1)]),
    ("water", [("O", 0, 0, 0.1173), ("H", 0, 0.7572, -0.4692), ("H", 0, -0.7572, -0.4692)]),
]


@pytest.mark.parametrize("label, atoms", EQUILIBRIUM, ids=[m[0] for m in EQUILIBRIUM])
def test_restricted_equals_unrestricted_at_equilibrium(label, atoms):
    u, r, converged, trace = _singlet_uhf(atoms)
    assert converged
    assert abs(u - r) < 1e-9, (label, u, r)
    checks = [t for t in trace if t.startswith("UHF stability:")]
    assert checks and not any(t.startswith("UHF follow:") for t in trace), trace
    assert not any("broken-symmetry" in t for t in trace), trace


# Further stretched singlets against psi4 1.3.2 (options of this file's header; every
# start of psi4 agrees): H2 at 2.5 Angstrom, F2 at 1.8 Angstrom.
STRETCHED = [
    ("H2 2.5", [("H", 0, 0, 0), ("H", 0, 0, 2.5)], -0.9993623892847),
    ("F2 1.8", [("F", 0, 0, 0), ("F", 0, 0, 1.8)], -198.73788978836),
]


@pytest.mark.parametrize("label, atoms, e_psi4", STRETCHED, ids=[m[0] for m in STRETCHED])
def test_stretched_singlets_reach_the_lowest_unrestricted_minimum(label, atoms, e_psi4):
    mol = _molecule(atoms)
    u = quelix.run_uhf(mol, quelix.BasisSet.bundled("cc-pvdz"), **TIGHT)
    assert u.converged
    assert abs(u.energy - e_psi4) < 1e-8, (label, u.energy)


def test_the_state_does_not_depend_on_the_thread_count():
    # O2 triplet at 1.5 Angstrom: psi4 -149.553786574. A check that stops before its
    # lowest eigenpair settles lets the saddle at -149.553470689 through on some thread
    # counts; one thread and several must both reach the minimum.
    code = textwrap.dedent("""
        import quelix
        mol = quelix.Molecule.from_xyz_string("2\\n\\nO 0 0 0\\nO 0 0 1.5\\n", multiplicity=3)
        r = quelix.run_uhf(mol, quelix.BasisSet.bundled("cc-pvdz"), energy_conv=1e-10,
                           density_conv=1e-8)
        print("ENERGY", repr(r.energy))
    """)
    energies = []
    for threads in ("1", "7"):
        env = dict(os.environ, QUELIX_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=300, env=env)
        assert out.returncode == 0, out.stderr
        energies.append(float(out.stdout.split("ENERGY")[1]))
    for e in energies:
        assert abs(e - -149.553786574) < 1e-8, energies


# CN's bond across the region where the loop wanders between the sigma-hole ground
# state and the pi-hole state (an unrestricted minimum at -92.1985829 at 1.22). Each
# point reaches the ground state by another route: at 1.22 the second-order retry
# converges to a saddle point whose unstable rotation leads to the pi-hole minimum in
# one sense and to the ground state in the other; at 1.24 and 1.26 only the descent
# retry (level shift 1, no DIIS) converges. References: psi4 1.3.2 (settings of this
# file) with soscf true from its sad and core guesses at 1.22 and 1.24 (its plain loops
# fail from every guess at 1.24 and 1.26, gwh reaching -92.1955353 and -92.1931914);
# at 1.26 its sad and core guesses with soscf reach -92.1941983, and the value is that
# of its loop from the orbitals converged at 1.25, itself reached from those at 1.22-1.24.
CN_SCAN = [(1.22, -92.2082913189), (1.24, -92.2049377561), (1.26, -92.2009663872)]


def test_a_cyanide_bond_scan_stays_on_the_ground_state():
    bs = quelix.BasisSet.bundled("cc-pvdz")
    energies = []
    for bond, e_psi4 in CN_SCAN:
        u = quelix.run_uhf(_molecule([("C", 0, 0, 0), ("N", 0, 0, bond)], 0, 2), bs, **TIGHT)
        assert u.converged, bond
        assert abs(u.energy - e_psi4) < 1e-7, (bond, u.energy)
        energies.append(u.energy)
    # One smooth curve: the second difference of the psi4 curve is 6.2e-4 Eh (7.6e-4
    # over 1.20-1.24); the pi-hole minimum at 1.22 would make it 1.0e-2.
    for i in range(1, len(energies) - 1):
        second = energies[i + 1] - 2.0 * energies[i] + energies[i - 1]
        assert 4e-4 < second < 1e-3, energies


def test_the_restricted_open_shell_gw_reference_is_the_ground_state():
    # NO with LDA in 6-31G: maximum-overlap occupations from the fifth iteration would hold
    # the restricted open-shell Kohn-Sham reference on a state 1.3 Eh above the ground
    # state, its occupied orbitals above virtual ones. The reference lies above the
    # unrestricted Kohn-Sham energy of the same molecule (the variational bound) and
    # close to it. (Its singly occupied pi* level may still lie above its empty partner:
    # the two are degenerate in the unrestricted solution.)
    mol = _molecule([("N", 0, 0, 0), ("O", 0, 0, 1.1508)], 0, 2)
    args = (mol, quelix.BasisSet.bundled("6-31g"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    ro = quelix.run_u_gw(*args, reference="rohf", xc="LDA", qp_mos=(6, 9))
    u = quelix.run_u_gw(*args, xc="LDA", qp_mos=(6, 9))
    assert u.ref_energy < ro.ref_energy < u.ref_energy + 0.01, (u.ref_energy, ro.ref_energy)
