"""How the module's functions take whole numbers and booleans: a count is anything with an
integer index (an int, a bool, a NumPy integer, a class with __index__); a negative or too
large count raises OverflowError in the interpreter's own words, without the argument
prefix that a wrong type gets; a boolean parameter takes booleans only. And a GW key is
refused only by the methods that read it."""

import numpy as np
import pytest

from conftest import WATER_XYZ

quelix = pytest.importorskip("quelix")

NEGATIVE = "can't convert negative int to unsigned"


class Index:
    """An object with an integer index and nothing else."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.fixture(scope="module")
def h2():
    return (quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nH 0 0 0.74\n"),
            quelix.BasisSet.bundled("sto-3g"))


@pytest.fixture(scope="module")
def water():
    return (quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


# (call, keyword): a whole-number keyword of each kind of entry; every call fails in the
# conversion, before any integral.
COUNTS = [
    (lambda m, b, k: quelix.run_rhf(m, b, **k), "max_iter"),
    (lambda m, b, k: quelix.run_uhf(m, b, **k), "diis_size"),
    (lambda m, b, k: quelix.run_dft(m, b, **k), "mom_after_iter"),
    (lambda m, b, k: quelix.run_rimp2(m, b, b, **k), "frozen_core"),
    (lambda m, b, k: quelix.run_laplace_mp2(m, b, b, **k), "n_quad"),
    (lambda m, b, k: quelix.run_gw(m, b, b, **k), "pade_npts"),
    (lambda m, b, k: quelix.boys_localize(m, b, np.eye(2), **k), "max_iter"),
    (lambda m, b, k: quelix.run_frequencies(m, "sto-3g", **k), "multiplicity"),
]


@pytest.mark.parametrize("value", [-1, -2**70, 2**64, 2**100])
@pytest.mark.parametrize("call, keyword", COUNTS, ids=[f"{i}-{c[1]}" for i, c in enumerate(COUNTS)])
def test_a_count_out_of_range_is_the_interpreters_overflow(h2, call, keyword, value):
    with pytest.raises(OverflowError) as e:
        call(*h2, {keyword: value})
    text = str(e.value)
    assert not text.startswith("argument '"), text
    if value < 0:
        assert text == NEGATIVE
    else:
        # The interpreter's own text for an int past the target type.
        assert "too big" in text or "too large" in text, text


def test_the_wrong_type_keeps_the_prefix(h2):
    for value, text in [("10", "'str' object cannot be interpreted as an integer"),
                        (1.0, "'float' object cannot be interpreted as an integer"),
                        (np.float64(2.0), "'numpy.float64' object cannot be interpreted as an "
                                          "integer")]:
        with pytest.raises(TypeError) as e:
            quelix.run_rhf(*h2, max_iter=value)
        assert str(e.value) == f"argument 'max_iter': {text}"


def test_a_too_large_32_bit_count_is_an_overflow_without_prefix(h2):
    with pytest.raises(OverflowError) as e:
        quelix.run_frequencies(h2[0], "sto-3g", multiplicity=2**32)
    assert str(e.value) == "Python int too large to convert to a 32-bit unsigned integer"
    with pytest.raises(OverflowError) as e:
        quelix.Molecule.from_xyz_string(WATER_XYZ, 2**31, 1)
    assert not str(e.value).startswith("argument '")


# Each spelling of a count runs as the plain int it indexes to: the same iterations, the
# same energy.
@pytest.mark.parametrize("given, plain", [(True, 1), (False, 0), (Index(3), 3),
                                          (np.int64(2), 2), (np.uint8(4), 4)])
def test_anything_with_an_integer_index_is_a_count(h2, given, plain):
    r = quelix.run_rhf(*h2, max_iter=given, energy_conv=1e-12, density_conv=1e-12)
    ref = quelix.run_rhf(*h2, max_iter=plain, energy_conv=1e-12, density_conv=1e-12)
    assert r.iterations == ref.iterations <= plain
    assert r.energy == ref.energy


def test_a_float_keyword_takes_any_real_number_a_bool_included(h2):
    ref = quelix.run_rhf(*h2, level_shift=0.0, smearing_sigma=1.0 / 32)
    for shift in (False, 0, np.float32(0.0), Index(0)):
        r = quelix.run_rhf(*h2, level_shift=shift, smearing_sigma=1.0 / 32)
        assert r.energy == ref.energy and r.iterations == ref.iterations


# A boolean parameter is boolean only: an int, None or a text is no flag.
@pytest.mark.parametrize("entry, keyword, value, text", [
    ("run_rhf", "soscf", 1, "'int' object is not a bool"),
    ("run_rhf", "soscf", Index(1), "'Index' object is not a bool"),
    ("run_dft", "with_gradient", None, "'NoneType' object is not a bool"),
    ("run_dft", "with_gradient", "yes", "'str' object is not a bool"),
])
def test_a_boolean_parameter_takes_booleans_only(h2, entry, keyword, value, text):
    with pytest.raises(TypeError) as e:
        getattr(quelix, entry)(*h2, **{keyword: value})
    assert str(e.value) == f"argument '{keyword}': {text}"


def test_a_numpy_bool_is_a_flag(h2):
    assert quelix.run_dft(*h2, with_gradient=np.bool_(False)).gradient() is None


# max_ev_iter is the budget of the eigenvalue-self-consistent loops: G0W0 and COHSEX do
# not read it, so 0 changes nothing there; evGW0 and evGW refuse it before the reference.
@pytest.mark.parametrize("method", ["g0w0", "cohsex"])
def test_a_method_that_does_not_iterate_ignores_max_ev_iter(water, method):
    ref = quelix.run_gw(*water, method=method, qp_mos=(3, 6))
    r = quelix.run_gw(*water, method=method, qp_mos=(3, 6), max_ev_iter=0)
    assert np.array_equal(r.eps_qp, ref.eps_qp)
    assert r.n_ev_iter == ref.n_ev_iter == 0


@pytest.mark.parametrize("method", ["evgw0", "evgw"])
def test_a_method_that_iterates_refuses_no_iteration(water, capfd, method):
    with pytest.raises(RuntimeError) as e:
        quelix.run_gw(*water, method=method, max_ev_iter=0)
    assert str(e.value).startswith(f'General error: run_gw: max_ev_iter must be >= 1 for method '
                                   f'"{method}" (got 0)')
    assert "SCF" not in capfd.readouterr().out
