#!/usr/bin/python3
"""Mutation fuzzer for the input readers: XYZ text, Gaussian-94 basis files and the
TOML input of the quelix command; and two lanes of numerical settings: the command's
method sections ("sections": one small input per method kind with one or two of its
numbers replaced) and the Python entries' numerical keywords ("python": one entry
called with one keyword replaced). The replacement values are NaN, +-inf, zero,
negative, huge and tiny numbers and the edges of the usual domains.

Three lanes aim at what is not a number:
  molecules   a molecule with no atoms, only a ghost atom or one atom (He, H, Li+)
              given to a Python entry ("molecules") or to a command kind ("kinds");
  paths       input and output paths that are a FIFO, a symbolic link, a directory or a
              character device node, all made by the fuzzer in its temporary directory
              (the device node has the numbers of the zero or the null device; no system
              device is ever named); a finding is a hang, a crash or a node that is no
              longer what it was after the run (replaced by a regular file);
              (a saved paths case names nodes of its run's temporary directory, so it
              is not replayed);
  interrupts  SIGINT from a timer thread during a property function (RESP, CHELPG,
              Hirshfeld charges and polarisability); a finding is a call that returns
              normally more than 50 ms after the interrupt, or one that takes more than
              --stop seconds to stop.

Every input is run in a child process; a finding is a child that dies by a signal,
a broken internal invariant ("internal invariant broken"), a run that does not end
within --timeout seconds and then ignores Ctrl-C (a hang), an exit status other than 0, 1 or 2 from the
command, an exception other than the readers' and entries' own from the module, or
(for the two settings lanes) a NaN or an infinity reported as a result. Findings are
written to --out (default bench/fuzz/findings) with the lane's name and a counter;
rerun one with --replay FILE.

A run still going at --timeout gets SIGINT, as Ctrl-C would send. If it then ends
with the interrupt error within --grace seconds it is a long run, not a finding: an
in-domain setting asked for that much work (a step limit of 10^8, say, which no
setting bounds) and the user can stop it. Long runs are counted and listed apart.

  bench/fuzz/readers.py --minutes 5             all lanes, five minutes
  bench/fuzz/readers.py --reader toml --runs 500
  bench/fuzz/readers.py --reader sections,python --minutes 10
  bench/fuzz/readers.py --replay bench/fuzz/findings/toml-0003.toml

Not part of the test suite: it runs until its time or run budget is used up.
"""

import argparse
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUELIX_BUILD", ROOT / "build"))
PYTHON = "/usr/bin/python3"
LANES = ["xyz", "g94", "toml", "sections", "python", "molecules", "kinds", "paths", "interrupts"]
SUFFIX = {"xyz": ".xyz", "g94": ".gbs", "toml": ".toml", "sections": ".toml", "python": ".py",
          "molecules": ".py", "kinds": ".toml", "paths": ".py", "interrupts": ".py"}
STOP = [5.0]  # seconds a property function may take to stop after SIGINT; --stop
TIMEOUT = [120]  # seconds per run; --timeout
GRACE = [30]  # seconds a run may take to stop after SIGINT; --grace
INTERRUPTED = "Interrupted by user"
LONG = "long"  # outcome of a run that ran past the timeout and stopped on SIGINT

H2_XYZ = "2\nH2\nH 0 0 0\nH 0 0 0.74\n"
XYZ_SEEDS = [
    H2_XYZ,
    "3\nwater\nO 0 0 0\nH 0 0.757 0.587\nH 0 -0.757 0.587\n",
    "2\n\n@He 0 0 0\nLi 1.0e0 -0.5 2\n",
    "1\r\n\r\nCl 1e-1 0 0 extra\r\n",
]
G94_SEEDS = [
    "H 0\nS 3 1.00\n 3.42525091 0.15432897\n 0.62391373 0.53532814\n 0.16885540 0.44463454\n"
    "****\n",
    "! comment\nH 0\nS 1 1.00\n 1.0 1.0\nP 1 1.00\n 0.8 1.0\nD 1 1.00\n 1.1 1.0\n****\n",
    "H 0\nSP 2 1.00\n 1.0 0.5 0.5\n 0.3 0.5 0.5\n****\nH 0\nS 1 1.2\n 0.1 1.0\n****\n",
]
TOML_SEEDS = [
    '[molecule]\nxyz = "{xyz}"\n[basis]\nname = "sto-3g"\n[method]\nkind = "rhf"\n',
    '[molecule]\nxyz = "{xyz}"\nmultiplicity = 3\n[basis]\nname = "sto-3g"\n'
    '[method]\nkind = "uhf"\n[scf]\nmax_iter = 5\nlevel_shift = 0.1\n',
    '[molecule]\nxyz = "{xyz}"\n[basis]\npath = "{g94}"\n[method]\nkind = "rohf"\n'
    '[[scf.ladder]]\nguess = "hcore"\n[external_potential]\nfield = [0.0, 0.0, 0.01]\n'
    'point_charges = [[1.0, 0.0, 0.0, 5.0]]\n[memory]\nbudget_gb = 1.0\n',
]
TOKENS = ["0", "-1", "1e999", "nan", "inf", "-0", "1e-320", "18446744073709551616", "@", "\r",
          "\n", " ", "\t", "****", "[", "]", "[[", "{", "}", "=", ",", ".", '"', "'", '"""',
          "#", "!", "a.", "SP", "D", "L", "X", "Xe", "\u00a0", "\xff", "true", "[scf]",
          "integral_thresh = ", "max_iter = ", "budget_gb = ", "kind = \"uhf\"", "1979-05-27"]


