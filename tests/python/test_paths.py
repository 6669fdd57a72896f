"""Input paths that never end or never open, and output paths that are not regular files,
through both fronts. Every FIFO, device node and large file is made by the test in its
own temporary directory; the zero device is only ever read."""

import os
import stat
import subprocess
import sys

import pytest

from conftest import BIN, ROOT, WATER_XYZ, needs_command

quelix = pytest.importorskip("quelix")


def run_command(cwd, *args):
    # A timeout turns a reader that blocks into a failure instead of a hung suite.
    return subprocess.run([BIN, *args], cwd=cwd, capture_output=True, text=True, timeout=120,
                          check=False, env=dict(os.environ, QUELIX_NUM_THREADS="2"))


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, check=False, env=env)


@pytest.fixture
def odd_paths(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse: no disk used
    return {"fifo": (str(fifo), "not a regular file"),
            "zero": ("/dev/zero", "not a regular file"),
            "directory": (str(tmp_path), "Is a directory (os error 21)"),
            "big": (str(big), "file of 1073741825 bytes is larger than 1073741824 bytes")}


@pytest.mark.parametrize("kind", ["fifo", "zero", "directory", "big"])
def test_from_xyz_refuses_what_is_no_regular_file(odd_paths, kind):
    path, why = odd_paths[kind]
    p = run_python(
        "import quelix\n"
        "try:\n"
        f"    quelix.Molecule.from_xyz({path!r})\n"
        "except OSError as e:\n"
        "    print(e)\n")
    assert p.returncode == 0, p.stderr
    assert p.stdout == f'General error: cannot read xyz file "{path}": {why}\n'


@needs_command
@pytest.mark.parametrize("kind", ["fifo", "zero", "directory", "big"])
def test_the_command_refuses_such_inputs_and_xyz_files(tmp_path, odd_paths, kind):
    path, why = odd_paths[kind]
    p = run_command(tmp_path, path)
    assert p.returncode == 1
    assert p.stderr == f'error: cannot read config file "{path}": {why}\n'
    (tmp_path / "in.toml").write_text(
        f'[molecule]\nxyz = "{path}"\n[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n')
    p = run_command(tmp_path, "in.toml")
    assert p.returncode == 1
    assert f'cannot read xyz file "{path}": {why}' in p.stderr, p.stderr


@needs_command
def test_the_command_replaces_no_fifo_and_writes_no_name_cut_at_a_nul(tmp_path):
    # Water/cc-pVDZ pdep-rpa with its bundle written to a FIFO and a cube prefix holding
    # a NUL: both refused, the FIFO still a FIFO, no file "ev" written, exit status 1.
    (tmp_path / "w.xyz").write_text(WATER_XYZ)
    os.mkfifo(tmp_path / "bundle.npz")
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "cc-pvdz"\n[method]\nkind = "pdep-rpa"\n'
        '[rpa]\nexport_npz = "bundle.npz"\ncompute_c6 = false\n'
        'export_eigpot_prefix = "ev\\u0000x"\nexport_eigpot_count = 1\n')
    p = run_command(tmp_path, "in.toml")
    assert p.returncode == 1
    assert ('refusing to write "bundle.npz": it is not a regular file (only a regular file is '
            'ever replaced)') in p.stderr, p.stderr
    # Each target is refused when the input is read; the first refusal ends the run.
    (tmp_path / "in.toml").write_text(
        (tmp_path / "in.toml").read_text().replace('export_npz = "bundle.npz"\n', ""))
    p = run_command(tmp_path, "in.toml")
    assert p.returncode == 1
    assert 'refusing to write "ev\\0x_eigpot_000.cube": the name contains a NUL byte' in p.stderr
    assert stat.S_ISFIFO(os.lstat(tmp_path / "bundle.npz").st_mode)
    assert sorted(os.listdir(tmp_path)) == ["bundle.npz", "in.toml", "w.xyz"]
