"""Molecules with nothing to compute: no atoms, only ghost atoms, or one atom.

Every module function that takes a molecule and every method kind of the command refuse
a molecule without atoms (and, where a method needs them, without electrons) with a
clear error before any work; one-atom molecules run or fail with an ordinary error. The
calls run in a child interpreter, so a crash (a signal) or a panic fails the test
instead of ending the run.
"""

import inspect
import json
import os
import subprocess
import sys

import pytest

import quelix
from conftest import BIN, needs_command

EMPTY_XYZ = "0\n\n"
GHOST_XYZ = "1\nghost helium\n@He 0.0 0.0 0.0\n"
HELIUM_XYZ = "1\nhelium\nHe 0.0 0.0 0.0\n"


def molecule_functions():
    """The module's functions (from __all__) whose signature has a `mol` parameter."""
    names = []
    for name in quelix.__all__:
        obj = getattr(quelix, name)
        if inspect.isclass(obj) or not callable(obj):
            continue
        if "mol" in inspect.signature(obj).parameters:
            names.append(name)
    return names


# The child: builds the molecule, fills every required parameter by its name and calls
# each function, printing one marked JSON line per call before and after it, so a crash names
# the call that was running.
CHILD = r'''
import inspect, json, sys
import numpy as np
import quelix

xyz, names = sys.argv[1], json.loads(sys.argv[2])
mol = quelix.Molecule.from_xyz_string(xyz)
sto = quelix.BasisSet.bundled("sto-3g")
aux = quelix.BasisSet.bundled("def2-universal-jkfit")
result = None
if mol.nelec() > 0:
    result = quelix.run_rhf(mol, sto)
fill = {
    "mol": mol, "basis_set": sto, "auxbasis": aux, "aux_basis_set": aux,
    "basis_name": "sto-3g", "result": result, "eps_list": [1e-4], "functional": "PBE",
    "xc": "PBE", "c_orbs": np.eye(1), "c_left": np.eye(1), "c_right": np.eye(1),
    "points": [(0.0, 0.0, 1.0)],
}
for name in names:
    fn = getattr(quelix, name)
    args = [fill[p.name] for p in inspect.signature(fn).parameters.values()
            if p.default is inspect.Parameter.empty]
    print("@@" + json.dumps({"start": name}), flush=True)
    try:
        fn(*args)
        outcome = {"name": name, "type": None, "text": ""}
    except Exception as e:  # the panic exception is not an Exception: it ends the child
        outcome = {"name": name, "type": type(e).__name__, "text": str(e)}
    print("@@" + json.dumps(outcome), flush=True)
'''


def run_child(xyz, names):
    proc = subprocess.run([sys.executable, "-c", CHILD, xyz, json.dumps(names)],
                          capture_output=True, text=True, timeout=900,
                          env={**os.environ, "QUELIX_MEM_BUDGET_GB": "2"})
    outcomes, started = {}, None
    for line in proc.stdout.splitlines():
        if not line.startswith("@@"):
            continue  # what the functions print themselves
        record = json.loads(line[2:])
        if "start" in record:
            started = record["start"]
        else:
            outcomes[record["name"]] = record
            started = None
    assert proc.returncode == 0 and started is None, (
        f"the child ended with status {proc.returncode} while running {started!r}:\n"
        f"{proc.stderr[-3000:]}")
    return outcomes


def test_every_molecule_function_is_found():
    names = molecule_functions()
    # The raw-integral functions, the SCF, correlated, property and geometry entries.
    assert {"run_rhf", "run_drpa_scan", "run_optimize", "run_tddft", "compute_eri3",
            "boys_localize", "hirshfeld_polarizability", "shell_info"} <= set(names)
    assert len(names) >= 45


def test_a_molecule_without_atoms_is_refused_by_every_function():
    outcomes = run_child(EMPTY_XYZ, molecule_functions())
    for name, o in outcomes.items():
        assert o["type"] == "ValueError", (name, o)
        assert o["text"] == ("argument 'mol': the molecule has no atoms, so there are no "
                             "basis functions to compute with"), (name, o)


