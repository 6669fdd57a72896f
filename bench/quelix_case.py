"""Runs one benchmark case with the quelix Python module and prints one JSON line.

Run as `PYTHONPATH=<build>/python /usr/bin/python3 bench/quelix_case.py` with the case on
standard input (JSON):

  {"xyz": XYZ text in Ångström, "charge": 0, "multiplicity": 1,
   "method": "rhf", "basis": "cc-pvdz", "options": {keyword: value, ...}, "reps": 3,
   "budget_seconds": 120}

`options` holds the keyword arguments of the method's entry point (convergence
thresholds, the density-fitting bases, the memory budget, ...), so the harness decides
every setting. No further repetition starts once the finished ones took
`budget_seconds` (0: no limit). The thread count is set by the harness through the process (CPU
affinity and the environment) before this script starts.

Output: {"ok": true, "energy": E, "nbf": n, "seconds": [t1, ...], "iterations": k,
         "converged": bool, "phases": [...]} or {"ok": false, "missing": bool, "error": text}.
Only the entry-point call is timed; the import, the molecule and the basis lookup are not.
With "phases": true in the case, the SCF reports its phase times (QUELIX_SCF_TIMING,
"[timing] " lines on standard error, caught here in a temporary file) and "phases" holds
those of the median repetition: [{"name", "wall", "cpu", "calls"}, ...] in the order the
SCF first entered them.
"""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

TIMING_LINE = re.compile(r"^\[timing\] \S+ phase=(.+) wall=(\S+) cpu=(\S+) calls=(\d+)$")
TOTAL_LINE = re.compile(r"^\[timing\] \S+ total wall=")


def parse_phases(text):
    """The phase lists of every repetition in the "[timing] " lines of `text`."""
    runs, current = [], []
    for line in text.splitlines():
        m = TIMING_LINE.match(line)
        if m:
            current.append({"name": m.group(1), "wall": float(m.group(2)),
                            "cpu": float(m.group(3)), "calls": int(m.group(4))})
        elif TOTAL_LINE.match(line):
            runs.append(current)
            current = []
    return runs

MISSING = "quelix module not available: build it first"

# method name of the case table -> name of the module's entry point
ENTRY_POINTS = {
    "rhf": "run_rhf",
    "uhf": "run_uhf",
    "uhf_nocheck": "run_uhf",
    "rohf": "run_rohf",
    "rimp2": "run_rimp2",
    "lmp2": "run_lmp2",
    "lmp2_direct": "run_lmp2_direct",
    "pbe": "run_dft",
    "b3lyp": "run_dft",
    "ccsd_t": "run_ccsd_t",
    "linlccd_amplitude": "run_linlccd_amplitude",
    "linlccd_amplitude_eps0": "run_linlccd_amplitude",
    "cis": "run_tddft",
    "tdhf": "run_tddft",
    "tda_pbe": "run_tddft",
    "tddft_pbe": "run_tddft",
    "tda_b3lyp": "run_tddft",
    "tddft_b3lyp": "run_tddft",
}
# Keywords of the coupled-cluster entry points (their reference SCF is fixed).
CC_KEYWORDS = {"k_builder", "memory_budget_gb"}

# Kohn-Sham methods: the functional run_dft is given, and the keywords it takes
# (it fixes DIIS, the integral threshold and the def2-universal-jkfit fitting sets).
FUNCTIONALS = {"pbe": "PBE", "b3lyp": "B3LYP"}
DFT_KEYWORDS = {"k_builder", "max_iter", "energy_conv", "density_conv", "level_shift",
                "mom_after_iter", "memory_budget_gb"}

# Excitations (run_tddft converges its own reference: Hartree-Fock with exact integrals,
# Kohn-Sham with J and K fitted in def2-universal-jkfit on the default grid): the
# response form and the functional (None: Hartree-Fock, i.e. CIS and TDHF).
EXCITATIONS = {"cis": ("tda", None), "tdhf": ("casida", None),
               "tda_pbe": ("tda", "PBE"), "tddft_pbe": ("casida", "PBE"),
               "tda_b3lyp": ("tda", "B3LYP"), "tddft_b3lyp": ("casida", "B3LYP")}


