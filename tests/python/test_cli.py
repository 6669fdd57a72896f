"""The `quelix` console command end to end: usage statuses, input refusals and
the RHF water example. QUELIX_BIN names the launcher (ctest sets it to
build/bin/quelix)."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))

pytestmark = pytest.mark.skipif(
    not os.path.isfile(BIN) or not os.access(BIN, os.X_OK),
    reason=f"the quelix launcher {BIN} does not exist (built with the Python module)",
)

USAGE_LINE = "usage: quelix [--verbose|-v] <input.toml>\n"


@pytest.fixture(autouse=True, scope="module")
def command_entry_registered():
    # The launcher exists as soon as the module is built; the module may not carry
    # the command-line entry yet.
    p = subprocess.run([BIN, "-h"], capture_output=True, text=True, timeout=120, check=False)
    if "AttributeError" in p.stderr and "_cli_main" in p.stderr:
        pytest.skip("the quelix module does not register _cli_main yet")


def quelix(*args, cwd=ROOT):
    return subprocess.run(
        [BIN, *args], cwd=cwd, capture_output=True, text=True, timeout=600, check=False
    )


def test_help_prints_usage_and_succeeds():
    for flag in ("-h", "--help"):
        p = quelix(flag)
        assert p.returncode == 0
        assert p.stderr.startswith(USAGE_LINE)
        assert "`verbose = true` in the [scf] TOML section.\n" in p.stderr
        assert len(p.stderr.splitlines()) == 8
        assert p.stdout == ""


@pytest.mark.parametrize(
    "args, full",
    [((), True), (("a.toml", "b.toml"), False), (("-v",), False), (("in.toml", "--help"), False)],
)
def test_usage_errors_exit_two(args, full):
    p = quelix(*args)
    assert p.returncode == 2
    if full:
        assert p.stderr.startswith(USAGE_LINE) and len(p.stderr.splitlines()) == 8
    else:
        assert p.stderr == USAGE_LINE


def write_input(tmp_path, text):
    path = tmp_path / "in.toml"
    path.write_text(text)
    return str(path)


BASE = '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "sto-3g"\n'


@pytest.mark.parametrize(
    "text, message",
    [
        (BASE + '[method]\nkind = "rhf"\n[scf]\nmaxiter = 3\n', "unknown field `maxiter`"),
        (
            BASE + '[method]\nkind = "rhf"\n[scf]\nmax_iter = "3"\n',
            'invalid type: string "3", expected a non-negative integer',
        ),
        (BASE, "missing field `method`"),
        # Values outside a key's domain are refused as the file is read, before any work.
        (
            BASE + '[method]\nkind = "gw"\n[gw]\nqp_mos = [0, 1, 2]\n',
            "invalid length 3, expected an array of length 2",
        ),
        (
            BASE + '[method]\nkind = "gw"\n[gw]\npade_npts = 1\n',
            "[gw] pade_npts = 1: outside the key's domain: 0 or ≥ 2",
        ),
        (
            BASE + '[method]\nkind = "rimp2"\n[mp2]\nkappa = 0.0\n',
            "[mp2] kappa = 0: outside the key's domain: finite, > 0; leave the key out for "
            "plain MP2",
        ),
        (
            BASE + '[method]\nkind = "rhf"\n[scf]\ndiis = "adiis"\ndiis_switch_thresh = nan\n',
            "[scf] diis_switch_thresh = NaN: outside the key's domain: ≥ 0, not NaN",
        ),
    ],
)
def test_bad_inputs_exit_one(tmp_path, text, message):
    path = write_input(tmp_path, text)
    p = quelix(path)
    assert p.returncode == 1
    assert p.stderr.startswith("error: " + path)
    assert message in p.stderr
    assert p.stdout == ""


def test_keys_the_kind_does_not_read_are_named_before_the_work(tmp_path):
    text = pathlib.Path(water_input(tmp_path)).read_text().replace('"rhf"', '"tda"')
    path = write_input(tmp_path, text + '[dft]\nfunctional = "PBE"\n[tddft]\nn_roots = 1\n')
    p = quelix(path)
    assert p.returncode == 0, p.stderr
    lines = p.stderr.splitlines()
    warning = 'warning: [dft] functional is not read by method.kind = "tda"; it reads [tddft] xc'
    assert lines.count(warning) == 1, p.stderr
    # sto-3g is no cc-pVDZ: the default fitting set is named with the key that chooses it.
    assert ("[quelix] RI fitting set: cc-pvdz-ri (the default for every orbital basis; set "
            "[mp2] auxbasis to choose another)") in lines, p.stderr
    assert lines.index(warning) < next(i for i, l in enumerate(lines) if "memory budget" in l)


def test_unreadable_input_exits_one(tmp_path):
    path = str(tmp_path / "absent.toml")
    p = quelix(path)
    assert p.returncode == 1
    assert p.stderr == f'error: cannot read config file "{path}": No such file or directory (os error 2)\n'


def test_water_rhf_example():
    # Reference: psi4 1.3.2, scf_type pk, cc-pVDZ, symmetry c1, no_com, no_reorient,
    # geometry in bohr (x 1.8897261245650618), e_convergence 1e-11, d_convergence 1e-9:
    # E = -76.026772053394.
    p = quelix("examples/water-rhf.toml")
    if "is not available in this build" in p.stderr:
        pytest.skip("the closed-shell SCF is not built")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "RHF/cc-pvdz on examples/water.xyz"
    assert lines[1] == "  nbasis     = 24"
    assert lines[3] == "  converged  = true"
    assert lines[4].startswith("  energy     = ") and lines[4].endswith(" Hartree")
    assert abs(float(lines[4].split()[2]) - (-76.026772053394)) < 2e-10
    assert lines[4] == "  energy     = -76.0267720534 Hartree"


def test_triplet_is_refused_by_rhf(tmp_path):
    xyz = tmp_path / "w.xyz"
    xyz.write_text((ROOT / "examples" / "water.xyz").read_text())
    path = write_input(
        tmp_path,
        f'[molecule]\nxyz = "{xyz}"\nmultiplicity = 3\n[basis]\nname = "sto-3g"\n'
        '[method]\nkind = "rhf"\n',
    )
    p = quelix(path)
    assert p.returncode == 1
    assert p.stdout == ""
    assert p.stderr.splitlines()[-1] == (
        'error: method.kind = "rhf" is a closed-shell (restricted) method, but the molecule has '
        '10 electrons and multiplicity 3; use method.kind = "uhf", "rohf", "gw", "mp2-v" or '
        '"pdep-rpa" for an open-shell molecule'
    )
    # The unrestricted kind on the same molecule runs, or is refused as not built.
    text = pathlib.Path(path).read_text().replace('"rhf"', '"uhf"')
    p = quelix(write_input(tmp_path, text))
    if "is not available in this build" in p.stderr:
        assert p.returncode == 1
        assert p.stderr.splitlines()[-1] == "error: method kind 'uhf' is not available in this build"
    else:
        assert p.returncode == 0, p.stderr
        assert "  <S^2>      = " in p.stdout


def water_input(tmp_path):
    xyz = tmp_path / "w.xyz"
    xyz.write_text((ROOT / "examples" / "water.xyz").read_text())
    return write_input(
        tmp_path,
        f'[molecule]\nxyz = "{xyz}"\n[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n',
    )


@pytest.mark.parametrize("target", ["full", "closed"])
def test_a_report_that_cannot_be_written_fails_the_run(tmp_path, target):
    path = water_input(tmp_path)
    if target == "full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        with open("/dev/full", "w") as full:
            p = subprocess.run([BIN, path], stdout=full, stderr=subprocess.PIPE, text=True,
                               timeout=600, check=False)
    else:
        p = subprocess.run(f'"{BIN}" "{path}" >&-', shell=True, stderr=subprocess.PIPE,
                           text=True, timeout=600, check=False)
    assert p.returncode == 1, p.stderr
    assert p.stderr.splitlines()[-1].startswith(
        "error: cannot write the report to standard output")


# psi4 1.3.2, water of examples/water.xyz in bohr (1.8897261245650618), sto-3g, scf_type
# pk, symmetry c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9: the
# converged RHF energy (the value tests/scf/test_ladder.cpp holds for this geometry).
WATER_STO3G_RHF = -74.9630231384631


@pytest.mark.parametrize("cap", [0, 2])
def test_an_unconverged_ladder_reports_no_made_up_energy(tmp_path, cap):
    text = pathlib.Path(water_input(tmp_path)).read_text()
    path = write_input(tmp_path, text + f"[[scf.ladder]]\nmax_iter = {cap}\n")
    p = quelix(path)
    # An unconverged ladder does not stop the run: it warns and reports what it kept.
    assert p.returncode == 0, p.stderr
    assert "warning: SCF did not fully converge (best rung 0, exit MaxIter)\n" in p.stderr
    lines = p.stdout.splitlines()
    assert lines[2:4] == [f"  iterations = {cap}", "  converged  = false"]
    if cap == 0:
        # No iteration ran: there is no energy to print, and 0.0 is never shown as one.
        assert lines[4:] == ["  energy     = none (no SCF iteration ran)"]
    else:
        # The last energy of the run: near the converged one, not 0.0.
        assert lines[4].startswith("  energy     = ") and lines[4].endswith(" Hartree")
        assert abs(float(lines[4].split()[2]) - WATER_STO3G_RHF) < 0.1
