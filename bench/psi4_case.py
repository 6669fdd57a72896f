"""Runs one benchmark case with psi4 and prints the result as one JSON line.

Run as `PYTHONPATH=/usr/lib/x86_64-linux-gnu /usr/bin/python3 bench/psi4_case.py` with the
case on standard input (JSON):

  {"atoms": [[symbol, x, y, z], ...]   (bohr),
   "charge": 0, "multiplicity": 1, "method": "rhf",
   "basis": "cc-pvdz", "scf_type": "direct" | "pk" | "df", "df_basis": name or null,
   "e_convergence": 1e-8, "d_convergence": 1e-6, "ints_tolerance": 1e-12,
   "diis_max_vecs": 8, "maxiter": 100, "threads": 8, "memory_gb": 4.0, "reps": 3,
   "budget_seconds": 120, "scratch": directory}

No further repetition starts once the finished ones took `budget_seconds` (0: no limit).

Output: {"ok": true, "energy": E, "nbf": n, "seconds": [t1, ...], "iterations": k,
         "version": "1.3.2"} (gradient methods also "gradient": natoms x 3) or
        {"ok": false, "error": text}.
Only the energy call is timed; the import and the option set-up are not.
"""

import json
import os
import sys
import time

# method name of the case table -> (psi4 energy name, options it needs)
# Kohn-Sham cases run on the grid quelix uses by default: Treutler-Ahlrichs radial
# quadrature with 75 points, 110-point Lebedev spheres, Becke partition with
# Treutler's size adjustment, no pruning.
DFT_GRID = {"dft_radial_points": 75, "dft_spherical_points": 110,
            "dft_radial_scheme": "TREUTLER", "dft_nuclear_scheme": "TREUTLER",
            "dft_basis_tolerance": 1e-14}

METHODS = {
    "rhf": ("scf", {"reference": "rhf"}),
    "rhf_gradient": ("scf", {"reference": "rhf"}),
    "rimp2": ("mp2", {"reference": "rhf", "mp2_type": "df", "freeze_core": False}),
    # psi4 has no local MP2: its canonical DF-MP2 stands beside quelix's local MP2s.
    "lmp2": ("mp2", {"reference": "rhf", "mp2_type": "df", "freeze_core": False}),
    "lmp2_direct": ("mp2", {"reference": "rhf", "mp2_type": "df", "freeze_core": False}),
    "pbe": ("pbe", dict(DFT_GRID, reference="rks")),
    "b3lyp": ("b3lyp", dict(DFT_GRID, reference="rks")),
    "pbe_gradient": ("pbe", dict(DFT_GRID, reference="rks")),
    "b3lyp_gradient": ("b3lyp", dict(DFT_GRID, reference="rks")),
    # Long-range-corrected hybrids (psi4 takes both from libxc, as quelix does).
    "wb97x_gradient": ("wb97x", dict(DFT_GRID, reference="rks")),
    "cam_b3lyp_gradient": ("cam-b3lyp", dict(DFT_GRID, reference="rks")),
    # Open-shell Hartree-Fock of radicals; "uhf_follow" lets psi4 check the converged
    # solution's stability and follow an unstable mode, as quelix's UHF always does.
    "uhf": ("scf", {"reference": "uhf"}),
    "uhf_follow": ("scf", {"reference": "uhf", "stability_analysis": "follow"}),
    # The same from each of psi4's classic starts in turn, keeping the lowest: the work a
    # psi4 user does to find the lowest state of a stretched bond.
    "uhf_follow_starts": ("scf", {"reference": "uhf", "stability_analysis": "follow"}),
    "rohf": ("scf", {"reference": "rohf"}),
    "rohf_check": ("scf", {"reference": "rohf", "stability_analysis": "check"}),
    "ccsd_t": ("ccsd(t)", {"reference": "rhf", "cc_type": "df", "freeze_core": False}),
}
# The starts of "uhf_follow_starts".
CLASSIC_STARTS = ("sad", "core", "gwh")
# Methods whose reported energy is a correlation energy, by psi4 variable.
CORRELATION_VARIABLES = {"ccsd_t": "CCSD(T) CORRELATION ENERGY"}