def mutate(rng, text):
    data = list(text)
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        pos = rng.randint(0, len(data))
        if op < 0.25 and data:
            del data[min(pos, len(data) - 1)]
        elif op < 0.55:
            data[pos:pos] = list(rng.choice(TOKENS))
        elif op < 0.7 and data:
            k = min(pos, len(data) - 1)
            data[k] = chr(rng.randint(0, 0x7f))
        elif op < 0.85 and data:
            a = rng.randint(0, len(data) - 1)
            b = min(len(data), a + rng.randint(1, 40))
            data[pos:pos] = data[a:b] * rng.randint(1, 8)
        else:
            # Deep structures: long dotted keys, nested arrays and inline tables.
            depth = rng.choice([10, 255, 256, 300, 5000])
            piece = rng.choice(["a." * depth + "a = 1\n", "x = " + "[" * depth + "]" * depth + "\n",
                                "[" + "a." * depth + "a]\n"])
            data[pos:pos] = list(piece)
    return "".join(data)


XYZ_CHILD = r"""
import sys, quelix
text = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
for charge, mult in ((0, 1), (1, 2), (0, 3)):
    try:
        mol = quelix.Molecule.from_xyz_string(text, charge=charge, multiplicity=mult)
        mol.nelec()
    except (RuntimeError, ValueError, OSError, TypeError, OverflowError, UnicodeError):
        pass
"""


# ---- numerical settings ----------------------------------------------------------

FLOATS = ["nan", "inf", "-inf", "0.0", "-0.0", "-1.0", "-1e-300", "1e300", "-1e300", "1e-300",
          "5e-324", "1e-3", "1e-15", "1.0", "0.5", "1e9"]
INTS = ["0", "-1", "1", "2", "100000000", "9223372036854775807"]

# Numerical keys of the command's sections: key -> "f" (float) or "i" (integer).
SCF_KEYS = {"max_iter": "i", "energy_conv": "f", "density_conv": "f", "diis_size": "i",
            "diis_switch_thresh": "f", "smearing_sigma": "f", "integral_thresh": "f",
            "level_shift": "f", "mom_after_iter": "i"}
MP2_KEYS = {"omega": "f", "lmp2_eps": "f", "direct_aux_radius": "f", "direct_virt_radius": "f",
            "direct_ao_tail": "f", "direct_virt_schwarz_kappa": "f", "kappa": "f", "c_os": "f",
            "c_ss": "f", "n_quad": "i", "domain_cutoff_bohr": "f", "r0": "f", "r0_bonded": "f",
            "r0_nonbonded": "f", "mp2v_r0": "f", "mp2v_b": "f", "mp2v_c": "f", "mp2v_omega": "f",
            "mp2v_nlc_n_radial": "i", "mp2v_nlc_n_angular": "i"}
RPA_KEYS = {"n_quad": "i", "trunc_thresh": "f", "eigensolver_conv_thresh": "f",
            "chi0_sparsity": "f", "u0": "f"}
GW_KEYS = {"max_ev_iter": "i", "ev_conv_thresh": "f", "pade_npts": "i", "qp_newton_damp": "f",
           "scissor": "f"}
