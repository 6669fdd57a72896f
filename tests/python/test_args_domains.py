"""Numbers that mean nothing are refused by name, with ValueError, before any work: a
distance or range that is no positive number, a spin multiplicity of zero, an infinite end
of a search bracket, a smeared-charge width no Gaussian can carry, an orbital loop without
an iteration, orbitals without a finite norm."""

import math

import numpy as np
import pytest

from conftest import WATER_COORDS, WATER_XYZ

quelix = pytest.importorskip("quelix")

NAN, INF = float("nan"), float("inf")


@pytest.fixture(scope="module")
def water():
    return (quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


def qmmm_system(widths):
    coords = WATER_COORDS + [[3.0, 0.0, 0.0]]
    return quelix.QmmmSystem(["O", "H", "H", "Na"], coords, [0.0, 0.0, 0.0, 1.0],
                             qm_indices=[0, 1, 2], widths_angstrom=widths)


# (name, call on (mol, basis, aux), exception, text).
CASES = [
    # The erf split reads omega, not r0 or terf_omega; each is still a distance or a range.
    ("rs-r0", lambda m, b, a: quelix.run_rs_mp2_rpa(m, b, a, r0=-1.0),
     ValueError, "run_rs_mp2_rpa: r0 must be finite and > 0 (got -1)"),
    ("rs-r0-nan", lambda m, b, a: quelix.run_rs_mp2_rpa(m, b, a, r0=NAN),
     ValueError, "run_rs_mp2_rpa: r0 must be finite and > 0 (got NaN)"),
    ("rs-terf-omega", lambda m, b, a: quelix.run_rs_mp2_rpa(m, b, a, attenuator="erf",
                                                            terf_omega=-1.0),
     ValueError, "run_rs_mp2_rpa: terf_omega must be finite and > 0 (got -1)"),
    ("rs-omega", lambda m, b, a: quelix.run_rs_mp2_rpa(m, b, a, omega=0.0),
     ValueError, "run_rs_mp2_rpa: omega must be finite and > 0 (got 0)"),
    # The raw integrals: a range or distance given where the operator does not read it.
    ("metric-r0", lambda m, b, a: quelix.compute_metric_2c(m, b, a, r0=-5.0),
     ValueError, "r0 must be finite and > 0 (got -5); operator 'coulomb' does not read it"),
    ("eri3-omega", lambda m, b, a: quelix.compute_eri3_mo(m, b, a, np.eye(7), np.eye(7),
                                                          omega=-5.0),
     ValueError, "omega must be finite and > 0 (got -5); operator 'coulomb' does not read it"),
    ("erf-r0", lambda m, b, a: quelix.compute_metric_2c(m, b, a, operator="erf", omega=0.5,
                                                        r0=0.0),
     ValueError, "r0 must be finite and > 0 (got 0); operator 'erf' does not read it"),
    # 2S + 1 = 0 is no spin state.
    ("freq-multiplicity", lambda m, b, a: quelix.run_frequencies(m, "sto-3g", multiplicity=0),
     ValueError, "run_frequencies: multiplicity must be >= 1 (got 0)"),
    # inf - inf leaves no interior point to evaluate.
    ("tune-hi", lambda m, b, a: quelix.tune_omega(m, b, "wb97x-v", omega_hi=INF),
     ValueError, "tune_omega: omega_hi must be finite (got inf)"),
    # A NaN end fails the bracket check, in its words.
    ("tune-nan", lambda m, b, a: quelix.tune_omega(m, b, "wb97x-v", omega_hi=NAN),
     RuntimeError, "General error: tune_omega: invalid bracket [0.1, NaN]"),
    # The orbital loop: no iteration has no gradient to report; a negative shift puts a
    # denominator through zero; a threshold of zero is never met.
    ("oo-max-iter", lambda m, b, a: quelix.run_oo_rimp2(m, b, a, max_iter=0),
     ValueError, "run_oo_rimp2: max_iter must be >= 1 (got 0)"),
    ("oo-shift", lambda m, b, a: quelix.run_oo_rimp2(m, b, a, level_shift=-1.0),
     ValueError, "run_oo_rimp2: level_shift must be finite and >= 0 (got -1)"),
    ("oo-shift-nan", lambda m, b, a: quelix.run_oo_rimp2(m, b, a, level_shift=NAN),
     ValueError, "run_oo_rimp2: level_shift must be finite and >= 0 (got NaN)"),
    ("oo-grad-conv", lambda m, b, a: quelix.run_oo_rimp2(m, b, a, grad_conv=0.0),
     ValueError, "run_oo_rimp2: grad_conv must be finite and > 0 (got 0)"),
    # A number's text stays short however large it is.
    ("oo-shift-inf", lambda m, b, a: quelix.run_oo_rimp2(m, b, a, grad_conv=-1e300),
     ValueError, "run_oo_rimp2: grad_conv must be finite and > 0 (got -1e300)"),
    # The eigenvalue loop's threshold: an infinite one is met by the first update.
    ("gw-ev-conv", lambda m, b, a: quelix.run_gw(m, b, a, method="evgw", ev_conv_thresh=INF),
     RuntimeError, "General error: run_gw: ev_conv_thresh must be a finite number >= 0; got inf"),
    # The widths run_rhf refuses for its smeared charges are refused by QmmmSystem too.
    ("qmmm-width-nan", lambda m, b, a: qmmm_system([0.0, 0.0, 0.0, NAN]),
     ValueError, "QmmmSystem: widths_angstrom[3] must be finite and >= 0 (0 is a point charge) "
                 "(got NaN)"),
    ("qmmm-width-negative", lambda m, b, a: qmmm_system([0.0, 0.0, 0.0, -1.0]),
     ValueError, "QmmmSystem: widths_angstrom[3] must be finite and >= 0 (0 is a point charge) "
                 "(got -1)"),
    ("qmmm-width-huge", lambda m, b, a: qmmm_system([0.0, 0.0, 0.0, 1e300]),
     ValueError, "QmmmSystem: widths_angstrom[3] must be at most 3.547553202459041e153 Angstrom "
                 "(wider, the Gaussian's exponent 1/width^2 underflows) (got 1e300)"),
    ("rhf-width-nan", lambda m, b, a: quelix.run_rhf(m, b, smeared_charges=[(1.0, 0.0, 0.0, 5.0,
                                                                              NAN)]),
     ValueError, "external potential: smeared charge 0: the width must be finite and >= 0 "
                 "(0 is a point charge) (got NaN)"),
    ("rhf-width-huge", lambda m, b, a: quelix.run_rhf(m, b, smeared_charges=[(1.0, 0.0, 0.0, 5.0,
                                                                               1e300)]),
     ValueError, "external potential: smeared charge 0: the width must be at most "
                 "6.703903964971299e153 bohr (wider, the Gaussian's exponent 1/width^2 "
                 "underflows) (got 1e300)"),
    # A shift that is no number reaches the response solve as NaN (a LAPACK error).
    ("rpax-scissor-nan", lambda m, b, a: quelix.run_tdhf_static_polarizability(m, b, a, "PBE",
                                                                               scissor=NAN),
     ValueError, "run_tdhf_static_polarizability: scissor must be finite (got NaN)"),
    ("rpax-scissor-inf", lambda m, b, a: quelix.run_tdhf_static_polarizability(m, b, a, "PBE",
                                                                               scissor=-INF),
     ValueError, "run_tdhf_static_polarizability: scissor must be finite (got -inf)"),
    # The centres are quadratic in the coefficients.
    ("boys-norm", lambda m, b, a: quelix.boys_localize(m, b, np.eye(7)[:, :5] * 1e200),
     ValueError, "boys_localize: column 0 of c_orbs has no finite norm (its squares sum to inf); "
                 "pass orbital coefficients, normalised in the basis"),
]


@pytest.mark.parametrize("name, call, exc, text", CASES, ids=[c[0] for c in CASES])
def test_a_value_that_means_nothing_is_refused_before_the_work(water, capfd, name, call, exc,
                                                                text):
    capfd.readouterr()
    with pytest.raises(exc) as e:
        call(*water)
    assert str(e.value) == text
    out = capfd.readouterr().out
    assert "SCF" not in out and "iter" not in out.lower(), out


# The bounds of each domain are values that run.
def test_the_ends_of_the_domains_run(water):
    mol, basis, aux = water
    assert quelix.run_oo_rimp2(mol, basis, aux, max_iter=1, level_shift=0.0).iterations == 1
    # A shift of many hartree slows the loop down; it is no error.
    r = quelix.run_oo_rimp2(mol, basis, aux, max_iter=2, level_shift=50.0)
    assert math.isfinite(r.total_energy) and r.iterations <= 2
    system = qmmm_system([0.0, 0.0, 0.0, 1e150])
    assert len(system.smeared_charges()) == 1
    r = quelix.boys_localize(mol, basis, np.eye(7)[:, :5] * 1e100, max_iter=0)
    assert np.all(np.isfinite(r.centers()))


# The tuning bracket's domain is 0 < omega_lo < omega_hi, both finite: a huge upper end is
# a range-separation parameter like any other. At omega = 3.5e18 bohr^-1 the attenuated
# exchange is the full long-range limit, which the evaluations at 4.4e5 and 6.6e5 already
# reach: the two routes agree, and max_evals bounds the cost.
def test_a_huge_upper_end_of_the_tuning_bracket_gives_the_long_range_limit():
    mol = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nH 0 0 0.74\n")
    basis = quelix.BasisSet.bundled("sto-3g")
    huge = quelix.tune_omega(mol, basis, "wb97x-v", omega_hi=2.0 ** 63, max_evals=2)
    limit = quelix.tune_omega(mol, basis, "wb97x-v", omega_lo=1e5, omega_hi=1e6, max_evals=2)
    assert len(huge["evals"]) == 2 and not huge["converged"]
    assert huge["evals"][0][0] == pytest.approx(3.523014627193176e18, rel=1e-12)
    for (_, eps, ip, j), (_, eps_ref, ip_ref, j_ref) in zip(huge["evals"], limit["evals"]):
        assert eps == pytest.approx(eps_ref, abs=1e-9)
        assert ip == pytest.approx(ip_ref, abs=1e-9)
        assert j == pytest.approx(j_ref, abs=1e-9)
