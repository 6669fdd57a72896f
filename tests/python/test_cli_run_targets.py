"""What the command runs and where it writes: an open-shell geometry task with a
functional runs Kohn-Sham, the output files of a run are checked when the input is read,
input errors are refused before the SCF, and Ctrl-C during the PDEP-RPA products ends the
run without writing anything after it."""
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import BIN, WATER_XYZ

NH2_XYZ = "3\nNH2\nN 0.0 0.0 0.1492\nH 0.0 0.8041 -0.5222\nH 0.0 -0.8041 -0.5222\n"


def command(tmp_path, body, xyz=WATER_XYZ, args=(), timeout=600):
    (tmp_path / "m.xyz").write_text(xyz)
    (tmp_path / "in.toml").write_text('[molecule]\nxyz = "m.xyz"\n' + body)
    return subprocess.run([BIN, *args, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=timeout)


def open_shell(kind, task, functional, tight=True):
    dft = f'[dft]\nfunctional = "{functional}"\n' if functional else ""
    scf = "[scf]\nenergy_conv = 1e-10\ndensity_conv = 1e-8\n" if tight else ""
    return (f'multiplicity = 2\n[basis]\nname = "sto-3g"\n[method]\nkind = "{kind}"\n'
            f'task = "{task}"\n' + scf + dft)


def final_energy(stdout):
    line = next(l for l in stdout.splitlines() if l.startswith("  final E    = "))
    return float(line.split()[3])


@pytest.mark.parametrize("kind, hf, ks", [("uhf", "UHF", "UKS"), ("rohf", "ROHF", "ROKS")])
def test_an_open_shell_optimisation_with_a_functional_runs_kohn_sham(tmp_path, kind, hf, ks):
    with_ks = command(tmp_path, open_shell(kind, "optimize", "PBE"), NH2_XYZ)
    assert with_ks.returncode == 0, with_ks.stderr
    assert f"\n{ks} Optimization Result:\n  converged  = true\n" in with_ks.stdout
    plain = command(tmp_path, open_shell(kind, "optimize", None), NH2_XYZ)
    assert plain.returncode == 0, plain.stderr
    assert f"\n{hf} Optimization Result:\n  converged  = true\n" in plain.stdout
    # PBE correlation lowers NH2's energy by far more than a hartree below Hartree-Fock.
    assert final_energy(with_ks.stdout) < final_energy(plain.stdout) - 0.1


def mode_table(stdout):
    lines = stdout.split("\n  mode   frequency (cm^-1)\n")[1].split("\n\n")[0].splitlines()
    return [float(l.split()[1]) for l in lines]


def test_open_shell_frequencies_with_a_functional_are_the_roks_ones(tmp_path):
    # The module's ROKS frequencies on the same molecule, basis and displacement are the
    # other route to the same numbers; both with the default convergence (run_frequencies
    # takes no convergence keywords, and 1e-10/1e-8 moves the top mode by 0.03 cm^-1).
    import quelix
    p = command(tmp_path, open_shell("rohf", "frequencies", "PBE", tight=False), NH2_XYZ)
    assert p.returncode == 0, p.stderr
    mol = quelix.Molecule.from_xyz_string(NH2_XYZ, 0, 2)
    ref = quelix.run_frequencies(mol, "sto-3g", reference="rohf", xc="PBE")
    assert mode_table(p.stdout) == pytest.approx(list(ref.frequencies), abs=0.02)


# An output file that cannot be written is refused when the input is read, with its
# reason, not after the computation (and not with a memory-budget hint).
TARGETS = [
    ("fifo", 'export_npz = "out.npz"',
     'error: [rpa] export_npz: refusing to write "out.npz": it is not a regular file'),
    ("directory", 'export_npz = "out.npz"',
     'error: [rpa] export_npz: refusing to write "out.npz": it is not a regular file'),
    ("dangling link", 'export_npz = "out.npz"',
     'error: [rpa] export_npz: refusing to write "out.npz": a symbolic link to nothing'),
    ("device", 'export_npz = "/dev/null"',
     'error: [rpa] export_npz: refusing to write "/dev/null": it is not a regular file'),
    ("missing directory", 'export_npz = "no/such/w.npz"',
     'error: [rpa] export_npz: refusing to write "no/such/w.npz": its directory "no/such" '
     'cannot be used: No such file or directory'),
    ("empty prefix", 'export_eigpot_prefix = ""',
     "error: [rpa] export_eigpot_prefix is empty; give the cube files a name prefix"),
    ("cube directory", 'export_eigpot_prefix = "no/such/pot"',
     'error: [rpa] export_eigpot_prefix: refusing to write "no/such/pot_eigpot_000.cube": '
     'its directory "no/such" cannot be used'),
]


@pytest.mark.parametrize("case, line, error", TARGETS, ids=[t[0] for t in TARGETS])
def test_output_targets_are_refused_before_the_scf(tmp_path, case, line, error):
    target = tmp_path / "out.npz"
    if case == "fifo":
        os.mkfifo(target)
    elif case == "directory":
        target.mkdir()
    elif case == "dangling link":
        target.symlink_to(tmp_path / "nowhere")
    # -v prints every SCF iteration on standard output: an empty one shows no SCF ran.
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n[method]\nkind = "pdep-rpa"\n[rpa]\n' + line +
                "\n", args=("-v",), timeout=60)
    assert p.returncode == 1, p.stderr
    assert p.stdout == ""
    # A refusal of the file's reader quotes the line and ends with the reason; the
    # others are one "error:" line.
    lines = [line for line in p.stderr.splitlines() if line.strip()]
    assert lines[-1].startswith(error) or lines[-1].lstrip().startswith(error), p.stderr
    assert "budget_gb" not in p.stderr
    assert sorted(f.name for f in tmp_path.iterdir() if f.name not in ("in.toml", "m.xyz")) == (
        [] if case in ("device", "missing directory", "empty prefix", "cube directory")
        else ["out.npz"])