SECTION_KEYS = {
    "scf": SCF_KEYS, "mp2": MP2_KEYS, "rpa": RPA_KEYS, "gw": GW_KEYS,
    "dft": {"lambda": "f", "omega": "f"},
    "tddft": {"n_roots": "i", "c_hf": "f"},
    "optimize": {"max_steps": "i", "g_max_thresh": "f", "g_rms_thresh": "f", "e_conv": "f",
                 "trust_radius": "f"},
    "frequencies": {"delta": "f"},
    "memory": {"budget_gb": "f", "three_index_budget_gb": "f"},
    "cosmo": {"epsilon": "f", "radius_scale": "f", "lebedev_order": "i"},
}
# One small input per method kind: (kind, multiplicity, task, fixed sections, sections
# whose numbers the lane replaces). H2 (or its triplet) in cc-pVDZ keeps runs short.
MP2_AUX = {"mp2": {"auxbasis": '"cc-pvdz-ri"'}}
RPA_AUX = {"rpa": {"auxbasis": '"cc-pvdz-ri"'}}
METHOD_CASES = [
    ("rhf", 1, "energy", {}, ["scf", "memory"]),
    ("uhf", 3, "energy", {}, ["scf"]),
    ("rohf", 3, "energy", {}, ["scf"]),
    ("ksdft", 1, "energy", {"dft": {"functional": '"PBE"'}}, ["scf", "dft"]),
    ("rhf", 1, "energy", {"cosmo": {"epsilon": "78.39"}}, ["cosmo"]),
    ("rhf", 1, "optimize", {}, ["optimize"]),
    ("rhf", 1, "frequencies", {}, ["frequencies"]),
    ("rimp2", 1, "energy", MP2_AUX, ["mp2", "memory"]),
    ("scs-mp2", 1, "energy", MP2_AUX, ["mp2"]),
    ("att-rimp2", 1, "energy", {"mp2": {"auxbasis": '"cc-pvdz-ri"', "omega": "0.5"}}, ["mp2"]),
    ("laplace-mp2", 1, "energy", MP2_AUX, ["mp2"]),
    ("laplace-sos-mp2", 1, "energy", MP2_AUX, ["mp2"]),
    ("lmp2", 1, "energy", MP2_AUX, ["mp2"]),
    ("lmp2-direct", 1, "energy", MP2_AUX, ["mp2"]),
    ("mp3", 1, "energy", MP2_AUX, ["mp2"]),
    ("oo-rimp2", 1, "energy", MP2_AUX, ["mp2", "scf"]),
    ("scs-mp2-2terfc", 1, "energy", MP2_AUX, ["mp2"]),
    ("mp2-v", 1, "energy", MP2_AUX, ["mp2"]),
    ("rs-mp2-rpa", 1, "energy", MP2_AUX, ["mp2", "rpa"]),
    ("ccsd", 1, "energy", MP2_AUX, ["mp2", "memory"]),
    ("linlccd", 1, "energy", MP2_AUX, ["mp2"]),
    ("b2plyp", 1, "energy", MP2_AUX, ["mp2", "dft"]),
    ("wb97x-l-v", 1, "energy", MP2_AUX, ["mp2", "dft"]),
    ("pdep-rpa", 1, "energy", RPA_AUX, ["rpa"]),
    ("gw", 1, "energy", {}, ["gw", "rpa"]),
    ("bse-tda", 1, "energy", {}, ["gw", "rpa"]),
    ("tda", 1, "energy", {}, ["tddft", "rpa"]),
    ("tddft", 1, "energy", {}, ["tddft"]),
    ("tdhf-static-polarizability", 1, "energy", {"rpa": {"xc": '"PBE"'}}, ["rpa"]),
]


def value_for(rng, kind):
    return rng.choice(FLOATS if kind == "f" else INTS)


def sections_input(rng, xyz):
    """A method input with one or two numbers replaced; returns the TOML text."""
    kind, mult, task, fixed, mutable = rng.choice(METHOD_CASES)
    sections = {name: dict(body) for name, body in fixed.items()}
    for _ in range(rng.choice([1, 1, 2])):
        sec = rng.choice(mutable)
        key, typ = rng.choice(sorted(SECTION_KEYS[sec].items()))
        sections.setdefault(sec, {})[key] = value_for(rng, typ)
    text = (f'[molecule]\nxyz = "{xyz}"\nmultiplicity = {mult}\n[basis]\nname = "cc-pvdz"\n'
            f'[method]\nkind = "{kind}"\ntask = "{task}"\n')
    for name, body in sections.items():
        text += f"[{name}]\n" + "".join(f"{k} = {v}\n" for k, v in body.items())
    return text


# Python entries: name -> (positional arguments, numerical keywords). The positional
# names are built in the child: mol (H2), tri (H2 triplet), dz, ri, sto (basis names).
PY_FLOAT = "f"
PY_INT = "i"
SCF_KW = {"max_iter": PY_INT, "energy_conv": PY_FLOAT, "density_conv": PY_FLOAT,
          "level_shift": PY_FLOAT, "mom_after_iter": PY_INT, "memory_budget_gb": PY_FLOAT}
RPA_KW = {"n_quad": PY_INT, "u0": PY_FLOAT, "trunc_thresh": PY_FLOAT,
          "eigensolver_conv_thresh": PY_FLOAT, "chi0_sparsity": PY_FLOAT,
          "memory_budget_gb": PY_FLOAT}
