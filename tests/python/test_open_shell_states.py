"""The open-shell loops reach the lowest solution of radicals and radical cations."""

import math
import os
import subprocess
import sys
import textwrap

import pytest

import quelix


def _xyz(atoms):
    return f"{len(atoms)}\n\n" + "".join(f"{s} {x} {y} {z}\n" for s, x, y, z in atoms)


def _benzene():
    ring = [("C", 1.39 * math.cos(math.radians(60 * k)), 1.39 * math.sin(math.radians(60 * k)), 0.0)
            for k in range(6)]
    hydrogens = [("H", 2.48 * math.cos(math.radians(60 * k)),
                  2.48 * math.sin(math.radians(60 * k)), 0.0) for k in range(6)]
    return ring + hydrogens


# Reference energies: psi4 1.3.2, geometries (Angstrom) converted to bohr with
# 1.8897261245650618, symmetry c1, no_com, no_reorient, scf_type pk,
# e_convergence 1e-11, d_convergence 1e-9. Each value is the lowest psi4 reached over
# its guesses sad, core and gwh, and for UHF also over stability_analysis follow
# (max_attempts 5) from each guess. Where psi4 itself stops higher from some starts:
# CN UHF gwh -92.1933817308; C2- UHF sad/core -75.5366899537 (only follow reaches the
# value below), ROHF sad/core -75.5298548837; ethylene+ UHF gwh -77.5675091713;
# NH2 UHF core -55.4883409511; H2O+ UHF core -75.5472698010.
RADICALS = [
    # (label, atoms, charge, multiplicity, basis, UHF, ROHF)
    ("CN", [("C", 0, 0, 0), ("N", 0, 0, 1.172)], 0, 2, "cc-pvdz",
     -92.2128858821, -92.1960465072),
    # C2H: the sigma ground state (psi4 sad and core); psi4 gwh stops on the pi-hole
    # state, UHF -76.1391036678 (a saddle point), ROHF core and gwh -76.1366489649.
    ("C2H", [("C", 0, 0, 0), ("C", 0, 0, 1.21), ("H", 0, 0, 2.27)], 0, 2, "cc-pvdz",
     -76.1572449516, -76.1410032251),
    ("C2-", [("C", 0, 0, 0), ("C", 0, 0, 1.27)], -1, 2, "cc-pvdz",
     -75.5525843119, -75.5497757680),
    ("C2H4+", [("C", 0, 0, 0), ("C", 1.33, 0, 0), ("H", -0.56, 0.93, 0), ("H", -0.56, -0.93, 0),
               ("H", 1.89, 0.93, 0), ("H", 1.89, -0.93, 0)], 1, 2, "cc-pvdz",
     -77.7124430001, -77.7102657658),
    ("NH2", [("N", 0, 0, 0), ("H", 0, 0.8, 0.6), ("H", 0, -0.8, 0.6)], 0, 2, "cc-pvdz",
     -55.5663750901, -55.5621965050),
    ("H2O+", [("O", 0, 0, 0.1173), ("H", 0, 0.7572, -0.4692), ("H", 0, -0.7572, -0.4692)], 1, 2,
     "cc-pvdz", -75.6318725942, -75.6273564216),
    ("BO", [("B", 0, 0, 0), ("O", 0, 0, 1.205)], 0, 2, "cc-pvdz",
     -99.5265539724, -99.5229211063),
    ("NO", [("N", 0, 0, 0), ("O", 0, 0, 1.15)], 0, 2, "cc-pvdz",
     -129.2604920526, -129.2537596695),
    ("HCO", [("C", 0, 0, 0), ("O", 0, 0, 1.18), ("H", 0, 0.95, -0.55)], 0, 2, "cc-pvdz",
     -113.2573764687, -113.2519822154),
    ("CH3", [("C", 0, 0, 0), ("H", 1.079, 0, 0), ("H", -0.5395, 0.9344, 0),
             ("H", -0.5395, -0.9344, 0)], 0, 2, "cc-pvdz", -39.5638065375, -39.5596375849),
    ("O2", [("O", 0, 0, 0), ("O", 0, 0, 1.21)], 0, 3, "cc-pvdz",
     -149.6273073873, -149.6075876795),
    ("NO2", [("N", 0, 0, 0), ("O", 0, 1.0982, 0.466), ("O", 0, -1.0982, 0.466)], 0, 2, "cc-pvdz",
     -204.0484648556, -204.0398003399),
    # Benzene+ (C-C 1.39, C-H 1.09 Angstrom) in STO-3G: psi4 UHF gwh stops at
    # -227.4747594466; its ROHF (-227.6342548201, all three guesses) lies above the
    # ROHF solution quelix reaches (-227.6355711286), so only the bound is checked.
    ("C6H6+", _benzene(), 1, 2, "sto-3g", -227.6528930929, -227.6342548201),
]
ROHF_BELOW_PSI4 = {"C6H6+"}
# The two values below lie under every start of psi4 and are confirmed by psi4 1.3.2
# itself, on the settings above: quelix's converged densities, written in psi4's
# functions (the same cc-pVDZ; quelix orders p as x, y, z and spherical d as m = -2..2),
# are read as psi4's starting orbitals (guess read) and psi4 evaluates, converges and
# checks them. In both cases psi4's first energy is quelix's to 1e-12 Eh, its loop
# stops at once (orbital gradient below 1e-9) and its stability_analysis check there
# finds no negative eigenvalue, so each value is a minimum of psi4's own energy.
# O2: psi4's ROHF solution from its own starts is a saddle point (ROHF->ROHF
# eigenvalues -0.006602 twice); the follow along its unstable rotation reaches the
# lower restricted open-shell minimum below. psi4 from that determinant: -149.6078547969
# Eh, lowest ROHF->ROHF eigenvalues 0.000000 (the determinant is not cylindrical, and
# turning it about the bond costs nothing) and then +0.012927.
ROHF_FOLLOWED = {"O2": -149.6078547969}
# NO2: psi4's UHF solution from sad, core and gwh, each with stability_analysis follow,
# is -204.0484648556, where quelix's check settles a lowest orbital-Hessian eigenvalue
# of -1.1e-3 (psi4's one-root check there reports +0.102726, another root); the follow
# along that mode reaches the minimum below, 1.2e-5 Eh lower. psi4 from that
# determinant: -204.0484769667 Eh, lowest UHF->UHF eigenvalue +0.003011 (quelix's
# check +3.0e-3).
UHF_BELOW_PSI4 = {"NO2": -204.0484769667}
TIGHT = dict(energy_conv=1e-10, density_conv=1e-8)


