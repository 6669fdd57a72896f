"""The module's functions bind and convert their keywords from one declared table each:
the text signature, the binding errors and the conversions must name the same keywords
in the same order, in the interpreter's wording."""

import inspect
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import quelix

H2 = "2\n\nH 0 0 0\nH 0 0 0.74\n"


def public_functions():
    return [name for name in quelix.__all__
            if callable(getattr(quelix, name)) and not isinstance(getattr(quelix, name), type)]


def keywords_of(name):
    return list(inspect.signature(getattr(quelix, name)).parameters)


@pytest.fixture(scope="module")
def h2():
    return quelix.Molecule.from_xyz_string(H2)


@pytest.fixture(scope="module")
def sto3g():
    return quelix.BasisSet.bundled("sto-3g")


def test_every_public_function_has_a_text_signature():
    names = public_functions()
    assert len(names) > 50
    for name in names:
        fn = getattr(quelix, name)
        assert fn.__text_signature__ is not None, name


@pytest.mark.parametrize("name", public_functions())
def test_binding_follows_the_signature(name):
    """Every keyword of the signature is bound at its own position: giving it by name
    and by position names that position; an undeclared keyword is refused. Binding
    comes before any conversion, so the values do not matter."""
    fn = getattr(quelix, name)
    params = keywords_of(name)
    with pytest.raises(TypeError) as e:
        fn(not_a_keyword_of_any_entry=1)
    assert str(e.value) == f"{name}() got an unexpected keyword argument 'not_a_keyword_of_any_entry'"
    for i, p in enumerate(params):
        with pytest.raises(TypeError) as e:
            fn(*([None] * (i + 1)), **{p: None})
        assert str(e.value) == f"{name}() got multiple values for argument '{p}'", p
    with pytest.raises(TypeError) as e:
        fn(*([None] * (len(params) + 1)))
    n = len(params)
    required = sum(1 for q in inspect.signature(fn).parameters.values()
                   if q.default is inspect.Parameter.empty)
    takes = (f"from {required} to {n} positional arguments" if required < n
             else f"{n} positional argument{'' if n == 1 else 's'}")
    given = f"{n + 1} {'was' if n + 1 == 1 else 'were'} given"
    assert str(e.value) == f"{name}() takes {takes} but {given}"


@pytest.mark.parametrize("name", ["run_rhf", "run_rimp2", "run_ccsd", "run_gw", "run_tddft",
                                  "compute_eri3_mo", "run_qmmm"])
def test_missing_required_keyword(name):
    params = inspect.signature(getattr(quelix, name)).parameters
    required = [f"'{p}'" for p, q in params.items() if q.default is inspect.Parameter.empty]
    names = (required[0] if len(required) == 1 else
             " and ".join(required) if len(required) == 2 else
             ", ".join(required[:-1]) + ", and " + required[-1])
    with pytest.raises(TypeError) as e:
        getattr(quelix, name)()
    assert str(e.value) == (f"{name}() missing {len(required)} required positional "
                            f"argument{'' if len(required) == 1 else 's'}: {names}")
    # Only the arguments still missing are named.
    with pytest.raises(TypeError) as e:
        getattr(quelix, name)(*([None] * (len(required) - 1)))
    assert str(e.value) == (f"{name}() missing 1 required positional argument: "
                            f"{required[-1]}")


def test_binding_texts_of_the_calling_convention():
    # The interpreter's own texts for a function with positional-or-keyword parameters.
    with pytest.raises(TypeError) as e:
        quelix.run_rhf()
    assert str(e.value) == "run_rhf() missing 2 required positional arguments: 'mol' and 'basis_set'"
    with pytest.raises(TypeError) as e:
        quelix.run_rimp2(None)
    assert str(e.value) == ("run_rimp2() missing 2 required positional arguments: 'basis_set' "
                            "and 'auxbasis'")
    with pytest.raises(TypeError) as e:
        quelix.run_rimp2()
    assert str(e.value) == ("run_rimp2() missing 3 required positional arguments: 'mol', "
                            "'basis_set', and 'auxbasis'")
    with pytest.raises(TypeError) as e:
        quelix.shell_info(None, None, None)
    assert str(e.value) == "shell_info() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as e:
        quelix._cli_main(None)
    assert str(e.value) == "_cli_main() takes 0 positional arguments but 1 was given"


