"""Ctrl-C during a property function of a finished SCF: the call it interrupted raises the
interrupt error and returns no result (they once ran to the end and returned normally,
leaving the next call to fail instead).

After an interrupt the process refuses further calculations, so every case is a child
process. It converges the reference, times one uninterrupted call of the function, then
calls it again with a timer thread that sends SIGINT a third of that time into the call,
so the signal lands inside it however fast the machine is."""
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, WATER_XYZ

INTERRUPTED = ("libint error: Interrupted by user (after Ctrl-C this process computes nothing "
               "more: start a new Python interpreter to compute again)")
BANNER = "[Quelix] Interrupt signal caught! Bailing out of kernels..."

# (function, molecule, extra basis set before the result)
CASES = [
    ("resp_charges", WATER_XYZ, None),
    ("chelpg_charges", WATER_XYZ, None),
    ("hirshfeld_charges", WATER_XYZ, None),
    ("hirshfeld_polarizability", WATER_XYZ, "cc-pvdz-ri"),
]

CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import quelix
    name, xyz, aux = sys.argv[1], sys.argv[2], sys.argv[3]
    mol = quelix.Molecule.from_xyz_string(xyz)
    dz = quelix.BasisSet.bundled("cc-pvdz")
    r = quelix.run_rhf(mol, dz)
    lead = (mol, dz) + ((quelix.BasisSet.bundled(aux),) if aux else ())
    f = getattr(quelix, name)
    t = time.monotonic()
    f(*lead, r)
    once = time.monotonic() - t
    fired = []
    def fire():
        fired.append(True)
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(once / 3, fire)
    timer.start()
    try:
        out = f(*lead, r)
        print("returned", "after the signal" if fired else "before the signal", flush=True)
    except RuntimeError as err:
        print("error:", err, flush=True)
    timer.join()
    # The process refuses every further calculation.
    try:
        quelix.run_rhf(mol, quelix.BasisSet.bundled("sto-3g"))
        print("next call returned", flush=True)
    except RuntimeError as err:
        print("next error:", err, flush=True)
""")


@pytest.mark.parametrize("name,xyz,aux", CASES, ids=[c[0] for c in CASES])
def test_interrupt_raises_from_the_property_call(name, xyz, aux):
    p = subprocess.run([sys.executable, "-c", CHILD, name, xyz, aux or ""], cwd=ROOT,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.strip().splitlines()
    assert lines == ["error: " + INTERRUPTED, "next error: " + INTERRUPTED], (lines, p.stderr)
    assert BANNER in p.stderr
