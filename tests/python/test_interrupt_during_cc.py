"""Ctrl-C while the coupled-cluster amplitudes iterate, through both fronts: the
command exits 1 with the interrupt error and prints no energy, the module raises the
interrupt error and returns no result. Each run is a child process that receives a
real SIGINT once its reference SCF has finished (acetone in cc-pVDZ: its CCSD takes
several seconds even on fifteen processors, so the signal lands while the amplitudes
iterate; formamide's finished within the wait on a fast machine)."""
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

quelix = pytest.importorskip("quelix")

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))
MOLECULE = ROOT / "bench" / "molecules" / "acetone.xyz"
INTERRUPTED = "libint error: Interrupted by user"
# A Python caller is told as well that the process computes nothing more.
PY_INTERRUPTED = INTERRUPTED + (" (after Ctrl-C this process computes nothing more: start a "
                                "new Python interpreter to compute again)")
BANNER = "[Quelix] Interrupt signal caught! Bailing out of kernels..."
CC_LINE = "closed-shell CCSD converged in"


def finish(p, timeout=120):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def read_until_quiet(fd, marker, quiet, deadline):
    """Output of `fd` until `marker` has been seen and then nothing came for `quiet` s."""
    buf = b""
    while time.monotonic() < deadline:
        seen = marker in buf
        ready, _, _ = select.select([fd], [], [], quiet if seen else 1.0)
        if not ready:
            if seen:
                return buf.decode()
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buf += chunk
    raise AssertionError(f"no quiet spell after {marker!r} in {buf!r}")


@pytest.mark.skipif(not os.access(BIN, os.X_OK), reason=f"no quelix launcher at {BIN}")
def test_command_interrupted_during_cc_exits_1_without_energy(tmp_path):
    toml = tmp_path / "ccsd.toml"
    toml.write_text(f'[molecule]\nxyz = "{MOLECULE}"\n[basis]\nname = "cc-pvdz"\n'
                    '[method]\nkind = "ccsd"\n[mp2]\nauxbasis = "cc-pvdz-ri"\n')
    # Verbose: the SCF prints a line per iteration (a few tenths of a second apart) and
    # the amplitude iteration, which prints nothing, follows at once. A quiet spell
    # after the SCF lines is the CCSD running.
    p = subprocess.Popen([BIN, "-v", str(toml)], cwd=tmp_path, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        head = read_until_quiet(p.stdout.fileno(), b"SCF iter=", 1.5, time.monotonic() + 120)
        p.send_signal(signal.SIGINT)
        code, out, err = finish(p)
    finally:
        if p.poll() is None:
            p.kill()
    out, err = head + out.decode(), err.decode()
    assert code == 1, (out, err)
    assert err.strip().splitlines()[-1] == "error: " + INTERRUPTED, err
    assert BANNER in err
    assert CC_LINE not in out and "Total" not in out and "CCSD corr" not in out, out


def test_module_interrupted_during_cc_raises_the_interrupt_error():
    code = textwrap.dedent(f"""
        import time
        import quelix
        mol = quelix.Molecule.from_xyz({str(MOLECULE)!r})
        dz, ri = quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")
        t = time.monotonic()
        quelix.run_rhf(mol, dz)
        print("scf", time.monotonic() - t, flush=True)
        try:
            r = quelix.run_ccsd(mol, dz, ri)
            print("result", r.correlation_energy, flush=True)
        except RuntimeError as err:
            print("error:", err, flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        first = p.stdout.readline()
        assert first.startswith("scf "), (first, p.stderr.read())
        # run_ccsd converges the same reference first: signal once it has had that
        # long again, and a little more, so that the amplitudes are iterating.
        time.sleep(float(first.split()[1]) + 1.0)
        p.send_signal(signal.SIGINT)
        code, out, err = finish(p)
    finally:
        if p.poll() is None:
            p.kill()
    assert code == 0, err
    lines = out.strip().splitlines()
    assert lines[-1] == "error: " + PY_INTERRUPTED, out
    assert not any(line.startswith("result") for line in lines)
    assert CC_LINE not in out
    assert BANNER in err