# (function, extra positional arguments after mol and basis, keyword, bad value,
#  exception, message) -- each conversion is the one of the field it fills.
WRONG_TYPES = [
    ("run_rhf", (), "max_iter", "10", TypeError,
     "argument 'max_iter': 'str' object cannot be interpreted as an integer"),
    ("run_rhf", (), "max_iter", -1, OverflowError, "can't convert negative int to unsigned"),
    ("run_rhf", (), "energy_conv", "x", TypeError,
     "argument 'energy_conv': must be real number, not str"),
    ("run_rhf", (), "soscf", 1, TypeError, "argument 'soscf': 'int' object is not a bool"),
    ("run_rhf", (), "k_builder", 3, TypeError, "argument 'k_builder': 'int' object is not a str"),
    ("run_rhf", (), "external_field", [0.0, 0.0, 0.0], TypeError,
     "argument 'external_field': 'list' object is not a tuple"),
    ("run_uhf", (), "guess", 0, TypeError, "argument 'guess': 'int' object is not a str"),
    ("run_dft", (), "with_gradient", None, TypeError,
     "argument 'with_gradient': 'NoneType' object is not a bool"),
    ("run_rimp2", ("aux",), "frozen_core", 1.5, TypeError,
     "argument 'frozen_core': 'float' object cannot be interpreted as an integer"),
    ("run_double_hybrid", ("aux",), "kind", None, TypeError,
     "argument 'kind': 'NoneType' object is not a str"),
    ("boys_localize", ("c",), "max_iter", None, TypeError,
     "argument 'max_iter': 'NoneType' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("name,extra,keyword,value,error,message", WRONG_TYPES)
def test_wrong_type_is_refused_in_the_interpreters_words(h2, sto3g, name, extra, keyword,
                                                        value, error, message):
    fill = {"aux": sto3g, "c": np.eye(2)}
    args = [h2, sto3g] + [fill[x] for x in extra]
    with pytest.raises(error) as e:
        getattr(quelix, name)(*args, **{keyword: value})
    assert str(e.value) == message


def test_a_keyword_given_as_none_keeps_the_default(h2, sto3g):
    default = quelix.run_rhf(h2, sto3g)
    explicit_none = quelix.run_rhf(h2, sto3g, max_iter=None, energy_conv=None, diis=None,
                                   memory_budget_gb=None)
    assert explicit_none.energy == default.energy
    assert explicit_none.iterations == default.iterations


@pytest.mark.parametrize("budget", [0.0, -1.0, math.nan, 1.5, 1e-12])
def test_memory_budget_values_all_run(h2, sto3g, budget):
    """0, negative, NaN and values below one byte ask for the automatic budget;
    a budget never changes the energy."""
    ref = quelix.run_rhf(h2, sto3g)
    assert quelix.run_rhf(h2, sto3g, memory_budget_gb=budget).energy == ref.energy


@pytest.mark.parametrize("value", ["nan", "-1", "abc"])
def test_bad_budget_variable_is_reported(value):
    env = dict(os.environ, QUELIX_MEM_BUDGET_GB=value)
    code = ("import quelix\n"
            f"m = quelix.Molecule.from_xyz_string({H2!r})\n"
            "r = quelix.run_rhf(m, quelix.BasisSet.bundled('sto-3g'))\n"
            "print(r.converged)\n")
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True"
    lines = [l for l in run.stderr.splitlines() if l.startswith("[config] QUELIX_MEM_BUDGET_GB: ")]
    assert lines, run.stderr
    assert all(l.endswith("; using default automatic") for l in lines), lines


def test_a_good_budget_variable_is_silent():
    env = dict(os.environ, QUELIX_MEM_BUDGET_GB="1.5")
    code = ("import quelix\n"
            f"m = quelix.Molecule.from_xyz_string({H2!r})\n"
            "quelix.run_rhf(m, quelix.BasisSet.bundled('sto-3g'))\n")
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert "QUELIX_MEM_BUDGET_GB" not in run.stderr