PY_ENTRIES = {
    "run_rhf": ("mol, dz", {**SCF_KW, "diis_size": PY_INT, "integral_thresh": PY_FLOAT,
                            "smearing_sigma": PY_FLOAT}),
    "run_uhf": ("tri, dz", {**SCF_KW, "diis_size": PY_INT, "integral_thresh": PY_FLOAT}),
    "run_rohf": ("tri, dz", {**SCF_KW, "diis_size": PY_INT, "integral_thresh": PY_FLOAT}),
    "run_ksdft": ("mol, dz, functional='PBE'", SCF_KW),
    "run_scs_mp2": ("mol, dz, ri", {"c_os": PY_FLOAT, "c_ss": PY_FLOAT,
                                    "memory_budget_gb": PY_FLOAT}),
    "run_laplace_mp2": ("mol, dz, ri", {"n_quad": PY_INT}),
    "run_laplace_sos_mp2": ("mol, dz, ri", {"c_os": PY_FLOAT, "n_quad": PY_INT,
                                            "domain_cutoff_bohr": PY_FLOAT}),
    "run_terfc_rimp2": ("mol, dz, ri", {"r0": PY_FLOAT}),
    "run_attenuated_rimp2": ("mol, dz, ri", {"omega": PY_FLOAT}),
    "run_oo_rimp2": ("mol, dz, ri", {"max_iter": PY_INT, "grad_conv": PY_FLOAT,
                                     "level_shift": PY_FLOAT, "diis_size": PY_INT}),
    "run_ccsd": ("mol, dz, ri", {"memory_budget_gb": PY_FLOAT}),
    "run_linlccd_amplitude": ("mol, dz, ri", {"eps": PY_FLOAT}),
    "run_drpa": ("mol, dz, ri", {"eps": PY_FLOAT, "eps_rtol_factor": PY_FLOAT}),
    "run_drpa_scan": ("mol, dz, ri, [1e-6]", {"eps_rtol_factor": PY_FLOAT}),
    "run_pdep_rpa": ("mol, dz, ri", RPA_KW),
    "run_bse_tda": ("mol, dz, ri", RPA_KW),
    "run_gw": ("mol, dz, ri", {**RPA_KW, "max_ev_iter": PY_INT, "ev_conv_thresh": PY_FLOAT,
                               "pade_npts": PY_INT, "qp_newton_damp": PY_FLOAT}),
    "run_tddft": ("mol, dz, ri", {"n_roots": PY_INT}),
    "compute_metric_2c": ("mol, dz, ri", {"omega": PY_FLOAT, "r0": PY_FLOAT}),
    "compute_eri3_mo": ("mol, dz, ri, eye, eye", {"omega": PY_FLOAT, "r0": PY_FLOAT,
                                                  "memory_budget_gb": PY_FLOAT}),
    "run_optimize": ("mol, 'sto-3g'", {"max_steps": PY_INT, "e_conv": PY_FLOAT}),
    "run_frequencies": ("mol, 'sto-3g'", {"delta": PY_FLOAT}),
    "boys_localize": ("mol, dz, eye", {"max_iter": PY_INT}),
    "weighted_stats": ("[1.0, 2.0]", {"weights": "w"}),
    "boltzmann_weights": ("[0.0, 0.001]", {"temperature_k": PY_FLOAT}),
}
OPERATORS = ["'erf'", "'erfc'", "'terf'", "'terfc'"]

PY_CHILD = r"""
import math, sys
import numpy as np
import quelix
xyz = "2\n\nH 0 0 0\nH 0 0 0.74\n"
mol = quelix.Molecule.from_xyz_string(xyz)
tri = quelix.Molecule.from_xyz_string(xyz, multiplicity=3)
dz = quelix.BasisSet.bundled("cc-pvdz")
ri = quelix.BasisSet.bundled("cc-pvdz-ri")
eye = np.eye(10)
nan, inf = math.nan, math.inf
call = open(sys.argv[1]).read()
try:
    result = eval(call)
except (RuntimeError, ValueError, TypeError, OverflowError) as err:
    print(err, file=sys.stderr)
    sys.exit(0)


def numbers(obj, depth=0):
    if depth > 3:
        return
    if isinstance(obj, (float, int, np.floating, np.integer)) and not isinstance(obj, bool):
        yield float(obj)
    elif isinstance(obj, np.ndarray) and obj.dtype.kind == "f":
        yield from obj.ravel().tolist()
    elif isinstance(obj, (list, tuple)):
        for x in obj:
            yield from numbers(x, depth + 1)
    elif isinstance(obj, dict):
        for x in obj.values():
            yield from numbers(x, depth + 1)
    elif obj is not None and not isinstance(obj, (str, bytes, bool)):
        # The module's result classes: their public, non-callable attributes.
        for name in dir(obj):
            if name.startswith("_"):
                continue
            try:
                x = getattr(obj, name)
            except Exception:
                continue
            if not callable(x):
                yield from numbers(x, depth + 1)


bad = [x for x in numbers(result) if not math.isfinite(x)]
if bad:
    print("NaN reported as a result:", bad[:3])
    sys.exit(3)
"""


