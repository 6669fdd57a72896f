"""Runs one excitation benchmark case with NWChem and prints the result as one JSON line.

Run as `/usr/bin/python3 bench/nwchem_case.py` with the case on standard input (JSON):

  {"atoms": [[symbol, x, y, z], ...]   (Ångström),
   "charge": 0, "multiplicity": 1, "method": "tda_pbe", "basis": "def2-svp",
   "n_roots": 10, "e_convergence": 1e-8, "d_convergence": 1e-6, "maxiter": 100,
   "threads": 8, "memory_gb": 8.0, "reps": 1, "budget_seconds": 120, "scratch": directory}

NWChem (Debian's nwchem 7.0.2) runs as `mpirun -np <threads> --bind-to none nwchem`, one MPI process per
processor of the set the harness pinned this script to, each with one BLAS thread, with the
memory divided among them. No further repetition starts once the finished ones took
`budget_seconds`.

Output: {"ok": true, "energy": E (ground state), "roots": [hartree, ...], "nbf": n,
         "seconds": [t1, ...], "iterations": null, "version": "7.0.2"} or
        {"ok": false, "error": text}.
The time is NWChem's own total wall time of the run (reference SCF and response), so the
MPI start-up is not counted.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

# method name of the case table -> (NWChem xc line, tddft mode)
METHODS = {
    "cis": ("hfexch", "cis"),
    "tdhf": ("hfexch", "rpa"),
    "tda_pbe": ("xpbe96 cpbe96", "cis"),
    "tddft_pbe": ("xpbe96 cpbe96", "rpa"),
    "tda_b3lyp": ("b3lyp", "cis"),
    "tddft_b3lyp": ("b3lyp", "rpa"),
}

# quelix's default Kohn-Sham grid: Treutler-Ahlrichs radial quadrature with 75 points,
# 110-point Lebedev spheres (NWChem's angular index 5), Becke partition, no pruning.
# NWChem's Becke partition has no atomic size adjustment; quelix's has Treutler's.
GRID = "grid lebedev 75 5 treutler becke"

ROOT_LINE = re.compile(r"^\s*Root\s+\d+\s+singlet\s+\S+\s+(-?\d+\.\d+)\s+a\.u\.")
ENERGY_LINE = re.compile(r"Total (?:DFT|SCF) energy =\s+(-?\d+\.\d+)")
NBF_LINE = re.compile(r"number of functions\s*:?\s*(\d+)", re.IGNORECASE)
WALL_LINE = re.compile(r"^\s*Total times\s+cpu:\s+\S+\s+wall:\s+(\d+\.\d+)s")


def input_text(case, scratch):
    xc, mode = METHODS[case["method"]]
    per_process_mb = max(256, int(case["memory_gb"] * 1024 / max(1, int(case["threads"]))))
    geometry = "\n".join(f" {s} {x:.10f} {y:.10f} {z:.10f}" for s, x, y, z in case["atoms"])
    return f"""start bench
permanent_dir {scratch}
scratch_dir {scratch}
memory total {per_process_mb} mb
charge {case['charge']}
geometry units angstrom noautoz nocenter noautosym
 symmetry c1
{geometry}
end
basis spherical
 * library {case['basis']}
end
dft
 xc {xc}
 {GRID}
 convergence energy {case['e_convergence']:g} density {case['d_convergence']:g}
 iterations {int(case['maxiter'])}
 direct
end
set dft:no_prune T
tddft
 {mode}
 nroots {int(case['n_roots'])}
 notriplet
end
task tddft energy
"""


def run_once(case, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    path = os.path.join(scratch, "bench.nw")
    with open(path, "w", encoding="utf-8") as f:
        f.write(input_text(case, scratch))
    # Without --bind-to none, mpirun binds its ranks to processors of its own choosing and
    # the peer leaves the processor set the harness pinned this script to.
    cmd = ["mpirun", "-np", str(int(case["threads"])), "--bind-to", "none"]
    if os.geteuid() == 0:
        cmd.append("--allow-run-as-root")
    cmd += ["nwchem", path]
    # One rank per processor already fills the set: OpenBLAS threads inside each rank
    # (its default is one per processor) would put N ranks x N threads on N processors.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=scratch, env=env)
    elapsed = time.perf_counter() - start
    out = proc.stdout
    roots = [float(m.group(1)) for m in map(ROOT_LINE.match, out.splitlines()) if m]
    energies = ENERGY_LINE.findall(out)
    if proc.returncode != 0 or not roots or not energies:
        tail = (proc.stderr or out).strip().splitlines()[-1:] or ["no output"]
        raise RuntimeError(f"nwchem exit status {proc.returncode}: {tail[0]}")
    walls = [float(m.group(1)) for m in map(WALL_LINE.match, out.splitlines()) if m]
    nbf = NBF_LINE.search(out)
    return {"energy": float(energies[-1]), "roots": roots, "seconds": walls[-1] if walls else elapsed,
            "nbf": int(nbf.group(1)) if nbf else None}


def main():
    case = json.load(sys.stdin)
    if shutil.which("nwchem") is None or shutil.which("mpirun") is None:
        print(json.dumps({"ok": False, "error": "nwchem not available"}))
        return
    budget = float(case.get("budget_seconds") or 0.0)
    seconds, last = [], None
    for rep in range(int(case["reps"])):
        if seconds and budget > 0.0 and sum(seconds) >= budget:
            break
        last = run_once(case, os.path.join(case["scratch"], f"rep{rep}"))
        seconds.append(last["seconds"])
    shutil.rmtree(case["scratch"], ignore_errors=True)
    print(json.dumps({"ok": True, "energy": last["energy"], "roots": last["roots"],
                      "nbf": last["nbf"], "seconds": seconds, "iterations": None,
                      "version": "7.0.2"}))


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:  # reported to the harness as a failed case, not a crash
        print(json.dumps({"ok": False, "error": f"{type(exc).__name__}: {exc}"}))