def test_a_ghost_only_molecule_is_refused_where_electrons_are_needed():
    names = molecule_functions()
    outcomes = run_child(GHOST_XYZ, names)
    # Integrals and shell lists need basis functions only: a ghost carries them.
    basis_only = {"compute_eri3", "compute_eri3_mo", "compute_metric_2c", "shell_info"}
    for name, o in outcomes.items():
        if name in basis_only:
            assert o["type"] in (None, "ValueError"), (name, o)
            assert "no atoms" not in o["text"] and "no electrons" not in o["text"], (name, o)
        else:
            assert o["type"] == "ValueError", (name, o)
            assert o["text"] == ("argument 'mol': the molecule has no electrons (1 atom, "
                                 "1 ghost, charge 0), so there is no electronic structure "
                                 "to compute"), (name, o)


def test_one_atom_runs_or_fails_with_an_ordinary_error():
    # Helium in STO-3G has one occupied and no virtual orbital: methods that need a
    # virtual space refuse it; none may crash or break an internal invariant.
    outcomes = run_child(HELIUM_XYZ, molecule_functions())
    assert outcomes["run_rhf"]["type"] is None
    for name, o in outcomes.items():
        assert o["type"] in (None, "ValueError", "RuntimeError", "TypeError"), (name, o)


# The command: an input per kind whose molecule has no atoms or only a ghost.
KINDS = ["rhf", "uhf", "rohf", "ksdft", "rimp2", "mp3", "oo-rimp2", "att-rimp2", "mp2-v",
         "scs-mp2", "scs-mp2-2terfc", "laplace-mp2", "laplace-sos-mp2", "pdep-rpa",
         "rs-mp2-rpa", "gw", "bse-tda", "tdhf-static-polarizability", "ccsd", "linlccd",
         "wb97x-l-v", "b2plyp", "dsd-pbep86", "tda", "tddft", "lmp2", "lmp2-direct"]


@needs_command
@pytest.mark.parametrize("task", ["energy", "optimize", "frequencies"])
@pytest.mark.parametrize("xyz,text", [
    (EMPTY_XYZ, "holds no atoms; there is nothing to compute (give at least one atom)"),
    (GHOST_XYZ, "has no electrons (1 atom, 1 ghost, charge 0); there is no electronic "
                "structure to compute"),
])
def test_the_command_refuses_a_molecule_with_nothing_to_compute(tmp_path, task, xyz, text):
    (tmp_path / "m.xyz").write_text(xyz)
    kinds = KINDS if task == "energy" else ["rhf", "rimp2", "pdep-rpa"]
    for kind in kinds:
        (tmp_path / "in.toml").write_text(
            f'[molecule]\nxyz = "m.xyz"\n[basis]\nname = "sto-3g"\n'
            f'[method]\nkind = "{kind}"\ntask = "{task}"\n')
        proc = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 1, (kind, proc.returncode, proc.stderr)
        assert proc.stdout == "", kind
        assert text in proc.stderr, (kind, proc.stderr)


@needs_command
def test_the_command_runs_one_atom_or_refuses_it_for_every_kind(tmp_path):
    # Helium in STO-3G: no virtual orbital. Each kind reports or fails with an error line;
    # none crashes, breaks an invariant or prints a non-finite number.
    (tmp_path / "he.xyz").write_text(HELIUM_XYZ)
    for kind in KINDS:
        (tmp_path / "in.toml").write_text(
            f'[molecule]\nxyz = "he.xyz"\n[basis]\nname = "sto-3g"\n[method]\nkind = "{kind}"\n'
            '[mp2]\nauxbasis = "def2-universal-jkfit"\n[rpa]\nauxbasis = "def2-universal-jkfit"\n')
        proc = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode in (0, 1), (kind, proc.returncode, proc.stderr[-2000:])
        assert "internal invariant broken" not in proc.stderr, (kind, proc.stderr)
        if proc.returncode == 1:
            assert "error" in proc.stderr, (kind, proc.stderr)
        else:
            assert proc.stdout, kind