def _molecule(atoms, charge, mult):
    return quelix.Molecule.from_xyz_string(_xyz(atoms), charge=charge, multiplicity=mult)


@pytest.mark.parametrize("label, atoms, charge, mult, basis, e_uhf, e_rohf", RADICALS,
                         ids=[r[0] for r in RADICALS])
def test_radicals_reach_the_lowest_solution(label, atoms, charge, mult, basis, e_uhf, e_rohf,
                                           capfd):
    mol = _molecule(atoms, charge, mult)
    bs = quelix.BasisSet.bundled(basis)
    u = quelix.run_uhf(mol, bs, **TIGHT)
    o = quelix.run_rohf(mol, bs, **TIGHT)
    # Both answers are ground states, so neither entry may call anything an excited state.
    assert "excited state" not in capfd.readouterr().err, label
    assert u.converged and o.converged
    assert abs(u.energy - UHF_BELOW_PSI4.get(label, e_uhf)) < 1e-8, (label, u.energy)
    if label in ROHF_FOLLOWED:
        assert o.energy < e_rohf and abs(o.energy - ROHF_FOLLOWED[label]) < 1e-8, (label, o.energy)
    elif label in ROHF_BELOW_PSI4:
        assert o.energy < e_rohf, (label, o.energy)
    else:
        assert abs(o.energy - e_rohf) < 1e-8, (label, o.energy)
    # The variational bound: the unrestricted minimum lies below the restricted
    # open-shell determinant of the same molecule.
    assert u.energy < o.energy


def test_run_rohf_says_nothing_of_the_state_its_start_passed_through(capfd):
    # At the default convergence the loose unrestricted run behind run_rohf's start
    # takes CN to an excited unrestricted state (-92.1912455) whose natural orbitals
    # still lead to the restricted open-shell ground state; run_rohf says nothing of
    # that unrestricted state (no "excited state" line), and run_uhf returns the ground
    # state. Reference: the table above (psi4).
    mol = _molecule([("C", 0, 0, 0), ("N", 0, 0, 1.172)], 0, 2)
    o = quelix.run_rohf(mol, quelix.BasisSet.bundled("cc-pvdz"))
    assert o.converged and abs(o.energy - -92.1960465072) < 1e-6, o.energy
    assert capfd.readouterr().err == ""


def test_the_start_of_ethynyl_does_not_depend_on_its_orientation():
    # The free atoms of the atomic-density start fill some of their degenerate p
    # orbitals; unaveraged, that choice follows the laboratory axes and leads C2H along
    # z to the pi-hole state (UHF -76.1397008, ROHF -76.1366490). Along x and along a
    # skew axis the same molecule reaches the same sigma ground state.
    bs = quelix.BasisSet.bundled("cc-pvdz")
    d = (1.0 / math.sqrt(3.0),) * 3
    for axis in ((1.0, 0.0, 0.0), d):
        atoms = [(s, r * axis[0], r * axis[1], r * axis[2])
                 for s, r in (("C", 0.0), ("C", 1.21), ("H", 2.27))]
        mol = _molecule(atoms, 0, 2)
        u = quelix.run_uhf(mol, bs, **TIGHT)
        o = quelix.run_rohf(mol, bs, **TIGHT)
        assert abs(u.energy - -76.1572449516) < 1e-8, (axis, u.energy)
        assert abs(o.energy - -76.1410032251) < 1e-8, (axis, o.energy)


def test_run_rohf_counts_every_run_it_made():
    # The default run_rohf is an unrestricted start and the restricted open-shell
    # runs after it; the iterations it reports are the trace lines of all of them.
    code = textwrap.dedent("""
        import quelix
        mol = quelix.Molecule.from_xyz_string("2\\n\\nO 0 0 0\\nH 0 0 0.97\\n", multiplicity=2)
        r = quelix.run_rohf(mol, quelix.BasisSet.bundled("6-31g"), energy_conv=1e-10,
                            density_conv=1e-8)
        print("ITERATIONS", r.iterations)
    """)
    env = dict(os.environ, QUELIX_SCF_TRACE="1", QUELIX_ROHF_TRACE="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    reported = int(out.stdout.split("ITERATIONS")[1])
    # UHF trace lines come in runs, each from "iter=   1": the free atoms of the
    # atomic-density guess (O, H: above -75 Eh) and the molecule's unrestricted start.
    runs = []
    for line in out.stderr.splitlines():
        if line.startswith("UHF iter="):
            if int(line.split("iter=")[1].split()[0]) == 1:
                runs.append([])
            runs[-1].append(float(line.split("E=")[1].split()[0]))
    molecule_uhf = sum(len(r) for r in runs if r[-1] < -75.0)
    rohf_lines = sum(1 for line in out.stderr.splitlines() if line.startswith("ROHFTRACE it="))
    assert molecule_uhf > 0 and rohf_lines > 0
    assert reported == molecule_uhf + rohf_lines