def main():
    case = json.load(sys.stdin)
    os.makedirs(case["scratch"], exist_ok=True)
    os.chdir(case["scratch"])  # psi4 leaves timer and output files in the working directory
    os.environ["PSI_SCRATCH"] = case["scratch"]
    import psi4

    psi4.core.set_output_file(os.path.join(case["scratch"], "psi4.out"), False)
    psi4.core.IOManager.shared_object().set_default_path(case["scratch"])
    psi4.set_memory(int(case["memory_gb"] * 1024 ** 3))
    psi4.set_num_threads(int(case["threads"]))

    lines = [f"{case['charge']} {case['multiplicity']}"]
    for sym, x, y, z in case["atoms"]:
        lines.append(f"{sym} {x!r} {y!r} {z!r}")
    lines += ["units bohr", "symmetry c1", "no_com", "no_reorient"]
    geometry = "\n".join(lines)

    if case["method"] not in METHODS:
        raise ValueError(f"no psi4 set-up for method {case['method']}")
    energy_name, method_options = METHODS[case["method"]]
    options = {
        "basis": case["basis"],
        "scf_type": case["scf_type"],
        "e_convergence": case["e_convergence"],
        "d_convergence": case["d_convergence"],
        "ints_tolerance": case["ints_tolerance"],
        "diis_max_vecs": case["diis_max_vecs"],
        "maxiter": case["maxiter"],
        "guess": "sad",
        # A direct or PK run must not take its first iterations with density fitting:
        # both programs do the same exact-integral iterations from the same guess.
        "df_scf_guess": False,
    }
    if case.get("df_basis"):
        options["df_basis_scf"] = case["df_basis"]
    if case.get("aux"):
        options["df_basis_mp2"] = case["aux"]
        options["df_basis_cc"] = case["aux"]
    options.update(method_options)

    seconds = []
    energy = None
    gradient = None
    nbf = None
    iterations = None
    budget = float(case.get("budget_seconds") or 0.0)
    for _ in range(int(case["reps"])):
        if seconds and budget > 0.0 and sum(seconds) >= budget:
            break  # long cases: fewer repetitions rather than hours of benchmarking
        if case["method"] == "uhf_follow_starts":
            start = time.perf_counter()
            lowest, total_iterations = None, 0
            for guess in CLASSIC_STARTS:
                psi4.core.clean()
                psi4.core.clean_options()
                psi4.set_options(dict(options, guess=guess))
                mol = psi4.geometry(geometry)
                try:
                    e, wfn = psi4.energy(energy_name, molecule=mol, return_wfn=True)
                except Exception:  # a start that does not converge finds nothing
                    continue
                total_iterations += int(psi4.core.variable("SCF ITERATIONS"))
                lowest = e if lowest is None else min(lowest, e)
            seconds.append(time.perf_counter() - start)
            energy, iterations = lowest, total_iterations
            nbf = wfn.basisset().nbf()
            continue
        psi4.core.clean()
        psi4.core.clean_options()
        psi4.set_options(options)
        mol = psi4.geometry(geometry)
        start = time.perf_counter()
        if case["method"].endswith("_gradient"):
            grad, wfn = psi4.gradient(energy_name, molecule=mol, return_wfn=True)
            energy = psi4.core.variable("CURRENT ENERGY")
            gradient = grad.np.tolist()
        else:
            energy, wfn = psi4.energy(energy_name, molecule=mol, return_wfn=True)
        seconds.append(time.perf_counter() - start)
        if case["method"] in CORRELATION_VARIABLES:
            energy = psi4.core.variable(CORRELATION_VARIABLES[case["method"]])
        nbf = wfn.basisset().nbf()
        iterations = int(psi4.core.variable("SCF ITERATIONS")) \
            if psi4.core.has_variable("SCF ITERATIONS") else None
    psi4.core.clean()
    out = {"ok": True, "energy": energy, "nbf": nbf, "seconds": seconds,
           "iterations": iterations, "version": psi4.__version__}
    if gradient is not None:
        out["gradient"] = gradient  # natoms x 3, Eh/bohr
    print(json.dumps(out))


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:  # reported to the harness as a failed case, not a crash
        print(json.dumps({"ok": False, "error": f"{type(exc).__name__}: {exc}"}))
