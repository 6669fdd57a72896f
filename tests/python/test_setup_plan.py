"""The set-up of a calculation (the basis on the molecule, its Schwarz bounds, the
one-electron and the first SCF matrices) is planned in every Python entry that takes a
molecule and a basis set, before any of it is made. The plan is checked against the larger
of the caller's memory_budget_gb and the budget the run has without it (here
QUELIX_MEM_BUDGET_GB, set by each test so that no outcome depends on the machine): a small
caller budget alone lets the run go on to the later stages, which report on it in their
own words; a set-up that fits neither is refused with the plan's message.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelix
from conftest import WATER_XYZ

# 2 000 000 hydrogen atoms on a line 1.0 angstrom apart, sto-3g: one s function an atom,
# so nbf = 2e6 and every nbf x nbf matrix of the set-up is (2e6)^2 x 8 bytes = 32 TB,
# beyond any machine and any budget set here. The XYZ text and the Molecule take about a
# second to build.
N_CHAIN = 2_000_000
SET_UP = (f"General error: molecular set-up ({N_CHAIN} atoms, {N_CHAIN} shells, {N_CHAIN} "
          "basis functions) requires ")
# QUELIX_MEM_BUDGET_GB=8 is 8 GiB, shown as 8.59 GB (10^9 bytes).
ENV_GB = "8"
ADVICE = " GB — raise memory_budget_gb= / QUELIX_MEM_BUDGET_GB or shrink the system\n"


@pytest.fixture(scope="module")
def chain():
    xyz = f"{N_CHAIN}\nhydrogen chain\n" + "".join(f"H 0 0 {k}.0\n" for k in range(N_CHAIN))
    return quelix.Molecule.from_xyz_string(xyz), quelix.BasisSet.bundled("sto-3g")


@pytest.fixture
def water():
    return quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g")


def no_coefficients():
    return np.zeros((1, 1))


# One entry of each route to the set-up: the SCF entries, DFT, a correlated entry (its
# own reference), a response entry (the orbital and auxiliary bases), a geometry driver
# and the raw integrals, the one with a budget keyword of its own included.
REFUSED = [
    ("run_rhf", lambda m, b: quelix.run_rhf(m, b)),
    ("run_uhf", lambda m, b: quelix.run_uhf(m, b)),
    ("run_rohf", lambda m, b: quelix.run_rohf(m, b)),
    ("run_dft", lambda m, b: quelix.run_dft(m, b, "PBE")),
    ("run_rimp2", lambda m, b: quelix.run_rimp2(m, b, b)),
    ("run_pdep_rpa", lambda m, b: quelix.run_pdep_rpa(m, b, b)),
    ("run_tddft", lambda m, b: quelix.run_tddft(m, b, b)),
    ("run_optimize", lambda m, b: quelix.run_optimize(m, "sto-3g")),
    ("tune_omega", lambda m, b: quelix.tune_omega(m, b, "wB97X-V")),
    ("compute_eri3", lambda m, b: quelix.compute_eri3(m, b, b)),
    ("compute_eri3_mo", lambda m, b: quelix.compute_eri3_mo(m, b, b, no_coefficients(),
                                                             no_coefficients())),
    ("compute_metric_2c", lambda m, b: quelix.compute_metric_2c(m, b, b)),
]


@pytest.mark.parametrize("name, call", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_molecule_too_large_for_any_machine_is_refused_before_its_set_up(
        chain, name, call, monkeypatch, capfd):
    monkeypatch.setenv("QUELIX_MEM_BUDGET_GB", ENV_GB)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as e:
        call(*chain)
    text = str(e.value)
    assert text.startswith(SET_UP), text
    # compute_eri3_mo's own default budget (2 GiB) is below the environment's.
    assert f"GB; budget is 8.59{ADVICE}" in text, text
    # The listing of the plan follows: the Schwarz bounds and the SCF matrices it sized.
    assert "Schwarz bounds (shells x shells)" in text
    assert "SCF density, Fock matrix, orbitals and orthogonaliser" in text
    # Refused before any work: no progress line, no warning of a later stage.
    out, err = capfd.readouterr()
    assert out == "" and err == "", (out, err)


# The QM/MM entries plan the set-up of the QM region: here 20 000 hydrogen atoms on a line
# 1.0 angstrom apart beside one MM charge, sto-3g, whose nbf x nbf matrices (3.2 GB each)
# do not fit the environment's 8 GiB together.
@pytest.mark.parametrize("entry", ["run_qmmm", "run_optimize_qmmm"])
def test_a_qm_region_too_large_is_refused_before_its_set_up(entry, monkeypatch, capfd):
    monkeypatch.setenv("QUELIX_MEM_BUDGET_GB", ENV_GB)
    n = 20000
    system = quelix.QmmmSystem(["H"] * n + ["X"],
                               [[0.0, 0.0, float(k)] for k in range(n)] + [[0.0, 5.0, 0.0]],
                               [0.0] * n + [-0.8], qm_indices=list(range(n)))
    capfd.readouterr()
    with pytest.raises(RuntimeError) as e:
        getattr(quelix, entry)(system, "sto-3g")
    assert str(e.value).startswith(
        f"General error: molecular set-up ({n} atoms, {n} shells, {n} basis functions) "
        "requires "), str(e.value)
    assert f"GB; budget is 8.59{ADVICE}" in str(e.value)
    assert capfd.readouterr() == ("", "")


# (memory_budget_gb, the budget the refusal shows): the larger of the caller's and the
# environment's 8 GiB, whichever side it is on.
@pytest.mark.parametrize("caller_gb, shown", [(None, "8.59"), (1e-6, "8.59"), (4, "8.59"),
                                              (16, "17.18")])
def test_the_set_up_is_planned_against_the_larger_budget(chain, caller_gb, shown, monkeypatch):
    monkeypatch.setenv("QUELIX_MEM_BUDGET_GB", ENV_GB)
    with pytest.raises(RuntimeError) as e:
        quelix.run_rhf(*chain, memory_budget_gb=caller_gb)
    assert str(e.value).startswith(SET_UP)
    assert f"GB; budget is {shown}{ADVICE}" in str(e.value)


# (QUELIX_MEM_BUDGET_GB, memory_budget_gb, refused): water's set-up (sto-3g, 7 functions)
# needs a few kB. A tiny caller budget beside a roomy environment runs, and the later
# stages report on the caller's budget; so does a roomy caller budget beside a tiny
# environment. Only when both are tiny is the set-up refused.
@pytest.mark.parametrize("env_gb, caller_gb, refused", [
    (ENV_GB, 1e-6, False),
    ("1e-6", 1, False),
    ("1e-6", 1e-6, True),
    ("1e-6", None, True),
])
def test_water_set_up_under_small_budgets(water, env_gb, caller_gb, refused, monkeypatch, capfd):
    monkeypatch.setenv("QUELIX_MEM_BUDGET_GB", env_gb)
    capfd.readouterr()
    if refused:
        with pytest.raises(RuntimeError) as e:
            quelix.run_rhf(*water, memory_budget_gb=caller_gb)
        assert str(e.value).startswith(
            "General error: molecular set-up (3 atoms, 5 shells, 7 basis functions) requires ")
        return
    r = quelix.run_rhf(*water, memory_budget_gb=caller_gb)
    assert r.converged
    # psi4 1.3.2, this water (examples/water.xyz) in bohr, sto-3g, scf_type pk, symmetry
    # c1, no_com, no_reorient, e_convergence 1e-11, d_convergence 1e-9.
    assert r.energy == pytest.approx(-74.9630231384631, abs=1e-6)
    err = capfd.readouterr().err
    if caller_gb == 1e-6:
        # The DIIS history is weighed against the caller's 1 kB.
        assert "lower diis_size= or raise memory_budget_gb= / QUELIX_MEM_BUDGET_GB)" in err, err
    else:
        assert "molecular set-up" not in err


# An allocation that no plan refused reaches Python as MemoryError with the text that
# says what to change, not the allocator's bare "std::bad_alloc". A child process caps
# its address space 8 GiB above what it holds after building 60 000 hydrogen atoms; the
# caller's budget of 10^6 GiB lets the set-up plan pass, and the Schwarz bounds (60000^2 x
# 8 bytes = 28.8 GB) cannot be had. The sanitizer's runtime reserves its shadow memory
# up front and ends the process on a failed allocation instead of throwing, so the test
# needs the plain build.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator does not throw std::bad_alloc")
def test_a_failed_allocation_raises_memory_error_with_the_advice():
    child = textwrap.dedent("""
        import resource
        import quelix
        n = 60000
        xyz = f"{n}\\nhydrogen chain\\n" + "".join(f"H 0 0 {k}.0\\n" for k in range(n))
        mol = quelix.Molecule.from_xyz_string(xyz)
        basis = quelix.BasisSet.bundled("sto-3g")
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        cap = vm + 8 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            quelix.run_rhf(mol, basis, memory_budget_gb=1e6)
        except MemoryError as e:
            print("MemoryError:", e)
    """)
    env = dict(os.environ, QUELIX_MEM_BUDGET_GB=ENV_GB)
    p = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                       env=env, timeout=300, check=False)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(
        "MemoryError: out of memory: an allocation failed (std::bad_alloc) — the machine gave "
        "less memory than the run needed; lower memory_budget_gb= / QUELIX_MEM_BUDGET_GB to "
        "what the machine can give"), p.stdout
