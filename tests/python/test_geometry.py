"""run_optimize / OptimizeResult and run_frequencies / FrequencyResult."""

import pytest

import quelix
from conftest import WATER_XYZ as WATER

# psi4 1.3.2 optimize('scf'), RHF/6-31G, scf_type pk, g_convergence gau_verytight, from
# the geometry above (bohr, factor 1.8897261245650618): E = -75.985359176382.
WATER_631G_OPT = -75.985359176382
# psi4 1.3.2 frequency('scf') at that minimum with masses O@15.999, H@1.008 (analytic
# Hessian): 1736.8520, 3988.1531, 4145.0620 cm^-1.
WATER_631G_FREQ = [1736.8520, 3988.1531, 4145.0620]


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER)


@pytest.fixture(scope="module")
def optimised(water):
    return quelix.run_optimize(water, "6-31g")


def test_run_optimize_converges_to_the_psi4_minimum(optimised, capfd):
    r = optimised
    assert isinstance(r, quelix.OptimizeResult)
    assert r.converged is True
    assert r.steps >= 1
    assert r.energy == pytest.approx(WATER_631G_OPT, abs=2e-6)
    mol = r.mol()
    assert isinstance(mol, quelix.Molecule)
    assert str(r) == "Optimized Energy: %.10f Ha (converged: true, %d steps)" % (r.energy, r.steps)
    assert repr(r) == "OptimizeResult(energy=%.10f, converged=true, steps=%d)" % (r.energy, r.steps)


def test_run_optimize_prints_its_step_table(water, capfd):
    r = quelix.run_optimize(water, "sto-3g", max_steps=1)
    out = capfd.readouterr().out
    assert "Step | Energy (Ha) | Delta E | Max Grad | RMS Grad\n" in out
    assert "   0 | " in out
    assert r.converged is False and r.steps == 1


def test_run_frequencies_of_the_optimised_water(optimised):
    r = quelix.run_frequencies(optimised.mol(), "6-31g")
    assert isinstance(r, quelix.FrequencyResult)
    assert len(r.frequencies) == 3 and len(r.trans_rot_frequencies) == 6
    # The optimiser stops within its gradient thresholds of the minimum: a few cm^-1.
    for got, ref in zip(r.frequencies, WATER_631G_FREQ):
        assert got == pytest.approx(ref, abs=15.0)
    assert r.n_gradient_evaluations == 18
    assert r.is_linear is False
    assert str(r).startswith("Vibrational Frequencies: 3 modes, 0 imaginary, energy=")
    assert repr(r) == "FrequencyResult(energy=%.10f, n_modes=3, is_linear=false)" % r.energy


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"reference": "RHF"}, ValueError, 'unknown reference "RHF"; expected "rhf", "uhf" or "rohf"'),
    ({"delta": 0.0}, ValueError, "delta must be finite and > 0 (got 0)"),
    ({"delta": -0.01}, ValueError, "delta must be finite and > 0 (got -0.01)"),
])
def test_run_frequencies_refusals(water, kwargs, exc, text):
    with pytest.raises(exc) as e:
        quelix.run_frequencies(water, "sto-3g", **kwargs)
    assert str(e.value) == text


def test_run_frequencies_of_one_atom_fails_in_the_service():
    atom = quelix.Molecule.from_xyz_string("1\n\nNe 0 0 0\n")
    with pytest.raises(RuntimeError, match="harmonic frequencies require at least 2 atoms, got 1"):
        quelix.run_frequencies(atom, "sto-3g")


def test_result_classes_have_no_constructor():
    for cls in (quelix.OptimizeResult, quelix.FrequencyResult):
        with pytest.raises(TypeError, match="No constructor defined for"):
            cls()


def test_kohn_sham_optimisation_and_frequencies(water):
    r = quelix.run_optimize(water, "sto-3g", xc="PBE")
    assert r.converged is True
    f = quelix.run_frequencies(r.mol(), "sto-3g", xc="PBE")
    # Three real vibrations at a minimum; translations and rotations near zero.
    assert len(f.frequencies) == 3 and min(f.frequencies) > 1000.0
    assert max(abs(x) for x in f.trans_rot_frequencies) < 50.0