def python_call(rng):
    """One entry call with one numerical keyword replaced; returns its Python text."""
    name, (args, kws) = rng.choice(sorted(PY_ENTRIES.items()))
    key, typ = rng.choice(sorted(kws.items()))
    if typ == "w":
        value = f"[{rng.choice(FLOATS)}, {rng.choice(FLOATS)}]"
    else:
        value = rng.choice(FLOATS if typ == PY_FLOAT else INTS)
        value = {"nan": "nan", "inf": "inf", "-inf": "-inf"}.get(value, value)
    extra = ""
    if name.startswith("compute_"):
        extra = f", operator={rng.choice(OPERATORS)}"
        if key == "omega":
            extra += ", r0=1.0"
        elif key == "r0":
            extra += ", omega=0.5"
        else:
            extra += ", omega=0.5, r0=1.0"
    if name == "boys_localize":
        extra = ""
    return f"quelix.{name}({args}, {key}={value}{extra})"


# ---- molecules with nothing (or little) to compute ---------------------------------

ODD_XYZ = {
    "empty": "0\n\n",
    "ghost": "1\n\n@He 0 0 0\n",
    "helium": "1\n\nHe 0 0 0\n",
    "hydrogen": "1\n\nH 0 0 0\n",
    "lithium_ion": "1\n\nLi 0 0 0\n",  # charge 1 below: two electrons
}
ODD_CHARGE = {"lithium_ion": 1}
ODD_MULT = {"hydrogen": 2}

MOL_CHILD = r"""
import math, sys
import numpy as np
import quelix
odd = {ODD}
charge, mult = {CHARGE}, {MULT}
mols = {k: quelix.Molecule.from_xyz_string(v, charge=charge.get(k, 0),
                                           multiplicity=mult.get(k, 1)) for k, v in odd.items()}
sto = quelix.BasisSet.bundled("sto-3g")
ri = quelix.BasisSet.bundled("def2-universal-jkfit")
eye = np.eye(1)
call = open(sys.argv[1]).read()
mol = mols[call.split("#", 1)[1].strip()]
res = None
if mol.natoms() and mol.nelec() > 0 and mol.nelec() % 2 == 0:
    try:
        res = quelix.run_rhf(mol, sto)
    except RuntimeError:
        pass
try:
    result = eval("quelix." + call.split("#", 1)[0])
except (RuntimeError, ValueError, TypeError, OverflowError) as err:
    print(err, file=sys.stderr)
    sys.exit(0)
""".replace("{ODD}", repr(ODD_XYZ)).replace("{CHARGE}", repr(ODD_CHARGE)).replace(
    "{MULT}", repr(ODD_MULT)) + PY_CHILD[PY_CHILD.index("\n\ndef numbers"):]

# Entries that take a molecule: name -> the arguments after the molecule.
MOL_ENTRIES = {
    "run_rhf": "sto", "run_uhf": "sto", "run_rohf": "sto", "run_dft": "sto",
    "run_ksdft": "sto", "run_optimize": "'sto-3g'", "run_frequencies": "'sto-3g'",
    "esp_at_atoms": "sto, res", "hirshfeld_charges": "sto, res", "lowdin_charges": "sto, res",
    "mulliken_charges": "sto, res", "chelpg_charges": "sto, res", "resp_charges": "sto, res",
    "orbital_moments": "sto, res", "density_second_moment": "sto, res",
    "hirshfeld_polarizability": "sto, ri, res", "tune_omega": "sto, 'wB97X'",
    "run_lmp2": "sto, ri", "run_lmp2_direct": "sto, ri", "run_drpa": "sto, ri",
    "run_drpa_scan": "sto, ri, [1e-4]", "run_linlccd_amplitude": "sto, ri",
    "run_rimp2": "sto, ri", "run_oo_rimp2": "sto, ri", "run_mp3": "sto, ri",
    "run_attenuated_rimp2": "sto, ri", "run_terfc_rimp2": "sto, ri", "run_scs_mp2": "sto, ri",
    "run_scs_mp2_2terfc": "sto, ri", "run_mp2_v": "sto, ri", "run_double_hybrid": "sto, ri",
    "run_laplace_mp2": "sto, ri", "run_laplace_sos_mp2": "sto, ri", "run_ccd": "sto, ri",
    "run_ccsd": "sto, ri", "run_ccsd_t": "sto, ri", "run_pdep_rpa": "sto, ri",
    "run_rs_mp2_rpa": "sto, ri", "run_gw": "sto, ri", "run_u_gw": "sto, ri",
    "run_bse_tda": "sto, ri", "run_tdhf_static_polarizability": "sto, ri, 'PBE'",
    "run_tddft": "sto, ri", "compute_eri3": "sto, ri", "compute_eri3_mo": "sto, ri, eye, eye",
    "compute_metric_2c": "sto, ri", "boys_localize": "sto, eye", "shell_info": "sto",
}