# SCF plus analytic gradient, "<method>_gradient": the micro-benchmark bench_gradient
# (build/bench, configured with -DQUELIX_BUILD_BENCH=ON) times the SCF and the gradient
# apart, which no module entry point does; method -> its --functional (None: RHF).
GRADIENT_FUNCTIONALS = {"rhf_gradient": None, "pbe_gradient": "PBE", "b3lyp_gradient": "B3LYP",
                        "wb97x_gradient": "HYB_GGA_XC_WB97X",
                        "cam_b3lyp_gradient": "HYB_GGA_XC_CAM_B3LYP"}


def run_gradient(case):
    """One gradient case through the bench_gradient driver; the answer of main()."""
    driver = case.get("gradient_driver")
    if not driver or not os.access(driver, os.X_OK):
        return {"ok": False, "missing": True,
                "error": "bench_gradient not built: cmake -S . -B build -DQUELIX_BUILD_BENCH=ON "
                         "&& cmake --build build --target bench_gradient"}
    options = case.get("options", {})
    jk = "df" if options.get("df_j_aux") else "direct"
    with tempfile.NamedTemporaryFile("w", suffix=".xyz", delete=False) as f:
        f.write(case["xyz"])
        xyz = f.name
    try:
        cmd = [driver, "--xyz", xyz, "--basis", case["basis"], "--jk", jk,
               "--threads", str(len(os.sched_getaffinity(0))), "--reps", str(case["reps"]),
               "--json", "1"]
        functional = GRADIENT_FUNCTIONALS[case["method"]]
        if functional:
            cmd += ["--functional", functional]
        proc = subprocess.run(cmd, capture_output=True, text=True)
    finally:
        os.unlink(xyz)
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["no output"]
        return {"ok": False, "missing": False,
                "error": f"bench_gradient exit status {proc.returncode}: {tail[0]}"}
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    total = [a + b for a, b in zip(r["scf_seconds"], r["gradient_seconds"])]
    return {"ok": True, "energy": r["energy"], "nbf": r["nbf"], "seconds": total,
            "scf_seconds": r["scf_seconds"], "gradient_seconds": r["gradient_seconds"],
            "gradient": r["gradient"], "iterations": r["iterations"],
            "converged": r["converged"]}


