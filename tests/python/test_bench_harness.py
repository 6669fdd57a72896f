"""The benchmark harness's driver runs: a timed-out case takes every process it started
with it, so a peer's MPI ranks cannot keep the processors of the cases after it; the
peer's ranks run one BLAS thread each."""

import importlib.machinery
import importlib.util
import os
import signal
import threading
import time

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
