"""Analytic gradients of range-separated hybrids through the Python entries.

With a gradient asked for, a functional with long-range exact exchange takes its short-
and long-range exchange from exact erfc / erf integrals (the fitted long-range energy has
no usable derivative), and the gradient is the derivative of the energy returned with it:
central differences (h = 1e-4 bohr) of energies of the same kind of call. The optimiser,
the frequency driver (also through the command) and the embedded single point run on
those energies and gradients.
"""

import math
import subprocess

import numpy as np
import pytest

import quelix
from conftest import BIN, needs_command

BOHR = 1.8897261245650618
H = 1e-4  # bohr
TIGHT = dict(energy_conv=1e-11, density_conv=1e-9)

# A water without symmetry, Angstrom.
SKEW_WATER = [("O", 0.02, -0.03, 0.1173), ("H", 0.05, 0.7572, -0.4692),
              ("H", -0.04, -0.7372, -0.4892)]
HF_BOND = 0.92  # Angstrom
NH_BOND = 1.04


def molecule(atoms, moved=None, dz=0.0, multiplicity=1):
    """The atoms as a Molecule; atom `moved` displaced by dz bohr along z."""
    lines = [f"{len(atoms)}", ""]
    for k, (sym, x, y, z) in enumerate(atoms):
        z += dz / BOHR if k == moved else 0.0
        lines.append(f"{sym} {x:.12f} {y:.12f} {z:.12f}")
    return quelix.Molecule.from_xyz_string("\n".join(lines) + "\n", multiplicity=multiplicity)


def diatomic(a, b, r):
    return [(a, 0.0, 0.0, 0.0), (b, 0.0, 0.0, r)]


def dft(mol, basis, functional):
    return quelix.run_dft(mol, quelix.BasisSet.bundled(basis), functional, with_gradient=True,
                          **TIGHT)


@pytest.mark.parametrize("functional, tolerance", [
    ("HYB_GGA_XC_WB97X", 1e-6),
    ("HYB_GGA_XC_CAM_B3LYP", 1e-6),
    ("HYB_GGA_XC_LRC_WPBE", 1e-6),
    ("HYB_GGA_XC_HSE06", 1e-6),
])
def test_run_dft_gradient_is_the_derivative_of_its_energy(functional, tolerance):
    g = dft(molecule(SKEW_WATER), "sto-3g", functional).gradient()
    fd = (dft(molecule(SKEW_WATER, 0, H), "sto-3g", functional).total_energy
          - dft(molecule(SKEW_WATER, 0, -H), "sto-3g", functional).total_energy) / (2 * H)
    assert abs(g[0, 2] - fd) < tolerance


def test_wb97x_v_gradient_of_its_energy():
    # The functional the docstring names. Its VV10 term is differentiated at a frozen
    # VV10 grid (the C++ tests compare that part with differences on a frozen grid to
    # 1e-9); the grid response it leaves out was 3.6e-6 Eh/bohr for this bond.
    hf = diatomic("H", "F", HF_BOND)
    g = dft(molecule(hf), "sto-3g", "wB97X-V").gradient()
    fd = (dft(molecule(hf, 1, H), "sto-3g", "wB97X-V").total_energy
          - dft(molecule(hf, 1, -H), "sto-3g", "wB97X-V").total_energy) / (2 * H)
    assert abs(g[1, 2] - fd) < 5e-5


def test_long_range_energy_with_a_gradient_is_the_exact_one():
    # A gradient run takes exact long-range exchange: its energy lies within the fitting
    # error of the plain run's, but is not the same number. Short-range-only exchange
    # (HSE06) and a global hybrid keep their fitted energy.
    sto = quelix.BasisSet.bundled("sto-3g")
    mol = molecule(SKEW_WATER)
    for functional, same in [("HYB_GGA_XC_WB97X", False), ("HYB_GGA_XC_HSE06", True),
                             ("B3LYP", True)]:
        plain = quelix.run_dft(mol, sto, functional, **TIGHT).total_energy
        with_g = quelix.run_dft(mol, sto, functional, with_gradient=True, **TIGHT).total_energy
        if same:
            assert abs(with_g - plain) < 1e-9, functional
        else:
            assert 1e-9 < abs(with_g - plain) < 1e-4, functional


def test_optimiser_ends_where_the_run_dft_gradient_vanishes():
    r = quelix.run_optimize(molecule(SKEW_WATER), "sto-3g", xc="HYB_GGA_XC_WB97X")
    assert r.converged
    check = dft(r.mol(), "sto-3g", "HYB_GGA_XC_WB97X")
    # The optimiser's last energy is the exact-exchange energy of run_dft's gradient run.
    assert r.energy == pytest.approx(check.total_energy, abs=1e-8)
    assert np.abs(check.gradient()).max() < 1e-3


