"""Ctrl-C in the long computations, through both fronts: a run interrupted anywhere ends
with the interrupt error and hands out nothing. The module raises the interrupt error
and returns no result; the command exits 1 with the interrupt error as its last line and
prints no report; a cube grid that is stopped leaves no partial file.

The interrupt is made deterministic with the test hook of the module (QUELIX_TEST_HOOKS):
a run first counts its interrupt polls (n), then is run again with the flag raised just
after poll n // 2 (mid-run) and just after the work's last poll, as a SIGINT arriving
there would, so that only the check before the result is handed out can see it: for the
module that is poll n - 1 (poll n is that check), for the command poll n - 2 (its last two
polls come before it writes its report and before it exits). A loop that does not poll
makes no polls to count: where the entry's reference is plain RHF, the work after it must
add many polls to those of the reference alone."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, WATER_XYZ, needs_command

INTERRUPTED = "libint error: Interrupted by user"

# (id, the module call, the reference SCF of that call alone, the command's [method] kind
# and extra TOML tables). Water in cc-pVDZ with cc-pVDZ-RI: each run takes about a second.
CASES = [
    ("mp2-v", "quelix.run_mp2_v(mol, dz, ri, attenuator='erfc')", "quelix.run_rhf(mol, dz)",
     "mp2-v", '[mp2]\nauxbasis = "cc-pvdz-ri"\nattenuator = "erfc"\n'),
    ("tddft", "quelix.run_tddft(mol, dz, ri, functional='PBE0', n_roots=6, method='tddft')",
     None, "tddft", '[tddft]\nxc = "PBE0"\nn_roots = 6\n[mp2]\nauxbasis = "cc-pvdz-ri"\n'),
    ("laplace-sos-mp2-ao", "quelix.run_laplace_sos_mp2(mol, dz, ri, formulation='ao')",
     "quelix.run_rhf(mol, dz)", "laplace-sos-mp2",
     '[mp2]\nauxbasis = "cc-pvdz-ri"\nsos_formulation = "ao"\n'),
    ("rs-mp2-rpa", "quelix.run_rs_mp2_rpa(mol, dz, ri)", None, "rs-mp2-rpa",
     '[mp2]\nauxbasis = "cc-pvdz-ri"\n'),
    ("lmp2-direct", "quelix.run_lmp2_direct(mol, dz, ri)", "quelix.run_rhf(mol, dz)",
     "lmp2-direct", '[mp2]\nauxbasis = "cc-pvdz-ri"\n'),
    ("gw", "quelix.run_gw(mol, dz, ri)", None, "gw", '[rpa]\nauxbasis = "cc-pvdz-ri"\n'),
    ("ccsd", "quelix.run_ccsd(mol, dz, ri)", None, "ccsd", '[mp2]\nauxbasis = "cc-pvdz-ri"\n'),
]

# The eigenpotential cubes of a PDEP-RPA run, which the command alone writes: their grid
# polls too. The products keep what was finished before the signal (the energy report and
# complete cubes) and write nothing after it, so this case is checked on its own below.
CUBES = ('[rpa]\nauxbasis = "cc-pvdz-ri"\n', 'export_eigpot_prefix = "{prefix}"\n'
         'export_eigpot_count = 2\ncube_spacing = 0.1\n')

MODULE_CHILD = textwrap.dedent("""
    import sys
    import quelix
    call, reference, xyz = sys.argv[1], sys.argv[2], sys.argv[3]
    mol = quelix.Molecule.from_xyz_string(xyz)
    dz = quelix.BasisSet.bundled("cc-pvdz")
    ri = quelix.BasisSet.bundled("cc-pvdz-ri")
    def polls(text):
        quelix._test_count_polls()
        eval(text)
        return quelix._test_polls_counted()
    eval(call)  # what a process builds once (the free-atom guesses) is built here
    n = polls(call)
    print("polls", n, polls(reference) if reference else 0, flush=True)
    for k in (n // 2, n - 1):
        quelix._test_interrupt_at_poll(k)
        try:
            eval(call)
            print("returned", flush=True)
        except RuntimeError as err:
            print("error:", err, flush=True)
""")

COMMAND_CHILD = textwrap.dedent("""
    import sys
    import quelix
    k, toml = int(sys.argv[1]), sys.argv[2]
    sys.argv = ["quelix", toml]
    if k == 0:
        quelix._test_count_polls()
    else:
        quelix._test_interrupt_at_poll(k)
    quelix._cli_main()
    sys.stdout.flush()
    print("polls", quelix._test_polls_counted(), file=sys.stderr, flush=True)
""")


def child(code, *args, cwd=ROOT):
    path = os.environ.get("PYTHONPATH", "")
    env = dict(os.environ, QUELIX_TEST_HOOKS="1",
               PYTHONPATH=os.pathsep.join(os.path.abspath(d) for d in path.split(os.pathsep) if d))
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)


@pytest.mark.parametrize("name,call,reference,kind,tables", CASES, ids=[c[0] for c in CASES])
def test_module_entry_interrupted_returns_no_result(name, call, reference, kind, tables):
    p = child(MODULE_CHILD, call, reference or "", WATER_XYZ)
    assert p.returncode == 0, p.stderr
    # The entry's own lines (CCSD's progress) are not the child's.
    head, *outcomes = [line for line in p.stdout.splitlines()
                       if line.startswith(("polls ", "error: ", "returned"))]
    _, n, n_reference = head.split()
    # The work after the reference polls throughout, not once at its start and end.
    assert int(n) - int(n_reference) >= 20, head
    message = "error: " + INTERRUPTED + (" (after Ctrl-C this process computes nothing more: "
                                         "start a new Python interpreter to compute again)")
    assert outcomes == [message, message], (outcomes, p.stderr)


def command_run(tmp_path, kind, tables, k):
    toml = tmp_path / "input.toml"
    toml.write_text(f'[molecule]\nxyz = "{tmp_path / "water.xyz"}"\n[basis]\nname = "cc-pvdz"\n'
                    f'[method]\nkind = "{kind}"\n' + tables)
    (tmp_path / "water.xyz").write_text(WATER_XYZ)
    return child(COMMAND_CHILD, str(k), str(toml), cwd=tmp_path)


@needs_command
@pytest.mark.parametrize("name,kind,tables", [(c[0], c[3], c[4]) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_command_interrupted_exits_1_without_report(tmp_path, name, kind, tables):
    full = command_run(tmp_path, kind, tables, 0)
    assert full.returncode == 0, full.stderr
    n = int(full.stderr.strip().splitlines()[-1].split()[1])
    assert full.stdout.strip()
    for k in (n // 2, n - 2):
        p = command_run(tmp_path, kind, tables, k)
        assert p.returncode == 1, (k, n, p.stdout, p.stderr)
        assert p.stderr.strip().splitlines()[-1] == "error: " + INTERRUPTED, p.stderr
        # At most the method's own progress lines (CCSD's "converged" line) came out
        # before the signal; none of the report did.
        assert full.stdout.startswith(p.stdout), (k, n, p.stdout)
        assert full.stdout.strip().splitlines()[-1] not in p.stdout, (k, n, p.stdout)
        assert len(p.stdout.splitlines()) <= 1, (k, n, p.stdout)


@needs_command
def test_command_interrupted_in_the_cube_grid_leaves_no_partial_cube(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    plain = command_run(tmp_path, "pdep-rpa", CUBES[0], 0)
    cubes = CUBES[0] + CUBES[1].format(prefix=out / "w")
    full = command_run(tmp_path, "pdep-rpa", cubes, 0)
    assert plain.returncode == 0 and full.returncode == 0, (plain.stderr, full.stderr)
    n0 = int(plain.stderr.strip().splitlines()[-1].split()[1])
    n = int(full.stderr.strip().splitlines()[-1].split()[1])
    assert sorted(os.listdir(out)) == ["w_eigpot_000.cube", "w_eigpot_001.cube"]
    whole = (out / "w_eigpot_000.cube").read_bytes()
    # The two grids poll throughout, not once per cube.
    assert n - n0 >= 40, (n0, n)
    for f in os.listdir(out):
        os.remove(out / f)
    # Half-way through the first cube's grid.
    p = command_run(tmp_path, "pdep-rpa", cubes, n0 + (n - n0) // 4)
    assert p.returncode == 1, (p.stdout, p.stderr)
    assert p.stderr.strip().splitlines()[-1] == "error: " + INTERRUPTED, p.stderr
    assert os.listdir(out) == [], os.listdir(out)
    assert "wrote" not in p.stdout
    # Half-way through the second: the finished first cube stays whole, nothing follows it.
    p = command_run(tmp_path, "pdep-rpa", cubes, n0 + 3 * (n - n0) // 4)
    assert p.returncode == 1, (p.stdout, p.stderr)
    assert os.listdir(out) == ["w_eigpot_000.cube"]
    assert (out / "w_eigpot_000.cube").read_bytes() == whole
