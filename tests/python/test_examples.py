"""Every input in examples/ runs through the command and prints its report.

One example per method kind the command carries, all on water or methylene, so a kind
whose arm breaks shows up here by name.
"""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = sorted((ROOT / "examples").glob("*.toml"))

# The report's header line of each kind starts with its method label.
HEADERS = {
    "rhf": "RHF/", "uhf": "UHF/", "rohf": "ROHF/", "ksdft": "KS-DFT", "rimp2": "RI-MP2/",
    "mp3": "MP3/", "scs-mp2": "SCS-MP2/", "att-rimp2": "", "scs-mp2-2terfc": "",
    "laplace-mp2": "", "laplace-sos-mp2": "", "ccsd": "CCSD/", "linlccd": "LinLCCD(hh)/",
    "wb97x-l-v": "", "oo-rimp2": "OO-RI-MP2/", "pdep-rpa": "PDEP-RPA/", "mp2-v": "MP2-V(",
    "b2plyp": "B2PLYP/", "dsd-pbep86": "", "lmp2": "Amplitude-threshold LMP2",
    "lmp2-direct": "Integral-direct amplitude-threshold LMP2", "rs-mp2-rpa": "RS-MP2-RPA/",
    "gw": "", "bse-tda": "", "tda": "", "tddft": "", "tdhf-static-polarizability": "",
}


def key_of(path, key):
    for line in path.read_text().splitlines():
        if line.strip().startswith(key):
            return line.split("=", 1)[1].split("#")[0].strip().strip('"')
    return None


def kind_of(path):
    return key_of(path, "kind")


def test_every_kind_has_an_example():
    kinds = {kind_of(p) for p in EXAMPLES}
    assert set(HEADERS) <= kinds, sorted(set(HEADERS) - kinds)


# Internal renderings of optional values, integer types and system errors.
DEBUG_RENDERINGS = ("Some(", "None", "u64", "os error")


@pytest.mark.parametrize("example", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(example):
    p = subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), str(example.relative_to(ROOT))],
                       cwd=ROOT, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    # No line a user reads carries an internal rendering of a value.
    for text in (p.stdout, p.stderr):
        for line in text.splitlines():
            assert not any(w in line for w in DEBUG_RENDERINGS), line
    lines = p.stdout.splitlines()
    task = key_of(example, "task")
    header = HEADERS.get(kind_of(example), "") if task not in ("optimize", "frequencies") else ""
    if task == "optimize":
        assert "Optimization Result:" in p.stdout, p.stdout
    if task == "frequencies":
        assert lines[0].startswith("Harmonic frequencies/"), p.stdout
        # At the stationary point of its method and basis every mode is real.
        modes = p.stdout.split("frequency (cm^-1)\n")[1].split("\n\n")[0].splitlines()
        assert modes and all(float(m.split()[1]) > 0 for m in modes), p.stdout
        if example.name == "water-frequencies.toml":
            # psi4 1.3.2 RHF/STO-3G (scf_type pk, c1, nocom, noreorient) optimised water,
            # frequency('scf') at its minimum: 2170.05, 4140.00, 4391.07 cm^-1.
            assert [float(m.split()[1]) for m in modes] == pytest.approx(
                [2170.05, 4140.00, 4391.07], abs=1.0)
    assert lines and any(line.startswith(header) for line in lines), (p.stdout, p.stderr)


# Sections a newcomer copies from: each appears in at least one example, so the example
# that shows it is run above.
SHOWN_SECTIONS = ["[external_potential]", "[[scf.ladder]]", "[frequencies]", "[gw]", "[memory]",
                  "[mp2]", "[rpa]", "[dft]", "[tddft]", "[cosmo]", "[optimize]"]


@pytest.mark.parametrize("section", SHOWN_SECTIONS)
def test_every_section_has_an_example(section):
    assert any(line.strip() == section
               for p in EXAMPLES for line in p.read_text().splitlines()), section


def test_the_section_examples_report_what_they_set():
    def run(name):
        p = subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), f"examples/{name}"],
                           cwd=ROOT, capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        return p
    # The external charges and field move the RHF/STO-3G energy of water away from the
    # free molecule's (the same SCF settings without [external_potential]).
    free = -74.9630231385
    shown = [line for line in run("water-external-potential.toml").stdout.splitlines()
             if line.strip().startswith("energy")]
    assert len(shown) == 1 and abs(float(shown[0].split()[2]) - free) > 1e-3, shown
    # The core-guess rung stops after 8 iterations; the level-shifted rung converges.
    assert "converged on ladder rung 1 of 0..1" in run("water-scf-ladder.toml").stderr
    # Three vibrational modes of a bent triatomic.
    freq = run("water-frequencies.toml").stdout
    assert "     3 " in freq and "     4 " not in freq, freq
    # The window [3, 7) solves four orbitals, self-consistently in the eigenvalues.
    gw = run("water-gw-evgw0.toml").stdout
    assert gw.startswith("GW[EvGw0]/sto-3g") and "outer converged = true" in gw, gw
    rows = [line.split()[0] for line in gw.splitlines() if line.strip()[:1].isdigit()]
    assert rows == ["3", "4", "5", "6"], gw
    assert "[source: explicit" in run("water-memory.toml").stderr
