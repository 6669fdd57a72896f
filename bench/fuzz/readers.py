#!/usr/bin/python3
"""Mutation fuzzer for the input readers: XYZ text, Gaussian-94 basis files and the
TOML input of the quelix command.

Every input is run in a child process; a finding is a child that dies by a signal,
a broken internal invariant ("internal invariant broken"), an exit status other than
0, 1 or 2 from the command, or an exception other than the readers' own from the
module. Findings are written to --out (default bench/fuzz/findings) with the reader's
name and a counter; rerun one with --replay FILE.

  bench/fuzz/readers.py --minutes 5             all three readers, five minutes
  bench/fuzz/readers.py --reader toml --runs 500
  bench/fuzz/readers.py --replay bench/fuzz/findings/toml-0003.toml

Not part of the test suite: it runs until its time or run budget is used up.
"""

import argparse
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUELIX_BUILD", ROOT / "build"))
PYTHON = "/usr/bin/python3"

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


def run_child(reader, text, workdir):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    suffix = {"xyz": ".xyz", "g94": ".gbs", "toml": ".toml"}[reader]
    path = pathlib.Path(workdir) / ("case" + suffix)
    path.write_text(text, encoding="utf-8", errors="surrogateescape")
    if reader == "xyz":
        cmd = [PYTHON, "-c", XYZ_CHILD, str(path)]
    elif reader == "g94":
        toml = pathlib.Path(workdir) / "g94.toml"
        toml.write_text(TOML_SEEDS[2].format(xyz=workdir + "/h2.xyz", g94=str(path)))
        cmd = [str(BUILD / "bin" / "quelix"), str(toml)]
    else:
        cmd = [str(BUILD / "bin" / "quelix"), str(path)]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=120,
                           cwd=workdir, env=env)
    except subprocess.TimeoutExpired:
        return "timeout"
    if p.returncode < 0:
        return f"signal {-p.returncode}"
    if "internal invariant broken" in p.stderr:
        return "invariant: " + p.stderr.strip().splitlines()[-1]
    if reader == "xyz" and p.returncode != 0:
        return "exception: " + (p.stderr.strip().splitlines() or ["?"])[-1]
    if p.returncode not in (0, 1, 2):
        return f"status {p.returncode}"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--reader", choices=["xyz", "g94", "toml", "all"], default="all")
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--runs", type=int, default=0, help="stop after this many runs (0: by time)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--out", default=str(ROOT / "bench" / "fuzz" / "findings"))
    ap.add_argument("--replay", help="run one saved input and print the outcome")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="quelix-fuzz-") as work:
        (pathlib.Path(work) / "h2.xyz").write_text(H2_XYZ)
        g94_seed = pathlib.Path(work) / "seed.gbs"
        g94_seed.write_text(G94_SEEDS[0])
        if args.replay:
            reader = {".xyz": "xyz", ".gbs": "g94", ".toml": "toml"}[pathlib.Path(args.replay).suffix]
            print(run_child(reader, pathlib.Path(args.replay).read_text(errors="surrogateescape"),
                            work) or "no finding")
            return 0
        seed = args.seed if args.seed is not None else int(time.time())
        rng = random.Random(seed)
        print(f"seed {seed}", flush=True)
        readers = ["xyz", "g94", "toml"] if args.reader == "all" else [args.reader]
        seeds = {"xyz": XYZ_SEEDS, "g94": G94_SEEDS,
                 "toml": [s.format(xyz=work + "/h2.xyz", g94=str(g94_seed)) for s in TOML_SEEDS]}
        out = pathlib.Path(args.out)
        deadline = time.time() + 60.0 * args.minutes
        runs = findings = 0
        while (args.runs and runs < args.runs) or (not args.runs and time.time() < deadline):
            reader = readers[runs % len(readers)]
            text = mutate(rng, rng.choice(seeds[reader]))
            outcome = run_child(reader, text, work)
            runs += 1
            if outcome:
                findings += 1
                out.mkdir(parents=True, exist_ok=True)
                ext = {"xyz": ".xyz", "g94": ".gbs", "toml": ".toml"}[reader]
                target = out / f"{reader}-{findings:04d}{ext}"
                target.write_text(text, encoding="utf-8", errors="surrogateescape")
                print(f"[{runs}] {reader}: {outcome} -> {target}", flush=True)
            if runs % 50 == 0:
                print(f"{runs} runs, {findings} findings", flush=True)
        print(f"done: {runs} runs, {findings} findings (seed {seed})")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