def molecule_call(rng):
    """One entry called on an odd molecule; the molecule's name follows a '#'."""
    name, rest = rng.choice(sorted(MOL_ENTRIES.items()))
    return f"{name}(mol, {rest})  # {rng.choice(sorted(ODD_XYZ))}\n"


KINDS = sorted({case[0] for case in METHOD_CASES})


def kind_input(rng, work):
    """A command input of one kind and task on an odd molecule (written beside it)."""
    which = rng.choice(sorted(ODD_XYZ))
    xyz = pathlib.Path(work) / f"odd-{which}.xyz"
    xyz.write_text(ODD_XYZ[which])
    task = rng.choice(["energy", "energy", "optimize", "frequencies"])
    return (f'[molecule]\nxyz = "{xyz}"\ncharge = {ODD_CHARGE.get(which, 0)}\n'
            f'multiplicity = {ODD_MULT.get(which, 1)}\n[basis]\nname = "sto-3g"\n'
            f'[method]\nkind = "{rng.choice(KINDS)}"\ntask = "{task}"\n'
            '[mp2]\nauxbasis = "def2-universal-jkfit"\n[rpa]\nauxbasis = "def2-universal-jkfit"\n')


# ---- paths that are not regular files ----------------------------------------------

PATH_KINDS = ["fifo", "symlink-fifo", "symlink-dangling", "symlink-regular", "directory",
              "chardev-zero", "chardev-null"]


def make_path(kind, where):
    """Makes a node of `kind` at `where` (inside the run directory); None if it cannot
    be made here (a device node needs the right to make one)."""
    where = pathlib.Path(where)
    if where.is_symlink() or where.exists():
        if where.is_dir() and not where.is_symlink():
            # A directory node may hold what a run wrote into it (cube files).
            shutil.rmtree(where)
        else:
            where.unlink()
    target = where.with_name(where.name + ".target")
    if target.exists() or target.is_symlink():
        target.unlink()
    if kind == "fifo":
        os.mkfifo(where)
    elif kind == "symlink-fifo":
        os.mkfifo(target)
        where.symlink_to(target)
    elif kind == "symlink-dangling":
        where.symlink_to(target)
    elif kind == "symlink-regular":
        target.write_text(H2_XYZ)
        where.symlink_to(target)
    elif kind == "directory":
        where.mkdir()
    else:
        minor = 5 if kind == "chardev-zero" else 3
        try:
            os.mknod(where, 0o600 | __import__("stat").S_IFCHR, os.makedev(1, minor))
        except PermissionError:
            return None
    return where


def node_kind(path):
    p = pathlib.Path(path)
    if p.is_symlink():
        return "symlink"
    if not p.exists():
        return "absent"
    mode = p.lstat().st_mode
    import stat
    return ("fifo" if stat.S_ISFIFO(mode) else "chardev" if stat.S_ISCHR(mode) else
            "directory" if stat.S_ISDIR(mode) else "regular")


PATH_CHILD = r"""
import os, stat, subprocess, sys
case = dict(line.split("=", 1) for line in open(sys.argv[1]).read().splitlines() if "=" in line)
node, role, binary = case["node"], case["role"], case["bin"]
def kind(p):
    if os.path.islink(p):
        return "symlink"
    if not os.path.lexists(p):
        return "absent"
    m = os.lstat(p).st_mode
    return ("fifo" if stat.S_ISFIFO(m) else "chardev" if stat.S_ISCHR(m) else
            "directory" if stat.S_ISDIR(m) else "regular")
before = kind(node)
if role == "python-xyz":
    import quelix
    try:
        quelix.Molecule.from_xyz(node)
    except (OSError, ValueError, RuntimeError) as err:
        print(err, file=sys.stderr)
    status = 0
else:
    # Ctrl-C from the fuzzer is meant for the command: pass it on.
    import signal
    proc = subprocess.Popen([binary, case["toml"]], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    signal.signal(signal.SIGINT, lambda *_: proc.send_signal(signal.SIGINT))
    out, err = proc.communicate()
    sys.stdout.write(out)
    sys.stderr.write(err)
    status = proc.returncode
after = kind(node)
if before != after:
    print(f"replaced: {node} was a {before}, is a {after} after the run")
    sys.exit(4)
sys.exit(0 if status in (0, 1, 2) else 5)
"""

H2_RPA_TOML = ('[molecule]\nxyz = "{xyz}"\n[basis]\n{basis}\n[method]\nkind = "{kind}"\n'
               '[rpa]\nauxbasis = "def2-universal-jkfit"\n{rpa}')