# An output never replaces what the run reads or another of its own outputs (compared as
# files: another spelling of the name, a hard link or a symbolic link is the same file),
# nor a file without write permission for its owner, nor a name the file system would not
# take, and a cube grid too large for the memory budget is refused with them: all before
# the SCF, with the file untouched.
SAME_RUN = [
    ("the molecule", 'export_npz = "m.xyz"',
     'error: [rpa] export_npz: refusing to write "m.xyz": it is the same file as [molecule] '
     'xyz = "m.xyz", which this run reads'),
    ("the molecule spelt otherwise", 'export_npz = "./m.xyz"',
     'error: [rpa] export_npz: refusing to write "./m.xyz": it is the same file as [molecule] '
     'xyz = "m.xyz", which this run reads'),
    ("a hard link to the molecule", 'export_npz = "hard.npz"',
     'error: [rpa] export_npz: refusing to write "hard.npz": it is the same file as [molecule] '
     'xyz = "m.xyz", which this run reads'),
    ("a symbolic link to the input", 'export_npz = "soft.npz"',
     'error: [rpa] export_npz: refusing to write "soft.npz": it is the same file as the input '
     'file "in.toml" of this run'),
    ("the input file", 'export_npz = "in.toml"',
     'error: [rpa] export_npz: refusing to write "in.toml": it is the same file as the input '
     'file "in.toml" of this run'),
    ("the basis file it names", 'export_npz = "basis.gbs"',
     'error: [rpa] export_npz: refusing to write "basis.gbs": it is the same file as [basis] '
     'path = "basis.gbs", which this run names as an input'),
    ("a cube of the run", 'export_eigpot_prefix = "x"\nexport_npz = "x_eigpot_000.cube"',
     'error: [rpa] export_npz: refusing to write "x_eigpot_000.cube": it is the same file as '
     'the eigenpotential cube "x_eigpot_000.cube", which this run also writes'),
    ("a far cube of the run",
     'export_eigpot_prefix = "x"\nexport_eigpot_count = 5000\nexport_npz = "x_eigpot_4321.cube"',
     'error: [rpa] export_npz: refusing to write "x_eigpot_4321.cube": it is the same file as '
     'the eigenpotential cube "x_eigpot_4321.cube", which this run also writes'),
    ("a cube that links to the molecule", 'export_eigpot_prefix = "x"',
     'error: [rpa] export_eigpot_prefix: refusing to write "x_eigpot_000.cube": it is the '
     'same file as [molecule] xyz = "m.xyz", which this run reads'),
    ("a read-only target", 'export_npz = "out.npz"',
     'error: [rpa] export_npz: refusing to write "out.npz": it is read-only (mode 0444); a '
     'file that may not be written is not replaced'),
    ("a read-only cube", 'export_eigpot_prefix = "ro"',
     'error: [rpa] export_eigpot_prefix: refusing to write "ro_eigpot_000.cube": it is '
     'read-only (mode 0444)'),
    ("an over-long name", f'export_npz = "{"a" * 300}.npz"',
     f'error: [rpa] export_npz: refusing to write "{"a" * 300}.npz": its name is 304 bytes '
     'long; the file system takes at most 255 bytes in a name'),
    ("an over-long cube prefix", f'export_eigpot_prefix = "{"p" * 250}"',
     f'error: [rpa] export_eigpot_prefix: refusing to write "{"p" * 250}_eigpot_000.cube": '
     'its name is 266 bytes long; the file system takes at most 255 bytes in a name'),
    ("a cube grid over the budget", 'export_eigpot_prefix = "x"\ncube_spacing = 0.001',
     "error: [rpa] export_eigpot_prefix: the cube grid ("),
]


