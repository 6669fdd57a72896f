"""No module function hands out a number that is not finite.

The check sits where every function's answer leaves the module, so it is driven here
through a test-only function that returns a chosen value in each form an answer takes
(a float, an array, nested tuples, a dict, a result object's attribute). The calls run
in a child interpreter started with the test hooks switched on.
"""

import os
import subprocess
import sys

import pytest

CHILD = r'''
import sys
import quelix
shape, value = sys.argv[1], float(sys.argv[2])
try:
    quelix._test_result(shape, value)
    print("returned")
except RuntimeError as e:
    print("RuntimeError:", e)
'''


def answer(shape, value):
    proc = subprocess.run([sys.executable, "-c", CHILD, shape, repr(value)], text=True,
                          capture_output=True, timeout=120,
                          env={**os.environ, "QUELIX_TEST_HOOKS": "1"})
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


TAIL = ", not a finite number; no result is returned (check the method's settings and the molecule)"


@pytest.mark.parametrize("shape,where", [
    ("float", "the returned value"),
    ("array", "the returned value[1]"),
    ("list", "the returned value[1][1]"),
    ("dict", "the returned value['energy']"),
    ("rhf", "the result's energy"),
    ("rhf_density", "the result's density()[1, 0]"),
])
@pytest.mark.parametrize("value,shown", [("nan", "NaN"), ("inf", "inf"), ("-inf", "-inf")])
def test_a_non_finite_answer_is_an_error_naming_the_quantity(shape, where, value, shown):
    assert answer(shape, float(value)) == (
        f"RuntimeError: General error: _test_result: {where} is {shown}{TAIL}")


@pytest.mark.parametrize("shape", ["float", "array", "list", "dict", "rhf", "rhf_density"])
@pytest.mark.parametrize("value", [0.0, -1e300, 1e-300])
def test_finite_answers_pass_unchanged(shape, value):
    assert answer(shape, value) == "returned"


def test_a_reference_left_uncomputed_stays_marked_with_nan(water_molecule):
    import quelix
    sto = quelix.BasisSet.bundled("sto-3g")
    aux = quelix.BasisSet.bundled("def2-universal-jkfit")
    r = quelix.run_drpa(water_molecule, sto, aux, compute_reference=False)
    assert r["e_corr_plasmon_canonical"] != r["e_corr_plasmon_canonical"]
    assert all(v == v for k, v in r.items() if k != "e_corr_plasmon_canonical")


BUDGET_CHILD = r'''
import sys
import quelix
mol = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nH 0 0 0.74\n")
sto = quelix.BasisSet.bundled("sto-3g")
for gb in sys.argv[1:]:
    quelix.run_rhf(mol, sto, memory_budget_gb=float(gb))
'''


def test_an_automatic_budget_keyword_says_so_once_per_reason():
    proc = subprocess.run([sys.executable, "-c", BUDGET_CHILD, "0", "-1", "nan", "1e-300",
                           "nan", "1.5"], text=True, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("[config]")]
    tail = "; the budget is automatic, as if it were not given"
    assert lines == [
        "[config] memory_budget_gb = 0.0: not > 0" + tail,
        "[config] memory_budget_gb = nan: not a number" + tail,
        "[config] memory_budget_gb = 1e-300: below one byte" + tail,
    ]