def path_case(rng, work):
    """One path of a node kind in one role; returns the child's case text."""
    kind = rng.choice(PATH_KINDS)
    role = rng.choice(["xyz", "basis", "input", "python-xyz", "npz", "cube"])
    node = pathlib.Path(work) / f"node-{role}"
    h2 = pathlib.Path(work) / "h2.xyz"
    toml = pathlib.Path(work) / "path-case.toml"
    xyz, basis, kind_word, rpa = str(h2), 'name = "sto-3g"', "rhf", ""
    if role == "xyz":
        xyz = str(node)
    elif role == "basis":
        basis = f'path = "{node}"'
    elif role == "npz":
        kind_word, rpa = "pdep-rpa", f'export_npz = "{node}"\n'
    elif role == "cube":
        kind_word, rpa = "pdep-rpa", f'export_eigpot_prefix = "{node}/ev"\nexport_eigpot_count = 1\n'
    made = make_path(kind, node)
    if made is None:
        make_path("fifo", node)
        kind = "fifo"
    text = H2_RPA_TOML.format(xyz=xyz, basis=basis, kind=kind_word, rpa=rpa)
    if role == "input":
        toml_path = node  # the input file itself is the node
    else:
        toml.write_text(text)
        toml_path = toml
    return (f"node={node}\nrole={role}\nkind={kind}\ntoml={toml_path}\n"
            f"bin={BUILD / 'bin' / 'quelix'}\n")


# ---- SIGINT during the property functions ------------------------------------------

INT_CHILD = r"""
import os, signal, sys, threading, time
import quelix
case = dict(line.split("=", 1) for line in open(sys.argv[1]).read().splitlines() if "=" in line)
fn, delay, stop = case["fn"], float(case["delay"]), float(case["stop"])
xyz = "3\nwater\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n"
mol = quelix.Molecule.from_xyz_string(xyz)
dz = quelix.BasisSet.bundled("cc-pvdz")
res = quelix.run_rhf(mol, dz)
args = (mol, dz, quelix.BasisSet.bundled("cc-pvdz-ri"), res) if fn == "hirshfeld_polarizability" \
    else (mol, dz, res)
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
timer = threading.Timer(delay, interrupt)
timer.start()
try:
    getattr(quelix, fn)(*args)
    ended, error = time.monotonic(), None
except RuntimeError as err:
    ended, error = time.monotonic(), str(err)
timer.cancel()
if not sent:
    sys.exit(0)  # the call ended before the interrupt came
late = ended - sent[0]
# The flag is set within microseconds of the signal; a computation that still ran for
# 50 ms after it and then returned normally did not look at it (or caught its error).
if error is None and late > 0.05:
    print(f"swallowed: {fn} returned normally {late:.1f} s after SIGINT")
    sys.exit(4)
if error is not None and "Interrupted by user" not in error:
    print(f"wrong error after SIGINT: {error}")
    sys.exit(4)
if error is not None and late > stop:
    print(f"slow stop: {fn} took {late:.1f} s to stop after SIGINT")
    sys.exit(4)
"""

INT_FUNCTIONS = ["resp_charges", "chelpg_charges", "hirshfeld_charges", "hirshfeld_polarizability"]


def interrupt_case(rng):
    return (f"fn={rng.choice(INT_FUNCTIONS)}\ndelay={rng.uniform(0.05, 1.5):.3f}\n"
            f"stop={STOP[0]}\n")


