"""The benchmark harness's driver runs: a timed-out case takes every process it started
with it, so a peer's MPI ranks cannot keep the processors of the cases after it; the
peer's ranks run one BLAS thread each; every case names methods both drivers know."""

import importlib.machinery
import importlib.util
import os
import signal
import threading
import time
import types

import pytest

from conftest import ROOT


def load_bench_script(name, file_name):
    """A script of bench/ as a module (the harness has no .py suffix)."""
    loader = importlib.machinery.SourceFileLoader(name, str(ROOT / "bench" / file_name))
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def load_harness():
    return load_bench_script("bench_run", "run")


def hanging_driver(tmp_path, marker):
    """A driver that starts a long-lived child (as mpirun starts its ranks) and then hangs."""
    (tmp_path / "hang.py").write_text(
        "import subprocess, sys, time\n"
        f"subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(120)', '{marker}'])\n"
        "time.sleep(120)\n")


def wait_until_gone(marker):
    deadline = time.time() + 5
    while True:
        left = processes_naming(marker)
        if not left or time.time() > deadline:
            return left
        time.sleep(0.1)


def test_a_timeout_ends_the_drivers_children_too(tmp_path, monkeypatch):
    harness = load_harness()
    marker = f"quelix-harness-{os.getpid()}"
    hanging_driver(tmp_path, marker)
    (tmp_path / "answer.py").write_text(
        "import json, sys\nprint(json.dumps({'ok': True, 'got': json.load(sys.stdin)['x']}))\n")
    monkeypatch.setattr(harness, "BENCH", str(tmp_path))
    cpus = os.sched_getaffinity(0)

    assert harness.run_driver("answer.py", {"x": 7}, dict(os.environ), cpus, 60, str(tmp_path)) == {
        "ok": True, "got": 7}
    answer = harness.run_driver("hang.py", {}, dict(os.environ), cpus, 2, str(tmp_path))
    assert answer == {"ok": False, "error": "timed out after 2 s"}
    left = wait_until_gone(marker)
    assert not left, f"the driver's child outlived the timeout: {left}"


def test_a_terminated_harness_ends_the_running_drivers_group(tmp_path, monkeypatch):
    harness = load_harness()
    marker = f"quelix-harness-term-{os.getpid()}"
    hanging_driver(tmp_path, marker)
    monkeypatch.setattr(harness, "BENCH", str(tmp_path))
    previous = signal.getsignal(signal.SIGTERM)
    harness.end_on_terminate()
    try:
        threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGTERM)).start()
        with pytest.raises(SystemExit):
            harness.run_driver("hang.py", {}, dict(os.environ), os.sched_getaffinity(0), 60,
                               str(tmp_path))
    finally:
        signal.signal(signal.SIGTERM, previous)
    left = wait_until_gone(marker)
    assert not left, f"the driver's child outlived the harness: {left}"


def processes_naming(word):
    """The process ids whose command line contains `word`, read from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if word.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def test_nwchem_ranks_run_one_blas_thread_each(tmp_path, monkeypatch):
    """One rank per processor fills the set: BLAS threads of their own inside each rank
    would put N² threads on N processors and slow the peer it is timed against."""
    nwchem_case = load_bench_script("nwchem_case", "nwchem_case.py")
    seen = {}

    def fake_run(cmd, **kwargs):
        seen["cmd"], seen["env"] = cmd, kwargs.get("env")
        raise RuntimeError("not launched")

    monkeypatch.setattr(nwchem_case.subprocess, "run", fake_run)
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "8")
    case = {"method": "tda_pbe", "basis": "def2-svp", "charge": 0, "memory_gb": 1.0,
            "threads": 4, "atoms": [["H", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 0.74]],
            "e_convergence": 1e-8, "d_convergence": 1e-6, "maxiter": 50, "n_roots": 2}
    with pytest.raises(RuntimeError, match="not launched"):
        nwchem_case.run_once(case, str(tmp_path / "scratch"))
    assert seen["cmd"][:5] == ["mpirun", "-np", "4", "--bind-to", "none"]
    assert seen["env"]["OPENBLAS_NUM_THREADS"] == "1"
    assert seen["env"]["OMP_NUM_THREADS"] == "1"


def test_every_case_names_a_method_both_drivers_know():
    """A case whose method one driver lacks would only show as an n/a cell after a long run."""
    harness = load_harness()
    quelix_case = load_bench_script("quelix_case", "quelix_case.py")
    psi4_case = load_bench_script("psi4_case", "psi4_case.py")
    quelix_methods = set(quelix_case.ENTRY_POINTS) | set(quelix_case.GRADIENT_FUNCTIONALS)
    for case in harness.CASES:
        assert case["method"] in quelix_methods, case["name"]
        assert case["jk"] in harness.JK_MODES, case["name"]
        if case.get("no_psi4") or case.get("peer"):
            continue
        assert case.get("psi4_method", case["method"]) in psi4_case.METHODS, case["name"]


def test_a_case_with_its_own_psi4_method_hands_it_to_psi4_and_names_it(tmp_path, monkeypatch):
    """The UHF rows run quelix's UHF (which checks its stability) against psi4's UHF with
    its stability analysis: the psi4 driver gets that method, and the notes say so."""
    harness = load_harness()
    case = next(c for c in harness.CASES if c["name"] == "uhf/cn/cc-pvdz/direct")
    sent = {}

    def fake_driver(script, payload, env, cpus, timeout, scratch):
        sent[script] = payload
        return {"ok": True, "energy": -92.2, "nbf": 28, "seconds": [0.1],
                "iterations": 40 if script == "quelix_case.py" else 15}

    monkeypatch.setattr(harness, "run_driver", fake_driver)
    args = types.SimpleNamespace(memory_gb=1.0, phases=False, reps=1, budget=0.0,
                                 build_dir=str(tmp_path), quelix_blas_threads=None, threads=1,
                                 timeout=10, skip_peer=False, full=False, psi4_blas_threads=1)
    row = harness.run_case(case, args, {0}, None, "1.3.2", str(tmp_path))
    assert sent["quelix_case.py"]["method"] == "uhf"
    assert sent["quelix_case.py"]["multiplicity"] == 2
    assert sent["psi4_case.py"]["method"] == "uhf_follow"
    assert "uhf/cn/cc-pvdz/direct: psi4 ran uhf_follow; SCF iterations quelix 40, psi4 15" in \
        harness.notes([row], 1)