def main():
    case = json.load(sys.stdin)
    if case["method"] in GRADIENT_FUNCTIONALS:
        print(json.dumps(run_gradient(case)))
        return
    try:
        import quelix
    except ImportError:
        print(json.dumps({"ok": False, "missing": True, "error": MISSING}))
        return
    entry = ENTRY_POINTS.get(case["method"])
    if entry is None or not hasattr(quelix, entry):
        print(json.dumps({"ok": False, "missing": True,
                          "error": f"quelix has no entry point for method {case['method']}"}))
        return
    run = getattr(quelix, entry)
    mol = quelix.Molecule.from_xyz_string(case["xyz"], case["charge"], case["multiplicity"])
    basis = quelix.BasisSet.bundled(case["basis"])
    # Correlated methods take their fitting basis as the third argument.
    args = (mol, basis) if not case.get("aux") else (mol, basis, quelix.BasisSet.bundled(case["aux"]))
    options = case.get("options", {})
    if case["method"] in ("lmp2", "lmp2_direct"):
        options = dict(options, compute_reference=False)
    if case["method"] in FUNCTIONALS:
        options = {k: v for k, v in options.items() if k in DFT_KEYWORDS}
        options["functional"] = FUNCTIONALS[case["method"]]
    if case["method"] == "ccsd_t":
        options = {k: v for k, v in options.items() if k in CC_KEYWORDS}
    if case["method"] == "uhf_nocheck":
        # UHF checks the stability of its converged solution unless the occupations are
        # held by maximum overlap; an onset past the iteration limit never holds them, so
        # this is the same SCF without the check.
        options = dict(options, mom_after_iter=int(options.get("max_iter", 100)) + 1)
    if case["method"].startswith("linlccd_amplitude"):
        options = {k: v for k, v in options.items() if k in CC_KEYWORDS}
        options["variant"] = "hh"
        options["eps"] = 0.0 if case["method"].endswith("_eps0") else 1e-4

    if case["method"] in EXCITATIONS:
        form, functional = EXCITATIONS[case["method"]]
        options = {"method": form, "n_roots": int(case["n_roots"])}
        if functional:
            options["functional"] = functional
        # The entry takes no budget of its own: the process budget stands for it.
        budget_gb = case.get("options", {}).get("memory_budget_gb")
        if budget_gb:
            os.environ["QUELIX_MEM_BUDGET_GB"] = str(budget_gb)
    seconds = []
    result = None
    budget = float(case.get("budget_seconds") or 0.0)
    phases = None
    capture = tempfile.TemporaryFile(mode="w+b") if case.get("phases") else None
    saved_stderr = None
    if capture is not None:
        os.environ["QUELIX_SCF_TIMING"] = "1"
        sys.stderr.flush()
        saved_stderr = os.dup(2)
        os.dup2(capture.fileno(), 2)
    try:
        for _ in range(int(case["reps"])):
            if seconds and budget > 0.0 and sum(seconds) >= budget:
                break  # long cases: fewer repetitions rather than hours of benchmarking
            start = time.perf_counter()
            result = run(*args, **options)
            seconds.append(time.perf_counter() - start)
    finally:
        if capture is not None:
            os.dup2(saved_stderr, 2)
            os.close(saved_stderr)
            os.environ.pop("QUELIX_SCF_TIMING", None)
    if capture is not None:
        capture.seek(0)
        runs = parse_phases(capture.read().decode("utf-8", "replace"))
        capture.close()
        if case["method"] in EXCITATIONS and len(runs) == 2 * len(seconds):
            # The reference SCF and the response each report their phases.
            runs = [runs[2 * i] + runs[2 * i + 1] for i in range(len(seconds))]
        if len(runs) == len(seconds) and runs:
            median_rep = sorted(range(len(seconds)), key=lambda i: seconds[i])[len(seconds) // 2]
            phases = runs[median_rep]
    if case["method"] in EXCITATIONS:
        print(json.dumps({"ok": True, "energy": None,
                          "roots": [float(w) for w in result.excitation_energies],
                          "nbf": None, "seconds": seconds, "iterations": None,
                          "converged": True,
                          "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
    elif hasattr(result, "density_alpha"):  # open-shell Hartree-Fock
        print(json.dumps({"ok": True, "energy": result.energy,
                          "nbf": int(result.density_alpha().shape[0]), "seconds": seconds,
                          "iterations": int(result.iterations),
                          "converged": bool(result.converged), "phases": phases}))
    elif hasattr(result, "density"):
        # Kohn-Sham results carry total_energy, Hartree-Fock results energy.
        energy = result.total_energy if hasattr(result, "total_energy") else result.energy
        print(json.dumps({"ok": True, "energy": energy,
                          "nbf": int(result.density().shape[0]), "seconds": seconds,
                          "iterations": int(result.iterations),
                          "converged": bool(result.converged), "phases": phases}))
    elif hasattr(result, "t_correction"):  # coupled cluster: correlation energy with (T)
        print(json.dumps({"ok": True, "energy": result.correlation_energy + result.t_correction,
                          "nbf": None, "seconds": seconds, "iterations": None,
                          "converged": True}))
    else:  # correlated results: the total energy; the reference converged or it raised
        energy = result["total_energy"] if isinstance(result, dict) else result.total_energy
        # Peak resident memory of the whole process (reference SCF included), MB.
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(json.dumps({"ok": True, "energy": energy, "nbf": None,
                          "seconds": seconds, "iterations": None, "converged": True,
                          "peak_rss_mb": peak_mb}))


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:  # reported to the harness as a failed case, not a crash
        print(json.dumps({"ok": False, "missing": False, "error": f"{type(exc).__name__}: {exc}"}))