def run_child(reader, text, workdir):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    path = pathlib.Path(workdir) / ("case" + SUFFIX[reader])
    path.write_text(text, encoding="utf-8", errors="surrogateescape")
    if reader == "xyz":
        cmd = [PYTHON, "-c", XYZ_CHILD, str(path)]
    elif reader == "python":
        cmd = [PYTHON, "-c", PY_CHILD, str(path)]
    elif reader == "molecules":
        cmd = [PYTHON, "-c", MOL_CHILD, str(path)]
    elif reader == "paths":
        cmd = [PYTHON, "-c", PATH_CHILD, str(path)]
    elif reader == "interrupts":
        cmd = [PYTHON, "-c", INT_CHILD, str(path)]
    elif reader == "g94":
        toml = pathlib.Path(workdir) / "g94.toml"
        toml.write_text(TOML_SEEDS[2].format(xyz=workdir + "/h2.xyz", g94=str(path)))
        cmd = [str(BUILD / "bin" / "quelix"), str(toml)]
    else:
        cmd = [str(BUILD / "bin" / "quelix"), str(path)]
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             errors="replace", cwd=workdir, env=env)
    try:
        out, err = child.communicate(timeout=TIMEOUT[0])
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=GRACE[0])
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            return f"hang: still running {GRACE[0]:g} s after SIGINT"
        if INTERRUPTED in out or INTERRUPTED in err:
            return LONG
        return f"timeout: ended after SIGINT without the interrupt error (status {child.returncode})"
    code = child.returncode
    if code < 0:
        return f"signal {-code}"
    if "internal invariant broken" in err:
        return "invariant: " + err.strip().splitlines()[-1]
    if reader == "python" and code == 3:
        return out.strip().splitlines()[-1]
    if reader in ("paths", "interrupts") and code == 4:
        return out.strip().splitlines()[-1]
    if reader == "paths" and code == 5:
        return "status of the command outside 0, 1, 2"
    if reader in ("xyz", "python", "molecules", "paths", "interrupts") and code != 0:
        return "exception: " + (err.strip().splitlines() or ["?"])[-1]
    if reader in ("sections", "kinds") and code == 0:
        for line in out.splitlines():
            if re.search(r"(?<![A-Za-z])(NaN|nan|-?inf)(?![A-Za-z])", line):
                return "NaN reported as a result: " + line.strip()
    if code not in (0, 1, 2):
        return f"status {code}"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--reader", default="all",
                    help="all, or a comma-separated list of " + ", ".join(LANES))
    ap.add_argument("--timeout", type=float, default=120.0,
                    help="seconds a run may take before it gets SIGINT")
    ap.add_argument("--grace", type=float, default=30.0,
                    help="seconds a run may take to stop after SIGINT before it counts as a hang")
    ap.add_argument("--stop", type=float, default=5.0,
                    help="seconds a property function may take to stop after SIGINT")
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--runs", type=int, default=0, help="stop after this many runs (0: by time)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--out", default=str(ROOT / "bench" / "fuzz" / "findings"))
    ap.add_argument("--replay", help="run one saved input and print the outcome")
    args = ap.parse_args()
    readers = LANES if args.reader == "all" else args.reader.split(",")
    unknown = [r for r in readers if r not in LANES]
    if unknown:
        ap.error("unknown reader " + ", ".join(unknown))
    TIMEOUT[0] = args.timeout
    GRACE[0] = args.grace
    STOP[0] = args.stop

    with tempfile.TemporaryDirectory(prefix="quelix-fuzz-") as work:
        (pathlib.Path(work) / "h2.xyz").write_text(H2_XYZ)
        g94_seed = pathlib.Path(work) / "seed.gbs"
        g94_seed.write_text(G94_SEEDS[0])
        if args.replay:
            name = pathlib.Path(args.replay).name
            reader = next((r for r in LANES if name.startswith(r + "-")), None) or \
                {".xyz": "xyz", ".gbs": "g94", ".toml": "toml", ".py": "python"}[
                    pathlib.Path(args.replay).suffix]
            print(run_child(reader, pathlib.Path(args.replay).read_text(errors="surrogateescape"),
                            work) or "no finding")
            return 0
        seed = args.seed if args.seed is not None else int(time.time())
        rng = random.Random(seed)
        print(f"seed {seed}", flush=True)
        seeds = {"xyz": XYZ_SEEDS, "g94": G94_SEEDS,
                 "toml": [s.format(xyz=work + "/h2.xyz", g94=str(g94_seed)) for s in TOML_SEEDS]}
        out = pathlib.Path(args.out)
        deadline = time.time() + 60.0 * args.minutes
        runs = findings = longs = 0
        while (args.runs and runs < args.runs) or (not args.runs and time.time() < deadline):
            reader = readers[runs % len(readers)]
            if reader == "sections":
                text = sections_input(rng, "h2.xyz")  # read from the run directory
            elif reader == "python":
                text = python_call(rng)
            elif reader == "molecules":
                text = molecule_call(rng)
            elif reader == "kinds":
                text = kind_input(rng, work)
            elif reader == "paths":
                text = path_case(rng, work)
            elif reader == "interrupts":
                text = interrupt_case(rng)
            else:
                text = mutate(rng, rng.choice(seeds[reader]))
            outcome = run_child(reader, text, work)
            runs += 1
            if outcome == LONG:
                longs += 1
                print(f"[{runs}] {reader}: long run, stopped by SIGINT: {text.strip()[:200]!r}",
                      flush=True)
            elif outcome:
                findings += 1
                out.mkdir(parents=True, exist_ok=True)
                target = out / f"{reader}-{findings:04d}{SUFFIX[reader]}"
                target.write_text(text, encoding="utf-8", errors="surrogateescape")
                print(f"[{runs}] {reader}: {outcome} -> {target}", flush=True)
            if runs % 50 == 0:
                print(f"{runs} runs, {findings} findings", flush=True)
        print(f"done: {runs} runs, {findings} findings, {longs} long runs stopped by SIGINT "
              f"(seed {seed})")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
