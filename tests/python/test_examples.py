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


@pytest.mark.parametrize("example", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(example):
    p = subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), str(example.relative_to(ROOT))],
                       cwd=ROOT, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    header = HEADERS.get(kind_of(example), "") if key_of(example, "task") != "optimize" else ""
    if key_of(example, "task") == "optimize":
        assert "Optimization Result:" in p.stdout, p.stdout
    assert lines and any(line.startswith(header) for line in lines), (p.stdout, p.stderr)