# Atomic masses of the frequency driver (amu), the electron mass in amu and hartree to
# wavenumbers, to turn the bond's second energy difference into a harmonic wavenumber.
MASS = {"H": 1.008, "N": 14.007, "F": 18.998403163}
AMU = 1822.8884862086923
WAVENUMBER = 219474.6313632


def harmonic(a, b, energy, r):
    """The harmonic wavenumber of the a-b bond from second differences of energy(r)."""
    h = 5e-3  # bohr
    k = (energy(r + h / BOHR) - 2 * energy(r) + energy(r - h / BOHR)) / h ** 2
    mu = MASS[a] * MASS[b] / (MASS[a] + MASS[b]) * AMU
    return math.sqrt(k / mu) * WAVENUMBER


def test_closed_shell_frequency_is_that_of_the_energy():
    functional = "HYB_GGA_XC_WB97X"
    f = quelix.run_frequencies(molecule(diatomic("H", "F", HF_BOND)), "sto-3g", xc=functional)
    assert len(f.frequencies) == 1 and f.is_linear
    expected = harmonic("H", "F", lambda r: dft(molecule(diatomic("H", "F", r)), "sto-3g",
                                                functional).total_energy, HF_BOND)
    # Differences of gradients (delta 0.005 bohr, the driver's SCF thresholds) against
    # second differences of energies: 4881.86 against 4881.81 cm^-1.
    assert f.frequencies[0] == pytest.approx(expected, abs=0.5)
    assert f.energy == pytest.approx(dft(molecule(diatomic("H", "F", HF_BOND)), "sto-3g",
                                         functional).total_energy, abs=1e-7)


def test_open_shell_frequency_is_that_of_the_energy():
    # Triplet NH: its two singly occupied pi orbitals give a density without a preferred
    # orientation (the doublet OH's single pi electron may take any, which the grid
    # tells apart at 1e-6 Eh from geometry to geometry). The energies are the driver's
    # own, at the undisplaced geometry of each run.
    functional = "HYB_GGA_XC_CAM_B3LYP"

    def run(r):
        return quelix.run_frequencies(molecule(diatomic("N", "H", r), multiplicity=3), "sto-3g",
                                      reference="uhf", xc=functional)

    f = run(NH_BOND)
    assert len(f.frequencies) == 1
    expected = harmonic("N", "H", lambda r: run(r).energy, NH_BOND)
    # 3960.75 against 3960.72 cm^-1.
    assert f.frequencies[0] == pytest.approx(expected, abs=0.5)


@pytest.mark.parametrize("method", ["rks", "uks"])
def test_qmmm_gradient_is_the_derivative_of_its_energy(method):
    # Water beside a charge -0.8 at (0, 0, 5) bohr: the force on the charge and the
    # oxygen's gradient against differences of the embedded energies.
    def system(d_o=0.0, d_q=0.0):
        coords = [[x, y, z] for _, x, y, z in SKEW_WATER]
        coords[0][2] += d_o / BOHR
        coords.append([0.0, 0.0, (5.0 + d_q) / BOHR])
        return quelix.QmmmSystem(["O", "H", "H", "X"], coords, [0.0, 0.0, 0.0, -0.8],
                                 qm_indices=[0, 1, 2])

    def run(s):
        return quelix.run_qmmm(s, "sto-3g", method=method, xc="HYB_GGA_XC_WB97X", **TIGHT)

    r = run(system())
    fd_o = (run(system(d_o=H)).energy - run(system(d_o=-H)).energy) / (2 * H)
    fd_q = (run(system(d_q=H)).energy - run(system(d_q=-H)).energy) / (2 * H)
    assert abs(r.full_gradient()[0, 2] - fd_o) < 1e-6
    assert abs(-r.mm_forces()[0, 2] - fd_q) < 1e-6


@needs_command
def test_command_frequencies_of_a_long_range_functional(tmp_path):
    # The command's frequency task runs the same driver: the wavenumber it prints is
    # run_frequencies' (it was refused before the long-range exchange had a gradient).
    (tmp_path / "hf.xyz").write_text(f"2\nHF\nH 0 0 0\nF 0 0 {HF_BOND}\n")
    (tmp_path / "hf.toml").write_text(
        '[molecule]\nxyz = "hf.xyz"\ncharge = 0\nmultiplicity = 1\n\n[basis]\nname = "sto-3g"\n\n'
        '[method]\nkind = "ksdft"\ntask = "frequencies"\n\n[dft]\nfunctional = "HYB_GGA_XC_WB97X"\n')
    p = subprocess.run([BIN, "hf.toml"], cwd=tmp_path, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    rows = [line.split() for line in p.stdout.splitlines()]
    printed = [float(r[1]) for r in rows if len(r) == 2 and r[0] == "1"]
    f = quelix.run_frequencies(molecule(diatomic("H", "F", HF_BOND)), "sto-3g",
                               xc="HYB_GGA_XC_WB97X")
    assert printed == [pytest.approx(f.frequencies[0], abs=0.01)]