@pytest.mark.parametrize("case, line, error", SAME_RUN, ids=[t[0] for t in SAME_RUN])
def test_outputs_never_replace_the_runs_own_files(tmp_path, case, line, error):
    (tmp_path / "m.xyz").write_text(WATER_XYZ)
    if case == "a hard link to the molecule":
        os.link(tmp_path / "m.xyz", tmp_path / "hard.npz")
    elif case == "a symbolic link to the input":
        (tmp_path / "soft.npz").symlink_to("in.toml")
    elif case == "a cube that links to the molecule":
        (tmp_path / "x_eigpot_000.cube").symlink_to("m.xyz")
    elif case == "a read-only target":
        (tmp_path / "out.npz").write_text("kept")
        (tmp_path / "out.npz").chmod(0o444)
    elif case == "a read-only cube":
        (tmp_path / "ro_eigpot_000.cube").write_text("kept")
        (tmp_path / "ro_eigpot_000.cube").chmod(0o444)
    before = {f.name: f.read_bytes() for f in tmp_path.iterdir() if f.is_file()}
    # The basis file is named beside the built-in set, which wins: the file need not exist.
    basis = 'path = "basis.gbs"\n' if case == "the basis file it names" else ""
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n' + basis +
                '[method]\nkind = "pdep-rpa"\n[rpa]\n' + line + "\n", args=("-v",), timeout=60)
    assert p.returncode == 1, p.stderr
    # -v prints every SCF iteration on standard output: an empty one shows no SCF ran.
    assert p.stdout == ""
    assert p.stderr.splitlines()[-1].startswith(error), p.stderr
    if case == "a cube grid over the budget":
        assert " requires " in p.stderr.splitlines()[-1] and "budget is" in p.stderr
    before["in.toml"] = (tmp_path / "in.toml").read_bytes()
    if case == "a symbolic link to the input":
        before["soft.npz"] = before["in.toml"]
    assert {f.name: f.read_bytes() for f in tmp_path.iterdir() if f.is_file()} == before


def test_a_replaced_output_keeps_its_permission_bits(tmp_path):
    # A private 0600 bundle and cube come back 0600 with new contents; a new file gets
    # 0666 less the file-creation mask.
    (tmp_path / "w.npz").write_text("old")
    (tmp_path / "w.npz").chmod(0o600)
    (tmp_path / "w_eigpot_000.cube").write_text("old")
    (tmp_path / "w_eigpot_000.cube").chmod(0o600)
    off = "".join(f"compute_{k} = false\n" for k in (
        "esp", "electric_field", "polarizability", "alpha_atomic", "density_matrix", "dipole",
        "lowdin_charges", "hirshfeld_charges", "mulliken_charges", "chelpg_charges",
        "resp_charges", "c6"))
    mask = os.umask(0o022)
    os.umask(mask)
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n[method]\nkind = "pdep-rpa"\n[rpa]\n'
                'export_npz = "w.npz"\nexport_eigpot_prefix = "w"\nexport_eigpot_count = 2\n'
                "cube_spacing = 0.5\n" + off, timeout=300)
    assert p.returncode == 0, p.stderr
    for name in ("w.npz", "w_eigpot_000.cube"):
        assert (tmp_path / name).read_bytes() != b"old", name
        assert (tmp_path / name).stat().st_mode & 0o7777 == 0o600, name
    assert (tmp_path / "w_eigpot_001.cube").stat().st_mode & 0o7777 == 0o666 & ~mask
    assert not list(tmp_path.glob("*.tmp.*"))


def test_a_molecule_too_large_for_the_budget_is_refused_before_its_set_up(tmp_path):
    # 216 000 hydrogen atoms on a cubic lattice 1.5 angstrom apart, sto-3g: one function a
    # shell and an atom, so every nbf x nbf matrix of the set-up is 216000^2 x 8 bytes =
    # 373 GB, far over the tests' 8 GiB (QUELIX_MEM_BUDGET_GB=8). The plan of the first
    # allocations refuses it with the budget text before any is made; nothing reaches the
    # allocator's std::bad_alloc, and no SCF prints.
    side = 60
    lines = [f"{side ** 3}", "hydrogen lattice"]
    lines += [f"H {1.5 * i} {1.5 * j} {1.5 * k}"
              for i in range(side) for j in range(side) for k in range(side)]
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n',
                xyz="\n".join(lines) + "\n", args=("-v",), timeout=120)
    assert p.returncode == 1, p.stderr
    assert p.stdout == ""
    assert ("error: molecular set-up (216000 atoms, 216000 shells, 216000 basis functions) "
            "requires ") in p.stderr, p.stderr
    assert "GB; budget is 8.59 GB — raise [memory] budget_gb / QUELIX_MEM_BUDGET_GB" in p.stderr
    assert "bad_alloc" not in p.stderr


# Input errors are refused before the SCF (-v: nothing on standard output), in their own
# words.
INPUT_ERRORS = [
    ("nan charge", '[method]\nkind = "rhf"\n[external_potential]\n'
                   'point_charges = [{q = nan, x = 0.0, y = 0.0, z = 5.0}]\n',
     "error: external potential: point charge 0: the charge must be finite (got NaN)"),
    ("evgw0 without iterations", '[method]\nkind = "gw"\n[gw]\nmethod = "evgw0"\n'
                                 "max_ev_iter = 0\n",
     "[gw] max_ev_iter = 0: outside the key's domain for method.kind = \"gw\": ≥ 1"),
    ("frequencies of rimp2", '[method]\nkind = "rimp2"\ntask = "frequencies"\n',
     'error: method.task = "frequencies" supports method.kind = rhf, uhf, rohf or ksdft (got '
     '"rimp2"): a frequency run differentiates 6N analytic SCF gradients. Of the correlated '
     'kinds only rimp2 has an analytic gradient, and it serves method.task = "optimize" only.'),
]


@pytest.mark.parametrize("case, body, error", INPUT_ERRORS, ids=[c[0] for c in INPUT_ERRORS])
def test_input_errors_are_refused_before_the_scf(tmp_path, case, body, error):
    p = command(tmp_path, '[basis]\nname = "sto-3g"\n' + body, args=("-v",), timeout=60)
    assert p.returncode == 1, p.stderr
    assert p.stdout == ""
    # A refusal of the file's reader quotes the line and ends with the reason; the
    # others are one "error:" line.
    lines = [line for line in p.stderr.splitlines() if line.strip()]
    assert lines[-1].startswith(error) or lines[-1].lstrip().startswith(error), p.stderr
    assert "SCF ladder failed" not in p.stderr


def test_an_interrupt_during_the_products_ends_the_run_and_writes_nothing_after_it(tmp_path):
    # Water in cc-pVDZ with forty eigenpotential cubes on a fine grid and the bundle after
    # them: the signal is sent once the first cube exists, well inside the products.
    (tmp_path / "m.xyz").write_text(WATER_XYZ)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "m.xyz"\n[basis]\nname = "cc-pvdz"\n[method]\nkind = "pdep-rpa"\n'
        '[rpa]\nexport_npz = "out.npz"\nexport_eigpot_prefix = "pot"\nexport_eigpot_count = 40\n'
        "cube_spacing = 0.15\n")
    child = subprocess.Popen([BIN, "in.toml"], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 300
    while not list(tmp_path.glob("pot_eigpot_*.cube")) and child.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert child.poll() is None, child.communicate()
    child.send_signal(signal.SIGINT)
    time.sleep(0.05)
    at_signal = {f.name for f in tmp_path.glob("pot_eigpot_*.cube")}
    out, err = child.communicate(timeout=120)
    assert child.returncode == 1, err
    assert err.splitlines()[-1] == "error: libint error: Interrupted by user", err
    assert "failed" not in err and "budget_gb" not in err
    assert not (tmp_path / "out.npz").exists()
    assert {f.name for f in tmp_path.glob("pot_eigpot_*.cube")} == at_signal
    assert len(at_signal) < 40
    assert not list(tmp_path.glob("*.tmp.*"))
    # The energy computed before the signal is still reported.
    assert out.startswith("PDEP-RPA/cc-pvdz (aux: cc-pvdz-ri) on m.xyz\n")
